// Entry-point perk effects of the older perk layout kept consistent after an edit of the entry
// point, the function or the function-parameter type. An effect is the run of subrecords from
// one effect header up to the next; every table, signature, path and payload layout comes from
// the binding's configuration.
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/after_set_frame.hpp"

namespace orvex::handlers {

namespace {

using Subrecords = std::span<const core::WritableSubRecord>;

// The subrecords [start, end) of the effect around the source subrecord.
struct EffectRange {
    // The whole record's subrecords; start and end index into this span and do not give offsets
    // inside the effect.
    Subrecords subrecords;
    // Index of the effect header subrecord itself.
    std::size_t start = 0;
    // Exclusive bound: the index of the next effect header, or the subrecord count when no header
    // follows.
    std::size_t end = 0;

    // The first subrecord of the effect with the signature.
    const core::WritableSubRecord* find(core::Signature signature) const noexcept {
        // Only subrecords inside [start, end) are searched, so a matching subrecord of a
        // neighbouring effect is never returned.
        for (std::size_t i = start; i < end; ++i)
            if (subrecords[i].signature == signature) return &subrecords[i];
        return nullptr;
    }
};

// The new and the previous value of the bound field; none for a freshly inserted field, which
// has no effect to reshape yet.
struct Change {
    // New value of the bound field, already narrowed to i64.
    std::int64_t now = 0;
    // Previous value, narrowed the same way.
    std::int64_t before = 0;
};

// The failure texts that each handler passes in, so a shared check fails under wording specific to
// that handler.
struct ChangeMessages {
    std::string_view mismatch;
    std::string_view missing_new;
};

// Narrows a callback value to i64, using one range message shared by all three legacy perk
// handlers.
[[nodiscard]] SemanticResult<std::int64_t> legacy_perk_callback_i64(const FieldValue& value, std::string_view handler) {
    return integer_i64(value, handler, "legacy PERK callback value exceeds i64");
}

// The checks run in a fixed order: binding path first, then a required new value, then the
// previous value. A missing previous value gives an empty optional with success, which is kept
// apart from a failure.
[[nodiscard]] SemanticResult<std::optional<Change>> legacy_perk_change(const HandlerInvocation& inv, std::string_view handler,
                                                         const ChangeMessages& messages) {
    ORVEX_FIXUP_CHECK(require_binding_path(inv, handler, "binding_path", messages.mismatch));
    if (inv.value == nullptr) return fail(handler, messages.missing_new);
    // The new value is parsed before the previous value is checked, so an out-of-range new value
    // fails even on a fresh insert.
    ORVEX_FIXUP_TRY(now, legacy_perk_callback_i64(*inv.value, handler));
    if (inv.previous == nullptr) return std::optional<Change>{};
    ORVEX_FIXUP_TRY(before, legacy_perk_callback_i64(*inv.previous, handler));
    return std::optional<Change>(Change{now, before});
}

// The writable record's subrecords and the source index, checked, then the effect around it.
[[nodiscard]] SemanticResult<EffectRange> legacy_perk_effect(const HandlerInvocation& inv, std::string_view handler) {
    // The effect can only be found in the writable record, so without one the handler fails
    // instead of guessing.
    if (inv.writable_record == nullptr) return fail(handler, "legacy PERK callback requires the writable source record");
    if (!inv.subrecord_index) return fail(handler, "legacy PERK callback requires its source subrecord index");
    const Subrecords subrecords = inv.writable_record->subrecords;
    // The index is checked against the span before it is cast or used to read subrecords.
    if (*inv.subrecord_index >= subrecords.size()) return fail(handler, "legacy PERK source subrecord index is out of bounds");
    const auto source = static_cast<std::size_t>(*inv.subrecord_index);
    ORVEX_FIXUP_TRY(header, configured_signature(handler, configuration_of(inv), "effect_header_signature"));
    // Worked example: with subrecords [H, A, X, H, B] and the source at 2, start walks 3, 2, 1 and
    // stops because subrecords[0] is H. The range starts at 0. end stops at 3 on the next H, which
    // gives the range [0, 3).
    std::size_t start = source + 1;
    while (start > 0 && subrecords[start - 1].signature != header) --start;
    // start reaches 0 only when no subrecord at or before the source carries the header signature.
    // When the source is itself the header, start stops at source + 1 and the effect begins at the
    // source.
    if (start == 0) return fail(handler, "legacy PERK callback has no preceding effect header");
    std::size_t end = source + 1;
    while (end < subrecords.size() && subrecords[end].signature != header) ++end;
    // start - 1 is the header's own index, so the range includes the header.
    return EffectRange{subrecords, start - 1, end};
}

// Values outside 0..255 never match. Without this check, casting 257 to uint8_t would give 1 and
// could produce a false match.
bool contains(std::span<const std::uint8_t> list, std::int64_t v) noexcept {
    return v >= 0 && v < 256 && std::find(list.begin(), list.end(), static_cast<std::uint8_t>(v)) != list.end();
}

// Removes the effect's parameter data and puts in the subrecords that the parameter type takes.
[[nodiscard]] SemanticResult<void> legacy_perk_parameter_mutations(std::string_view handler, const Json& config,
                                                     const EffectRange& effect, std::int64_t parameter_type,
                                                     Mutations& out) {
    // Each of the three parameter subrecords is removed only when the effect holds one. Its
    // signature key is read in every case, but its path key is read only when a removal follows.
    for (const auto& [signature_key, path_key] : {std::pair{"parameter_data_signature", "parameter_data_path"},
                                                  std::pair{"button_label_signature", "button_label_path"},
                                                  std::pair{"script_flags_signature", "script_flags_path"}}) {
        ORVEX_FIXUP_TRY(signature, configured_signature(handler, config, signature_key));
        if (effect.find(signature) == nullptr) continue;
        ORVEX_FIXUP_TRY(path, configured_text(handler, config, path_key));
        out.push_back(remove_occurrence(path));
    }
    // The embedded script container is removed in every case, whatever the new parameter type is.
    ORVEX_FIXUP_TRY(embedded_script_path, configured_text(handler, config, "embedded_script_path"));
    out.push_back(remove_container(embedded_script_path));
    ORVEX_FIXUP_TRY(data_types, configured_u8_array(handler, config, "data_parameter_types"));
    ORVEX_FIXUP_TRY(script_type, configured_byte(handler, config, "script_parameter_type"));
    // When a type is listed in data_parameter_types and also equals script_parameter_type, the
    // data branch wins. A type that matches neither leaves the effect with the removals only.
    if (contains(data_types, parameter_type)) {
        ORVEX_FIXUP_TRY(path, configured_text(handler, config, "parameter_data_path"));
        out.push_back(insert_default(path));
    } else if (parameter_type == script_type) {
        // The three script-side fields are inserted in this fixed order after the removals pushed
        // above.
        for (const char* key : {"button_label_path", "script_flags_path", "script_header_path"}) {
            ORVEX_FIXUP_TRY(path, configured_text(handler, config, key));
            out.push_back(insert_default(path));
        }
    }
    return {};
}

// Sets the parameter type that the new function takes and rebuilds the parameter data when the
// type changes, or when a function listed for it is newly chosen.
[[nodiscard]] SemanticResult<void> legacy_perk_set_parameter_type(std::string_view handler, const Json& config,
                                                    const EffectRange& effect, std::int64_t old_function,
                                                    std::int64_t new_function, Mutations& out) {
    // Function ids index this table; a function outside it gives no mutations and no failure.
    ORVEX_FIXUP_TRY(parameter_types, configured_u8_array(handler, config, "function_parameter_types"));
    if (new_function < 0 || static_cast<std::uint64_t>(new_function) >= parameter_types.size()) return {};
    const std::int64_t parameter_type = parameter_types[static_cast<std::size_t>(new_function)];
    ORVEX_FIXUP_TRY(type_signature, configured_signature(handler, config, "parameter_type_signature"));
    const auto* stored = effect.find(type_signature);
    // With no stored type subrecord, present stays 0. For example, table type 0 with no subrecord
    // does not trigger a rebuild through the type comparison.
    std::int64_t present = 0;
    if (stored != nullptr) {
        ORVEX_FIXUP_TRY(v, read_configured_integer(handler, config, "parameter_type", stored->data));
        present = v;
    }
    ORVEX_FIXUP_TRY(type_path, configured_text(handler, config, "parameter_type_path"));
    const auto value = OwnedFieldValue::from_int(parameter_type);
    // An existing type subrecord is assigned. When the effect has none, assign_or_insert with true
    // is used instead.
    out.push_back(stored != nullptr ? assign(type_path, value) : assign_or_insert(type_path, value, true));
    ORVEX_FIXUP_TRY(force, configured_u8_array(handler, config, "force_rebuild_functions"));
    // Example: the stored type is 2, the new function's type is 2, and the function changes from 5
    // to 7. The effect is rebuilt only if 7 is listed in force_rebuild_functions.
    const bool rebuild = present != parameter_type || (new_function != old_function && contains(force, new_function));
    if (!rebuild) return {};
    return legacy_perk_parameter_mutations(handler, config, effect, parameter_type, out);
}

// The row index of an entry point, checked against the rows of "condition_slots".
[[nodiscard]] SemanticResult<std::span<const std::uint8_t>> condition_row(std::string_view handler,
                                                            const std::vector<std::vector<std::uint8_t>>& slots,
                                                            std::size_t row, std::string_view message) {
    // A row index taken from entry_point_conditions must name a row of condition_slots, or the
    // handler fails with the caller's message.
    if (row >= slots.size()) return fail(handler, message);
    return std::span<const std::uint8_t>(slots[row]);
}

}  // namespace

// After an entry point changes, this handler picks a function of the type the new entry point
// takes and sets the condition count. It then removes condition groups that no longer fit. All
// mutations are collected first and answered together.
Answer LegacyPerkEntryPointAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(change, legacy_perk_change(inv, kId,
                                               {"legacy PERK entry-point configuration does not match its binding",
                                                "legacy PERK entry-point callback requires a new value"}));
    // A freshly inserted field, or one set to the same entry point, changes nothing.
    if (!change || change->now == change->before) return HandlerOutput{};
    ORVEX_FIXUP_TRY(effect, legacy_perk_effect(inv, kId));
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(conditions, configured_u8_array(kId, config, "entry_point_conditions"));
    ORVEX_FIXUP_TRY(function_kinds, configured_u8_array(kId, config, "entry_point_function_types"));
    // Both tables are indexed by entry point, so differing lengths would leave one lookup
    // unchecked.
    if (conditions.size() != function_kinds.size()) return fail(kId, "legacy PERK entry-point metadata lengths differ");
    // The old and the new entry point are both range-checked before either is cast to size_t.
    for (std::int64_t entry_point : {change->before, change->now})
        if (entry_point < 0 || static_cast<std::uint64_t>(entry_point) >= conditions.size())
            return fail(kId, fmt::format("legacy PERK entry point {} is out of range", entry_point));
    const auto before = static_cast<std::size_t>(change->before);
    const auto now = static_cast<std::size_t>(change->now);

    ORVEX_FIXUP_TRY(function_types, configured_u8_array(kId, config, "function_types"));
    const auto& source = effect.subrecords[static_cast<std::size_t>(*inv.subrecord_index)];
    // The current function is read from the source subrecord's bytes, using the configured
    // "function" layout.
    ORVEX_FIXUP_TRY(current, read_configured_integer(kId, config, "function", source.data));
    const std::uint8_t wanted = function_kinds[now];
    std::int64_t chosen = current;
    // The current function is kept when its type matches what the new entry point wants. For
    // example, with function_types [0, 1, 1, 2], wanted 1 and current 3, the first match gives
    // chosen 1.
    if (current < 0 || static_cast<std::uint64_t>(current) >= function_types.size() ||
        function_types[static_cast<std::size_t>(current)] != wanted) {
        const auto fit = std::find(function_types.begin(), function_types.end(), wanted);
        if (fit == function_types.end()) return fail(kId, fmt::format("legacy PERK has no function for type {}", wanted));
        chosen = fit - function_types.begin();
    }

    ORVEX_FIXUP_TRY(slots, configured_u8_matrix(kId, config, "condition_slots", 3));
    ORVEX_FIXUP_TRY(old_row, condition_row(kId, slots, conditions[before], "legacy PERK old condition metadata is out of range"));
    ORVEX_FIXUP_TRY(new_row, condition_row(kId, slots, conditions[now], "legacy PERK new condition metadata is out of range"));
    // The slot count is the number of entries before the first zero in the new row. [4, 7, 0]
    // gives 2, and a row with no zero counts all of its entries.
    const auto slot_count = static_cast<std::int64_t>(
        std::find(new_row.begin(), new_row.end(), std::uint8_t{0}) - new_row.begin());

    Mutations out;
    // The function and its parameter type are rewritten only when a different function was chosen;
    // current is passed as the old function.
    if (chosen != current) {
        ORVEX_FIXUP_TRY(function_path, configured_text(kId, config, "function_path"));
        out.push_back(assign(function_path, OwnedFieldValue::from_int(chosen)));
        ORVEX_FIXUP_CHECK(legacy_perk_set_parameter_type(kId, config, effect, current, chosen, out));
    }
    ORVEX_FIXUP_TRY(count_path, configured_text(kId, config, "condition_count_path"));
    // The condition count is written on every answer, even when the slot count has not changed.
    out.push_back(assign(count_path, OwnedFieldValue::from_int(slot_count)));

    ORVEX_FIXUP_TRY(index_signature, configured_signature(kId, config, "condition_index_signature"));
    std::vector<std::int64_t> indices;
    // indices holds the effect's condition-index values in order, so position j is that
    // subrecord's ordinal among the effect's condition indices.
    for (std::size_t i = effect.start; i < effect.end; ++i) {
        if (effect.subrecords[i].signature != index_signature) continue;
        ORVEX_FIXUP_TRY(index, read_configured_integer(kId, config, "condition_index", effect.subrecords[i].data));
        indices.push_back(index);
    }
    ORVEX_FIXUP_TRY(dependent, configured_u8_matrix(kId, config, "conditional_condition_slots", 2));
    ORVEX_FIXUP_TRY(item_path, configured_text(kId, config, "condition_item_path"));
    // A condition group goes when its tab no longer exists, or when a slot it depends on changes.
    const auto stale = [&](std::int64_t index) {
        // An index outside [0, slot_count) names a tab that the new entry point no longer has.
        if (index < 0 || index >= slot_count) return true;
        return std::any_of(dependent.begin(), dependent.end(), [&](const auto& row) {
            // A dependent row pairs a condition index with a slot column. For example, row [1, 2]
            // makes index 1 stale when old_row[2] != new_row[2]. A column of 3 or more always
            // counts as stale.
            return row[0] == index && (row[1] >= 3 || old_row[row[1]] != new_row[row[1]]);
        });
    };
    // Removing from the highest ordinal down leaves the ordinals still to be removed unchanged by
    // the removals made before them.
    for (std::size_t j = indices.size(); j-- > 0;)
        if (stale(indices[j])) out.push_back(remove_container_occurrence(item_path, j));
    return mutations_answer(std::move(out));
}

// A function edit on its own only resets the parameter type. Equal old and new functions still go
// through, and then the effect is rebuilt only if the stored type differs from the table's type.
Answer LegacyPerkFunctionAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(change, legacy_perk_change(inv, kId,
                                               {"legacy PERK function configuration does not match its binding",
                                                "legacy PERK function callback requires a new value"}));
    // Only a freshly inserted field is skipped here; an unchanged function still runs the check
    // below.
    if (!change) return HandlerOutput{};
    ORVEX_FIXUP_TRY(effect, legacy_perk_effect(inv, kId));
    Mutations out;
    ORVEX_FIXUP_CHECK(
        legacy_perk_set_parameter_type(kId, configuration_of(inv), effect, change->before, change->now, out));
    return mutations_or_none(std::move(out));
}

// Rebuilds the parameter data when the parameter type itself is edited to a supported value.
Answer LegacyPerkParameterTypeAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(change, legacy_perk_change(inv, kId,
                                               {"legacy PERK EPFT configuration does not match its binding",
                                                "legacy PERK EPFT callback requires a new value"}));
    if (!change) return HandlerOutput{};
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(supported, configured_u8_array(kId, config, "supported_parameter_types"));
    // Unchanged or unsupported types answer nothing, and the effect is only looked up after this.
    // Because of that, ignored edits need no writable record.
    if (change->now == change->before || !contains(supported, change->now)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(effect, legacy_perk_effect(inv, kId));
    Mutations out;
    ORVEX_FIXUP_CHECK(legacy_perk_parameter_mutations(kId, config, effect, change->now, out));
    return mutations_answer(std::move(out));
}

}  // namespace orvex::handlers

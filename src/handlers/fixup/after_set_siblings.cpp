// Sibling fields that follow an edited field: reset to their default, mapped from the new value,
// or replaced by the default of the variant it selects; INFO re-sorting requests; the model
// subrecords of an ear head-part entry with icons; and the two handlers that have nothing to do.
#include <algorithm>

#include <fmt/format.h>

#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/after_set_frame.hpp"

namespace orvex::handlers {

namespace {

// The path that the "defaults" entries give for the selector, after checking every entry.
[[nodiscard]] SemanticResult<std::optional<std::string_view>> selected_default(std::string_view handler, const Json& configuration,
                                                                 std::uint64_t selector) {
    const Json* defaults = configured_value(configuration, "defaults");
    if (defaults == nullptr || !defaults->is_array())
        return fail(handler, "callback configuration `defaults` must be an array");
    // Stays empty when no entry names the selector, which the caller treats as "remove only".
    std::optional<std::string_view> found;
    for (std::size_t i = 0; i < defaults->size(); ++i) {
        const Json& entry = (*defaults)[i];
        const Json* key = configured_value(entry, "selector");
        const auto value = key ? json_unsigned(*key) : std::nullopt;
        if (!value) return fail(handler, fmt::format("callback configuration `defaults[{}].selector` must be unsigned", i));
        const Json* path = configured_value(entry, "path");
        if (path == nullptr || !path->is_string())
            return fail(handler, fmt::format("callback configuration `defaults[{}].path` must be text", i));
        // Non-matching entries are skipped only after their selector and path have passed their
        // checks.
        if (*value != selector) continue;
        // A repeated selector fails instead of picking one. For example, entries {2, "A"} and {2,
        // "B"} with selector 2 fail at the second entry.
        if (found) return fail(handler, fmt::format("optional sibling selector {} is duplicated", selector));
        // The view refers to the string stored inside the configuration JSON, so it is valid only
        // while that configuration lives.
        found = path->get_ref<const std::string&>();
    }
    return found;
}

}  // namespace

Answer ResetSiblingDefault::invoke(const HandlerInvocation& inv) const {
    // Every handler in this file first checks for an after-set invocation and returns an empty
    // output for any other event, so a registration on other events does nothing.
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(target, configured_text(kId, configuration_of(inv), "target_path"));
    // The reset is queued whatever the new value is, because the edited value is never read here;
    // only the configured `target_path` decides what changes.
    return mutations_answer({reset_to_default(target)});
}

// Looks up the edited field's new unsigned value among the configured `mappings` pairs and assigns
// the paired number to the target sibling. For example, mappings (1, 10) and (2, 20) with a new
// value of 2 assign 20.
Answer MapSiblingIntegerAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(source, unsigned_value(inv, kId, "mapped sibling edit requires a new integer value",
                                           "mapped sibling source must be unsigned"));
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(pairs, configured_u64_pairs(kId, config, "mappings"));
    // `find_if` takes the first pair whose source matches, so with duplicate sources the earlier
    // pair wins.
    const auto match = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == source; });
    // An unmapped value is an error rather than a silent no-op, so every value the field can take
    // must appear in `mappings`.
    if (match == pairs.end()) return fail(kId, fmt::format("mapped sibling source {} has no target", source));
    // `target_path` is read only after a match is found, so a bad mapping is reported before a
    // missing target.
    ORVEX_FIXUP_TRY(target, configured_text(kId, config, "target_path"));
    return mutations_answer({assign(target, OwnedFieldValue::from_uint(match->second))});
}

// Always removes the target container and then, when a `defaults` entry names the new selector,
// inserts the default at that entry's path. For example, selector 3 with the entry {selector 3,
// path "X"} yields remove(target) followed by insert_default("X"); selector 4 yields only the
// removal.
Answer SelectOptionalSiblingDefaultAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(selector, unsigned_value(inv, kId, "optional sibling edit requires a new integer value",
                                             "optional sibling selector must be unsigned"));
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(target, configured_text(kId, config, "target_path"));
    // `selected_default` validates the whole `defaults` array even when the selector matches
    // nothing, so a malformed entry fails the edit regardless of the value.
    ORVEX_FIXUP_TRY(chosen, selected_default(kId, config, selector));
    Mutations out{remove_container(target)};
    if (chosen) out.push_back(insert_default(*chosen));
    return mutations_answer(std::move(out));
}

// Requests an INFO group sort only when `enabled_` is set, and only on the first value or on a
// changed form id. If the previous and new PNAM values convert to the same id, nothing is
// requested.
Answer SortInfoGroupAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv) || !enabled_) return HandlerOutput{};
    if (inv.value == nullptr) return fail(kId, "INFO group sorting requires the new PNAM value");
    // The new value is converted before the previous one is examined, so an unconvertible new
    // value fails even when there is no previous value.
    ORVEX_FIXUP_TRY(now, callback_form_id(*inv.value, kId));
    // With no previous value there is nothing to compare, so the sort is requested
    // unconditionally.
    if (inv.previous == nullptr) return HandlerOutput(HandlerOutput::SortInfoGroup{});
    ORVEX_FIXUP_TRY(before, callback_form_id(*inv.previous, kId));
    if (before == now) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::SortInfoGroup{});
}

// Acts only when the first index subrecord holds the configured ear value and at least one
// configured icon signature is present. It then removes each configured model field that is
// present.
Answer HeadPartsAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    if (inv.writable_record == nullptr) return fail(kId, "head-parts callback requires a writable repeat scope");
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(index_signature, configured_signature(kId, config, "index_signature"));
    ORVEX_FIXUP_TRY(ear, configured_byte(kId, config, "ear_value"));
    const auto subrecords = edited_subrecords(inv);
    const auto index = first_with(subrecords, index_signature);
    // A record with no index subrecord is left alone rather than treated as an error.
    if (!index) return HandlerOutput{};
    const auto& payload = subrecords[*index].data;
    if (payload.size() < 4) return fail(kId, "head-parts index payload is shorter than four bytes");
    // The first four payload bytes are read as a little-endian 32-bit value; for example, bytes 01
    // 00 00 00 give 1. Any bytes beyond the fourth are ignored.
    const std::uint32_t stored = std::uint32_t(payload[0]) | std::uint32_t(payload[1]) << 8 |
                                 std::uint32_t(payload[2]) << 16 | std::uint32_t(payload[3]) << 24;
    if (stored != ear) return HandlerOutput{};
    ORVEX_FIXUP_TRY(models, configured_subrecord_paths(kId, config, "model_fields"));
    ORVEX_FIXUP_TRY(icons, configured_signature_list(kId, config, "icon_signatures"));
    // `first_with` yields an optional index that converts to true when the signature occurs, so
    // one matching icon is enough.
    const bool has_icon = std::any_of(icons.begin(), icons.end(), [&](auto s) { return first_with(subrecords, s); });
    Mutations out;
    // Models are visited from last to first, so the removals are queued in the reverse of the
    // configured order. A model whose signature is absent adds no removal.
    if (has_icon)
        for (auto it = models.rbegin(); it != models.rend(); ++it)
            if (first_with(subrecords, it->second)) out.push_back(remove_occurrence(it->first));
    return mutations_or_none(std::move(out));
}

// Both handlers accept any invocation, including after-set ones, and always return an empty
// output.
Answer RefreshSiblingUnions::invoke(const HandlerInvocation&) const { return HandlerOutput{}; }
Answer InvalidateConflicts::invoke(const HandlerInvocation&) const { return HandlerOutput{}; }

}  // namespace orvex::handlers

// The three numbers of an entry-point perk effect of the older perk layout whose meaning depends
// on the effect's entry point and function (condition tab, function, function-parameter type),
// shown as text and parsed back. Names and tables come from the binding's configuration; the
// entry point and function from the nearest entry-point data subrecord at or before the source.
#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/after_set_frame.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

namespace {

// Identifier passed to every configuration read and error in this file, so each failure names the
// perk formatter.
constexpr std::string_view kPerkFormatterId = LegacyPerkContextualFormatter::kId;
// Width passed to configured_text_matrix for the function-name table, as 3 is passed for the
// condition captions; consistent() then requires every function-name row to have exactly
// function_types.size() entries.
constexpr std::size_t kFunctionNameWidth = 10;

// Tables from configuration, linked by index: an entry point indexes the three entry_point_*
// arrays, the byte in entry_point_conditions picks a condition_captions row, the byte in
// entry_point_function_tables picks a function_names row, a function indexes function_types and
// function_parameter_types, and a parameter type indexes parameter_names.
struct LegacyPerkFormatterMetadata {
    // Selects the field being formatted; the code recognizes "run_on", "function" and
    // "parameter_type", and any other text fails in invoke and in parsing.
    std::string_view kind;
    std::vector<std::uint8_t> entry_point_conditions;
    std::vector<std::uint8_t> entry_point_function_types;
    std::vector<std::uint8_t> entry_point_function_tables;
    std::vector<std::vector<std::string_view>> condition_captions;
    std::vector<std::uint8_t> function_types;
    std::vector<std::vector<std::string_view>> function_names;
    std::vector<std::uint8_t> function_parameter_types;
    std::vector<std::string_view> parameter_names;

    // Checks only lengths, not the stored row numbers; those are bounds-checked at each lookup.
    // Example: 4 entry points needs all three entry_point_* arrays 4 long, and 12 functions needs
    // 12 parameter types and 12 names in every function-name row.
    bool consistent() const noexcept {
        const std::size_t entry_points = entry_point_conditions.size();
        return entry_points != 0 && entry_point_function_types.size() == entry_points &&
               entry_point_function_tables.size() == entry_points &&
               function_types.size() == function_parameter_types.size() && !function_names.empty() &&
               std::all_of(function_names.begin(), function_names.end(),
                           [&](const auto& row) { return row.size() == function_types.size(); }) &&
               !condition_captions.empty() && !parameter_names.empty();
    }
};

// The first configuration key that fails to read ends the call with its error, and the length
// check runs only after every table is read.
[[nodiscard]] SemanticResult<LegacyPerkFormatterMetadata> read_metadata(const Json& config) {
    LegacyPerkFormatterMetadata m;
    ORVEX_FIXUP_TRY(kind, configured_text(kPerkFormatterId, config, "kind"));
    m.kind = kind;
    // Each pair holds the key and the field it fills, so one loop reads the three per-entry-point
    // byte arrays.
    for (auto [key, table] : {std::pair{"entry_point_conditions", &m.entry_point_conditions},
                              std::pair{"entry_point_function_types", &m.entry_point_function_types},
                              std::pair{"entry_point_function_tables", &m.entry_point_function_tables}}) {
        ORVEX_FIXUP_TRY(values, configured_u8_array(kPerkFormatterId, config, key));
        *table = std::move(values);
    }
    ORVEX_FIXUP_TRY(captions, configured_text_matrix(kPerkFormatterId, config, "condition_captions", 3));
    m.condition_captions = std::move(captions);
    ORVEX_FIXUP_TRY(function_types, configured_u8_array(kPerkFormatterId, config, "function_types"));
    m.function_types = std::move(function_types);
    ORVEX_FIXUP_TRY(function_names, configured_text_matrix(kPerkFormatterId, config, "function_names", kFunctionNameWidth));
    m.function_names = std::move(function_names);
    ORVEX_FIXUP_TRY(parameter_types, configured_u8_array(kPerkFormatterId, config, "function_parameter_types"));
    m.function_parameter_types = std::move(parameter_types);
    ORVEX_FIXUP_TRY(parameter_names, configured_text_array(kPerkFormatterId, config, "parameter_names"));
    m.parameter_names = std::move(parameter_names);
    // Without this check, the unchecked indexing in the formatters (function names by function,
    // parameter types by function) could read past a table.
    if (!m.consistent()) return fail(kPerkFormatterId, "legacy PERK formatter metadata lengths are inconsistent");
    return m;
}

// The effect's entry point and function.
struct PerkContext {
    std::int64_t entry_point = 0;
    std::int64_t function = 0;
};

// The payload of the last subrecord with the signature at or before the source index; `at(i)`
// gives the signature and payload of subrecord i.
template <class At>
std::optional<std::span<const std::uint8_t>> last_at_or_before(std::size_t size, std::size_t source,
                                                               core::Signature signature, At at) {
    // Walks down from the source index, so the nearest matching subrecord wins. Example: size 5,
    // source 2 checks 2, 1, 0; a source of 9 clamps to 5 and checks 4 down to 0.
    for (std::size_t i = std::min(source + 1, size); i-- > 0;) {
        const auto [s, bytes] = at(i);
        if (s == signature) return bytes;
    }
    // No subrecord with the signature sits at or before the source.
    return std::nullopt;
}

// Fails only when the data signature is not configured, the record's subrecord list cannot be
// read, or an integer cannot be read from the payload; a missing index, a missing record or no
// data subrecord yields an empty context.
[[nodiscard]] SemanticResult<std::optional<PerkContext>> legacy_perk_formatter_context(const HandlerInvocation& inv,
                                                                         const Json& config) {
    using Found = std::optional<PerkContext>;
    using Entry = std::pair<core::Signature, std::span<const std::uint8_t>>;
    ORVEX_FIXUP_TRY(signature, configured_signature(kPerkFormatterId, config, "data_signature"));
    // Without a source position there is nothing to search back from.
    if (!inv.subrecord_index) return Found{};
    // Capped one below the maximum so that source + 1 in last_at_or_before cannot wrap to zero.
    const auto source = static_cast<std::size_t>(std::min<std::uint64_t>(*inv.subrecord_index, SIZE_MAX - 1));
    std::optional<std::span<const std::uint8_t>> payload;
    // A read-only record is searched in preference to a writable one; with neither, the payload
    // stays empty and the context is empty.
    if (inv.record != nullptr) {
        auto list = inv.record->subrecords();
        if (!list) return std::unexpected(SemanticError::from_core(std::move(list.error())));
        payload = last_at_or_before(list->size(), source, signature, [&](std::size_t i) {
            const auto sub = (*list)[i];
            return Entry{sub.signature(), sub.as_bytes()};
        });
    } else if (inv.writable_record != nullptr) {
        const auto& subs = inv.writable_record->subrecords;
        payload = last_at_or_before(subs.size(), source, signature,
                                    [&](std::size_t i) { return Entry{subs[i].signature, subs[i].data}; });
    }
    if (!payload) return Found{};
    // Both numbers come from the same data payload, at positions the configuration describes.
    ORVEX_FIXUP_TRY(entry_point, read_configured_integer(kPerkFormatterId, config, "entry_point", *payload));
    ORVEX_FIXUP_TRY(function, read_configured_integer(kPerkFormatterId, config, "function", *payload));
    return Found(PerkContext{entry_point, function});
}

// Negative values fail before the unsigned comparison, so -1 cannot wrap into a huge index that
// passes.
bool index_below(std::int64_t v, std::size_t size) noexcept { return v >= 0 && static_cast<std::uint64_t>(v) < size; }

// The caption row of an entry point, or none when it has no listed row.
const std::vector<std::string_view>* legacy_perk_condition_captions(const LegacyPerkFormatterMetadata& m,
                                                                    std::int64_t entry_point) noexcept {
    // Rejects entry points outside the table before the unchecked index on the next line.
    if (!index_below(entry_point, m.entry_point_conditions.size())) return nullptr;
    const std::size_t row = m.entry_point_conditions[static_cast<std::size_t>(entry_point)];
    // The stored row number is range-checked here because consistent() checks only table lengths.
    return row < m.condition_captions.size() ? &m.condition_captions[row] : nullptr;
}

// The function type an entry point wants and its function-name table.
struct FunctionContext {
    // Function type that a function must have for this entry point; one with another type is still
    // named, but with a warning.
    std::uint8_t wanted = 0;
    // Points into the metadata's function_names, so it is valid only while that metadata lives.
    const std::vector<std::string_view>* names = nullptr;
};

// The context, or the message naming what is missing.
std::variant<FunctionContext, std::string_view> legacy_perk_function_context(const LegacyPerkFormatterMetadata& m,
                                                                             std::int64_t entry_point) noexcept {
    // Testing against entry_point_function_types is enough for the table index below, because
    // consistent() makes entry_point_function_tables the same length.
    if (!index_below(entry_point, m.entry_point_function_types.size())) return std::string_view("unknown entry point");
    const auto at = static_cast<std::size_t>(entry_point);
    const std::size_t table = m.entry_point_function_tables[at];
    // The table number is a stored byte, so it is range-checked against the rows actually read.
    if (table >= m.function_names.size()) return std::string_view("unknown function-name table");
    return FunctionContext{m.entry_point_function_types[at], &m.function_names[table]};
}

// A function that passes this can index both function_types and function_parameter_types, which
// consistent() keeps equal in length.
bool legacy_perk_function_index(const LegacyPerkFormatterMetadata& m, std::int64_t function) noexcept {
    return index_below(function, m.function_types.size());
}

// The function's name in the entry point's table; empty when either has none.
std::string_view legacy_perk_function_name(const LegacyPerkFormatterMetadata& m, std::int64_t entry_point,
                                           std::int64_t function) noexcept {
    const auto function_context = legacy_perk_function_context(m, entry_point);
    const auto* context = std::get_if<FunctionContext>(&function_context);
    // Either failure, an unusable entry point or a function beyond its row, yields an empty name.
    if (context == nullptr || !index_below(function, context->names->size())) return {};
    return (*context->names)[static_cast<std::size_t>(function)];
}

// ---- text forms ----

// A number that could not be named: the message of the unresolved, unlisted and warning forms.
std::string legacy_perk_unknown_context(std::int64_t value, InvocationKind kind, std::string_view message) {
    // Example: value 7 with message "Unknown Function" gives "7 <Warning: Unknown Function>" for
    // display, "7" for summary and edit, "<Warning: Unknown Function>" for validation and empty
    // text for any other kind.
    switch (kind) {
        case InvocationKind::DisplayText: return fmt::format("{} <Warning: {}>", value, message);
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: return std::to_string(value);
        case InvocationKind::Validate: return fmt::format("<Warning: {}>", message);
        default: return {};
    }
}

// An empty warning means the value fits, so display shows the bare name and validation reports
// nothing; kinds outside the four listed fall back to the number.
std::string legacy_perk_known_value(std::int64_t value, InvocationKind kind, std::string_view name,
                                    std::string_view warning) {
    switch (kind) {
        case InvocationKind::DisplayText:
            return warning.empty() ? std::string(name) : fmt::format("{} <Warning: {}>", name, warning);
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: return std::string(name);
        case InvocationKind::Validate: return warning.empty() ? std::string() : fmt::format("<Warning: {}>", warning);
        default: return std::to_string(value);
    }
}

std::string unresolved(std::int64_t value, InvocationKind kind, std::string_view what) {
    return legacy_perk_unknown_context(value, kind, fmt::format("Could not resolve {}", what));
}
// Example: unlisted(5, DisplayText, "Entry Point", 42) gives "5 <Warning: Unknown Entry Point
// #42>".
std::string unlisted(std::int64_t value, InvocationKind kind, std::string_view what, std::int64_t number) {
    return legacy_perk_unknown_context(value, kind, fmt::format("Unknown {} #{}", what, number));
}

// Shared by run_on values with no caption and by functions whose type differs from what the entry
// point wants.
constexpr std::string_view kOutOfBoundsEntryPoint = "Value out of Bounds for this Entry Point";

// Only values 0 to 2 with a non-empty caption in the entry point's row get a name; anything else
// keeps its number and gets the out-of-bounds warning.
std::string format_legacy_perk_run_on(const LegacyPerkFormatterMetadata& m, const std::optional<PerkContext>& context,
                                      std::int64_t value, InvocationKind kind) {
    if (!context) return unresolved(value, kind, "Entry Point");
    const auto* captions = legacy_perk_condition_captions(m, context->entry_point);
    // The entry point is known, but it has no caption row, or its row number is outside the
    // caption table.
    if (captions == nullptr) return unlisted(value, kind, "Entry Point", context->entry_point);
    // An empty caption counts as no caption, so such a value is treated like one beyond 2.
    if (index_below(value, 3) && !(*captions)[static_cast<std::size_t>(value)].empty())
        return legacy_perk_known_value(value, kind, (*captions)[static_cast<std::size_t>(value)], {});
    return legacy_perk_unknown_context(value, kind, kOutOfBoundsEntryPoint);
}

// Resolution order: missing context, then unusable entry point or name table, then a function
// number outside the list, then a name with a warning when the function's type is not the one the
// entry point wants.
std::string format_legacy_perk_function(const LegacyPerkFormatterMetadata& m, const std::optional<PerkContext>& context,
                                        std::int64_t value, InvocationKind kind) {
    if (!context) return unresolved(value, kind, "Entry Point");
    const auto function_context = legacy_perk_function_context(m, context->entry_point);
    const auto* fc = std::get_if<FunctionContext>(&function_context);
    if (fc == nullptr) return unlisted(value, kind, "Entry Point", context->entry_point);
    if (!legacy_perk_function_index(m, value)) return legacy_perk_unknown_context(value, kind, "Unknown Function");
    const auto at = static_cast<std::size_t>(value);
    // The index is safe because consistent() gives every name row one entry per function type.
    return legacy_perk_known_value(value, kind, (*fc->names)[at],
                                   m.function_types[at] != fc->wanted ? kOutOfBoundsEntryPoint : std::string_view());
}

// Depends on the effect's function, not its entry point: a listed parameter type is named, and a
// warning is added when it is not the type that function takes.
std::string format_legacy_perk_parameter_type(const LegacyPerkFormatterMetadata& m,
                                              const std::optional<PerkContext>& context, std::int64_t value,
                                              InvocationKind kind) {
    // Without a data subrecord there is no function number to check against.
    if (!context) return unresolved(value, kind, "Function");
    if (!legacy_perk_function_index(m, context->function)) return unlisted(value, kind, "Function", context->function);
    if (!index_below(value, m.parameter_names.size()))
        return legacy_perk_unknown_context(value, kind, "Unknown Function Param Type");
    // Example: if function 3 takes parameter type 1, value 1 shows the name alone, and value 2
    // shows its name with the out-of-bounds warning.
    const bool fits = value == m.function_parameter_types[static_cast<std::size_t>(context->function)];
    return legacy_perk_known_value(value, kind, m.parameter_names[static_cast<std::size_t>(value)],
                                   fits ? std::string_view() : "Value out of Bounds for this Function");
}

// ---- parsing ----

[[nodiscard]] std::unexpected<SemanticError> legacy_perk_formatter_error(std::string message) {
    return std::unexpected(handler_error(kPerkFormatterId, std::move(message)));
}

std::string quote(std::string_view text) { return text::quoted(text, true); }

// An optional sign, then only decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> signed_decimal(std::string_view text) noexcept {
    // Example: "+12" gives 12, "-5" gives -5, and "12a", "+", "" and a number past the 64-bit
    // range give nothing.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a minus sign but no plus sign.
    const std::string_view number = text.front() == '-' ? text : digits;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // from_chars reports result_out_of_range for numbers that do not fit, and that case is
    // rejected here.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return v;
}

// The first index whose name equals the text (ASCII case ignored) and that passes `usable`.
template <class Names, class Usable>
std::optional<std::int64_t> find_name(const Names& names, std::string_view text, Usable usable) {
    // Returns the lowest matching index, so a name listed twice always parses to its first usable
    // place.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (usable(i) && text::ascii_equal_ignoring_case(names[i], text)) return static_cast<std::int64_t>(i);
    return std::nullopt;
}

// Plain numbers are stored as given, with no range or context check; only names need the effect's
// entry point or function to resolve.
Answer parse_legacy_perk_text(const LegacyPerkFormatterMetadata& m, const HandlerInvocation& inv, const Json& config) {
    const auto raw = text_of(inv.value);
    if (!raw) return legacy_perk_formatter_error("legacy PERK edit parsing requires text");
    const std::string_view text = text::trim_unicode_whitespace(*raw);
    const auto parsed = [](std::int64_t v) -> Answer { return HandlerOutput(HandlerOutput::Value{FieldValue::from_int(v)}); };
    // Checked before the empty and context cases, so numeric input works even when no data
    // subrecord can be found.
    if (auto number = signed_decimal(text)) return parsed(*number);
    if (text.empty()) {
        // For run_on only, empty text stands for 0.
        if (m.kind == "run_on") return parsed(0);
        return legacy_perk_formatter_error("\"\" is not a valid value for this field");
    }
    // Resolved only when the text is a name, since only names depend on the entry point or
    // function.
    ORVEX_FIXUP_TRY(context, legacy_perk_formatter_context(inv, config));
    if (!context)
        return legacy_perk_formatter_error(m.kind == "parameter_type" ? "Could not resolve Function"
                                                                      : "Could not resolve Entry Point");
    const auto not_valid_here = [&]() -> Answer {
        return legacy_perk_formatter_error(fmt::format("{} is not valid for this Entry Point", quote(text)));
    };
    if (m.kind == "run_on") {
        // Checked apart from the caption lookup so that an unknown entry point and an unknown
        // caption row give different errors.
        if (!index_below(context->entry_point, m.entry_point_conditions.size()))
            return legacy_perk_formatter_error("unknown entry point");
        const auto* captions = legacy_perk_condition_captions(m, context->entry_point);
        if (captions == nullptr) return legacy_perk_formatter_error("unknown entry-point condition");
        // Any caption in the row can match, even an empty one when the text is empty; that cannot
        // happen, because empty text returned earlier.
        const auto found = find_name(*captions, text, [](std::size_t) { return true; });
        return found ? parsed(*found) : not_valid_here();
    }
    if (m.kind == "function") {
        const auto function_context = legacy_perk_function_context(m, context->entry_point);
        if (const auto* missing = std::get_if<std::string_view>(&function_context))
            return legacy_perk_formatter_error(std::string(*missing));
        const auto& fc = std::get<FunctionContext>(function_context);
        // Only functions of the type this entry point wants can match, so a name shared with a
        // function of another type parses to the wanted one, or fails.
        const auto found = find_name(*fc.names, text, [&](std::size_t i) {
            return i < m.function_types.size() && m.function_types[i] == fc.wanted;
        });
        return found ? parsed(*found) : not_valid_here();
    }
    if (m.kind == "parameter_type") {
        if (!legacy_perk_function_index(m, context->function)) return legacy_perk_formatter_error("unknown function");
        // The only parameter type this function accepts.
        const std::int64_t wanted = m.function_parameter_types[static_cast<std::size_t>(context->function)];
        // Searches every parameter name first, so text that is a valid type name but the wrong
        // type for this function gets its own message below.
        const auto found = find_name(m.parameter_names, text, [](std::size_t) { return true; });
        if (!found) return legacy_perk_formatter_error(fmt::format("{} is not a valid Parameter Type", quote(text)));
        if (*found == wanted) return parsed(*found);
        return legacy_perk_formatter_error(
            fmt::format("{} is not a valid Parameter Type for Function {}", quote(text),
                        quote(legacy_perk_function_name(m, context->entry_point, context->function))));
    }
    // Reached only when the configured kind matches none of the three.
    return legacy_perk_formatter_error(fmt::format("unknown legacy PERK formatter kind {}", quote(m.kind)));
}

}  // namespace

// Reads and checks the metadata on every call; edit-text parsing is handed off before the value is
// required, since it takes text rather than an integer.
Answer LegacyPerkContextualFormatter::invoke(const HandlerInvocation& inv) const {
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(m, read_metadata(config));
    if (inv.kind == InvocationKind::ParseEditText) return parse_legacy_perk_text(m, inv, config);

    if (inv.value == nullptr) return legacy_perk_formatter_error("legacy PERK formatting requires an integer value");
    // Fails when the value does not fit in a signed 64-bit integer.
    ORVEX_FIXUP_TRY(value, integer_i64(*inv.value, kPerkFormatterId, "legacy PERK formatter value exceeds i64"));
    const auto text = [](std::string t) { return HandlerOutput(HandlerOutput::Text{std::move(t)}); };
    if (inv.kind == InvocationKind::AlternateText) return text({});
    // At least two uppercase hex digits of the unsigned bits. Example: 5 gives "05", 300 gives
    // "12C", and -1 gives "FFFFFFFFFFFFFFFF".
    if (inv.kind == InvocationKind::SortKey) return text(fmt::format("{:02X}", static_cast<std::uint64_t>(value)));

    using Format = std::string (*)(const LegacyPerkFormatterMetadata&, const std::optional<PerkContext>&, std::int64_t,
                                   InvocationKind);
    // Chosen before the context is resolved, so an unknown kind fails without searching the
    // record.
    Format format = nullptr;
    if (m.kind == "run_on") format = format_legacy_perk_run_on;
    else if (m.kind == "function") format = format_legacy_perk_function;
    else if (m.kind == "parameter_type") format = format_legacy_perk_parameter_type;
    else return legacy_perk_formatter_error(fmt::format("unknown legacy PERK formatter kind {}", quote(m.kind)));
    // The validation report passes neither a record nor a subrecord index: the value cannot be
    // judged there, and is not reported as unresolvable.
    const bool has_source = inv.subrecord_index && (inv.record != nullptr || inv.writable_record != nullptr);
    // Validation with no source yields empty text, which is how the formatters report a value that
    // fits.
    if (inv.kind == InvocationKind::Validate && !has_source) return text({});
    // An empty context is passed on, and each formatter then reports "Could not resolve".
    ORVEX_FIXUP_TRY(context, legacy_perk_formatter_context(inv, config));
    return text(format(m, context, value, inv.kind));
}

}  // namespace orvex::handlers

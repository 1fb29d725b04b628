// Integer codes named from tables in the binding configuration: plain integers, codes stored as
// a float's bits, and object-mod property codes with one table per form type.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/support/config.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SemanticResult;
using Json = nlohmann::json;

SemanticResult<std::vector<LookupEntry>> integer_lookup_values(const Json& configuration, std::string_view handler) {
    const Json* values = configured_value(configuration, "values");
    if (values == nullptr || !values->is_array()) return formatter_failure(handler, "integer lookup requires a values array");
    if (values->empty()) return formatter_failure(handler, "integer lookup values must not be empty");
    std::vector<LookupEntry> out;
    out.reserve(values->size());
    std::unordered_set<std::int64_t> seen_values;
    std::unordered_set<std::string_view> seen_names;
    seen_values.reserve(values->size());
    seen_names.reserve(values->size());
    for (const Json& element : *values) {
        const Json* value = configured_value(element, "value");
        if (value == nullptr || !value->is_number_integer()) return formatter_failure(handler, "integer lookup value must be an i64");
        std::int64_t v = 0;
        if (value->is_number_unsigned()) {
            const auto u = value->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return formatter_failure(handler, "integer lookup value must be an i64");
            v = static_cast<std::int64_t>(u);
        } else {
            v = value->get<std::int64_t>();
        }
        const Json* name = configured_value(element, "name");
        if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty())
            return formatter_failure(handler, "integer lookup name must not be empty");
        const std::string_view n = name->get_ref<const std::string&>();
        if (!seen_values.insert(v).second || !seen_names.insert(n).second)
            return formatter_failure(handler, "integer lookup contains duplicate values or names");
        out.push_back(LookupEntry{v, n});
    }
    return out;
}

// The bytes of the record's last subrecord with the signature: the stored record when there is
// one, else the edited one.
SemanticResult<std::optional<std::span<const std::uint8_t>>> source_subrecord_bytes_anywhere(
    const HandlerInvocation& inv, core::Signature signature, std::string_view id) {
    using Found = std::optional<std::span<const std::uint8_t>>;
    if (inv.record != nullptr) {
        auto subs = inv.record->subrecords();
        if (!subs) return std::unexpected(semantic::SemanticError::from_core(std::move(subs.error())));
        Found found;
        for (const auto s : *subs)
            if (s.signature() == signature) found = s.as_bytes();
        return found;
    }
    if (inv.writable_record != nullptr) {
        Found found;
        for (const auto& s : inv.writable_record->subrecords)
            if (s.signature == signature) found = std::span<const std::uint8_t>(s.data);
        return found;
    }
    return formatter_failure(id, "color formatter requires its source record");
}

namespace {

constexpr char kIntegerLookup[] = "format.integer_lookup";
constexpr char kFloatBits[] = "format.float_bits_integer_lookup";
constexpr char kObjectMod[] = "format.object_mod_property";

const LookupEntry* find_value(std::span<const LookupEntry> table, std::int64_t v) {
    for (const auto& e : table)
        if (e.value == v) return &e;
    return nullptr;
}

const LookupEntry* find_name_ignoring_case(std::span<const LookupEntry> table, std::string_view name) {
    for (const auto& e : table)
        if (text::ascii_equal_ignoring_case(e.name, name)) return &e;
    return nullptr;
}

// An unnamed value by the policy under `key`; `accepted` lists the policies the key allows.
Answer unknown_policy(std::string_view id, const Json& configuration, std::string_view key, std::string_view what,
                      std::initializer_list<std::string_view> accepted, std::int64_t v) {
    auto policy = configuration_string(id, configuration, key);
    if (!policy) return std::unexpected(std::move(policy.error()));
    const bool allowed = std::find(accepted.begin(), accepted.end(), *policy) != accepted.end();
    if (allowed && *policy == "angle") return text_output(unknown_value_text(v));
    if (allowed && *policy == "decimal") return text_output(decimal_text(v));
    if (allowed && *policy == "none") return text_output({});
    return formatter_failure(id, fmt::format("unsupported unknown {} policy {}", what, text::quoted(*policy)));
}

// The kinds other than 6 for a code and its entry, shared by both lookups.
Answer lookup_answer(std::string_view id, std::string_view sort_width_message, const HandlerInvocation& inv,
                     const LookupEntry* entry, std::int64_t code) {
    const Json& config = *inv.configuration;
    switch (inv.kind) {
        case InvocationKind::DisplayText:
            if (entry != nullptr) return text_output(std::string(entry->name));
            return unknown_policy(id, config, "unknown_display", "display", {"angle"}, code);
        case InvocationKind::SummaryText:
            if (entry != nullptr) return text_output(std::string(entry->name));
            return unknown_policy(id, config, "unknown_summary", "summary", {"angle", "decimal"}, code);
        case InvocationKind::SortKey: {
            const Json* width = configured_value(config, "sort_hex_width");
            const auto w = width != nullptr ? json_unsigned(*width) : std::nullopt;
            if (!w || *w > 65535) return formatter_failure(id, std::string(sort_width_message));
            return text_output(sort_key_hex(code, static_cast<std::size_t>(*w)));
        }
        case InvocationKind::EditText:
            return text_output(entry != nullptr ? std::string(entry->name) : decimal_text(code));
        case InvocationKind::AlternateText: return text_output({});
        case InvocationKind::Validate:
            if (entry != nullptr) return text_output({});
            return unknown_policy(id, config, "unknown_validation", "validation", {"none", "angle"}, code);
        default: return HandlerOutput{};
    }
}

Answer integer_lookup(const HandlerInvocation& inv) {
    auto table = integer_lookup_values(*inv.configuration, kIntegerLookup);
    if (!table) return std::unexpected(std::move(table.error()));
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kIntegerLookup, "integer lookup edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        if (const auto* e = find_name_ignoring_case(*table, *text)) return value_output(FieldValue::from_int(e->value));
        auto v = parse_delphi_integer(*text, kIntegerLookup);
        if (!v) return std::unexpected(std::move(v.error()));
        return value_output(FieldValue::from_int(*v));
    }
    auto v = formatter_i64(inv, kIntegerLookup, "integer lookup formatting requires an integer value",
                           "integer lookup value exceeds i64");
    if (!v) return std::unexpected(std::move(v.error()));
    return lookup_answer(kIntegerLookup, "integer lookup requires sort_hex_width", inv, find_value(*table, *v), *v);
}

// The code of a float's bit pattern: the float rounded to a whole number, ties to even.
std::int64_t float_bits_code(std::uint32_t bits) {
    return round_half_even_i64(static_cast<double>(std::bit_cast<float>(bits)));
}

bool in_u32_range(std::int64_t v) { return v >= -2147483648LL && v <= 4294967295LL; }

Answer float_bits_lookup(const HandlerInvocation& inv) {
    auto table = integer_lookup_values(*inv.configuration, kFloatBits);
    if (!table) return std::unexpected(std::move(table.error()));
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kFloatBits, "float-bits integer lookup edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        if (const auto* e = find_name_ignoring_case(*table, *text)) {
            auto bits = callback_u32(e->value, kFloatBits);
            if (!bits) return std::unexpected(std::move(bits.error()));
            return value_output(FieldValue::from_uint(*bits));
        }
        auto v = parse_delphi_integer(*text, kFloatBits);
        if (!v) return std::unexpected(std::move(v.error()));
        return value_output(FieldValue::from_uint(std::bit_cast<std::uint32_t>(static_cast<float>(*v))));
    }
    if (inv.value == nullptr) return formatter_failure(kFloatBits, "float-bits integer lookup requires an integer value");
    auto wide = callback_integer(*inv.value, kFloatBits);
    if (!wide) return std::unexpected(std::move(wide.error()));
    auto bits = callback_u32(*wide, kFloatBits);
    if (!bits) return std::unexpected(std::move(bits.error()));
    if ((*bits & 0x7F800000u) == 0x7F800000u)
        return formatter_failure(kFloatBits, "float-bits integer lookup requires a finite float");
    const std::int64_t code = float_bits_code(*bits);
    const LookupEntry* entry = nullptr;
    for (const auto& e : *table) {
        if (!in_u32_range(e.value)) continue;
        const auto entry_bits = static_cast<std::uint32_t>(e.value);
        const bool nan = (entry_bits & 0x7F800000u) == 0x7F800000u && (entry_bits & 0x007FFFFFu) != 0;
        if ((nan ? 0 : float_bits_code(entry_bits)) == code) {
            entry = &e;
            break;
        }
    }
    return lookup_answer(kFloatBits, "float-bits integer lookup requires sort_hex_width", inv, entry, code);
}

// ---- object-mod properties ----

// The signature text of a form type: bytes 32..126 as they are, others as \xHH.
std::string signature_text(std::uint32_t form_type) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &form_type, 4);
    return core::Signature::from_bytes(bytes).to_string();
}

Answer object_mod_property(const HandlerInvocation& inv) {
    const Json& config = *inv.configuration;
    const Json* tables = configured_value(config, "tables");
    if (tables == nullptr || !tables->is_object() || tables->empty())
        return formatter_failure(kObjectMod, "object-mod property requires tables");
    // nlohmann's object keeps its members ordered by key, byte-wise.
    for (const auto& [key, table] : tables->items()) {
        auto checked = integer_lookup_values(table, kObjectMod);
        if (!checked) return std::unexpected(std::move(checked.error()));
    }

    std::optional<std::uint32_t> form_type;
    if (inv.identity.signature == 0x444F4D4Fu) {  // OMOD
        auto offset = configured_u64(kObjectMod, config, "form_type_offset");
        if (!offset) return std::unexpected(std::move(offset.error()));
        // Without any record (the validation pass gives none) there is no form type.
        if (inv.record != nullptr || inv.writable_record != nullptr) {
            auto data = source_subrecord_bytes_anywhere(inv, core::Signature("DATA"), kObjectMod);
            if (!data) return std::unexpected(std::move(data.error()));
            if (*data && (*data)->size() >= 4 && *offset <= (*data)->size() - 4) {
                std::uint32_t t;
                std::memcpy(&t, (*data)->data() + *offset, 4);
                form_type = t;
            }
        }
    } else {
        form_type = inv.identity.signature;
    }
    std::optional<std::vector<LookupEntry>> table;
    if (form_type) {
        auto it = tables->find(signature_text(*form_type));
        if (it != tables->end()) table.emplace(*integer_lookup_values(*it, kObjectMod));
    }

    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kObjectMod, "object-mod property edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        if (table)
            for (const auto& e : *table)
                if (e.name == *text) return value_output(FieldValue::from_int(e.value));
        auto v = parse_delphi_integer(*text, kObjectMod);
        return value_output(FieldValue::from_int(v ? *v : 0));
    }
    auto v = formatter_i64(inv, kObjectMod, "object-mod property requires an integer", "object-mod property exceeds i64");
    if (!v) return std::unexpected(std::move(v.error()));
    const LookupEntry* entry = table ? find_value(*table, *v) : nullptr;
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
            if (!table) return text_output(decimal_text(*v));
            return text_output(entry != nullptr ? std::string(entry->name) : unknown_value_text(*v));
        case InvocationKind::SortKey: return text_output(table ? std::string() : decimal_text(*v));
        case InvocationKind::EditText: return text_output(entry != nullptr ? std::string(entry->name) : decimal_text(*v));
        case InvocationKind::AlternateText: return text_output({});
        case InvocationKind::Validate:
            return text_output(!table || entry != nullptr ? std::string() : unknown_value_text(*v));
        default: return HandlerOutput{};
    }
}

using IntegerLookupFormatter = StatelessHandler<kIntegerLookup, integer_lookup>;
using FloatBitsIntegerLookupFormatter = StatelessHandler<kFloatBits, float_bits_lookup>;
using FormatObjectModProperty = StatelessHandler<kObjectMod, object_mod_property>;

}  // namespace

const std::vector<BuiltinEntry>& lookup_formatter_factories() {
    static const std::vector<BuiltinEntry> kFactories{
        {IntegerLookupFormatter::kId, make_handler<IntegerLookupFormatter>},
        {FloatBitsIntegerLookupFormatter::kId, make_handler<FloatBitsIntegerLookupFormatter>},
        {FormatObjectModProperty::kId, make_handler<FormatObjectModProperty>},
    };
    return kFactories;
}

}  // namespace orvex::handlers

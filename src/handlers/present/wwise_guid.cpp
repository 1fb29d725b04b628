#include "handlers/present/wwise_guid.hpp"

#include <fmt/format.h>

#include <limits>

#include "handlers/support/config.hpp"
#include "handlers/support/number_text.hpp"
#include "handlers/support/values.hpp"
#include "text/escape.hpp"
#include "text/utf8.hpp"

namespace orvex::handlers {

namespace {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;

using outputs::text;

SemanticError wwise_error(std::string_view message) {
    return handler_error(WwiseGuidFormatter::kId, std::string(message));
}
SemanticError event_error(std::string message) { return handler_error(EventFunctionMemberFormatter::kId, std::move(message)); }

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A group of hexadecimal digits, one leading "+" allowed in place of a digit.
std::optional<std::uint32_t> hex_group(std::string_view g) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (i == 0 && g[i] == '+') continue;
        const int d = hex_digit(g[i]);
        if (d < 0) return std::nullopt;
        v = v << 4 | std::uint32_t(d);
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wwise GUIDs

semantic::SemanticResult<WwiseGuid> parse_wwise_guid(std::string_view input) {
    std::string_view t = text::trim_unicode_whitespace(input);
    WwiseGuid guid{};
    if (t.empty()) return guid;
    if (const auto open = t.find('{'); open != std::string_view::npos) {
        const auto close = t.find('}', open);
        if (close == std::string_view::npos) return std::unexpected(wwise_error("Wwise GUID is missing a closing brace"));
        t = t.substr(open, close - open + 1);
    }
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);

    std::array<std::string_view, 5> groups;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const auto dash = t.find('-', start);
        const auto part = t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (count == groups.size()) return std::unexpected(wwise_error("Wwise GUID has an invalid shape"));
        groups[count++] = part;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    constexpr std::array<std::size_t, 5> kSizes{8, 4, 4, 4, 12};
    if (count != groups.size()) return std::unexpected(wwise_error("Wwise GUID has an invalid shape"));
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g].size() != kSizes[g]) return std::unexpected(wwise_error("Wwise GUID has an invalid shape"));

    const auto a = hex_group(groups[0]), b = hex_group(groups[1]), c = hex_group(groups[2]);
    if (!a || !b || !c) return std::unexpected(wwise_error("Wwise GUID contains invalid hexadecimal digits"));
    for (int k = 0; k < 4; ++k) guid[k] = std::uint8_t(*a >> (8 * k));
    for (int k = 0; k < 2; ++k) {
        guid[4 + k] = std::uint8_t(*b >> (8 * k));
        guid[6 + k] = std::uint8_t(*c >> (8 * k));
    }
    const std::string tail = std::string(groups[3]) + std::string(groups[4]);
    for (std::size_t k = 0; k < 8; ++k) {
        const std::string_view pair(tail.data() + 2 * k, 2);
        if (!text::is_utf8(pair)) return std::unexpected(wwise_error("Wwise GUID contains invalid text"));
        const int hi = hex_digit(pair[0]), lo = hex_digit(pair[1]);
        if (hi < 0 || lo < 0) return std::unexpected(wwise_error("Wwise GUID contains invalid hexadecimal digits"));
        guid[8 + k] = std::uint8_t(hi << 4 | lo);
    }
    return guid;
}

std::string format_wwise_guid(const WwiseGuid& g) {
    const std::uint32_t a = std::uint32_t(g[0]) | std::uint32_t(g[1]) << 8 | std::uint32_t(g[2]) << 16 | std::uint32_t(g[3]) << 24;
    const unsigned b = unsigned(g[4]) | unsigned(g[5]) << 8, c = unsigned(g[6]) | unsigned(g[7]) << 8;
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", a, b, c, g[8], g[9],
                       g[10], g[11], g[12], g[13], g[14], g[15]);
}

std::string truncate_wwise_object_path(std::string_view path) {
    std::size_t i = 0, chars = 0, cut = 0;
    while (i < path.size()) {
        text::next_code_point(path, i);
        ++chars;
        if (chars == 61) cut = i;
    }
    if (chars <= 64) return std::string(path);
    return std::string(path.substr(0, cut)) + "...";
}

Answer WwiseGuidFormatter::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        const auto* s = inv.value ? inv.value->get_if<semantic::StringValue>() : nullptr;
        if (s == nullptr) return std::unexpected(wwise_error("Wwise GUID edit parsing requires a string value"));
        auto guid = parse_wwise_guid(s->text.text());
        if (!guid) return std::unexpected(std::move(guid.error()));
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_bytes(semantic::SharedBytes::copy_of(*guid))});
    }
    if (inv.value == nullptr) return std::unexpected(wwise_error("Wwise GUID formatting requires a value"));
    WwiseGuid guid{};
    if (const auto* s = inv.value->get_if<semantic::StringValue>()) {
        auto parsed = parse_wwise_guid(s->text.text());
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        guid = *parsed;
    } else if (const auto* b = inv.value->get_if<semantic::BytesValue>()) {
        if (b->bytes.size() != guid.size()) return std::unexpected(wwise_error("Wwise GUID requires exactly 16 bytes"));
        std::copy(b->bytes.bytes().begin(), b->bytes.bytes().end(), guid.begin());
    } else {
        return std::unexpected(wwise_error("Wwise GUID formatting requires bytes or canonical text"));
    }
    std::string guid_text = format_wwise_guid(guid);
    switch (inv.kind) {
        case InvocationKind::SortKey:
        case InvocationKind::AlternateText: return text(std::move(guid_text));
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: break;
        default: return HandlerOutput{};
    }
    if (!lookup_) return text(std::move(guid_text));
    if (guid == WwiseGuid{}) return text({});
    auto info = lookup_->info_for_guid(guid);
    if (!info) return text(std::move(guid_text));
    if (inv.kind == InvocationKind::SummaryText && !info->name.empty()) return text(info->name);
    std::string out = info->name.empty() ? guid_text : info->name + " " + guid_text;
    if (!info->object_path.empty()) {
        const std::string path =
            inv.kind == InvocationKind::EditText ? truncate_wwise_object_path(info->object_path) : info->object_path;
        out += fmt::format(" \"{}\"", path);
    }
    return text(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// Event function members

semantic::SemanticResult<void> insert_event_component(EventComponentTable& table, std::uint16_t code,
                                                      std::string_view name) {
    if (name.empty() || parse_delphi_integer(name, EventFunctionMemberFormatter::kId)) return {};
    for (const auto& [c, n] : table)
        if (c == code) {
            if (n == name) return {};
            return std::unexpected(event_error(
                fmt::format("event component {} has conflicting names {} and {}", code, text::quoted(n), text::quoted(name))));
        }
    for (const auto& [c, n] : table)
        if (text::ascii_equal_ignoring_case(n, name))
            return std::unexpected(event_error(
                fmt::format("event component {} has conflicting values {} and {}", text::quoted(name), c, code)));
    table.emplace_back(code, std::string(name));
    return {};
}

semantic::SemanticResult<std::int64_t> parse_event_component(std::string_view text_in, const EventComponentTable& table) {
    for (const auto& [c, n] : table)
        if (text::ascii_equal_ignoring_case(n, text_in)) return std::int64_t(c);
    return parse_delphi_integer(text_in, EventFunctionMemberFormatter::kId);
}

namespace {

struct EventTables {
    EventComponentTable functions;
    EventComponentTable members;
};

[[nodiscard]] semantic::SemanticResult<EventTables> event_tables(const Json& configuration) {
    const Json* values = configured_value(configuration, "values");
    if (values == nullptr || !values->is_array())
        return std::unexpected(event_error("event function/member formatter requires a values array"));
    EventTables t;
    for (const Json& element : *values) {
        const Json* v = element.is_object() ? configured_value(element, "value") : nullptr;
        std::optional<std::int64_t> value;
        if (v != nullptr) {
            if (auto n = json_negative(*v)) value = *n;
            else if (auto p = json_unsigned(*v); p && *p <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                value = std::int64_t(*p);
        }
        if (!value) return std::unexpected(event_error("event function/member value must be an i64"));
        if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
            return std::unexpected(event_error("event function/member value exceeds 32 bits"));
        const Json* name = configured_value(element, "name");
        if (name == nullptr || !name->is_string()) return std::unexpected(event_error("event function/member name must be text"));
        const std::string_view n = name->get_ref<const std::string&>();
        const auto colon = n.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected(event_error(fmt::format("event function/member name {} has no separator", text::quoted(n))));
        const auto packed = static_cast<std::uint32_t>(*value);
        if (auto r = insert_event_component(t.functions, std::uint16_t(packed), n.substr(0, colon)); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = insert_event_component(t.members, std::uint16_t(packed >> 16), n.substr(colon + 1)); !r)
            return std::unexpected(std::move(r.error()));
    }
    if (t.functions.empty() || t.members.empty())
        return std::unexpected(event_error("event function/member values must not be empty"));
    return t;
}

const std::string* name_of(const EventComponentTable& table, std::uint16_t code) noexcept {
    for (const auto& [c, n] : table)
        if (c == code) return &n;
    return nullptr;
}

}  // namespace

Answer EventFunctionMemberFormatter::invoke(const HandlerInvocation& inv) const {
    auto tables = event_tables(*inv.configuration);
    if (!tables) return std::unexpected(std::move(tables.error()));
    if (inv.kind == InvocationKind::ParseEditText) {
        const auto* s = inv.value ? inv.value->get_if<semantic::StringValue>() : nullptr;
        if (s == nullptr) return std::unexpected(event_error("event function/member parsing requires text"));
        const std::string_view edit = s->text.text();
        const auto colon = edit.find(':');
        if (colon == std::string_view::npos) return HandlerOutput(HandlerOutput::Value{FieldValue::from_uint(0)});
        auto function = parse_event_component(edit.substr(0, colon), tables->functions);
        if (!function) return std::unexpected(std::move(function.error()));
        auto member = parse_event_component(edit.substr(colon + 1), tables->members);
        if (!member) return std::unexpected(std::move(member.error()));
        const auto shifted = static_cast<std::int64_t>(static_cast<std::uint64_t>(*member) << 16);
        std::int64_t value = 0;
        if (__builtin_add_overflow(shifted, *function, &value))
            return std::unexpected(event_error("event function/member edit value overflowed i64"));
        return HandlerOutput(HandlerOutput::Value{value < 0 ? FieldValue::from_int(value)
                                                            : FieldValue::from_uint(static_cast<std::uint64_t>(value))});
    }
    if (inv.value == nullptr) return std::unexpected(event_error("event function/member formatting requires an integer"));
    auto wide = callback_integer(*inv.value, kId);
    if (!wide) return std::unexpected(std::move(wide.error()));
    auto packed = callback_u32(*wide, kId);
    if (!packed) return std::unexpected(std::move(packed.error()));
    const auto function_code = std::uint16_t(*packed), member_code = std::uint16_t(*packed >> 16);
    const std::string* function = name_of(tables->functions, function_code);
    const std::string* member = name_of(tables->members, member_code);
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::EditText:
            return text(fmt::format("{}:{}", function ? *function : std::to_string(function_code),
                                    member ? *member : std::to_string(member_code)));
        case InvocationKind::SortKey: return text(fmt::format("{:08X}", *packed));
        case InvocationKind::AlternateText: return text({});
        case InvocationKind::Validate:
            if (function && member) return text({});
            return text(fmt::format("{}:{}", function ? std::string() : fmt::format("EventFunction<Unknown: {}>", function_code),
                                    member ? std::string() : fmt::format("EventMember<Unknown: {}>", member_code)));
        default: return HandlerOutput{};
    }
}

const std::vector<BuiltinEntry>& wwise_event_factories() {
    static const std::vector<BuiltinEntry> kEntries{
        {WwiseGuidFormatter::kId, make_handler<WwiseGuidFormatter>},
        {EventFunctionMemberFormatter::kId, make_handler<EventFunctionMemberFormatter>},
    };
    return kEntries;
}

}  // namespace orvex::handlers

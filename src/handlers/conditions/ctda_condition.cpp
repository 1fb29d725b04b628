/*
 * Renders one decoded condition as a single line of text and supplies the lookup and formatting
 * helpers it uses, which other condition handlers share. FormatCtdaCondition::invoke finds the
 * struct holding Type and Function, then builds the text from left to right: the run-on part, a
 * dot, the function name, the visible parameters in parentheses, the operator taken from Type, the
 * comparison value, and an OR or AND joiner when more conditions follow. Every operand goes
 * through condition_value_text, so FormIDs are named by the shared resolver when one is set. Any
 * failing step ends the call with an error tagged with this handler's id.
 */
#include "handlers/conditions/ctda_condition.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "handlers/conditions/ctda_function.hpp"
#include "handlers/conditions/messages.hpp"
#include "handlers/support/config.hpp"
#include "handlers/support/number_text.hpp"
#include "handlers/support/values.hpp"
#include "schema/manifest.hpp"

namespace orvex::handlers {

namespace {

namespace msg = condition_messages;
using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::NamedValue;

constexpr std::string_view kConditionId = FormatCtdaCondition::kId;
// Indexed by the operator number, bits 5–7 of Type; the numbers 6 and 7 have no entry.
constexpr std::array<std::string_view, 6> kOperators{" = ", " <> ", " > ", " >= ", " < ", " <= "};

// Guards each narrowing of a CallbackInteger to int64; callers turn false into an error instead of
// truncating.
bool fits_i64(CallbackInteger v) noexcept {
    return v >= CallbackInteger(std::numeric_limits<std::int64_t>::min()) &&
           v <= CallbackInteger(std::numeric_limits<std::int64_t>::max());
}

// Linear search by display name; when names repeat, the first in member order wins. The pointer
// points into the caller's span.
const NamedValue* condition_member(ConditionMembers members, std::string_view name) noexcept {
    for (const auto& m : members)
        if (m.name.text() == name) return &m;
    return nullptr;
}

}  // namespace

semantic::SemanticError ctda_condition_error(std::string message) { return handler_error(kConditionId, std::move(message)); }

// The value itself is checked before any of its members, so an outer struct with both fields wins
// over nested ones. Non-struct values and empty structs yield nothing. The returned span views the
// found struct's members and is valid only while `value` lives.
std::optional<ConditionMembers> find_ctda_fields(const FieldValue& value) noexcept {
    const auto* s = value.get_if<semantic::StructValue>();
    if (s == nullptr || s->members.empty()) return std::nullopt;
    const ConditionMembers members(s->members);
    if (condition_member(members, "Type") != nullptr && condition_member(members, "Function") != nullptr) return members;
    // Recurses depth first and returns the first hit, so member order decides between sibling
    // structs.
    for (const auto& m : members)
        if (auto found = find_ctda_fields(m.value)) return found;
    return std::nullopt;
}

// Fails in three separate ways: the field is missing, callback_integer rejects the value, or the
// integer lies outside int64.
semantic::SemanticResult<std::int64_t> condition_integer(ConditionMembers members, std::string_view name) {
    const NamedValue* m = condition_member(members, name);
    if (m == nullptr) return std::unexpected(ctda_condition_error(fmt::format("condition has no {} field", name)));
    auto v = callback_integer(m->value, kConditionId);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!fits_i64(*v)) return std::unexpected(ctda_condition_error(fmt::format("{} value exceeds i64", name)));
    return static_cast<std::int64_t>(*v);
}

// The outer loop runs over members, so member order decides, not the order of `names`: with
// {"Param #1", "Parameter #1"} and both present, whichever member comes first is returned.
const NamedValue* condition_field(ConditionMembers members, std::initializer_list<std::string_view> names) noexcept {
    for (const auto& m : members)
        for (auto n : names)
            if (m.name.text() == n) return &m;
    return nullptr;
}

bool condition_parameter_is_visible(const NamedValue& member) noexcept {
    // Uses the effective path when one is set, else the declared path, so the union variant
    // actually chosen decides visibility.
    const std::string_view raw = member.effective_path ? member.effective_path->text() : member.path.text();
    // Compare without ASCII case; the markers are short, so fold a bounded tail and scan the rest.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    auto ends_folded = [&](std::string_view tail) {
        if (raw.size() < tail.size()) return false;
        const std::string_view end = raw.substr(raw.size() - tail.size());
        for (std::size_t i = 0; i < tail.size(); ++i)
            if (lower(end[i]) != tail[i]) return false;
        return true;
    };
    // Suffix test: a path ending in ":None" or ":UNUSED" hides the parameter in any letter case.
    if (ends_folded(":none") || ends_folded(":unused")) return false;
    constexpr std::string_view kUnused = "(unused)";
    // Scans for "(unused)" from every start offset; the literal is already lower case, so only the
    // path side is folded.
    for (std::size_t i = 0; i + kUnused.size() <= raw.size(); ++i) {
        std::size_t k = 0;
        while (k < kUnused.size() && lower(raw[i + k]) == kUnused[k]) ++k;
        if (k == kUnused.size()) return false;
    }
    // A member that passes the name tests is still hidden when its value is absent.
    return !member.value.is_absent();
}

semantic::SemanticResult<std::string> condition_value_text(const FieldValue& value,
                                                           const semantic::FormLinkResolver* resolver,
                                                           const semantic::RecordIdentity& identity) {
    using ValueKind = FieldValue::Kind;
    // Only scalar kinds produce text; structs, arrays and any other kind fall to the error branch.
    switch (value.kind()) {
        case ValueKind::Int: return std::to_string(*value.get_if<std::int64_t>());
        case ValueKind::Uint: return std::to_string(*value.get_if<std::uint64_t>());
        case ValueKind::Flags: return std::to_string(value.get_if<semantic::FlagsValue>()->bits);
        case ValueKind::Enum: {
            const auto* e = value.get_if<semantic::EnumValue>();
            if (e->name) return std::string(e->name->text());
            return std::to_string(e->value);
        }
        // Floats use the general format with 6 significant digits from the shared number-text
        // helper.
        case ValueKind::Float: return format_delphi_general(6, *value.get_if<double>());
        case ValueKind::String: return std::string(value.get_if<semantic::StringValue>()->text.text());
        case ValueKind::FormId: {
            const auto* f = value.get_if<semantic::FormIdValue>();
            // Without a resolver, or when the lookup finds nothing, the FormID prints as 8
            // upper-case hex digits, so 0x14 gives "00000014".
            if (resolver != nullptr)
                if (auto info = resolver->lookup_form_id(identity, f->form_id, f->allowed_signatures.items()))
                    return std::move(info->display_text);
            return fmt::format("{:08X}", f->form_id);
        }
        default: return std::unexpected(ctda_condition_error(std::string(msg::kConditionNotScalar)));
    }
}

// Reads Index and Count from the value's own "Orvex Repeat Position" struct and not from nested
// members. A missing piece, a non-integer, or a number that is negative or beyond u64 yields
// nullopt rather than an error.
std::optional<std::pair<std::uint64_t, std::uint64_t>> condition_repeat_position(const FieldValue& value) noexcept {
    const auto* s = value.get_if<semantic::StructValue>();
    if (s == nullptr || s->members.empty()) return std::nullopt;
    const NamedValue* position = condition_member(s->members, "Orvex Repeat Position");
    if (position == nullptr) return std::nullopt;
    const auto* inner = position->value.get_if<semantic::StructValue>();
    if (inner == nullptr) return std::nullopt;
    auto read = [&](std::string_view name) -> std::optional<std::uint64_t> {
        const NamedValue* m = condition_member(inner->members, name);
        if (m == nullptr) return std::nullopt;
        auto v = callback_integer(m->value, kConditionId);
        if (!v || *v < 0 || *v > CallbackInteger(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
        return static_cast<std::uint64_t>(*v);
    };
    auto index = read("Index");
    if (!index) return std::nullopt;
    auto count = read("Count");
    if (!count) return std::nullopt;
    return std::pair{*index, *count};
}

// Only the four text kinds are handled; any other kind gets an empty output, not an error.
Answer FormatCtdaCondition::invoke(const HandlerInvocation& inv) const {
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::SortKey:
        case InvocationKind::EditText: break;
        default: return HandlerOutput{};
    }
    // A text kind with no value is an error, and so is a value with no struct holding both Type
    // and Function.
    if (inv.value == nullptr) return std::unexpected(ctda_condition_error(std::string(msg::kConditionRequiresValue)));
    const auto members = find_ctda_fields(*inv.value);
    if (!members) return std::unexpected(ctda_condition_error(std::string(msg::kConditionNoPayload)));
    auto type = condition_integer(*members, "Type");
    if (!type) return std::unexpected(std::move(type.error()));
    // New Vegas changes both the unknown-function text and the run-on rule below.
    const auto fnv = static_cast<schema::SchemaGame>(inv.identity.game) == schema::SchemaGame::FalloutNv;
    const semantic::FormLinkResolver* resolver = resolver_.get();

    // The function's name.
    const NamedValue* function = condition_member(*members, "Function");
    if (function == nullptr) return std::unexpected(ctda_condition_error(std::string(msg::kConditionNoFunction)));
    std::string name;
    std::optional<std::int64_t> function_index;
    // A string Function is used as written. An integer Function must fit int32 and is named from
    // the condition-function table when one is configured.
    if (const auto* s = function->value.get_if<semantic::StringValue>()) {
        name = s->text.text();
    } else {
        auto n = callback_integer(function->value, kConditionId);
        if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(ctda_condition_error(std::string(msg::kConditionFunctionNotInteger)));
        function_index = static_cast<std::int64_t>(*n);
        // An index not in the table prints as "<Unknown: 7>" for New Vegas and as the bare number
        // "7" otherwise.
        const schema::ConditionFunction* f = table_ ? find_condition_function(*table_, *function_index) : nullptr;
        if (f != nullptr) name = f->name;
        else name = fnv ? fmt::format("<Unknown: {}>", *function_index) : std::to_string(*function_index);
    }

    // Who the condition runs on.
    std::string out;
    const NamedValue* run_on = condition_member(*members, "Run On");
    const NamedValue* reference = condition_member(*members, "Reference");
    // The run-on prefix is written only when Run On exists and Reference exists and is visible;
    // otherwise the Type bit decides it below.
    if (run_on != nullptr && reference != nullptr && condition_parameter_is_visible(*reference)) {
        auto r = callback_integer(run_on->value, kConditionId);
        if (!r) return std::unexpected(std::move(r.error()));
        if (!fits_i64(*r)) return std::unexpected(ctda_condition_error(std::string(msg::kConditionRunOnRange)));
        // The exception applies only to New Vegas and only when Function was an integer, because
        // function_index stays empty for a string name.
        const bool fnv_exception = fnv && function_index && (*function_index == 285 || *function_index == 106);
        // When Run On is not 2, or the exception applies, the Run On value's text is used with all
        // spaces removed. When Run On is 2, the Reference value is shown in parentheses instead.
        if (fnv_exception || *r != 2) {
            auto t = condition_value_text(run_on->value, resolver, inv.identity);
            if (!t) return std::unexpected(std::move(t.error()));
            for (char c : *t)
                if (c != ' ') out.push_back(c);
        } else {
            auto t = condition_value_text(reference->value, resolver, inv.identity);
            if (!t) return std::unexpected(std::move(t.error()));
            out = fmt::format("({})", *t);
        }
    }
    // An empty prefix falls back to Target when Type bit 0x02 is set, else to Subject. The prefix
    // is empty when Run On is missing, when Reference is missing or hidden, or when the text was
    // all spaces.
    if (out.empty()) out = (*type & 0x02) ? "Target" : "Subject";
    out += '.';
    out += name;

    // Visible parameters.
    const NamedValue* first = condition_field(*members, {"Param #1", "Parameter #1"});
    // The second parameter is looked at only inside the first one's parentheses, so a visible #2
    // after a hidden #1 is not printed.
    if (first != nullptr && condition_parameter_is_visible(*first)) {
        auto t = condition_value_text(first->value, resolver, inv.identity);
        if (!t) return std::unexpected(std::move(t.error()));
        out += '(';
        out += *t;
        const NamedValue* second = condition_field(*members, {"Parameter #2", "Param #2"});
        if (second != nullptr && condition_parameter_is_visible(*second)) {
            auto t2 = condition_value_text(second->value, resolver, inv.identity);
            if (!t2) return std::unexpected(std::move(t2.error()));
            out += ", ";
            out += *t2;
        }
        out += ')';
    }

    // The operator number is bits 5–7 of Type: 0x60 gives 3, so " >= " is added. The numbers 6 and
    // 7 add no operator text.
    const auto op = static_cast<std::size_t>((*type >> 5) & 7);
    if (op < kOperators.size()) out += kOperators[op];

    const NamedValue* comparison = condition_member(*members, "Comparison Value");
    // Unlike the optional parts above, a missing Comparison Value fails the whole call.
    if (comparison == nullptr)
        return std::unexpected(ctda_condition_error("condition has no Comparison Value field"));
    auto c = condition_value_text(comparison->value, resolver, inv.identity);
    if (!c) return std::unexpected(std::move(c.error()));
    out += *c;

    // Reads the whole invocation value, not the nested condition struct. A joiner is added only
    // while at least one more condition follows: Index 0 of Count 3 gets one, Index 2 of Count 3
    // does not. Type bit 0x01 picks OR over AND.
    if (auto position = condition_repeat_position(*inv.value); position && position->first < position->second &&
                                                               position->second - position->first > 1)
        out += (*type & 0x01) ? " OR" : " AND";
    return HandlerOutput(HandlerOutput::Text{std::move(out)});
}

}  // namespace orvex::handlers

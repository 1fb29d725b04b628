/*
 * Formats and parses a condition's Type value and keeps related fields consistent after Type or
 * Run On changes. Bits 5–7 hold the comparison operator. The low bits hold flags whose names and
 * edit positions differ between the legacy games (Fallout 3, New Vegas, Oblivion) and later ones.
 * CtdaTypeFormatter serves the display, summary, sort, edit, alternate and validation texts. It
 * parses edit text back as a plain integer for Oblivion and as a string of 0/1 positions for other
 * games. CtdaTypeAfterSet and CtdaRunOnAfterSet react to a set field by returning assignments to
 * other fields, with paths and values taken from the handler configuration.
 */
#include "handlers/conditions/ctda_type.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "handlers/conditions/messages.hpp"
#include "handlers/support/config.hpp"
#include "handlers/support/mutations.hpp"
#include "handlers/support/number_text.hpp"
#include "handlers/support/values.hpp"
#include "schema/manifest.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

namespace {

namespace msg = condition_messages;
using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::OwnedFieldValue;
using G = schema::SchemaGame;

constexpr std::array<std::string_view, 6> kOperatorNames{"Equal to",     "Not equal to", "Greater than",
                                                         "Greater than or equal to", "Less than",
                                                         "Less than or equal to"};
constexpr std::string_view kUnknownOperator = "<Unknown Compare operator>";
// Edit-text operator codes by operator number.
constexpr std::array<std::string_view, 6> kOperatorCodes{"100", "000", "010", "110", "001", "101"};
// Operator bits by the three code positions read as a binary number (position 0 highest).
constexpr std::array<std::uint8_t, 8> kCodeOperators{0x20, 0x80, 0x40, 0x20, 0x00, 0xA0, 0x60, 0x00};

using outputs::text;
using failures::fail;

// An operator number above 5 is unknown, so 0xC0, which gives 6, is unknown. In legacy games bit
// 0x10 must also be clear, so 0x10 is unknown there.
bool operator_is_known(std::uint64_t type, bool legacy) noexcept {
    const unsigned low = static_cast<unsigned>(type & 0xFF);
    const unsigned mask = legacy ? 0xF0u : 0xE0u;
    return ((low >> 5) & 7u) <= 5 && (low & mask & ~0xE0u) == 0;
}

// The operator name comes first, then the set flags; 0x61 outside the legacy games gives "Greater
// than or equal to / Or". Legacy games name bit 0x02 differently, mark bit 0x08 as unknown and
// ignore 0x10.
std::string display_text(std::uint64_t type, bool legacy) {
    std::string out(operator_is_known(type, legacy) ? kOperatorNames[(type >> 5) & 7] : kUnknownOperator);
    std::vector<std::string_view> words;
    if (type & 0x01) words.push_back("Or");
    if (type & 0x02) words.push_back(legacy ? "Run on target" : "Use aliases");
    if (type & 0x04) words.push_back("Use global");
    if (legacy) {
        if (type & 0x08) words.push_back("<Unknown: 3>");
    } else {
        if (type & 0x08) words.push_back("Use packdata");
        if (type & 0x10) words.push_back("Swap Subject and Target");
    }
    if (!words.empty()) out += fmt::format(" / {}", fmt::join(words, ", "));
    return out;
}

// Reads up to eight code points, and a position is set only when it is exactly '1'; any other
// character, or a short string, leaves positions clear. The first three positions form a 3-bit
// index (position 0 highest) into kCodeOperators, and positions 3 onward add flags.
std::uint64_t parse_positions(std::string_view edit, bool fallout3_family) {
    std::array<bool, 8> set{};
    std::size_t i = 0;
    for (std::size_t pos = 0; pos < set.size() && i < edit.size(); ++pos) set[pos] = text::next_code_point(edit, i) == U'1';
    std::uint64_t type = kCodeOperators[(set[0] ? 4u : 0u) | (set[1] ? 2u : 0u) | (set[2] ? 1u : 0u)];
    if (set[3]) type |= 0x01;
    // Fallout 3 and New Vegas swap the meanings of positions 4 and 5 and ignore positions 6 and 7.
    if (fallout3_family) {
        if (set[4]) type |= 0x04;
        if (set[5]) type |= 0x02;
    } else {
        if (set[4]) type |= 0x02;
        if (set[5]) type |= 0x04;
        if (set[6]) type |= 0x08;
        if (set[7]) type |= 0x10;
    }
    return type;
}

// The integer of a present value, or the message; a negative one fails `negative`.
[[nodiscard]] semantic::SemanticResult<std::uint64_t> non_negative(const FieldValue& value, std::string_view id,
                                                     std::string_view negative) {
    auto wide = callback_integer(value, id);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // An error from callback_integer passes through unchanged; only a negative number gets the
    // caller's message.
    if (*wide < 0) return fail(id, std::string(negative));
    return static_cast<std::uint64_t>(*wide);
}

// False when the invocation has no binding, so an unbound AfterSet call fails the path check.
bool binding_path_is(const HandlerInvocation& inv, std::string_view path) {
    return inv.binding != nullptr && inv.binding->path == path;
}

}  // namespace

bool ctda_type_is_legacy(std::uint8_t game) noexcept {
    const auto g = static_cast<G>(game);
    return g == G::Fallout3 || g == G::FalloutNv || g == G::Oblivion;
}

// Writes `positions` characters, all '0' by default; put() ignores any position beyond that width.
// With 0x61, not legacy and 8 positions: operator 3 has code "110", giving "11000000", and bit
// 0x01 sets position 3, giving "11010000".
std::string format_ctda_type_edit_value(std::uint64_t type, std::size_t positions, bool legacy) {
    std::string out(positions, '0');
    auto put = [&](std::size_t at) {
        if (at < out.size()) out[at] = '1';
    };
    // An unknown operator (6 or 7) leaves the first three positions as '0'.
    if ((type & 0xFF) < 0xC0) {
        const std::string_view code = kOperatorCodes[(type >> 5) & 7];
        for (std::size_t i = 0; i < code.size(); ++i)
            if (code[i] == '1') put(i);
    }
    if (type & 0x01) put(3);
    if (legacy) {
        if (type & 0x04) put(4);
        if (type & 0x02) put(5);
    } else {
        if (type & 0x02) put(4);
        if (type & 0x04) put(5);
        if (type & 0x08) put(6);
        if (type & 0x10) put(7);
    }
    return out;
}

// Empty text means valid. The unknown-operator text and the legacy bit 0x08 marker can both appear
// in the same result.
std::string validate_ctda_type(std::uint64_t type, bool legacy) {
    std::string out(operator_is_known(type, legacy) ? std::string_view() : kUnknownOperator);
    if (legacy && (type & 0x08)) out += " / <Unknown: 3>";
    return out;
}

Answer CtdaTypeFormatter::invoke(const HandlerInvocation& inv) const {
    const auto game = static_cast<G>(inv.identity.game);
    const bool legacy = ctda_type_is_legacy(inv.identity.game);
    if (inv.kind == InvocationKind::ParseEditText) {
        const auto* s = inv.value ? inv.value->get_if<semantic::StringValue>() : nullptr;
        if (s == nullptr) return fail(kId, std::string(msg::kTypeParseText));
        // Oblivion's Type is parsed and edited as a plain non-negative integer; the other games
        // use position strings.
        if (game == G::Oblivion) {
            auto n = parse_delphi_integer(s->text.text(), kId);
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n < 0) return fail(kId, std::string(msg::kTypeOblivionNegative));
            return HandlerOutput(HandlerOutput::Value{FieldValue::from_uint(static_cast<std::uint64_t>(*n))});
        }
        // Fallout 3 and New Vegas share the swapped position layout; later games use all eight
        // positions.
        const bool fallout3_family = game == G::Fallout3 || game == G::FalloutNv;
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_uint(parse_positions(s->text.text(), fallout3_family))});
    }
    if (inv.value == nullptr) return fail(kId, std::string(msg::kTypeFormatInteger));
    // Every formatting kind needs a non-negative integer, and this is checked before the kind is
    // looked at.
    auto t = non_negative(*inv.value, kId, msg::kTypeNegative);
    if (!t) return std::unexpected(std::move(t.error()));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText: return text(display_text(*t, legacy));
        // Two upper-case hex digits, so 0x61 gives "61"; values above 0xFF give more digits.
        case InvocationKind::SortKey: return text(fmt::format("{:02X}", *t));
        case InvocationKind::EditText:
            if (game == G::Oblivion) return text(std::to_string(*t));
            // Only Fallout 3 uses six positions. New Vegas, although legacy, gets eight, with
            // positions 6 and 7 always '0'.
            return text(format_ctda_type_edit_value(*t, game == G::Fallout3 ? 6 : 8, legacy));
        case InvocationKind::AlternateText: return text(std::to_string(*t));
        case InvocationKind::Validate: return text(validate_ctda_type(*t, legacy));
        default: return HandlerOutput{};
    }
}

Answer CtdaTypeAfterSet::invoke(const HandlerInvocation& inv) const {
    if (inv.kind != InvocationKind::AfterSet) return HandlerOutput{};
    const Json& config = *inv.configuration;
    auto type_path = configured_text(kId, config, "type_path");
    if (!type_path) return std::unexpected(std::move(type_path.error()));
    // Runs only after the Type field itself was set, which is checked by comparing the binding
    // path to the configured type_path. A mismatch is an error, not a skip.
    if (!binding_path_is(inv, *type_path)) return fail(kId, std::string(msg::kTypeBindingMismatch));
    if (inv.value == nullptr) return fail(kId, std::string(msg::kTypeUpdateInteger));
    auto now = non_negative(*inv.value, kId, msg::kTypeNegative);
    if (!now) return std::unexpected(std::move(now.error()));
    // A missing previous value counts as 0, so setting Type to 0 on insertion changes nothing.
    std::uint64_t before = 0;
    if (inv.previous != nullptr) {
        auto p = non_negative(*inv.previous, kId, msg::kPreviousTypeNegative);
        if (!p) return std::unexpected(std::move(p.error()));
        before = *p;
    }
    if (*now == before) return HandlerOutput{};

    std::vector<HandlerMutation> out;
    // An insertion (no previous Type) keeps the comparison value the caller gave with it.
    if (inv.previous != nullptr) {
        auto mask = configured_u64(kId, config, "global_value_mask");
        if (!mask) return std::unexpected(std::move(mask.error()));
        // When any configured global-value bit flips, the comparison value is reset to the
        // configured default. With mask 0x04 and Type going from 0x04 to 0x00, the reset happens.
        if ((*mask & (*now ^ before)) != 0) {
            auto path = configured_text(kId, config, "comparison_path");
            if (!path) return std::unexpected(std::move(path.error()));
            auto value = configured_u64(kId, config, "comparison_default");
            if (!value) return std::unexpected(std::move(value.error()));
            out.push_back(assign(*path, OwnedFieldValue::from_uint(*value)));
        }
    }
    auto legacy = configured_bool(kId, config, "legacy_use_global");
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    // When legacy_use_global is configured, any of its bits that get set are moved out of Type.
    // Run On is set to the configured subject value and Type is rewritten with those bits cleared,
    // so 0x25 with mask 0x04 becomes 0x21.
    if (*legacy) {
        auto bits = configured_u64(kId, config, "legacy_use_global_mask");
        if (!bits) return std::unexpected(std::move(bits.error()));
        if ((*now & *bits) != 0) {
            auto run_on_path = configured_text(kId, config, "run_on_path");
            if (!run_on_path) return std::unexpected(std::move(run_on_path.error()));
            auto subject = configured_u64(kId, config, "subject_run_on");
            if (!subject) return std::unexpected(std::move(subject.error()));
            out.push_back(assign(*run_on_path, OwnedFieldValue::from_uint(*subject)));
            out.push_back(assign(*type_path, OwnedFieldValue::from_uint(*now & ~*bits)));
        }
    }
    // No mutations give an empty output rather than an empty mutation list.
    if (out.empty()) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::Mutations{std::move(out)});
}

Answer CtdaRunOnAfterSet::invoke(const HandlerInvocation& inv) const {
    if (inv.kind != InvocationKind::AfterSet) return HandlerOutput{};
    const Json& config = *inv.configuration;
    auto run_on_path = configured_text(kId, config, "run_on_path");
    if (!run_on_path) return std::unexpected(std::move(run_on_path.error()));
    // Works like CtdaTypeAfterSet for Run On: the binding must be the configured run_on_path.
    if (!binding_path_is(inv, *run_on_path)) return fail(kId, std::string(msg::kRunOnBindingMismatch));
    if (inv.value == nullptr) return fail(kId, std::string(msg::kRunOnUpdateInteger));
    auto now = callback_integer(*inv.value, kId);
    if (!now) return std::unexpected(std::move(now.error()));
    // Run On is compared as a full CallbackInteger without a sign check. With no previous value,
    // any new value counts as a change.
    std::optional<CallbackInteger> before;
    if (inv.previous != nullptr) {
        auto p = callback_integer(*inv.previous, kId);
        if (!p) return std::unexpected(std::move(p.error()));
        before = *p;
    }
    auto reference = configured_u64(kId, config, "reference_run_on");
    if (!reference) return std::unexpected(std::move(reference.error()));
    // Nothing changes when Run On is unchanged or becomes the configured reference value. Any
    // other change assigns the configured null value to the Reference field.
    if ((before && *before == *now) || *now == CallbackInteger(*reference)) return HandlerOutput{};
    auto path = configured_text(kId, config, "reference_path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto null_reference = configured_u64(kId, config, "null_reference");
    if (!null_reference) return std::unexpected(std::move(null_reference.error()));
    std::vector<HandlerMutation> out;
    out.push_back(assign(*path, OwnedFieldValue::from_uint(*null_reference)));
    return HandlerOutput(HandlerOutput::Mutations{std::move(out)});
}

}  // namespace orvex::handlers

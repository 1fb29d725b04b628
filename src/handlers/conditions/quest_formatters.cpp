#include "handlers/conditions/quest_formatters.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "handlers/conditions/messages.hpp"
#include "handlers/support/config.hpp"
#include "handlers/support/number_text.hpp"
#include "handlers/support/values.hpp"
#include "schema/manifest.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

namespace {

namespace msg = condition_messages;
using semantic::FieldValue;
using semantic::FormLinkInfo;
using semantic::FormLinkResolver;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using G = schema::SchemaGame;
using Info = std::optional<FormLinkInfo>;

constexpr std::array<core::Signature, 1> kQuestSignature{core::Signature("QUST")};

using outputs::text;
using failures::fail;

bool modern_game(std::uint8_t game) noexcept {
    const auto g = static_cast<G>(game);
    return g == G::Fallout4 || g == G::Fallout4Vr || g == G::Fallout76 || g == G::Starfield;
}
bool skyrim_game(std::uint8_t game) noexcept { return game <= static_cast<std::uint8_t>(G::SkyrimVr); }

// Upper-case hexadecimal, at least 8 digits, negatives as 64-bit two's complement.
std::string hex_key(std::int64_t v) { return fmt::format("{:08X}", static_cast<std::uint64_t>(v)); }

// The index in decimal with "0" put in front until it has three characters.
std::string padded_index(std::int64_t index) {
    std::string s = std::to_string(index);
    if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
    return s;
}

// The number every kind but parsing formats: present, an integer, within i64.
[[nodiscard]] semantic::SemanticResult<std::int64_t> protocol_value(const HandlerInvocation& inv, std::string_view id,
                                                      const condition_messages::NumberMessages& m) {
    if (inv.value == nullptr) return fail(id, std::string(m.format));
    auto wide = callback_integer(*inv.value, id);
    if (!wide) return std::unexpected(std::move(wide.error()));
    if (*wide < CallbackInteger(std::numeric_limits<std::int64_t>::min()) ||
        *wide > CallbackInteger(std::numeric_limits<std::int64_t>::max()))
        return fail(id, std::string(m.range));
    return static_cast<std::int64_t>(*wide);
}

HandlerOutput int_value(std::int64_t v) { return HandlerOutput(HandlerOutput::Value{FieldValue::from_int(v)}); }

// The shape most unresolved and not-found texts share: kind 1 "{v} <Warning: {w}>", kinds 2 and
// 4 the number, kind 11 "<Warning: {w}>", other kinds empty.
std::string warning_text(InvocationKind kind, std::int64_t v, std::string_view warning) {
    switch (kind) {
        case InvocationKind::DisplayText: return fmt::format("{} <Warning: {}>", v, warning);
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: return std::to_string(v);
        case InvocationKind::Validate: return fmt::format("<Warning: {}>", warning);
        default: return {};
    }
}

// A found stage, objective or alias label for kinds 1, 2 and 4; else empty.
std::string found_text(InvocationKind kind, std::string label) {
    switch (kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: return label;
        default: return {};
    }
}

std::string not_quest(const FormLinkInfo& info) { return fmt::format("\"{}\" is not a Quest record", info.summary_text); }

template <class Entry>
const Entry* find_index(const std::optional<std::vector<Entry>>& list, std::int64_t v) noexcept {
    if (!list) return nullptr;
    for (const auto& e : *list)
        if (e.index == v) return &e;
    return nullptr;
}

Info resolve_quest(const FormLinkResolver* resolver, const semantic::RecordIdentity& identity, std::uint32_t form_id) {
    if (resolver == nullptr) return std::nullopt;
    return resolver->lookup_form_id(identity, form_id, kQuestSignature);
}

// The record behind the FormID at `path` of the scope value, resolved with its accepted signatures.
Info resolve_scoped_link(const HandlerInvocation& inv, const FormLinkResolver* resolver, std::string_view path) {
    if (inv.scope == nullptr || resolver == nullptr) return std::nullopt;
    const semantic::FormIdValue* f = scoped_form_id(*inv.scope, path);
    if (f == nullptr) return std::nullopt;
    return resolver->lookup_form_id(inv.identity, f->form_id, f->allowed_signatures.items());
}

// Reads a run of '-' and digits as a signed 32-bit number; the reason text on failure.
[[nodiscard]] std::expected<std::int32_t, std::string_view> read_i32_run(std::string_view run) {
    if (run.empty()) return std::unexpected("cannot parse integer from empty string");
    const bool negative = run.front() == '-';
    std::string_view digits = negative ? run.substr(1) : run;
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    std::int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        n = n * 10 + (c - '0');
        if (!negative && n > std::numeric_limits<std::int32_t>::max())
            return std::unexpected("number too large to fit in target type");
        if (negative && -n < std::numeric_limits<std::int32_t>::min())
            return std::unexpected("number too small to fit in target type");
    }
    return static_cast<std::int32_t>(negative ? -n : n);
}

// The longest leading run of characters that are '-' or ASCII digits.
std::string_view sign_digit_run(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    return s.substr(0, i);
}

// A lenient alias number: the leading signed 32-bit number, else -1.
std::int64_t lenient_alias_number(std::string_view text) {
    const std::string_view t = text::trim_unicode_whitespace(text);
    if (t.empty() || !(t.front() == '-' || (t.front() >= '0' && t.front() <= '9'))) return -1;
    auto n = read_i32_run(sign_digit_run(t));
    return n ? std::int64_t(*n) : -1;
}

struct SpecialAlias {
    std::int64_t value;
    std::string_view name;
};
constexpr std::array<SpecialAlias, 5> kSpecialAliases{{{-1, "None"},
                                                       {-2, "Player"},
                                                       {-3, "Non-Actor Track"},
                                                       {-4, "Play Audio At Player(Voice Note)"},
                                                       {-5, "Dialogue For Scene"}}};

std::span<const SpecialAlias> special_aliases(std::uint8_t game) noexcept {
    const auto g = static_cast<G>(game);
    if (g == G::Starfield) return kSpecialAliases;
    if (game >= static_cast<std::uint8_t>(G::Fallout3) && game <= static_cast<std::uint8_t>(G::Fallout76))
        return std::span(kSpecialAliases).first(2);
    return std::span(kSpecialAliases).first(1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Alias helpers

std::int64_t parse_vmad_alias(std::string_view text, std::uint8_t game) {
    if (text == "Player" && modern_game(game)) return -2;
    if (text == "None") return -1;
    return lenient_alias_number(text);
}

std::string format_vmad_alias_label(const semantic::QuestAliasInfo& alias) {
    std::string s = padded_index(alias.index);
    if (!alias.name.empty()) {
        s += ' ';
        s += alias.name;
    }
    return s;
}

std::string format_resolved_quest_alias(std::int64_t v, InvocationKind kind, std::uint8_t game, const Info& info) {
    const bool player = v == -2 && modern_game(game);
    std::string fallback;
    switch (kind) {
        case InvocationKind::DisplayText:
            if (v == -1) return "None";
            fallback = player ? std::string("Player") : fmt::format("{} <Warning: Could not resolve alias>", v);
            break;
        case InvocationKind::SummaryText:
            if (v == -1) return game >= 3 && game <= 9 ? "None" : "";
            fallback = player ? std::string("Player") : std::to_string(v);
            break;
        case InvocationKind::EditText:
            if (v == -1) return "None";
            fallback = std::to_string(v);
            break;
        case InvocationKind::Validate:
            if (v != -1 && !player) fallback = "<Warning: Could not resolve alias>";
            break;
        default: break;
    }
    if ((v == -1 || player) && kind != InvocationKind::AlternateText && kind != InvocationKind::ParseEditText)
        return fallback;
    if (!info) return fallback;
    if (!info->aliases) {
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText:
            case InvocationKind::Validate: return warning_text(kind, v, not_quest(*info));
            default: return fallback;
        }
    }
    if (const auto* alias = find_index(info->aliases, v)) {
        if (kind == InvocationKind::Validate) return {};
        if (kind == InvocationKind::SummaryText && skyrim_game(game)) return alias->name;
        return format_vmad_alias_label(*alias);
    }
    switch (kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::Validate:
            return warning_text(kind, v, fmt::format("Quest Alias not found in \"{}\"", info->display_text));
        default: return fallback;
    }
}

semantic::SemanticResult<Info> resolve_condition_quest_subrecord(const core::Record& record, core::Signature signature,
                                                                 const semantic::RecordIdentity& identity,
                                                                 const FormLinkResolver* resolver) {
    auto list = record.subrecords();
    if (!list) return std::unexpected(SemanticError::from_core(std::move(list.error())));
    for (const auto sub : *list) {
        if (sub.signature() != signature) continue;
        const auto bytes = sub.as_bytes();
        if (bytes.size() < 4)
            return std::unexpected(
                handler_error(FormatCtdaConditionAlias::kId,
                              fmt::format(fmt::runtime(msg::kQuestReferenceShort), signature.to_string())));
        const std::uint32_t id = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                                 std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
        return resolve_quest(resolver, identity, id);
    }
    return Info{};
}

Answer FormatCtdaStringParameter::invoke(const HandlerInvocation& inv) const {
    auto path = configured_text(kId, *inv.configuration, "string_path");
    if (!path) return std::unexpected(std::move(path.error()));
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kStringParseText);
        if (!edit) return std::unexpected(std::move(edit.error()));
        std::vector<semantic::HandlerMutation> mutations;
        mutations.push_back(semantic::HandlerMutation{
            std::string(*path),
            semantic::HandlerMutation::AssignOrInsert{semantic::OwnedFieldValue::from_string(std::string(*edit)), 0, true}});
        return HandlerOutput(HandlerOutput::ValueWithMutations{FieldValue::from_uint(0), std::move(mutations)});
    }
    if (inv.value == nullptr) return fail(kId, std::string(msg::kStringFormatInteger));
    auto n = callback_integer(*inv.value, kId);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::SortKey:
        case InvocationKind::EditText:
        case InvocationKind::AlternateText: {
            std::optional<std::string_view> found;
            if (inv.scope != nullptr) found = scoped_string(*inv.scope, *path);
            return text(std::string(found.value_or(std::string_view())));
        }
        case InvocationKind::Validate:
        case InvocationKind::LinksTo: return text({});
        default:
            // callback_integer holds every int, enum, uint and flags value: i64 or u64 range.
            return text(*n < 0 ? std::to_string(static_cast<std::int64_t>(*n))
                               : std::to_string(static_cast<std::uint64_t>(*n)));
    }
}

Answer FormatCtdaConditionAlias::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kConditionAlias.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        return int_value(parse_vmad_alias(*edit, inv.identity.game));
    }
    auto v = protocol_value(inv, kId, msg::kConditionAlias);
    if (!v) return std::unexpected(std::move(v.error()));
    if (inv.kind == InvocationKind::SortKey) return text(hex_key(*v));
    if (inv.record == nullptr) return text({});
    const FormLinkResolver* resolver = resolver_.get();
    Info info;
    const auto signature = core::Signature::from_u32(inv.identity.signature);
    if (signature == core::Signature("QUST")) {
        info = resolve_quest(resolver, inv.identity, inv.identity.form_id);
    } else if (signature == core::Signature("INFO")) {
        if (resolver == nullptr) return text({});
        info = resolver->resolve_info_quest(inv.identity, inv.record, nullptr);
        if (!info) return text({});
    } else if (signature == core::Signature("PACK") || signature == core::Signature("SCEN")) {
        auto found = resolve_condition_quest_subrecord(
            *inv.record, signature == core::Signature("PACK") ? core::Signature("QNAM") : core::Signature("PNAM"),
            inv.identity, resolver);
        if (!found) return std::unexpected(std::move(found.error()));
        info = std::move(*found);
    } else {
        switch (inv.kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText:
            case InvocationKind::EditText: return text(std::to_string(*v));
            default: return text({});
        }
    }
    return text(format_resolved_quest_alias(*v, inv.kind, inv.identity.game, info));
}

// ---------------------------------------------------------------------------------------------
// Quest stage and alias formatters

semantic::SemanticResult<std::int64_t> parse_prefixed_i32(std::string_view text_in, std::string_view handler) {
    auto n = read_i32_run(sign_digit_run(text::trim_unicode_whitespace(text_in)));
    if (!n) return std::unexpected(handler_error(handler, fmt::format("invalid quest stage: {}", n.error())));
    return std::int64_t(*n);
}

std::string format_linked_quest_stage(std::int64_t v, InvocationKind kind, const Info& info,
                                      std::string_view source_name, bool allow_none, bool include_objectives) {
    if (kind == InvocationKind::SortKey) return hex_key(v);
    if (v < 0 && allow_none) {
        if (kind == InvocationKind::DisplayText || kind == InvocationKind::SummaryText) return fmt::format("{} NONE", v);
        return kind == InvocationKind::EditText ? std::to_string(v) : std::string();
    }
    if (!info) return warning_text(kind, v, fmt::format("Could not resolve {}", source_name));
    if (!info->stages) return warning_text(kind, v, not_quest(*info));
    if (const auto* stage = find_index(info->stages, v)) return found_text(kind, format_indexed_label(v, stage->text));
    std::string_view label = "Quest Stage";
    if (include_objectives) {
        label = "Quest Stage/Objective";
        if (const auto* objective = find_index(info->objectives, v))
            return found_text(kind, format_indexed_label(v, objective->text));
    }
    return warning_text(kind, v, fmt::format("{} not found in \"{}\"", label, info->display_text));
}

Answer FormatLinkedQuestStage::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kLinkedQuestStage.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        auto n = parse_prefixed_i32(*edit, kId);
        if (!n) return std::unexpected(std::move(n.error()));
        return int_value(*n);
    }
    auto v = protocol_value(inv, kId, msg::kLinkedQuestStage);
    if (!v) return std::unexpected(std::move(v.error()));
    const Json& config = *inv.configuration;
    auto quest_path = configured_text(kId, config, "quest_path");
    if (!quest_path) return std::unexpected(std::move(quest_path.error()));
    auto source_name = configured_text(kId, config, "source_name");
    if (!source_name) return std::unexpected(std::move(source_name.error()));
    auto allow_none = configured_bool(kId, config, "allow_none");
    if (!allow_none) return std::unexpected(std::move(allow_none.error()));
    auto include_objectives = configured_bool(kId, config, "include_objectives");
    if (!include_objectives) return std::unexpected(std::move(include_objectives.error()));
    const Info info = resolve_scoped_link(inv, resolver_.get(), *quest_path);
    return text(format_linked_quest_stage(*v, inv.kind, info, *source_name, *allow_none, *include_objectives));
}

Answer FormatCtdaQuestStage::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kConditionQuestStage.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        auto n = parse_prefixed_i32(*edit, kId);
        if (!n) return std::unexpected(std::move(n.error()));
        return int_value(*n);
    }
    auto v = protocol_value(inv, kId, msg::kConditionQuestStage);
    if (!v) return std::unexpected(std::move(v.error()));
    auto quest_path = configured_text(kId, *inv.configuration, "quest_path");
    if (!quest_path) return std::unexpected(std::move(quest_path.error()));
    const Info info = resolve_scoped_link(inv, resolver_.get(), *quest_path);
    const auto kind = inv.kind;
    if (kind == InvocationKind::SortKey) return text(hex_key(*v));
    if (*v < 0) {
        if (kind == InvocationKind::DisplayText || kind == InvocationKind::SummaryText)
            return text(fmt::format("{} NONE", *v));
        return text(kind == InvocationKind::EditText ? std::to_string(*v) : std::string());
    }
    if (!info) return text(warning_text(kind, *v, "Could not resolve Quest in Parameter #1"));
    if (!info->stages) return text(warning_text(kind, *v, not_quest(*info)));
    if (const auto* stage = find_index(info->stages, *v))
        return text(found_text(kind, format_indexed_label(*v, stage->text)));
    return text(warning_text(kind, *v, fmt::format("Quest Stage not found in \"{}\"", info->display_text)));
}

semantic::SemanticError quest_alias_error(std::string message) {
    return handler_error(FormatQuestAlias::kId, std::move(message));
}

semantic::SemanticResult<std::optional<std::uint32_t>> source_record_form_id(const core::Record* record,
                                                                             const core::WritableRecord* writable,
                                                                             core::Signature signature) {
    std::optional<std::span<const std::uint8_t>> payload;
    if (record != nullptr) {
        auto found = record->get(signature);
        if (!found) return std::unexpected(SemanticError::from_core(std::move(found.error())));
        if (*found) payload = (*found)->as_bytes();
    } else if (writable != nullptr) {
        for (const auto& sub : writable->subrecords)
            if (sub.signature == signature) {
                payload = std::span<const std::uint8_t>(sub.data);
                break;
            }
    }
    if (!payload) return std::optional<std::uint32_t>{};
    const auto b = *payload;
    if (b.size() < 4)
        return std::unexpected(quest_alias_error(fmt::format(fmt::runtime(msg::kQuestReferenceShort), signature.to_string())));
    return std::optional<std::uint32_t>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                        std::uint32_t(b[3]) << 24);
}

std::string format_quest_alias(std::int64_t v, InvocationKind kind, std::uint8_t game, const Info& info) {
    for (const auto& special : special_aliases(game))
        if (special.value == v) return found_text(kind, std::string(special.name));
    if (!info) {
        switch (kind) {
            case InvocationKind::DisplayText: return fmt::format("{} <Warning: Could not resolve alias>", v);
            case InvocationKind::Validate: return fmt::format("<Warning: Could not resolve alias [{}]>", v);
            default: return warning_text(kind, v, {});
        }
    }
    if (!info->aliases) return warning_text(kind, v, not_quest(*info));
    if (const auto* alias = find_index(info->aliases, v)) return found_text(kind, format_vmad_alias_label(*alias));
    return warning_text(kind, v, fmt::format("Quest Alias [{}] not found in \"{}\"", v, info->display_text));
}

Answer FormatQuestAlias::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kQuestAlias.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        for (const auto& special : special_aliases(inv.identity.game))
            if (*edit == special.name) return int_value(special.value);
        return int_value(lenient_alias_number(*edit));
    }
    auto v = protocol_value(inv, kId, msg::kQuestAlias);
    if (!v) return std::unexpected(std::move(v.error()));
    if (inv.kind == InvocationKind::SortKey) return text(hex_key(*v));
    const Json& config = *inv.configuration;
    auto source = configured_text(kId, config, "quest_source");
    if (!source) return std::unexpected(std::move(source.error()));
    std::optional<std::uint32_t> quest;
    if (*source == "subrecord") {
        auto signature = configured_signature(kId, config, "quest_signature");
        if (!signature) return std::unexpected(std::move(signature.error()));
        auto found = source_record_form_id(inv.record, inv.writable_record, *signature);
        if (!found) return std::unexpected(std::move(found.error()));
        quest = *found;
    } else if (*source == "sibling") {
        auto path = configured_text(kId, config, "quest_path");
        if (!path) return std::unexpected(std::move(path.error()));
        if (inv.scope != nullptr)
            if (const auto* f = scoped_form_id(*inv.scope, *path)) quest = f->form_id;
    } else if (*source == "record") {
        quest = inv.identity.form_id;
    } else {
        return std::unexpected(quest_alias_error(fmt::format("unknown quest-alias source {}", text::quoted(*source))));
    }
    const Info info = quest ? resolve_quest(resolver_.get(), inv.identity, *quest) : Info{};
    return text(format_quest_alias(*v, inv.kind, inv.identity.game, info));
}

std::string format_vmad_object_alias(std::int64_t v, InvocationKind kind, std::uint8_t game, std::uint32_t form_id,
                                     std::span<const core::Signature> accepted, const FormLinkResolver* resolver,
                                     const semantic::RecordIdentity& identity) {
    if (kind == InvocationKind::SortKey) return hex_key(v);
    Info info;
    if (resolver != nullptr) info = resolver->lookup_form_id(identity, form_id, accepted);
    return format_resolved_quest_alias(v, kind, game, info);
}

Answer FormatVmadObjectAlias::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kVmadObjectAlias.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        return int_value(parse_vmad_alias(*edit, inv.identity.game));
    }
    auto v = protocol_value(inv, kId, msg::kVmadObjectAlias);
    if (!v) return std::unexpected(std::move(v.error()));
    auto path = configured_text(kId, *inv.configuration, "form_id_path");
    if (!path) return std::unexpected(std::move(path.error()));
    const semantic::FormIdValue* f = inv.scope ? scoped_form_id(*inv.scope, *path) : nullptr;
    if (f == nullptr) return text({});
    return text(format_vmad_object_alias(*v, inv.kind, inv.identity.game, f->form_id, f->allowed_signatures.items(),
                                         resolver_.get(), inv.identity));
}

// ---------------------------------------------------------------------------------------------
// Condition quest-stage, objective, variable and quest-overlay formatters

semantic::SemanticResult<std::optional<std::uint32_t>> resolve_ctda_condition_quest(std::string_view handler,
                                                                                   const HandlerInvocation& inv,
                                                                                   const FormLinkResolver* resolver) {
    const Json& config = *inv.configuration;
    auto source = configured_text(handler, config, "quest_source");
    if (!source) return std::unexpected(std::move(source.error()));
    using Quest = std::optional<std::uint32_t>;
    if (*source == "record_form_id") return inv.identity.form_id == 0 ? Quest{} : Quest(inv.identity.form_id);
    if (*source == "none") return Quest{};
    if (inv.record == nullptr) return fail(handler, std::string(msg::kNeedsSourceRecord));
    auto parent = [&]() -> Quest {
        return resolver ? resolver->resolve_parent_quest(inv.identity, inv.record, nullptr) : Quest{};
    };
    if (*source == "subrecord") {
        auto signature = configured_signature(handler, config, "quest_signature");
        if (!signature) return std::unexpected(std::move(signature.error()));
        auto found = inv.record->get(*signature);
        if (!found) return std::unexpected(SemanticError::from_core(std::move(found.error())));
        if (*found) {
            auto id = (*found)->as_u32();
            if (!id) return std::unexpected(SemanticError::from_core(std::move(id.error())));
            return Quest(*id);
        }
        auto fallback = configured_optional_bool(handler, config, "parent_fallback");
        if (!fallback) return std::unexpected(std::move(fallback.error()));
        return fallback->value_or(false) ? parent() : Quest{};
    }
    if (*source == "parent") return parent();
    return std::unexpected(handler_error(handler, fmt::format("unknown quest source {}", text::quoted(*source))));
}

semantic::SemanticResult<Info> resolve_ctda_parameter_link(const HandlerInvocation& inv,
                                                           const FormLinkResolver* resolver, std::string_view handler) {
    auto path = configured_text(handler, *inv.configuration, "parameter_path");
    if (!path) return std::unexpected(std::move(path.error()));
    return resolve_scoped_link(inv, resolver, *path);
}

semantic::SemanticResult<std::uint32_t> parse_prefixed_u32(std::string_view text_in, std::string_view handler) {
    const std::string_view t = text::trim_unicode_whitespace(text_in);
    std::size_t end = 0;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    if (end == 0)
        return std::unexpected(handler_error(handler, "invalid quest stage: cannot parse integer from empty string"));
    std::uint64_t n = 0;
    for (char c : t.substr(0, end)) {
        n = n * 10 + std::uint64_t(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(handler_error(handler, "invalid quest stage: number too large to fit in target type"));
    }
    return static_cast<std::uint32_t>(n);
}

std::string format_indexed_label(std::int64_t index, std::string_view label) {
    std::string s = padded_index(index);
    const std::string_view trimmed = text::trim_unicode_whitespace(label);
    if (!trimmed.empty()) {
        s += ' ';
        s += trimmed;
    }
    return s;
}

semantic::SemanticError ctda_variable_name_error(std::string message) {
    return handler_error(FormatCtdaVariableName::kId, std::move(message));
}

Answer FormatCtdaContextQuestStage::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kContextQuestStage.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        auto n = parse_prefixed_u32(*edit, kId);
        if (!n) return std::unexpected(std::move(n.error()));
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_uint(*n)});
    }
    auto v = protocol_value(inv, kId, msg::kContextQuestStage);
    if (!v) return std::unexpected(std::move(v.error()));
    auto quest = resolve_ctda_condition_quest(kId, inv, resolver_.get());
    if (!quest) return std::unexpected(std::move(quest.error()));
    const Info info = *quest ? resolve_quest(resolver_.get(), inv.identity, **quest) : Info{};
    if (inv.kind == InvocationKind::SortKey) return text(hex_key(*v));
    if (!info || !info->stages) return text(warning_text(inv.kind, *v, "Could not resolve Quest"));
    if (const auto* stage = find_index(info->stages, *v))
        return text(found_text(inv.kind, format_indexed_label(*v, stage->text)));
    return text(warning_text(inv.kind, *v,
                             fmt::format("Quest Stage/Objective not found in \"{}\"", info->display_text)));
}

Answer OverlayCtdaQuest::invoke(const HandlerInvocation& inv) const {
    if (inv.value == nullptr) return fail(kId, std::string(msg::kQuestOverlayFormId));
    auto form_id = callback_form_id(*inv.value, kId);
    if (!form_id) return std::unexpected(std::move(form_id.error()));
    if (*form_id != 0) return HandlerOutput{};
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::SortKey:
        case InvocationKind::Validate:
        case InvocationKind::LinksTo: break;
        default: return HandlerOutput{};
    }
    auto quest = resolve_ctda_condition_quest(kId, inv, resolver_.get());
    if (!quest) return std::unexpected(std::move(quest.error()));
    if (!*quest) return HandlerOutput{};
    const std::uint32_t q = **quest;
    const Info info = resolve_quest(resolver_.get(), inv.identity, q);
    auto quest_value = [&] {
        return HandlerOutput(HandlerOutput::Value{FieldValue(semantic::FormIdValue{
            q, semantic::SharedList<schema::SchemaSignature>::view(kQuestSignature)})});
    };
    switch (inv.kind) {
        case InvocationKind::DisplayText: return info ? text(info->display_text) : quest_value();
        case InvocationKind::SummaryText: return info ? text(info->summary_text) : quest_value();
        case InvocationKind::SortKey: return text(fmt::format("{:08X}", q));
        case InvocationKind::Validate: return text(info ? std::string() : "<Warning: Could not resolve Quest>");
        default:
            if (!info) return HandlerOutput{};
            return HandlerOutput(HandlerOutput::Link{semantic::LinkTarget{semantic::LinkTarget::Record{q}}});
    }
}

Answer FormatCtdaQuestObjective::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kQuestObjective.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        auto n = parse_prefixed_u32(*edit, kId);
        if (!n) return std::unexpected(std::move(n.error()));
        return int_value(*n);
    }
    auto v = protocol_value(inv, kId, msg::kQuestObjective);
    if (!v) return std::unexpected(std::move(v.error()));
    if (inv.kind == InvocationKind::SortKey) return text(hex_key(*v));
    auto info = resolve_ctda_parameter_link(inv, resolver_.get(), kId);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!*info) return text(warning_text(inv.kind, *v, "Could not resolve Parameter 1"));
    if (!(*info)->objectives) return text(warning_text(inv.kind, *v, not_quest(**info)));
    if (const auto* objective = find_index((*info)->objectives, *v))
        return text(found_text(inv.kind, format_indexed_label(*v, objective->text)));
    return text(warning_text(inv.kind, *v, fmt::format("Quest Objective not found in \"{}\"", (*info)->display_text)));
}

Answer FormatCtdaVariableName::invoke(const HandlerInvocation& inv) const {
    using Meta = semantic::ScriptVariableMetadata::Kind;
    const FormLinkResolver* resolver = resolver_.get();
    if (inv.kind == InvocationKind::ParseEditText) {
        auto edit = edit_text(inv, kId, msg::kVariableName.parse);
        if (!edit) return std::unexpected(std::move(edit.error()));
        if (auto n = parse_delphi_integer(*edit, kId); n && *n != 0) return int_value(*n);
        auto info = resolve_ctda_parameter_link(inv, resolver, kId);
        if (!info) return std::unexpected(std::move(info.error()));
        if (!*info) return std::unexpected(ctda_variable_name_error(std::string(msg::kParameterNotRecord)));
        const auto& vars = (*info)->script_variables;
        switch (vars.kind) {
            case Meta::NotSupplied: return std::unexpected(ctda_variable_name_error(std::string(msg::kNoScriptMetadata)));
            case Meta::MissingScriptSubrecord:
                return std::unexpected(ctda_variable_name_error(
                    fmt::format("\"{}\" does not contain a SCRI subrecord", (*info)->summary_text)));
            case Meta::InvalidScript:
                return std::unexpected(
                    ctda_variable_name_error(fmt::format("\"{}\" does not have a valid script", (*info)->summary_text)));
            case Meta::Script: break;
        }
        const std::string_view wanted = text::trim_unicode_whitespace(*edit);
        for (const auto& var : vars.variables)
            if (text::ascii_equal_ignoring_case(var.name, wanted)) return int_value(var.index);
        return std::unexpected(ctda_variable_name_error(
            fmt::format("Variable \"{}\" was not found in \"{}\"", *edit, (*info)->summary_text)));
    }
    auto v = protocol_value(inv, kId, msg::kVariableName);
    if (!v) return std::unexpected(std::move(v.error()));
    if (inv.kind == InvocationKind::SortKey) return text(hex_key(*v));
    auto info = resolve_ctda_parameter_link(inv, resolver, kId);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!*info) return text(warning_text(inv.kind, *v, "Could not resolve Parameter 1"));
    const auto& vars = (*info)->script_variables;
    std::string warning;
    switch (vars.kind) {
        case Meta::NotSupplied: return std::unexpected(ctda_variable_name_error(std::string(msg::kNoScriptMetadata)));
        case Meta::MissingScriptSubrecord:
            warning = fmt::format("\"{}\" does not contain a SCRI subrecord", (*info)->summary_text);
            break;
        case Meta::InvalidScript:
            warning = fmt::format("\"{}\" does not have a valid script", (*info)->summary_text);
            break;
        case Meta::Script:
            for (const auto& var : vars.variables)
                if (var.index == *v) return text(found_text(inv.kind, var.name));
            warning = fmt::format("Variable Index not found in \"{}\"", vars.script_name);
            break;
    }
    return text(warning_text(inv.kind, *v, warning));
}

}  // namespace orvex::handlers

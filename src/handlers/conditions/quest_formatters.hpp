#pragma once
// Formatters of condition parameters and other numbers whose meaning lies elsewhere: a string in
// a sibling subrecord, an alias, stage or objective of a quest, a legacy script variable, and the
// quest a condition belongs to. Names come from the host's FormLinkResolver; without one every
// lookup finds nothing and the handlers answer their unresolved texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

// A handler that holds an optional resolver and nothing else.
class QuestLookupHandler : public semantic::SemanticHandler {
public:
    explicit QuestLookupHandler(semantic::SharedResolver resolver) : resolver_(std::move(resolver)) {}
    std::uint32_t version() const noexcept override { return 1; }

protected:
    semantic::SharedResolver resolver_;
};

class FormatCtdaStringParameter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.ctda_string_parameter";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
};

#define ORVEX_QUEST_LOOKUP_HANDLER(Type, Id)                                               \
    class Type final : public QuestLookupHandler {                                         \
    public:                                                                                \
        static constexpr std::string_view kId = Id;                                        \
        using QuestLookupHandler::QuestLookupHandler;                                      \
        std::string_view id() const noexcept override { return kId; }                      \
        Answer invoke(const semantic::HandlerInvocation& invocation) const override;       \
    };

ORVEX_QUEST_LOOKUP_HANDLER(FormatCtdaConditionAlias, "format.ctda_condition_alias")
ORVEX_QUEST_LOOKUP_HANDLER(FormatLinkedQuestStage, "format.linked_quest_stage")
ORVEX_QUEST_LOOKUP_HANDLER(FormatCtdaQuestStage, "format.ctda_quest_stage")
ORVEX_QUEST_LOOKUP_HANDLER(FormatQuestAlias, "format.quest_alias")
ORVEX_QUEST_LOOKUP_HANDLER(FormatVmadObjectAlias, "format.vmad_object_alias")
ORVEX_QUEST_LOOKUP_HANDLER(FormatCtdaContextQuestStage, "format.ctda_context_quest_stage")
ORVEX_QUEST_LOOKUP_HANDLER(OverlayCtdaQuest, "overlay.ctda_quest")
ORVEX_QUEST_LOOKUP_HANDLER(FormatCtdaQuestObjective, "format.ctda_quest_objective")
ORVEX_QUEST_LOOKUP_HANDLER(FormatCtdaVariableName, "format.ctda_variable_name")

#undef ORVEX_QUEST_LOOKUP_HANDLER

// ---- alias helpers ----

// An alias index from an edit text: "Player" (-2, modern games), "None" (-1), or the leading
// signed 32-bit number; anything else -1.
std::int64_t parse_vmad_alias(std::string_view text, std::uint8_t game);
// "012 Guard": the index padded to three characters, then the name when it has one.
std::string format_vmad_alias_label(const semantic::QuestAliasInfo& alias);
// An alias index of the quest `info` describes (none when unresolved), as text of the kind.
std::string format_resolved_quest_alias(std::int64_t v, semantic::InvocationKind kind, std::uint8_t game,
                                        const std::optional<semantic::FormLinkInfo>& info);
// The quest named by the first subrecord with the signature, resolved as a quest.
[[nodiscard]] semantic::SemanticResult<std::optional<semantic::FormLinkInfo>> resolve_condition_quest_subrecord(
    const core::Record& record, core::Signature signature, const semantic::RecordIdentity& identity,
    const semantic::FormLinkResolver* resolver);

// ---- quest stage and alias helpers ----

// A signed 32-bit stage number leading an edit text ("25 Done" gives 25).
[[nodiscard]] semantic::SemanticResult<std::int64_t> parse_prefixed_i32(std::string_view text, std::string_view handler);
std::string format_linked_quest_stage(std::int64_t v, semantic::InvocationKind kind,
                                      const std::optional<semantic::FormLinkInfo>& info, std::string_view source_name,
                                      bool allow_none, bool include_objectives);
std::string format_quest_alias(std::int64_t v, semantic::InvocationKind kind, std::uint8_t game,
                               const std::optional<semantic::FormLinkInfo>& info);
// The FormID in the first subrecord with the signature of the stored record, else of the edited one.
[[nodiscard]] semantic::SemanticResult<std::optional<std::uint32_t>> source_record_form_id(const core::Record* record,
                                                                             const core::WritableRecord* writable,
                                                                             core::Signature signature);
std::string format_vmad_object_alias(std::int64_t v, semantic::InvocationKind kind, std::uint8_t game,
                                     std::uint32_t form_id, std::span<const core::Signature> accepted,
                                     const semantic::FormLinkResolver* resolver,
                                     const semantic::RecordIdentity& identity);
semantic::SemanticError quest_alias_error(std::string message);

// ---- condition quest helpers ----

// The FormID of the quest the condition belongs to, by the configuration's "quest_source".
[[nodiscard]] semantic::SemanticResult<std::optional<std::uint32_t>> resolve_ctda_condition_quest(
    std::string_view handler, const semantic::HandlerInvocation& invocation,
    const semantic::FormLinkResolver* resolver);
// The record named by the FormID at the configured "parameter_path" of the scope value.
[[nodiscard]] semantic::SemanticResult<std::optional<semantic::FormLinkInfo>> resolve_ctda_parameter_link(
    const semantic::HandlerInvocation& invocation, const semantic::FormLinkResolver* resolver,
    std::string_view handler);
// An unsigned 32-bit number leading an edit text ("12 Final stage" gives 12).
[[nodiscard]] semantic::SemanticResult<std::uint32_t> parse_prefixed_u32(std::string_view text, std::string_view handler);
// "005 Start": the index padded to three characters, then the trimmed text when not empty.
std::string format_indexed_label(std::int64_t index, std::string_view text);
semantic::SemanticError ctda_variable_name_error(std::string message);

}  // namespace orvex::handlers

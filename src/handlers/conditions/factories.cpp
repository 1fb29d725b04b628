#include "handlers/conditions/factories.hpp"

#include "handlers/conditions/ctda_condition.hpp"
#include "handlers/conditions/ctda_type.hpp"
#include "handlers/conditions/quest_formatters.hpp"

namespace orvex::handlers {

namespace {

template <class Handler>
semantic::SharedHandler without_resolver(std::string_view) {
    return std::make_shared<const Handler>(nullptr);
}

}  // namespace

const std::vector<BuiltinEntry>& condition_factories() {
    static const std::vector<BuiltinEntry> kEntries{
        {CtdaTypeFormatter::kId, make_handler<CtdaTypeFormatter>},
        {CtdaTypeAfterSet::kId, make_handler<CtdaTypeAfterSet>},
        {CtdaRunOnAfterSet::kId, make_handler<CtdaRunOnAfterSet>},
        {FormatCtdaCondition::kId,
         [](std::string_view) -> semantic::SharedHandler {
             return std::make_shared<const FormatCtdaCondition>(nullptr, nullptr);
         }},
        {FormatCtdaStringParameter::kId, make_handler<FormatCtdaStringParameter>},
        {FormatCtdaConditionAlias::kId, without_resolver<FormatCtdaConditionAlias>},
        {FormatLinkedQuestStage::kId, without_resolver<FormatLinkedQuestStage>},
        {FormatCtdaQuestStage::kId, without_resolver<FormatCtdaQuestStage>},
        {FormatQuestAlias::kId, without_resolver<FormatQuestAlias>},
        {FormatVmadObjectAlias::kId, without_resolver<FormatVmadObjectAlias>},
        {FormatCtdaContextQuestStage::kId, without_resolver<FormatCtdaContextQuestStage>},
        {OverlayCtdaQuest::kId, without_resolver<OverlayCtdaQuest>},
        {FormatCtdaQuestObjective::kId, without_resolver<FormatCtdaQuestObjective>},
        {FormatCtdaVariableName::kId, without_resolver<FormatCtdaVariableName>},
    };
    return kEntries;
}

}  // namespace orvex::handlers

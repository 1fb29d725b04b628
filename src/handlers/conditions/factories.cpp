#include "handlers/conditions/factories.hpp"

#include "handlers/conditions/ctda_condition.hpp"
#include "handlers/conditions/ctda_function.hpp"
#include "handlers/conditions/ctda_type.hpp"
#include "handlers/conditions/quest_formatters.hpp"

namespace orvex::handlers {

namespace {

// A handler made without the resolver or condition table it can hold.
template <class Handler>
semantic::SharedHandler unbound(std::string_view) {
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
        {FormatCtdaConditionAlias::kId, unbound<FormatCtdaConditionAlias>},
        {FormatLinkedQuestStage::kId, unbound<FormatLinkedQuestStage>},
        {FormatCtdaQuestStage::kId, unbound<FormatCtdaQuestStage>},
        {FormatQuestAlias::kId, unbound<FormatQuestAlias>},
        {FormatVmadObjectAlias::kId, unbound<FormatVmadObjectAlias>},
        {FormatCtdaContextQuestStage::kId, unbound<FormatCtdaContextQuestStage>},
        {OverlayCtdaQuest::kId, unbound<OverlayCtdaQuest>},
        {FormatCtdaQuestObjective::kId, unbound<FormatCtdaQuestObjective>},
        {FormatCtdaVariableName::kId, unbound<FormatCtdaVariableName>},
        // A context rebinds these two to its package's condition table.
        {SelectCtdaParameter::kId, unbound<SelectCtdaParameter>},
        {CtdaFunctionFormatter::kId, unbound<CtdaFunctionFormatter>},
    };
    return kEntries;
}

}  // namespace orvex::handlers

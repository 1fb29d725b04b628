#pragma once
// Fixed failure messages of the condition handlers, shared by the handlers and their tests.
#include <string_view>

namespace orvex::handlers::condition_messages {

inline constexpr std::string_view kNoTable = "schema package has no condition-function table";

// format.ctda_type
inline constexpr std::string_view kTypeParseText = "CTDA Type edit parsing requires text";
inline constexpr std::string_view kTypeOblivionNegative = "Oblivion CTDA Type must be non-negative";
inline constexpr std::string_view kTypeFormatInteger = "CTDA Type formatting requires an integer value";
inline constexpr std::string_view kTypeNegative = "CTDA Type value must be non-negative";

// edit.ctda_type, edit.ctda_run_on
inline constexpr std::string_view kTypeBindingMismatch = "CTDA Type configuration does not match its binding";
inline constexpr std::string_view kTypeUpdateInteger = "CTDA Type update requires a new integer value";
inline constexpr std::string_view kPreviousTypeNegative = "previous CTDA Type value must be non-negative";
inline constexpr std::string_view kRunOnBindingMismatch = "CTDA Run On configuration does not match its binding";
inline constexpr std::string_view kRunOnUpdateInteger = "CTDA Run On update requires a new integer value";

// format.ctda_condition
inline constexpr std::string_view kConditionRequiresValue = "condition formatting requires a value";
inline constexpr std::string_view kConditionNoPayload = "condition value has no CTDA payload";
inline constexpr std::string_view kConditionNoFunction = "condition has no Function field";
inline constexpr std::string_view kConditionFunctionNotInteger = "Function is not an integer";
inline constexpr std::string_view kConditionRunOnRange = "Run On value exceeds i64";
inline constexpr std::string_view kConditionNotScalar = "condition field is not a scalar summary value";

// format.ctda_string_parameter
inline constexpr std::string_view kStringParseText = "condition string edit parsing requires text";
inline constexpr std::string_view kStringFormatInteger = "condition string parameter formatting requires an integer";

// The messages of the number formatters: parse, formatting and range.
struct NumberMessages {
    std::string_view parse;
    std::string_view format;
    std::string_view range;
};
inline constexpr NumberMessages kConditionAlias{"condition alias edit parsing requires text",
                                                "condition alias formatting requires an integer",
                                                "condition alias exceeds i64"};
inline constexpr NumberMessages kLinkedQuestStage{"linked quest-stage edit parsing requires text",
                                                  "linked quest-stage formatting requires an integer",
                                                  "linked quest stage exceeds i64"};
inline constexpr NumberMessages kConditionQuestStage{"condition quest-stage edit parsing requires text",
                                                     "condition quest-stage formatting requires an integer",
                                                     "condition quest stage exceeds i64"};
inline constexpr NumberMessages kQuestAlias{"quest-alias edit parsing requires text",
                                            "quest-alias formatting requires an integer", "quest alias exceeds i64"};
inline constexpr NumberMessages kVmadObjectAlias{"VMAD object-alias edit parsing requires text",
                                                 "VMAD object-alias formatting requires an integer",
                                                 "VMAD object alias exceeds i64"};
inline constexpr NumberMessages kContextQuestStage{"context quest-stage edit parsing requires text",
                                                   "context quest-stage formatting requires an integer",
                                                   "context quest stage exceeds i64"};
inline constexpr NumberMessages kQuestObjective{"condition quest-objective edit parsing requires text",
                                                "condition quest-objective formatting requires an integer",
                                                "condition quest objective exceeds i64"};
inline constexpr NumberMessages kVariableName{"condition variable edit parsing requires text",
                                              "condition variable formatting requires an integer",
                                              "condition variable index exceeds i64"};

// Quest, alias, stage and variable lookups
inline constexpr std::string_view kQuestReferenceShort = "{} quest reference is shorter than four bytes";
inline constexpr std::string_view kNeedsSourceRecord = "record metadata callback requires the source record";
inline constexpr std::string_view kQuestOverlayFormId = "quest overlay requires a FormID";
inline constexpr std::string_view kParameterNotRecord = "\"Parameter #1\" does not reference a valid main record";
inline constexpr std::string_view kNoScriptMetadata = "FormID resolver did not supply legacy script-variable metadata";

}  // namespace orvex::handlers::condition_messages

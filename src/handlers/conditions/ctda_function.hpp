#pragma once
// The condition-function handlers: the Function field's name and the variant of a condition's
// parameter unions, both from the package's condition-function table.
#include <optional>
#include <string_view>

#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

// Function names for display, summary, sort, edit and validation texts, and names or numbers
// parsed for the field.
class CtdaFunctionFormatter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.ctda_function";
    explicit CtdaFunctionFormatter(semantic::SharedConditionTable table) : table_(std::move(table)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    semantic::SharedConditionTable table_;
};

// The variant of Parameter #1, #2 or #3 for the condition's function, Type and Run On.
class SelectCtdaParameter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "select.ctda_parameter";
    explicit SelectCtdaParameter(semantic::SharedConditionTable table) : table_(std::move(table)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
    bool reads_scope() const noexcept override { return false; }

private:
    semantic::SharedConditionTable table_;
};

// The variant when the parameter is aliasable: the alias variant for Type bit 0x02 (except
// GetIsCurrentPackage run on a package in the games from Fallout 4 on), the packdata variant for
// bit 0x08, else `variant`.
[[nodiscard]] semantic::SemanticResult<std::uint16_t> select_ctda_flag_variant(std::uint8_t game, std::string_view function_name,
                                                                 std::int64_t type, std::int64_t run_on,
                                                                 std::uint16_t variant,
                                                                 const schema::ConditionFunctionTable& table);

// The function with this index, or null (indices outside i32 are unknown).
const schema::ConditionFunction* find_condition_function(const schema::ConditionFunctionTable& table,
                                                         std::int64_t index) noexcept;

}  // namespace orvex::handlers

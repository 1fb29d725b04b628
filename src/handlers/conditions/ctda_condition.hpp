#pragma once
// format.ctda_condition: one decoded condition as a line of text ("Subject.GetDistance(00000014)
// >= 512 AND"), and the helpers it is built from, which other formatters share.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

class FormatCtdaCondition final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.ctda_condition";
    FormatCtdaCondition(semantic::SharedResolver resolver, semantic::SharedConditionTable table)
        : resolver_(std::move(resolver)), table_(std::move(table)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    semantic::SharedResolver resolver_;
    semantic::SharedConditionTable table_;
};

using ConditionMembers = std::span<const semantic::NamedValue>;

// The members of the first struct (the value itself, then its members depth first, never inside
// arrays) that has both a "Type" and a "Function" member.
std::optional<ConditionMembers> find_ctda_fields(const semantic::FieldValue& value) noexcept;

// The first member with that display name, read as an integer within i64.
[[nodiscard]] semantic::SemanticResult<std::int64_t> condition_integer(ConditionMembers members, std::string_view name);

// The first member, in member order, whose display name is any of the candidates.
const semantic::NamedValue* condition_field(ConditionMembers members,
                                            std::initializer_list<std::string_view> names) noexcept;

// False for variants named None or Unused, variants marked "(unused)", and absent values.
bool condition_parameter_is_visible(const semantic::NamedValue& member) noexcept;

// An operand as text: numbers in decimal, enumerations by name, floats in the general format
// with 6 digits, texts as they are, FormIDs by the resolver's name or as 8 hexadecimal digits.
[[nodiscard]] semantic::SemanticResult<std::string> condition_value_text(const semantic::FieldValue& value,
                                                           const semantic::FormLinkResolver* resolver,
                                                           const semantic::RecordIdentity& identity);

// (Index, Count) of the value's "Orvex Repeat Position" member.
std::optional<std::pair<std::uint64_t, std::uint64_t>> condition_repeat_position(
    const semantic::FieldValue& value) noexcept;

// HandlerFailed with the id "format.ctda_condition".
semantic::SemanticError ctda_condition_error(std::string message);

}  // namespace orvex::handlers

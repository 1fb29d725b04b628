#pragma once
// The condition Type byte: its texts and edit text (format.ctda_type), and the after-set handlers
// that keep a condition consistent when its Type or Run On changes (edit.ctda_type,
// edit.ctda_run_on).
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

// Operator in bits 5-7 and flag bits 0x01-0x10, read by the game's layout (the legacy layout of
// Oblivion, Fallout 3 and Fallout: New Vegas differs in bits 0x02, 0x08 and 0x10).
class CtdaTypeFormatter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.ctda_type";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
};

// Resets the comparison value when the configured Type bits change, and moves configured legacy
// bits out of Type into Run On.
class CtdaTypeAfterSet final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "edit.ctda_type";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
};

// Resets the Reference when Run On changes to a value other than the reference value.
class CtdaRunOnAfterSet final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "edit.ctda_run_on";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
};

// True for the games whose conditions use the legacy Type layout.
bool ctda_type_is_legacy(std::uint8_t game) noexcept;

// `positions` characters '0'/'1': operator code, Or, then the layout's flag bits.
std::string format_ctda_type_edit_value(std::uint64_t type, std::size_t positions, bool legacy);

// Empty when the Type is valid; else "<Unknown Compare operator>" and, in the legacy layout,
// " / <Unknown: 3>" for bit 0x08.
std::string validate_ctda_type(std::uint64_t type, bool legacy);

}  // namespace orvex::handlers

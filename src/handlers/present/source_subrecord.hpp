#pragma once
// The nearest earlier subrecord of a signature in the record a handler works on.
#include <optional>
#include <span>
#include <string_view>

#include "semantic/handler.hpp"

namespace orvex::handlers {

// The bytes of the nearest subrecord with `signature` before the invocation's subrecord (the
// record's last one for a record-level call); the stored record is searched when there is one,
// else the edited one. Without either: "subrecord-dependent union requires its source record".
[[nodiscard]] semantic::SemanticResult<std::optional<std::span<const std::uint8_t>>> source_subrecord_bytes(
    const semantic::HandlerInvocation& invocation, core::Signature signature, std::string_view handler);

// The same subrecord's text up to its first NUL, which must be UTF-8.
[[nodiscard]] semantic::SemanticResult<std::optional<std::string_view>> source_subrecord_text(
    const semantic::HandlerInvocation& invocation, core::Signature signature, std::string_view handler);

}  // namespace orvex::handlers

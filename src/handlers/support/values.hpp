#pragma once
// Readers of the values a handler receives: integers, 32-bit narrowing, FormIDs, searches of an
// enclosing value by schema path or display name, and the invocation's binding path and edit text.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "semantic/error.hpp"
#include "semantic/handler.hpp"
#include "semantic/value.hpp"

namespace orvex::handlers {

// Wide enough for every int, enum, uint and flags value.
using CallbackInteger = __int128;

// int and enum sign-extended, uint and flags zero-extended; else "callback requires an integer value".
[[nodiscard]] semantic::SemanticResult<CallbackInteger> callback_integer(const semantic::FieldValue& value, std::string_view handler);
// 0..4294967295 as they are, -2147483648..-1 as their 32-bit two's complement; else
// "callback value exceeds 32 bits".
[[nodiscard]] semantic::SemanticResult<std::uint32_t> callback_u32(CallbackInteger value, std::string_view handler);
// A form_id's id, or any integer narrowed by callback_u32.
[[nodiscard]] semantic::SemanticResult<std::uint32_t> callback_form_id(const semantic::FieldValue& value, std::string_view handler);
// Whether a callback integer is within 0..2^64-1.
inline bool in_u64(CallbackInteger v) noexcept { return v >= 0 && v <= std::numeric_limits<std::uint64_t>::max(); }
// The invocation's value read by callback_integer within 0..2^64-1. A missing value fails with
// `missing`, a negative or wider one with `negative`.
[[nodiscard]] semantic::SemanticResult<std::uint64_t> unsigned_value(const semantic::HandlerInvocation& invocation,
                                                                     std::string_view handler, std::string_view missing,
                                                                     std::string_view negative);

// The edit text of a kind-6 invocation; a missing or non-text value fails with `message`.
[[nodiscard]] semantic::SemanticResult<std::string_view> edit_text(const semantic::HandlerInvocation& invocation,
                                                                   std::string_view handler, std::string_view message);

// The binding path of the invocation (empty without a binding).
inline std::string_view binding_path(const semantic::HandlerInvocation& invocation) noexcept {
    return invocation.binding != nullptr ? std::string_view(invocation.binding->path) : std::string_view();
}

// The first member (depth first, pre-order, stored order) whose path, or display name, equals the
// text; the searched value itself is never a candidate.
const semantic::NamedValue* scoped_named_value(const semantic::FieldValue& value, std::string_view path) noexcept;
const semantic::NamedValue* scoped_named_value_by_name(const semantic::FieldValue& value, std::string_view name) noexcept;

// The form id at the first member with the path; a first match holding another kind makes its
// struct give none, and the search goes on after that struct.
const semantic::FormIdValue* scoped_form_id(const semantic::FieldValue& value, std::string_view path) noexcept;
// The same rule for string values.
std::optional<std::string_view> scoped_string(const semantic::FieldValue& value, std::string_view path) noexcept;

// HandlerFailed with a copy of the handler id and the message.
semantic::SemanticError indexed_record_error(std::string_view handler, std::string message);

}  // namespace orvex::handlers

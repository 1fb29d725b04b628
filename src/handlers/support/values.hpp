#pragma once
// Readers of the values a handler receives: integers, 32-bit narrowing, FormIDs, and searches of
// an enclosing value by schema path or display name.
#include <cstdint>
#include <optional>
#include <string_view>

#include "semantic/error.hpp"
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

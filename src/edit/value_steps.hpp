#pragma once
// One step of a field address into a decoded value.
#include <expected>
#include <string_view>

#include "semantic/address.hpp"
#include "semantic/value.hpp"

namespace orvex::edit {

// The member or element a step selects: a field step needs a struct with a member at its index
// whose schema path is the step's, an index step an array with an element at its index. On a
// mismatch, the reason: "address step does not match decoded value kind", "struct step does not
// match decoded schema path" or "array index is out of bounds".
[[nodiscard]] std::expected<const semantic::FieldValue*, std::string_view> decoded_step(const semantic::FieldValue& value,
                                                                         const semantic::ValueStep& step);

}  // namespace orvex::edit

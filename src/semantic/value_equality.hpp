#pragma once
// Whether an edit changed a value: the comparison the after-set passes and the byte-keeping
// encoder use between a new handler value and the decoded value it replaces.
#include "semantic/value.hpp"

namespace orvex::semantic {

// Integers of the four integer kinds (int, uint, enum, flags) compare by their mathematical
// value; floats by their 64-bit pattern (0.0 differs from -0.0, a NaN equals the same NaN);
// texts and byte strings by their bytes; form ids by the 32-bit value; structs by member count
// and, pairwise, node id and value; arrays item by item. Absent equals absent; any other pair of
// kinds is unequal.
[[nodiscard]] bool handler_values_equal(const FieldValue& a, const FieldValue& b) noexcept;

// The equality of handler mutations between new values: same kind and contents (floats as
// numbers, lists item by item), and a signed integer equals an unsigned one of the same
// non-negative value.
[[nodiscard]] bool owned_values_equal(const OwnedFieldValue& a, const OwnedFieldValue& b) noexcept;

}  // namespace orvex::semantic

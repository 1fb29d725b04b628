#pragma once
// Readers of expressions from the package payload's CBOR. Failures carry the reader messages
// (schema/typed_reader.hpp).
#include "schema/cbor.hpp"
#include "schema/expression.hpp"

namespace orvex::schema {

// Reads an expression from a buffered item (a nested node's "condition", a selector, an
// expression array count, a declarative binding). Operations are named by name or index.
// Failures: "invalid type: {}, expected internally tagged enum Expression", "missing field `op`",
// "unknown variant `{}`, expected one of `bool`, ...", and the operand messages.
[[nodiscard]] cbor::DecodeResult<Expression> read_expression(const cbor::Item& item);

// Reads an expression straight from the stream (a record root node's "condition"; the caller
// handles null). The outermost operation must be named by a text or byte string: an integer
// fails with "invalid type: integer `{}`, expected str or bytes". Its operands are buffered and
// read as by read_expression(const Item&).
[[nodiscard]] cbor::DecodeResult<Expression> read_expression(cbor::Reader& reader);

}  // namespace orvex::schema

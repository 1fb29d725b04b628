#pragma once
// Handing JSON values to the host as compact text.
#include <nlohmann/json.hpp>

#include "semantic/json_text.hpp"

namespace orvex::ffi {

// A new NUL-terminated C string holding `value` as compact JSON (no whitespace; object members in
// the value's key order, which is ascending byte order; integers in decimal; finite floats in the
// shortest form that reads back as the same double, always with a fraction or exponent: 1.0,
// 0.0; control characters escaped), released with orvex_string_free. On a writer failure stores
// "JSON error: {}"; on a text holding a zero byte "interior NUL byte in string argument at
// position {}"; returns NULL then.
char* owned_json(const nlohmann::json& value);

// The same for a text written straight as JSON: the text itself, handed over without a copy; or
// NULL with "JSON error: {}" and the writer's message when the text was refused.
char* owned_json(semantic::JsonText text);

}  // namespace orvex::ffi

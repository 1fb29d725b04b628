#pragma once
// The snapshot document of decoded fields handed to the host as a C string.
#include <cstdint>
#include <span>

#include "core/types.hpp"
#include "semantic/snapshot.hpp"

namespace orvex::ffi {

// A new compact JSON text (released with orvex_string_free), or NULL with the JSON writer's
// message when a text of the record is not UTF-8.
char* snapshot_json(const semantic::SemanticContext& context, std::span<const semantic::Field> fields,
                    core::Signature record_signature, std::uint32_t form_id, bool localized,
                    semantic::Projection projection);

}  // namespace orvex::ffi

#pragma once
// The wire value read back: JSON values handed in by callers, checked against the schema's
// struct members and read into the owned input form.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "schema/node.hpp"
#include "schema/registry.hpp"
#include "semantic/json_reader.hpp"
#include "semantic/value.hpp"

namespace orvex::semantic {

// A reader failure: its message, which the C boundary shows as
// "invalid argument in semantic JSON value: {}".
template <class T>
using WireResult = std::expected<T, std::string>;

// The deepest value accepted: values nest at most this many levels below the outermost one.
inline constexpr std::size_t kMaxValueDepth = 128;

// Reads a value text into a JSON value. Nesting deeper than the value depth allows (three JSON
// levels a value level, and a little more) fails with the reader's recursion limit.
[[nodiscard]] json::JsonResult<nlohmann::json> parse_value_text(std::string_view text);

// The owned value of a wire value; callers start at depth 0.
[[nodiscard]] WireResult<OwnedFieldValue> parse_owned_value(const nlohmann::json& value, std::size_t depth = 0);

// Checks the struct entries of a wire value against the member nodes of `node` (resolved through
// payloads, compressed and terminated children and references of the record definition).
// Values nested more than 128 levels below the outermost fail as parse_owned_value does.
[[nodiscard]] WireResult<void> validate_struct_names(const nlohmann::json& value, const schema::SchemaRegistry& registry,
                                       core::Signature record_signature, const schema::SchemaNode* node,
                                       std::size_t depth = 0);

// Follows subrecord payloads, compressed and terminated children and references (looked up in
// the record definition) at most 128 times; an unresolvable reference is itself the result.
const schema::SchemaNode* resolve_single_children(const schema::SchemaRegistry& registry,
                                                  core::Signature record_signature, const schema::SchemaNode& node);

// The node at `path` in the record definition of the signature, or null.
const schema::SchemaNode* find_record_node(const schema::SchemaRegistry& registry, core::Signature record_signature,
                                           std::string_view path);

// True for a primitive of a string type that is localized (flag set, or encoding "localized").
bool is_translatable(const schema::SchemaNode& node) noexcept;

}  // namespace orvex::semantic

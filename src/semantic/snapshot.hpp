#pragma once
// The JSON faces of a decoded record: wire values (every value with its node, address and
// translatable-text facts), the strings projection, the snapshot document and the structure
// hash over a field list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "schema/registry.hpp"
#include "semantic/address.hpp"
#include "semantic/context.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

// What the writers of one field's values need besides the value.
struct WireContext {
    const schema::SchemaRegistry* registry = nullptr;
    std::span<const ValueSelection> value_selections;
    std::span<const InlineStringCodec> inline_codecs;
    std::string_view origin;  // the field's origin text
    core::Signature subrecord_signature;
    bool localized = false;
    // The context's node index and the record definition's position in the package: node
    // look-ups by path use it when set, else search the definition.
    const ContextIndex* index = nullptr;
    std::size_t record = 0;
};

// The digest of the fields' decoded shape, 64 lower-case hexadecimal digits.
std::string structure_hash(std::span<const Field> fields);

// The node whose payload a value holds: payloads, compressed and terminated children and
// references followed, and unions followed into the variant decoding chose at that place.
const schema::SchemaNode* selected_payload_node(const WireContext& context, const FieldAddress& address,
                                                const schema::SchemaNode& node);

nlohmann::json wire_value(const FieldValue& value, const FieldAddress& address, const schema::SchemaNode* node,
                          const WireContext& context);
// The parts of the value that hold translatable text, or nothing.
std::optional<nlohmann::json> wire_strings(const FieldValue& value, const FieldAddress& address,
                                           const schema::SchemaNode* node, const WireContext& context);
// Whether a value of `node` can hold translatable text somewhere below it.
bool can_contain_strings(const schema::SchemaRegistry& registry, core::Signature record_signature,
                         const schema::SchemaNode& node, std::size_t depth = 0);

enum class Projection : std::uint8_t { Full, Strings };

// The snapshot document of a decoded record.
nlohmann::json snapshot_document(const SemanticContext& context, std::span<const Field> fields,
                                 core::Signature record_signature, std::uint32_t form_id, bool localized,
                                 Projection projection);

// The same document as compact JSON text, byte for byte what the JSON writer makes of
// snapshot_document, written straight from the fields. Nothing when a text of the record is not
// UTF-8: the JSON writer refuses such a document with its own message.
std::optional<std::string> snapshot_text(const SemanticContext& context, std::span<const Field> fields,
                                         core::Signature record_signature, std::uint32_t form_id, bool localized,
                                         Projection projection);

}  // namespace orvex::semantic

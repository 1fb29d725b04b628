#pragma once
// The JSON faces of a decoded record: the snapshot document, whose every value is written as a
// wire value (with its node, address and translatable-text facts) or reduced to its strings
// projection, and the structure hash over a field list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "schema/registry.hpp"
#include "semantic/address.hpp"
#include "semantic/context.hpp"
#include "semantic/json_text.hpp"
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

// What the writers of a field's values need: `record` is the position of the record's
// definition in the context's package, if it has one.
WireContext field_wire_context(const SemanticContext& context, std::optional<std::size_t> record, const Field& f,
                               bool localized);

// The string table that holds a localized text of this subrecord in this record.
const char* string_table(core::Signature record, core::Signature subrecord);

// The digest of the fields' decoded shape, 64 lower-case hexadecimal digits.
std::string structure_hash(std::span<const Field> fields);

// The node whose payload a value holds: payloads, compressed and terminated children and
// references followed, and unions followed into the variant decoding chose at that place.
const schema::SchemaNode* selected_payload_node(const WireContext& context, const FieldAddress& address,
                                                const schema::SchemaNode& node);

// Whether a value of `node` can hold translatable text somewhere below it.
bool can_contain_strings(const schema::SchemaRegistry& registry, core::Signature record_signature,
                         const schema::SchemaNode& node, std::size_t depth = 0);

enum class Projection : std::uint8_t { Full, Strings };

// The snapshot document of a decoded record as compact JSON text (refused when a text of the
// record is not UTF-8, with the JSON writer's message). The record editor writes its own
// fields with it too.
JsonText snapshot_text(const SemanticContext& context, std::span<const Field> fields, core::Signature record_signature,
                       std::uint32_t form_id, bool localized, Projection projection);

}  // namespace orvex::semantic

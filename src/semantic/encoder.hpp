#pragma once
// The encoder: the bytes of a value at a schema node, written exactly as decoding reads them
// back (semantic/view.hpp), and the handler form of a value. Decoding and encoding of each node
// kind stand side by side: primitive.cpp (values), codec_primitive.cpp, codec_struct.cpp,
// codec_array.cpp and codec_union.cpp (nodes); the layout both follow is layout.hpp.
//
//   Encoder encoder(scope, values, subrecord_index, record);     // what it reads, given
//   encoder.keep_unchanged(previous, payload);                    // re-encoding an occurrence
//   auto bytes = encoder.encode_top(payload_node, value);
//   auto cached = encoder.handler_value(payload_node, value);     // what the value cache holds
//
// Union variants are chosen so that the bytes decode with the variant written: a selector
// expression judges each candidate's own bytes (a read past them takes the field value it lands
// on), a callback selector the payload as a whole, the candidate laid into a provisional
// encoding of the whole value. Choices are remembered per (node, value) and bounded by a work
// budget. Defaults (encoder_defaults.cpp) build a node's schema-native value and apply its
// default-value bindings; the nested-value steps (encoder_nested.cpp) find and replace values
// inside a subrecord value and make a handler's values into what a node takes.
//
// Re-encoding an occurrence, the places an edit leaves unchanged keep their stored bytes, so
// that values decoding presents in another form (floats rounded to their digits, texts cut at a
// NUL, NaN payloads) are not rewritten by an edit elsewhere in the subrecord. The handler value
// of an encoded value carries the spans its struct members were written at.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/writer.hpp"
#include "schema/evaluator.hpp"
#include "schema/node.hpp"
#include "semantic/context.hpp"
#include "semantic/error.hpp"
#include "semantic/handler.hpp"
#include "semantic/value.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

// The decoded value of one occurrence of a top-level field (what the record editor's value cache
// holds).
struct FieldOccurrence {
    SharedBytes path;  // borrowed from the package for schema fields
    std::uint64_t occurrence = 0;
    FieldValue value;  // self-contained
};

// What an encoder reads besides the record and the value: the context (decoders, handlers,
// bindings, the inline encoding setting), the record's definition, the inline codecs recorded
// per subrecord index, and whether the plugin is localized.
struct EncodeScope {
    const SemanticContext& context;
    const schema::SchemaRecord& definition;
    const CodecOverrides& codecs;
    bool localized = false;

    // The identity handlers receive for `record`.
    [[nodiscard]] RecordIdentity identity(const core::WritableRecord& record) const noexcept;
};

class Encoder {
public:
    // Expression field values made from the decoded field values (when first read).
    Encoder(const EncodeScope& scope, std::span<const FieldOccurrence> values,
            std::optional<std::size_t> subrecord_index, const core::WritableRecord& record);
    // Expression field values given.
    Encoder(const EncodeScope& scope, const schema::ExpressionFieldMap& fields,
            std::optional<std::size_t> subrecord_index, const core::WritableRecord& record);
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // The occurrence being re-encoded: its cached value and current payload (both must outlive
    // the encoder). Only `encode_top` keeps bytes.
    void keep_unchanged(const FieldValue& previous, std::span<const std::uint8_t> payload);
    // What `encoder` found encoding its last value, for the handler values made here of that same
    // value: where its struct members were written and the union variants it chose (a selector
    // asked again here would not see the value's own fields and bytes).
    void take_encoded(const Encoder& encoder) {
        spans_ = encoder.spans_;
        choices_ = encoder.choices_;
    }
    // Adds the integers of a new value to the expression field values and makes it the value
    // whose provisional encoding callback selectors see.
    void overlay(const schema::SchemaNode& node, const OwnedFieldValue& value);
    // The bytes of the value at the node (overlaid first), with an empty index path and no scope.
    [[nodiscard]] SemanticResult<io::Bytes> encode_top(const schema::SchemaNode& node, const OwnedFieldValue& value);
    // The handler form of a value at a node; struct members of a value encoded by `encode_top`
    // carry the spans they were written at in its payload.
    [[nodiscard]] SemanticResult<FieldValue> handler_value(const schema::SchemaNode& node, const OwnedFieldValue& value);
    // The default of a node.
    [[nodiscard]] SemanticResult<OwnedFieldValue> default_top(const schema::SchemaNode& node,
                                                              std::span<const std::uint64_t> index_path);
    // The nested-value walks: the `counter`-th place (depth first: members in schema order, items
    // in order, through each union's chosen variant) inside the value whose node has exactly
    // `path`, or none; the counter goes down by the matches passed.
    [[nodiscard]] SemanticResult<const OwnedFieldValue*> nested_value(const schema::SchemaNode& node,
                                                                      const OwnedFieldValue& value,
                                                                      std::string_view path, std::uint64_t& counter);
    // Replaces the value found there with `replacement` (taken at most once): whether it wrote.
    [[nodiscard]] SemanticResult<bool> set_nested_value(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                        std::string_view path, std::uint64_t& counter,
                                                        std::optional<OwnedFieldValue>& replacement);
    // The variant of the union node that the value encodes as.
    [[nodiscard]] SemanticResult<std::size_t> select_variant(const schema::SchemaNode& node, const OwnedFieldValue& value);
    // A handler's value made into what the node takes, where that loses nothing: an int or uint
    // for an enumeration, flag set or packed integer that holds the number, and the integer 0 or
    // all-zero bytes of the width for a form id or a float; at a union, the first variant whose
    // converted value the union chooses. None when nothing needs converting.
    [[nodiscard]] std::optional<OwnedFieldValue> conformed(const schema::SchemaNode& node, const OwnedFieldValue& value);
    // The subrecord whose recorded inline codecs apply, when it is not the one at the subrecord
    // index (a transaction copy numbers its subrecords differently); none for no recorded codecs.
    void use_codecs_of(std::optional<std::size_t> working_index) { codec_index_ = working_index; }

private:
    using Bytes = io::Bytes;
    using IndexPath = std::vector<std::uint64_t>;
    enum class Mode : std::uint8_t { Real, Provisional };
    struct ChoiceKey {
        const schema::SchemaNode* node;
        const OwnedFieldValue* value;
        Mode mode;
        bool operator==(const ChoiceKey&) const = default;
    };
    struct ChoiceKeyHash {
        std::size_t operator()(const ChoiceKey& k) const noexcept {
            const auto a = reinterpret_cast<std::uintptr_t>(k.node);
            const auto b = reinterpret_cast<std::uintptr_t>(k.value);
            return std::size_t(a * 0x9e3779b97f4a7c15ULL ^ (b + 0x7f4a7c15ULL + (a << 6)) ^ std::size_t(k.mode));
        }
    };

    // What is known of the previous value at the place being encoded.
    struct Prev {
        const FieldValue* value = nullptr;
        std::optional<std::span<const std::uint8_t>> bytes;  // its bytes in the previous payload
        bool identified = false;                             // it was read at this very node
        std::optional<std::string_view> variant;             // the innermost union variant it was read with
    };
    // The previous value at a union's variant: identified when the variant is the one it was read with.
    static Prev variant_prev(const Prev& prev, const schema::SchemaNode& variant);
    // The previous bytes of the items of an array, when they can be told apart.
    std::optional<std::vector<std::span<const std::uint8_t>>> item_bytes(const schema::SchemaNodeKind::Array& array,
                                                                         const ArrayValue& items,
                                                                         std::span<const std::uint8_t> bytes) const;
    // Whether the members' spans tile exactly the struct's previous bytes.
    bool spans_tile(const StructValue& members, std::span<const std::uint8_t> bytes) const;
    std::uint64_t offset_in_payload(std::span<const std::uint8_t> bytes) const noexcept {
        return static_cast<std::uint64_t>(bytes.data() - payload_.data());
    }
    // The spans of a value whose previous bytes were kept whole: the previous value's, moved by `shift`.
    void adopt_spans(const OwnedFieldValue& value, const FieldValue& previous, std::int64_t shift);
    const InlineStringCodec* recorded_codec(const schema::SchemaNode& node, const IndexPath& index_path) const;

    const schema::ExpressionFieldMap& fields();
    [[nodiscard]] SemanticResult<bool> applies(const schema::SchemaNode& node, std::span<const std::uint8_t> so_far);
    // The handler of a union's callback selector asked which variant the payload bytes in
    // `argument` hold: its integer answer ("{what} returned a non-integer result" otherwise).
    [[nodiscard]] SemanticResult<std::int64_t> ask_selector(const schema::CallbackBinding& binding, const FieldValue* scope,
                                              const FieldValue& argument, std::string_view what);

    // Encodes the value at the node. With `prev`, `unchanged` tells whether the place is unchanged
    // (same node and variants, an equal value); an unchanged place with known previous bytes has
    // them written instead of its new encoding.
    [[nodiscard]] SemanticResult<void> encode(const schema::SchemaNode& node, const OwnedFieldValue& value, Bytes& out,
                                IndexPath& index_path, const FieldValue* scope, const Prev* prev = nullptr,
                                bool* unchanged = nullptr);
    [[nodiscard]] SemanticResult<void> encode_applying(const schema::SchemaNode& node, const OwnedFieldValue& value, Bytes& out,
                                         IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                         bool& unchanged);
    [[nodiscard]] SemanticResult<void> encode_primitive_node(const schema::SchemaNode& node, const schema::PrimitiveType& type,
                                               const OwnedFieldValue& value, Bytes& out, const IndexPath& index_path);
    [[nodiscard]] SemanticResult<void> encode_struct(const schema::SchemaNode& node, const std::vector<schema::SchemaNode>& members,
                                       std::optional<std::uint32_t> optional_from, const OwnedFieldValue& value,
                                       Bytes& out, IndexPath& index_path, const Prev* prev, bool& unchanged);
    [[nodiscard]] SemanticResult<void> encode_array(const schema::SchemaNode& node, const schema::SchemaNodeKind::Array& array,
                                      const OwnedFieldValue& value, Bytes& out, IndexPath& index_path,
                                      const FieldValue* scope, const Prev* prev, bool& unchanged);
    [[nodiscard]] SemanticResult<void> encode_union(const schema::SchemaNode& node, const schema::SchemaNodeKind::Union& un,
                                      const OwnedFieldValue& value, Bytes& out, IndexPath& index_path,
                                      const FieldValue* scope, const Prev* prev, bool& unchanged);
    // Chooses the variant, leaving the chosen candidate's bytes at the end of `out` when it had
    // to encode them (`encoded` tells; `unchanged` then tells what the candidate's encoding found).
    [[nodiscard]] SemanticResult<std::size_t> choose(const schema::SchemaNode& node, const schema::SchemaNodeKind::Union& un,
                                       const OwnedFieldValue& value, Bytes& out, IndexPath& index_path,
                                       const FieldValue* scope, bool& encoded, const Prev* prev = nullptr,
                                       bool* unchanged = nullptr);
    [[nodiscard]] SemanticResult<std::size_t> choose_uncached(const schema::SchemaNode& node,
                                                const schema::SchemaNodeKind::Union& un, const OwnedFieldValue& value,
                                                Bytes& out, IndexPath& index_path, const FieldValue* scope,
                                                const Prev* prev, bool* unchanged);
    // The variant an expression selector picks for the candidate bytes of a union (a read past
    // them takes the field value it lands on).
    [[nodiscard]] schema::SchemaResult<schema::EvalValue> evaluate_selector(const schema::SchemaNode& node,
                                                              const schema::Expression& selector,
                                                              std::span<const std::uint8_t> candidate);
    // What follows the union in the provisional encoding of the whole value.
    std::span<const std::uint8_t> provisional_tail(const schema::SchemaNode& node, const OwnedFieldValue& value);

    [[nodiscard]] SemanticResult<OwnedFieldValue> default_value(const schema::SchemaNode& node, std::uint32_t depth,
                                                  IndexPath& index_path, bool native_only);
    [[nodiscard]] SemanticResult<std::size_t> default_variant(const schema::SchemaNode& node,
                                                const schema::SchemaNodeKind::Union& un, bool native_only,
                                                std::uint32_t depth, IndexPath& index_path);
    const Bytes& provisional_default_bytes();
    // The node a walk continues with inside `node` on the way to a deeper path (unions choose).
    [[nodiscard]] SemanticResult<const schema::SchemaNode*> step_through(const schema::SchemaNode& node, const OwnedFieldValue& value);

    // `handler_value`, telling in `variant` the innermost union variant the value is read with.
    [[nodiscard]] SemanticResult<FieldValue> handler_value_of(const schema::SchemaNode& node, const OwnedFieldValue& value,
                                                const schema::SchemaNode** variant);

    // Whether the subtree holds a union chosen by a callback (remembered per node).
    bool has_callback_union(const schema::SchemaNode& node);

    SemanticError budget_error(const schema::SchemaNode& node) const;
    // HandlerFailed(callback_id, "union node {} has no callback binding").
    static SemanticError missing_selector_binding(const schema::SchemaNode& node, std::string_view callback_id);

    EncodeScope scope_;
    std::span<const FieldOccurrence> values_;
    std::optional<schema::ExpressionFieldMap> fields_;
    std::vector<std::pair<const schema::SchemaNode*, const OwnedFieldValue*>> overlays_;
    std::optional<std::size_t> subrecord_index_;
    std::optional<std::optional<std::size_t>> codec_index_;  // set: overrides the subrecord index for codecs
    const core::WritableRecord& record_;

    Mode mode_ = Mode::Real;
    bool remember_ = true;  // off while values are temporaries
    std::unordered_map<ChoiceKey, SemanticResult<std::size_t>, ChoiceKeyHash> choices_;
    std::uint64_t candidates_ = 0;
    bool over_budget_ = false;
    std::unordered_map<const schema::SchemaNode*, bool> callback_unions_;
    bool upkeep_ = true;  // struct members update the field values as they are encoded

    // The occurrence being re-encoded, and where `encode_top` wrote the struct members of its
    // value (payload offsets, by member address).
    const FieldValue* previous_ = nullptr;
    std::span<const std::uint8_t> payload_;
    const Bytes* top_out_ = nullptr;
    std::unordered_map<const OwnedFieldValue*, std::pair<std::uint64_t, std::uint64_t>> spans_;

    // The value callback selectors see the provisional encoding of.
    const schema::SchemaNode* top_node_ = nullptr;
    const OwnedFieldValue* top_value_ = nullptr;
    bool provisional_done_ = false;
    Bytes provisional_;
    std::unordered_map<ChoiceKey, std::size_t, ChoiceKeyHash> provisional_ends_;

    // Defaults: the node asked for and the provisional encoding of its schema-native default.
    const schema::SchemaNode* default_node_ = nullptr;
    std::unique_ptr<OwnedFieldValue> default_native_;
    std::optional<Bytes> default_bytes_;
};

// ---- Expression field values ----

// The integers of decoded field values under their paths, the map conditions and selectors read.
[[nodiscard]] schema::ExpressionFieldMap expression_field_values(std::span<const FieldOccurrence> values);
// Adds the integers of a decoded value under its paths (a struct's members under theirs).
void collect_expression_field_values(std::string_view path, const FieldValue& value, schema::ExpressionFieldMap& map);
// Adds the integers of a new value under the paths of the primitive nodes it reaches.
void collect_owned_expression_field_values(const schema::SchemaNode& node, const OwnedFieldValue& value,
                                           schema::ExpressionFieldMap& map);
// Whether encoding a value at the node may read the expression field values: some node of its
// subtree has a condition, is a union or is of a kind whose encoding is not walked here.
[[nodiscard]] bool reads_expression_fields(const schema::SchemaNode& node) noexcept;

// ---- Value forms ----

// The schema-free handler form of a value: structs become arrays.
[[nodiscard]] FieldValue owned_leaf_to_handler_value(const OwnedFieldValue& value);
// Whether every struct and array of `previous` has the shape of the one at its place in `value`.
[[nodiscard]] bool same_array_shape(const FieldValue& previous, const OwnedFieldValue& value);

// The size limit of a built default (the package limit).
inline constexpr std::uint64_t kMaxDefaultBytes = 64ull * 1024 * 1024;
// Candidate encodings one edit may try while choosing union variants.
inline constexpr std::uint64_t kUnionChoiceBudget = 1ull << 20;

}  // namespace orvex::semantic

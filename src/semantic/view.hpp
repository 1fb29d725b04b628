#pragma once
// Record views: a stored record read through a semantic context, as a list of named, typed
// fields, one per subrecord in file order.
//
//   auto view = RecordView::create(context, record, plugin_is_localized);   // MissingRecordSchema
//   auto fields = view->fields();                                             // decodes afresh
//
// Grammar matching says which subrecord node each subrecord is; each assigned payload is then
// decoded node by node (decode_node; each kind beside its encoding in codec_*.cpp). Subrecords that no node claims keep their raw bytes. A
// subrecord that fails to decode fails the whole list. Values may borrow the record's bytes,
// so a field list lives no longer than the record (and the context, whose texts it borrows).
#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "io/thread_memory.hpp"
#include "schema/evaluator.hpp"
#include "schema/node.hpp"
#include "semantic/context.hpp"
#include "semantic/error.hpp"
#include "semantic/grammar.hpp"
#include "semantic/primitive.hpp"
#include "semantic/value.hpp"

namespace orvex::semantic {

// Sets the integer field value at `path`, adding the entry when there is none.
inline void set_field_value(schema::ExpressionFieldMap& fields, std::string_view path, std::int64_t value) {
    fields.insert_or_assign(path, value);
}

enum class FieldOrigin : std::uint8_t { Schema = 0, UnknownSubrecord = 1, UnmatchedKnownSubrecord = 2, CustomDecoder = 3 };
// "schema", "unknown_subrecord", "unmatched_known_subrecord", "custom_decoder".
std::string_view field_origin_name(FieldOrigin origin) noexcept;

// One union choice made while decoding a field. Paths borrow from the package.
struct ValueSelection {
    std::string_view union_path;
    std::vector<std::uint64_t> index_path;  // the enclosing array elements at the union
    std::string_view variant_path;
    bool operator==(const ValueSelection&) const = default;
};

// Why an inline string used an encoding other than its schema's.
enum class CodecSource : std::uint8_t { Forced = 0, Heuristic = 1 };

// The encoding applied to one inline localizable string because of an override.
struct InlineStringCodec {
    std::string path;                        // the string node's path
    std::vector<std::uint64_t> index_path;   // the enclosing array elements at the string
    CodecSource source = CodecSource::Forced;
    InlineEncoding encoding = InlineEncoding::Utf8;
    bool operator==(const InlineStringCodec&) const = default;
};

// Per subrecord index, the codecs that string decoding must apply (the record editor's table).
using CodecOverrides = io::List<std::vector<InlineStringCodec>>;

// One decoded subrecord.
struct Field {
    // Members start at their defaults without zeroing the whole object first (fields are made
    // by the thousand).
    Field() noexcept {}

    std::vector<RepeatScope> repeat_scopes;  // outermost first; empty for an unassigned subrecord
    SharedBytes path;                        // the subrecord node's path, or unknown.SIG.n / unmatched.SIG.n
    io::List<ValueSelection> value_selections;
    std::vector<InlineStringCodec> inline_codecs;
    SharedBytes name;
    std::optional<SharedBytes> effective_path;  // the union variant that produced the value
    FieldValue value;
    std::size_t subrecord_index = 0;
    std::uint64_t occurrence = 0;
    std::uint64_t span_start = 0;
    std::uint64_t span_end = 0;  // the payload length
    std::uint32_t node_id = 0;   // 0xFFFFFFFF for an unassigned subrecord
    std::uint32_t signature = 0;  // the four bytes as a little-endian number
    FieldOrigin origin = FieldOrigin::Schema;
    // The value holds nothing but lists of the values' resource (FieldOptions::values), texts and
    // bytes it borrows, and numbers: dropping it needs no destructor (drop_values).
    bool droppable = false;
};

// A record's fields, one per subrecord.
using FieldList = RecordList<Field>;

// Ends the values of the droppable fields without running their destructors, each left absent:
// a tree of any size goes in one step, its memory with the resource it was made in. For a caller
// that decoded into a resource it releases whole (FieldOptions::values) and is done with the
// values.
void drop_values(std::span<Field> fields) noexcept;

inline constexpr std::uint32_t kNoNodeId = 0xFFFFFFFF;
// A subrecord's decoding may hold at most this many array elements that take no bytes.
inline constexpr std::uint32_t kMaxEmptyElements = 65536;

// Where in the subrecord a node is being decoded. Spans borrow from the caller.
struct DecodeScope {
    std::span<const NamedValue> members;         // the enclosing struct's members decoded so far
    std::span<const std::uint64_t> index_path;   // enclosing array element indices, outermost first
    std::uint64_t span_base = 0;                 // offset of the input in the subrecord payload
    std::size_t subrecord_index = 0;
};

struct DecodedNode {
    FieldValue value;
    std::uint64_t consumed = 0;
    std::optional<std::string_view> effective_path;  // borrowed from the package
};

// The state of one subrecord's decoding: the field map that expressions read, the union choices
// and string codecs made (appended in the order they arise), and what the run keeps to itself.
// Reusable: reset() between subrecords.
class DecodeRun {
public:
    DecodeRun() = default;
    DecodeRun(const DecodeRun&) = delete;  // scopes point into the run
    DecodeRun& operator=(const DecodeRun&) = delete;

    schema::ExpressionFieldMap fields;
    // False when nothing in the subrecord reads the field map: then it is left empty.
    bool track_fields = true;
    // False when the caller needs no union choices: then `selections` stays empty.
    bool keep_selections = true;
    // Whether the subrecord's value holds something it owns (a text made for it, a handler's or a
    // custom decoder's value), which only its destructor releases.
    bool owners = false;
    // Where decoded structs and arrays make their lists (null: the heap).
    std::pmr::memory_resource* values = nullptr;
    io::List<ValueSelection> selections;
    std::vector<InlineStringCodec> codecs;

    // Clears everything for the next subrecord.
    void reset() {
        if (!fields.empty()) fields.clear();
        if (!selections.empty()) selections.clear();
        if (!codecs.empty()) codecs.clear();
        if (payload_copy_) release_payload_copy();
        empty_elements_ = 0;
        owners = false;
        track_fields = true;
        keep_selections = true;
    }
    // Between records (a run kept by a thread for reuse): lets go of the payload copy and of
    // storage grown too large to keep.
    void trim() {
        reset();
        values = nullptr;
        const std::size_t held = fields.held_bytes() + selections.capacity() * sizeof(ValueSelection) +
                                 codecs.capacity() * sizeof(InlineStringCodec);
        if (held > io::thread_memory::kDecodeRun) {
            fields = {};
            selections = {};
            codecs = {};
        }
    }

private:
    friend class RecordView;
    // One immutable copy of the payload, made when a handler first needs payload bytes.
    std::shared_ptr<const std::uint8_t[]> payload_copy_;
    void release_payload_copy() noexcept;
    const std::uint8_t* copied_from_ = nullptr;
    std::uint32_t empty_elements_ = 0;
    // Element indices of the arrays being decoded; scopes hold spans of it, so it never moves.
    static constexpr std::size_t kMaxIndexDepth = 256;
    std::array<std::uint64_t, kMaxIndexDepth> index_stack_;  // written before it is read
};

// What a decoding records besides the values. Without `addresses` the fields hold no repeat
// scopes and no union choices: a caller that makes no field address (the C record view, the
// validation report) skips that work.
struct FieldOptions {
    bool addresses = true;
    // Where the values' lists and the paths of unassigned subrecords are made (null: the heap).
    // The fields must then be destroyed before the resource releases its memory.
    std::pmr::memory_resource* values = nullptr;
};

class RecordView {
public:
    // Bytes a decoding step reads: a subrecord's payload or the part of it a node spans.
    using Input = std::span<const std::uint8_t>;

    // The view of `record` under its definition in the context's package; MissingRecordSchema
    // ("no schema exists for record signature {}") when there is none. Nothing is parsed yet.
    [[nodiscard]] static SemanticResult<RecordView> create(const SemanticContext& context, const core::Record& record,
                                             bool localized);

    const SemanticContext& context() const noexcept { return *context_; }
    const core::Record& record() const noexcept { return *record_; }
    const schema::SchemaRecord& definition() const noexcept { return *definition_; }
    std::size_t definition_index() const noexcept { return definition_index_; }
    bool localized() const noexcept { return localized_; }

    // The codecs string decoding must apply, by subrecord index (null: none); borrowed.
    void set_codec_overrides(const CodecOverrides* overrides) noexcept { overrides_ = overrides; }
    const CodecOverrides* codec_overrides() const noexcept { return overrides_; }

    // One field per subrecord in file order, decoded afresh on every call.
    [[nodiscard]] SemanticResult<FieldList> fields() const { return fields(FieldOptions{}); }
    [[nodiscard]] SemanticResult<FieldList> fields(const FieldOptions& options) const;
    // The grammar match of the record's subrecords, and the fields decoded from a match made
    // over the same list (a caller that needs both matches once).
    [[nodiscard]] SemanticResult<GrammarMatch> match(const core::SubRecordList& subrecords,
                                                     const FieldOptions& options = {}) const;
    [[nodiscard]] SemanticResult<FieldList> fields(const core::SubRecordList& subrecords, const GrammarMatch& match,
                                                            const FieldOptions& options = {}) const;

    // Decodes `node` from the start of `input`, which runs to the end of the enclosing input
    // inside `payload` (the whole subrecord payload, which expressions and handlers see).
    [[nodiscard]] SemanticResult<DecodedNode> decode_node(const schema::SchemaNode& node, std::span<const std::uint8_t> payload,
                                            std::span<const std::uint8_t> input, const DecodeScope& scope,
                                            DecodeRun& run) const;
    // Whether the node's condition holds over the payload and the field map ("field condition did
    // not return a boolean" for an integer); a node without one applies.
    [[nodiscard]] SemanticResult<bool> node_applies(const schema::SchemaNode& node, std::span<const std::uint8_t> payload,
                                      const schema::ExpressionFieldMap& fields) const;
    // The count of an expression or callback array.
    [[nodiscard]] SemanticResult<std::uint64_t> resolve_array_count(const schema::SchemaNode& array, const schema::ArrayCount& count,
                                                      std::span<const std::uint8_t> payload, const DecodeScope& scope,
                                                      DecodeRun& run) const;
    // The variant index a union's selector picks; an expression reads the union's own input.
    [[nodiscard]] SemanticResult<std::uint64_t> select_union_index(const schema::SchemaNode& node,
                                                     const schema::UnionSelector& selector,
                                                     std::span<const std::uint8_t> payload,
                                                     std::span<const std::uint8_t> input, const DecodeScope& scope,
                                                     DecodeRun& run) const;
    // Calls the first binding at the node's path under `callback_id` with the payload bytes and
    // takes its integer answer.
    // `binding`, when the caller has found it, saves looking it up again.
    [[nodiscard]] SemanticResult<std::int64_t> invoke_integer_callback(const schema::SchemaNode& node, std::string_view callback_id,
                                                         std::span<const std::uint8_t> payload,
                                                         const DecodeScope& scope, InvocationKind kind,
                                                         const FieldValue* scope_value, DecodeRun& run,
                                                         const schema::CallbackBinding* binding = nullptr) const;

    // The identity handlers receive for this record.
    RecordIdentity identity() const noexcept;

private:
    RecordView(const SemanticContext& context, const core::Record& record, const schema::SchemaRecord& definition,
               std::size_t index, bool localized) noexcept
        : context_(&context), record_(&record), definition_(&definition), definition_index_(index),
          localized_(localized) {}

    // Where a node's decoding puts its answer: the value (absent on entry), the bytes it took
    // and the union variant that produced it.
    struct NodeOut {
        explicit NodeOut(FieldValue* v) noexcept : value(v) {}
        FieldValue* value;
        std::uint64_t consumed = 0;
        std::optional<std::string_view> effective_path;
    };
    // decode_node writing in place; `condition_checked` when the caller has found that the
    // node's condition holds.
    [[nodiscard]] SemanticResult<void> decode_into(const schema::SchemaNode& node, std::span<const std::uint8_t> payload,
                                     std::span<const std::uint8_t> input, const DecodeScope& scope, DecodeRun& run,
                                     NodeOut& out, bool condition_checked) const;
    [[nodiscard]] SemanticResult<void> decode_primitive_node(const schema::SchemaNode& node, const schema::PrimitiveType& type,
                                               std::span<const std::uint8_t> input, const DecodeScope& scope,
                                               DecodeRun& run, NodeOut& out) const;
    [[nodiscard]] SemanticResult<void> decode_struct(const std::vector<schema::SchemaNode>& members,
                                       std::optional<std::uint32_t> optional_from, std::span<const std::uint8_t> payload,
                                       std::span<const std::uint8_t> input, const DecodeScope& scope, DecodeRun& run,
                                       NodeOut& out) const;
    [[nodiscard]] SemanticResult<void> decode_array(const schema::SchemaNode& node, const schema::SchemaNodeKind::Array& array,
                                      std::span<const std::uint8_t> payload, std::span<const std::uint8_t> input,
                                      const DecodeScope& scope, DecodeRun& run, NodeOut& out) const;
    [[nodiscard]] SemanticResult<void> decode_union(const schema::SchemaNode& node, const schema::SchemaNodeKind::Union& un,
                                      std::span<const std::uint8_t> payload, std::span<const std::uint8_t> input,
                                      const DecodeScope& scope, DecodeRun& run, NodeOut& out) const;
    // The fields of a match; `own_scopes` (the match's own repeat scopes, or null) are moved
    // from instead of copied.
    [[nodiscard]] SemanticResult<FieldList> fields_from(const core::SubRecordList& subrecords, const GrammarMatch& match,
                                                   RecordList<std::vector<RepeatScope>>* own_scopes,
                                                   const FieldOptions& options) const;
    [[nodiscard]] SemanticResult<void> finish_value(const schema::SchemaNode& node, FieldValue& value, DecodeRun& run) const;
    // Whether a decoded node's value needs finish_value: a normalizer may apply, it is a float, or
    // the field map is being filled. Most nodes need nothing more.
    bool needs_finish(const schema::SchemaNode& node, const DecodeRun& run) const noexcept {
        if (run.track_fields || context_->index().may_normalize(node)) return true;
        const auto* p = node.kind.get_if<schema::SchemaNodeKind::Primitive>();
        return p != nullptr && p->primitive.kind() == schema::PrimitiveType::Kind::Float;
    }
    // A fixed-width number node (integer, float, form id, enumeration, flags) read straight from
    // the start of `input` into `value` (absent on entry), when no codec override applies and the
    // bytes read without error; the width read, or 0 with `value` untouched. The caller has
    // checked the node's condition and applies finish_value. A flag set's names are made in the
    // run's values resource.
    std::uint8_t decode_number_in_place(const schema::SchemaNode& node, std::span<const std::uint8_t> input,
                                        FieldValue& value, const DecodeRun& run) const {
        const auto* primitive = node.kind.get_if<schema::SchemaNodeKind::Primitive>();
        if (primitive == nullptr || overrides_ != nullptr) return 0;
        return read_fixed_number(primitive->primitive, input, value, run.values);
    }
    // `bytes` (inside `payload`) as a range of the run's one copy of the payload.
    SharedBytes shared_payload_bytes(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> bytes,
                                     DecodeRun& run) const;
    bool empty_payload_is_absent(const schema::SchemaNode& subrecord_node) const;

    const SemanticContext* context_;
    const core::Record* record_;
    const schema::SchemaRecord* definition_;
    std::size_t definition_index_;
    bool localized_;
    const CodecOverrides* overrides_ = nullptr;
};

}  // namespace orvex::semantic

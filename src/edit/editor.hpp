#pragma once
// The record editor: one record opened as an editable copy, changed through the schema of its
// type, and finished into a writable record for the plugin writer or patcher.
//
//   auto editor = RecordEditor::open(context, record, localized);   // after-load pass, one decode
//   editor->set("WEAP/2:Name", 0, OwnedFieldValue::from_string("Sword"));
//   core::WritableRecord out = editor->finish();                     // compressed flag cleared
//
// The editor keeps its own copies: the working record, the context's registries (the package,
// handlers and decoders are shared, not copied), the value cache and the recorded codecs. The
// host may release the context and the source record once it is open.
//
// Every edit is a transaction: it computes everything on the side and changes the editor only
// when every step succeeded; a failed edit leaves the record, the value cache and the codec
// lists exactly as they were.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/writer.hpp"
#include "schema/evaluator.hpp"
#include "schema/node.hpp"
#include "semantic/address.hpp"
#include "semantic/context.hpp"
#include "semantic/error.hpp"
#include "semantic/grammar.hpp"
#include "semantic/handler.hpp"
#include "semantic/value.hpp"
#include "semantic/view.hpp"

namespace orvex::edit {

using semantic::FieldValue;
using semantic::OwnedFieldValue;
using semantic::SemanticError;
using semantic::SemanticResult;

// One entry of the value cache: the decoded value of one occurrence of a top-level field.
struct CacheEntry {
    semantic::SharedBytes path;  // borrowed from the package for schema fields
    std::uint64_t occurrence = 0;
    FieldValue value;            // self-contained
};

// The value cache: entries ordered by path (byte-wise), then occurrence; at most one per key.
class ValueCache {
public:
    std::span<const CacheEntry> entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    const FieldValue* find(std::string_view path, std::uint64_t occurrence) const noexcept;
    // Stores the value under the key, replacing what was there.
    void put(semantic::SharedBytes path, std::uint64_t occurrence, FieldValue value);
    // Removes (path, n) alone; no other entry changes.
    void erase(std::string_view path, std::uint64_t n);
    // Removes (path, n); the later occurrences of the path move down by one.
    void remove_occurrence(std::string_view path, std::uint64_t n);
    // The occurrences n and later of the path move up by one; then (path, n) gets the value.
    void insert_occurrence(semantic::SharedBytes path, std::uint64_t n, FieldValue value);

    // Builds the cache from unordered entries; of two entries with one key the later wins.
    static ValueCache from_entries(std::vector<CacheEntry> entries);

private:
    std::vector<CacheEntry>::iterator lower(std::string_view path, std::uint64_t occurrence);
    std::vector<CacheEntry> entries_;
};

// What the record-level after-set pass learns about the subrecord an edit touched.
struct ChangedField {
    // How the subrecord was touched: a replaced payload, a new subrecord, or a removed one.
    enum class Edit : std::uint8_t { Set, Insert, Remove };
    std::string path;
    std::vector<semantic::RepeatScope> repeat_scopes;
    std::uint64_t occurrence = 0;
    Edit edit = Edit::Set;
};

// The transaction copies an edit works on: the record and the value cache, and for every
// subrecord of the copy its index in the working record before the edit (none for one the edit
// inserted). Committing rebuilds the codec lists from those indices, so each recorded codec list
// stays with its subrecord however mutations shift them.
struct EditCopy {
    core::WritableRecord record;
    ValueCache cache;
    std::vector<std::optional<std::size_t>> origins;

    void insert_subrecord(std::size_t index, core::WritableSubRecord subrecord);
    void erase_subrecord(std::size_t index);
};

// One repetition of a repeat, named by the repeat scopes that lead to it, outermost first: the
// last is the repetition itself, the others those it lies in (an inner repeat counts its
// repetitions afresh in each outer one). Empty: no repetition, the whole record.
using ScopeChain = std::span<const semantic::RepeatScope>;

// Raw bytes given for a payload node that is not a byte string, and the value they decode to.
struct RawPayload {
    std::vector<std::uint8_t> bytes;
    FieldValue value;  // self-contained, as the value cache holds it
};

// The value the per-node after-set pass settled on and the mutations it leaves to the caller.
// `raw` holds the bytes given when they were raw and the pass left their value as it was: they
// are written as given.
struct AfterSetTree {
    OwnedFieldValue value;
    std::vector<semantic::HandlerMutation> mutations;
    std::optional<RawPayload> raw;
};

// Raw bytes the pass kept replace the encoding of their value, and their decoded value the
// encoder's handler value.
inline void keep_raw_payload(AfterSetTree& tree, std::vector<std::uint8_t>& bytes, FieldValue& cached) {
    if (!tree.raw) return;
    bytes = std::move(tree.raw->bytes);
    cached = std::move(tree.raw->value);
}

class Encoder;

class RecordEditor {
public:
    // Opens `record` under its definition in the context's package: copies it, runs the
    // after-load pass, decodes it once into the value cache and the codec lists.
    static SemanticResult<RecordEditor> open(const semantic::SemanticContext& context, const core::Record& record,
                                             bool localized);

    RecordEditor(RecordEditor&&) noexcept = default;
    RecordEditor& operator=(RecordEditor&&) noexcept = default;

    // ---- State ----
    bool consumed() const noexcept { return consumed_; }
    // Moves the working record out with the compressed-payload flag 0x40000 cleared and marks
    // the editor consumed. Only for an open editor.
    core::WritableRecord finish();

    const core::WritableRecord& record() const noexcept { return record_; }
    const ValueCache& value_cache() const noexcept { return cache_; }
    const semantic::CodecOverrides& codecs() const noexcept { return codecs_; }
    bool localized() const noexcept { return localized_; }
    const semantic::SemanticContext& context() const noexcept { return context_; }
    const schema::SchemaRecord& definition() const noexcept { return *definition_; }

    // ---- Edits by schema path ----
    SemanticResult<void> set(std::string_view path, std::uint64_t occurrence, OwnedFieldValue value);
    SemanticResult<void> insert(std::string_view path, OwnedFieldValue value);
    SemanticResult<void> remove(std::string_view path, std::uint64_t occurrence);

    // ---- Edits by field address ----
    // An address names a value of a snapshot of this editor's record. It must belong to the
    // working record (signature, FormID) and the package (payload digest) and be current (the
    // structure hash of the fields as they decode now); the value steps walk into the field's
    // value. Each edit is one set, insert or removal of a top-level subrecord occurrence.

    // The field the address names, decoded afresh.
    SemanticResult<semantic::Field> addressed_field(const semantic::FieldAddress& address) const;
    // Replaces the addressed value; the rest of the subrecord keeps its decoded values.
    SemanticResult<void> set_at(const semantic::FieldAddress& address, OwnedFieldValue value);
    // Appends to an addressed array, inserts before an addressed array element, or, for a whole
    // subrecord that is not an array, inserts a new subrecord before it.
    SemanticResult<void> insert_at(const semantic::FieldAddress& address, OwnedFieldValue value);
    // Removes the subrecord occurrence, the addressed array element, or makes the addressed
    // struct member absent.
    SemanticResult<void> remove_at(const semantic::FieldAddress& address);
    // A new subrecord of the field's node directly before the field: it takes the field's
    // occurrence number, and the field and its later namesakes move up by one.
    SemanticResult<void> insert_before_addressed_field(const semantic::Field& field, OwnedFieldValue value);

    // ---- Inline string codecs by address ----
    // Forces the codec (utf8 or windows_1252) of the inline localizable string at `string_path`
    // inside the addressed value; the stored bytes are read with it from now on.
    SemanticResult<void> set_inline_encoding_at(const semantic::FieldAddress& address, std::string_view string_path,
                                                semantic::InlineEncoding encoding);
    // Forces the codec and stores `text` at the address, written with it.
    SemanticResult<void> set_string_at_with_encoding(const semantic::FieldAddress& address,
                                                     std::string_view string_path, semantic::InlineEncoding encoding,
                                                     std::string text);

    // ---- Decoding ----
    // The working record decoded afresh, with the editor's codecs; every value self-contained.
    SemanticResult<std::vector<semantic::Field>> fields() const;
    SemanticResult<semantic::GrammarMatch> grammar_for(const core::WritableRecord& record) const;

    // ---- Look-ups shared by the editing operations ----
    // The node of the definition with exactly this path (MissingPath when none).
    SemanticResult<const schema::SchemaNode*> find_node(std::string_view path) const;
    SemanticResult<std::size_t> assigned_subrecord_index(const core::WritableRecord& record, std::string_view path,
                                                         std::uint64_t occurrence) const;
    SemanticResult<std::uint64_t> assigned_occurrence_count(const core::WritableRecord& record,
                                                            std::string_view path) const;
    SemanticResult<ChangedField> changed_field_at(const core::WritableRecord& record, std::size_t index) const;
    // Where a new occurrence of the top-level subrecord node goes (MissingPath for a node that is
    // not a top-level subrecord).
    SemanticResult<std::size_t> schema_insertion_index(const core::WritableRecord& record,
                                                       const schema::SchemaNode& node) const;
    // The anchor of an after-load binding: its path cut back at '/' until it names a subrecord.
    std::string after_load_anchor_path(std::string_view binding_path) const;

    // A new value made ready for the payload node at `path`: a float is rounded to its digits,
    // taken to stored units for the normalisers and brought back to presented units exactly as
    // the decoder reads it.
    SemanticResult<OwnedFieldValue> normalize_value(std::string_view payload_path, OwnedFieldValue value) const;

    // ---- Encoding ----
    // The bytes of a value at a node, as the decoder reads them back.
    SemanticResult<std::vector<std::uint8_t>> encode_node_at(const schema::SchemaNode& node,
                                                            const OwnedFieldValue& value,
                                                            std::optional<std::size_t> subrecord_index) const;
    SemanticResult<std::vector<std::uint8_t>> encode_node_at_for_record(const schema::SchemaNode& node,
                                                                       const OwnedFieldValue& value,
                                                                       std::size_t subrecord_index,
                                                                       const core::WritableRecord& record,
                                                                       const ValueCache& cache) const;
    // The subrecord signature and payload bytes of a value at a subrecord path.
    SemanticResult<std::pair<core::Signature, std::vector<std::uint8_t>>> encode_path(std::string_view path,
                                                                                   const OwnedFieldValue& value) const;

    // ---- Defaults and handler values ----
    // The schema default of a node (with its default-value bindings applied).
    SemanticResult<OwnedFieldValue> default_value_for_node_at(const schema::SchemaNode& node,
                                                              const schema::ExpressionFieldMap& fields,
                                                              std::span<const std::uint64_t> index_path,
                                                              const core::WritableRecord& record,
                                                              std::optional<std::size_t> subrecord_index) const;
    // The handler form of a new value at a node (what handlers and the value cache hold).
    SemanticResult<FieldValue> owned_to_handler_value_at(const schema::SchemaNode& node, const OwnedFieldValue& value,
                                                         std::optional<std::size_t> subrecord_index) const;
    SemanticResult<FieldValue> owned_to_handler_value_at_for_record(const schema::SchemaNode& node,
                                                                    const OwnedFieldValue& value,
                                                                    std::size_t subrecord_index,
                                                                    const core::WritableRecord& record,
                                                                    const ValueCache& cache) const;

    // The nested-value walks of the mutations: the value at the `counter`-th place with `path`
    // inside a subrecord value (depth first: members in schema order, items in order, through
    // each union's chosen variant), or none; the counter goes down by the matches passed.
    SemanticResult<const OwnedFieldValue*> nested_value_at_for_record(const schema::SchemaNode& node,
                                                                      const OwnedFieldValue& value,
                                                                      std::string_view path, std::uint64_t& counter,
                                                                      std::optional<std::size_t> subrecord_index,
                                                                      const core::WritableRecord& record,
                                                                      const ValueCache& cache) const;
    // Replaces the value found there with `replacement` (taken at most once): whether it wrote.
    SemanticResult<bool> set_nested_value(const schema::SchemaNode& node, OwnedFieldValue& value, std::string_view path,
                                          std::uint64_t& counter, std::optional<OwnedFieldValue>& replacement) const;
    SemanticResult<bool> set_nested_value_for_record(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                     std::string_view path, std::uint64_t& counter,
                                                     std::optional<OwnedFieldValue>& replacement,
                                                     std::optional<std::size_t> subrecord_index,
                                                     const core::WritableRecord& record, const ValueCache& cache) const;

    // The integers selectors and defaults read: those of the editor's value cache.
    schema::ExpressionFieldMap expression_field_values() const { return expression_field_values_from(cache_); }
    // Whether an after-set binding lies at or inside the path.
    bool has_after_set_binding_inside(std::string_view path) const;
    // Whether a record-level after-set binding runs for the changed subrecord.
    static bool record_after_set_applies(const schema::CallbackBinding& binding, std::string_view signature,
                                         const ChangedField& changed) noexcept;
    bool has_record_after_set(const ChangedField& changed) const;
    static schema::ExpressionFieldMap expression_field_values_from(const ValueCache& cache);

    // The record identity handlers receive.
    semantic::RecordIdentity identity_of(const core::WritableRecord& record) const noexcept;

    // ---- Transactions ----
    // Copies of the working record and the value cache, each subrecord at its own index.
    EditCopy begin_edit() const;
    // Makes the copies the editor's record and value cache and moves each codec list with its
    // subrecord (a new subrecord gets an empty one).
    void commit(EditCopy&& copy);

    // ---- Handler mutations ----
    // Applies the mutations in order at the record level; the first failure ends the list.
    SemanticResult<void> apply_mutations_with_values(EditCopy& copy,
                                                     std::vector<semantic::HandlerMutation> mutations) const;
    // Applies one mutation inside one repetition: its occurrences count within the repetition.
    SemanticResult<void> apply_mutation_in_scope(EditCopy& copy, ScopeChain scope,
                                                 semantic::HandlerMutation mutation) const;
    // Applies each mutation inside the innermost of the scopes that holds its path, or at the
    // record level when none does.
    SemanticResult<void> apply_local_mutations_with_scope(EditCopy& copy, std::span<const semantic::RepeatScope> scopes,
                                                          std::vector<semantic::HandlerMutation> mutations) const;
    // Which subrecord is occurrence `occurrence` of the subrecord holding `path` within the scope:
    // its index and its occurrence over the whole record; none when the scope has fewer.
    SemanticResult<std::optional<std::pair<std::size_t, std::uint64_t>>> scoped_assignment(
        const core::WritableRecord& record, ScopeChain scope, std::string_view path,
        std::uint64_t occurrence) const;
    // Inserts a new occurrence of the subrecord node at `path` holding `value` where the schema
    // puts it inside the repetition.
    SemanticResult<void> insert_in_scope(EditCopy& copy, ScopeChain scope, std::string_view path,
                                         OwnedFieldValue value) const;
    SemanticResult<std::size_t> scoped_schema_insertion_index(const core::WritableRecord& record,
                                                              const schema::SchemaNode& node,
                                                              ScopeChain scope) const;
    SemanticResult<void> reset_subrecord_to_default(EditCopy& copy, std::string_view path, std::size_t index,
                                                    std::uint64_t occurrence) const;
    // The path of the sequence a repeat scope stands for: the repeat node's child.
    std::string_view scope_path(const semantic::RepeatScope& scope) const noexcept;

    // ---- After-set passes ----
    // The per-node pass over a new value at a payload node: handlers of every node whose value
    // changed run bottom-up; what they ask inside the value is applied there, the rest returned.
    // Raw bytes for a node that is not a byte string are decoded first: the handlers see the
    // value they hold, and bytes that do not decode fail the edit.
    SemanticResult<AfterSetTree> apply_after_set_tree(const schema::SchemaNode& node, OwnedFieldValue value,
                                                      const FieldValue* previous,
                                                      std::optional<std::size_t> subrecord_index) const;
    // The record-level pass: the bindings at the record, at the changed subrecord and above it.
    SemanticResult<void> apply_after_set_callbacks(EditCopy& copy, const ChangedField& changed) const;

private:
    friend class Encoder;
    RecordEditor(const semantic::SemanticContext& context, const schema::SchemaRecord& definition,
                 std::size_t definition_index, bool localized)
        : context_(context), definition_(&definition), definition_index_(definition_index), localized_(localized) {}

    SemanticResult<void> run_after_load_pass(bool& changed);
    // Applies one answer of the after-load pass; `pending` holds the indices the binding is still
    // to be called for, which follow their subrecords when mutations move them.
    SemanticResult<void> apply_after_load_output(std::string_view callback_id, std::optional<std::size_t> index,
                                                 semantic::HandlerOutput output, bool& changed,
                                                 std::vector<std::size_t>& pending);
    SemanticResult<void> build_cache(const core::Record& decoded);
    // The value raw payload bytes decode to at a payload node, read as the decoder reads the
    // subrecord at `subrecord_index`; every byte must be taken.
    SemanticResult<FieldValue> decode_raw_payload(const schema::SchemaNode& node, std::span<const std::uint8_t> bytes,
                                                  std::optional<std::size_t> subrecord_index) const;
    SemanticResult<ChangedField> changed_field_in(const semantic::GrammarMatch& match, std::size_t index) const;
    // The per-node pass (after_set.cpp): a mutation waiting to be applied, with the path of the
    // node whose handler returned it.
    struct PendingMutation {
        semantic::HandlerMutation mutation;
        std::string_view origin;
    };
    using PendingList = std::vector<PendingMutation>;
    struct AfterSetPass;
    SemanticResult<void> apply_after_set_tree_with_fields(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                          const FieldValue* previous, const AfterSetPass& pass,
                                                          PendingList& out) const;
    SemanticResult<void> after_set_tail(const schema::SchemaNode& node, OwnedFieldValue& value, const FieldValue* previous,
                                        const AfterSetPass& pass, PendingList& list) const;
    SemanticResult<void> apply_local_default_mutations(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                       PendingList& list, const FieldValue* previous,
                                                       const AfterSetPass& pass) const;
    SemanticResult<void> apply_local_set_mutations(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                   PendingList& list, const FieldValue* previous,
                                                   const AfterSetPass& pass) const;
    SemanticResult<bool> reset_nested_value_with_fields(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                        std::string_view path, std::uint64_t& counter,
                                                        std::vector<std::uint64_t>& index_path,
                                                        const AfterSetPass& pass) const;
    // Whether a mutation that rewrites a sibling of its handler's node must leave the place alone
    // because the edit itself gave it a new value.
    bool keeps_edited_sibling(const schema::SchemaNode& node, const OwnedFieldValue& value, const FieldValue* previous,
                              const PendingMutation& pending, std::uint64_t occurrence, const AfterSetPass& pass) const;

    // The end of every edit: the local mutations, the record-level pass, then the commit.
    SemanticResult<void> finish_edit(EditCopy&& copy, const ChangedField& changed,
                                     std::vector<semantic::HandlerMutation> local);
    // Mutation application (mutations.cpp).
    SemanticResult<void> apply_record_mutation(EditCopy& copy, semantic::HandlerMutation mutation) const;
    SemanticResult<void> assign_below_subrecord(EditCopy& copy, semantic::HandlerMutation mutation) const;
    SemanticResult<void> insert_value_at(EditCopy& copy, const schema::SchemaNode& node, std::size_t index,
                                         OwnedFieldValue value) const;
    SemanticResult<void> replace_value_at(EditCopy& copy, const schema::SchemaNode& node, std::size_t index,
                                          std::uint64_t occurrence, OwnedFieldValue value,
                                          std::string_view guard_text) const;
    SemanticResult<void> insert_default(EditCopy& copy, std::string_view path, ScopeChain scope) const;
    SemanticResult<void> remove_container(EditCopy& copy, std::string_view path, ScopeChain scope) const;
    SemanticResult<void> remove_repetition(EditCopy& copy, std::string_view path, std::uint64_t occurrence,
                                           ScopeChain scope) const;
    // A handler's value at a payload node encoded in the copy's context for subrecord `index`
    // (made into what the node takes first), with its handler form for the value cache; the
    // recorded codecs are those of working subrecord `codecs_of`.
    struct EncodedValue {
        std::vector<std::uint8_t> bytes;
        FieldValue cached;
    };
    // Re-encoding the occurrence at `index`, `previous` is its cached value: places the edit
    // leaves unchanged keep their bytes.
    SemanticResult<EncodedValue> encode_in_copy(const EditCopy& copy, const schema::SchemaNode& payload,
                                                OwnedFieldValue& value, std::size_t index,
                                                std::optional<std::size_t> codecs_of,
                                                const FieldValue* previous = nullptr) const;

    semantic::SemanticContext context_;  // shares the package, handlers, decoders and index
    const schema::SchemaRecord* definition_;
    std::size_t definition_index_;
    core::WritableRecord record_;
    semantic::CodecOverrides codecs_;
    ValueCache cache_;
    bool localized_ = false;
    bool consumed_ = false;
    bool in_after_load_ = false;  // raw-payload mutations are taken only then
};

// The value that address steps select inside an owned copy of a decoded value, walked in step
// with the decoded value (which names the struct members); failures are EncodeFailed at `path`.
SemanticResult<OwnedFieldValue*> owned_target(OwnedFieldValue& owned, const FieldValue& decoded,
                                              std::span<const semantic::ValueStep> steps, std::string_view path);

// Adds the integers of a decoded value under its paths (a struct's members under theirs).
void collect_expression_field_values(std::string_view path, const FieldValue& value, schema::ExpressionFieldMap& map);
// Adds the integers of a new value under the paths of the primitive nodes it reaches.
void collect_owned_expression_field_values(const schema::SchemaNode& node, const OwnedFieldValue& value,
                                           schema::ExpressionFieldMap& map);
// Whether encoding a value at the node may read the expression field values: some node of its
// subtree has a condition, is a union or is of a kind whose encoding is not walked here.
bool reads_expression_fields(const schema::SchemaNode& node) noexcept;
// The schema-free handler form of a value: structs become arrays.
FieldValue owned_leaf_to_handler_value(const OwnedFieldValue& value);
// Whether every struct and array of `previous` has the shape of the one at its place in `value`.
bool same_array_shape(const FieldValue& previous, const OwnedFieldValue& value);

// Whether the schema path equals `container` or lies below it (continues with '/').
bool path_lies_inside(std::string_view path, std::string_view container) noexcept;
// Whether a binding runs a handler: a built-in operation or a custom handler.
bool is_handler_binding(const schema::CallbackBinding& binding) noexcept;

// The subrecord node at or above the node with exactly this path (the node itself when it is a
// subrecord), or null when no node has the path or it lies above every subrecord.
const schema::SchemaNode* find_containing_subrecord(const schema::SchemaNode& root, std::string_view path);

// The nodes of kind subrecord reached from the root through structural nodes, in schema order.
std::vector<const schema::SchemaNode*> top_level_subrecords(const schema::SchemaNode& root);

// Encoding primitives shared with the editing operations; failures are EncodeFailed at `path`.
SemanticResult<void> encode_integer(const schema::IntegerType& type, const OwnedFieldValue& value, std::string_view path,
                                    std::vector<std::uint8_t>& out);
SemanticResult<void> encode_packed_unsigned(std::uint64_t value, std::string_view path, std::vector<std::uint8_t>& out);
SemanticResult<std::uint64_t> array_prefix_count(std::uint64_t count, bool square, std::string_view path);
SemanticResult<void> finish_string_encoding(const schema::StringType& type, std::vector<std::uint8_t>& bytes,
                                            std::string_view path);
// The binary32 bit pattern of a double: rounded to nearest (ties to even); a NaN keeps its sign
// and the top of its payload.
std::uint32_t f32_bits(double value) noexcept;
// A finite value given for a float of `width` bytes must be stored as a finite one: `stored`
// (the value divided by the node's scale) must not have become an infinity, nor be one once
// rounded to binary32.
SemanticResult<void> check_float_fits(double given, double stored, std::uint8_t width, std::string_view path);

// The size limit of a built default (the package limit).
inline constexpr std::uint64_t kMaxDefaultBytes = 64ull * 1024 * 1024;
// Candidate encodings one edit may try while choosing union variants.
inline constexpr std::uint64_t kUnionChoiceBudget = 1ull << 20;

}  // namespace orvex::edit

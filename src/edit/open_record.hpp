#pragma once
// The record an editor holds open: the context it was opened in (sharing the package, handlers,
// decoders and index), the record's definition, the working record, the inline codecs recorded
// per subrecord and the value cache. Everything the editing steps look up about the record and
// its schema is asked here: nodes by path, grammar matches, where subrecords and repetitions
// are, the encoder's scope. The passes change it only through a transaction (transaction.hpp),
// the after-load pass excepted, which runs before the first decode.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/writer.hpp"
#include "edit/assignments.hpp"
#include "edit/transaction.hpp"
#include "edit/value_cache.hpp"
#include "schema/evaluator.hpp"
#include "schema/node.hpp"
#include "semantic/context.hpp"
#include "semantic/encoder.hpp"
#include "semantic/error.hpp"
#include "semantic/grammar.hpp"
#include "semantic/value.hpp"
#include "semantic/view.hpp"

namespace orvex::edit {

using semantic::FieldValue;
using semantic::OwnedFieldValue;
using semantic::SemanticError;
using semantic::SemanticResult;

struct OpenRecord {
    semantic::SemanticContext context;  // shares the package, handlers, decoders and index
    const schema::SchemaRecord* definition = nullptr;
    std::size_t definition_index = 0;
    core::WritableRecord record;
    semantic::CodecOverrides codecs;
    ValueCache cache;
    bool localized = false;

    // ---- Schema and grammar ----
    // The node of the definition with exactly this path (MissingPath when none).
    [[nodiscard]] SemanticResult<const schema::SchemaNode*> find_node(std::string_view path) const;
    // The node of a top-level subrecord with this path: MissingPath when there is none,
    // EncodeFailed(path, `text`) when the node is not a subrecord.
    [[nodiscard]] SemanticResult<const schema::SchemaNode*> find_subrecord(std::string_view path,
                                                                           std::string_view text) const;
    [[nodiscard]] SemanticResult<semantic::GrammarMatch> grammar_for(const core::WritableRecord& record) const;
    // The index of occurrence `occurrence` of the subrecord node with the path
    // (MissingOccurrence when the record has fewer).
    [[nodiscard]] SemanticResult<std::size_t> assigned_subrecord_index(const core::WritableRecord& record,
                                                                       std::string_view path,
                                                                       std::uint64_t occurrence) const;
    // The index of the occurrence, none when the record has fewer.
    [[nodiscard]] SemanticResult<std::optional<std::size_t>> find_subrecord_index(const core::WritableRecord& record,
                                                                                  std::string_view path,
                                                                                  std::uint64_t occurrence) const;
    [[nodiscard]] SemanticResult<std::uint64_t> assigned_occurrence_count(const core::WritableRecord& record,
                                                                          std::string_view path) const;
    // Refuses a new subrecord of the node when the match assigns it as many as the grammar allows
    // (EncodeFailed at the node's path, naming the limit).
    [[nodiscard]] SemanticResult<void> check_room_for(const semantic::GrammarMatch& match,
                                                      const schema::SchemaNode& node) const;
    // The subrecord at `index` as an edit that touched it names it.
    [[nodiscard]] SemanticResult<ChangedField> changed_field_at(const core::WritableRecord& record,
                                                                std::size_t index) const;
    [[nodiscard]] SemanticResult<ChangedField> changed_field_in(const semantic::GrammarMatch& match,
                                                                std::size_t index) const;
    // Where a new occurrence of the top-level subrecord node goes, in the whole record or inside
    // the repetition (see insertion_index in assignments.hpp).
    [[nodiscard]] SemanticResult<std::size_t> insertion_index(const core::WritableRecord& record,
                                                              const schema::SchemaNode& node, ScopeChain scope) const;
    // The path of the sequence a repeat scope stands for: the repeat node's child.
    [[nodiscard]] std::string_view scope_path(const semantic::RepeatScope& scope) const noexcept;
    // The innermost of the scopes whose sequence holds the path: the chain up to it, or an empty
    // chain for the whole record.
    [[nodiscard]] ScopeChain innermost_scope(std::span<const semantic::RepeatScope> scopes,
                                             std::string_view path) const noexcept;

    // ---- Decoding ----
    // The working record decoded afresh, with the recorded codecs; every value self-contained.
    [[nodiscard]] SemanticResult<semantic::FieldList> fields() const;
    // The value raw payload bytes decode to at a payload node, read as the decoder reads the
    // subrecord at `subrecord_index`; every byte must be taken.
    [[nodiscard]] SemanticResult<FieldValue> decode_raw_payload(const schema::SchemaNode& node,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::optional<std::size_t> subrecord_index) const;

    // ---- Encoding ----
    [[nodiscard]] semantic::EncodeScope encode_scope() const noexcept {
        return semantic::EncodeScope{context, *definition, codecs, localized};
    }
    // An encoder over `record` whose field values come from `cache`.
    [[nodiscard]] semantic::Encoder encoder(const ValueCache& cache, std::optional<std::size_t> subrecord_index,
                                            const core::WritableRecord& record) const {
        return semantic::Encoder(encode_scope(), cache.entries(), subrecord_index, record);
    }
    // The record identity handlers receive.
    [[nodiscard]] semantic::RecordIdentity identity_of(const core::WritableRecord& record) const noexcept {
        return encode_scope().identity(record);
    }
    // A new value made ready for the payload node at `path`: a float is rounded to its digits,
    // taken to stored units for the normalisers and brought back to presented units exactly as
    // the decoder reads it.
    [[nodiscard]] SemanticResult<OwnedFieldValue> normalize_value(std::string_view payload_path,
                                                                  OwnedFieldValue value) const;
    // The bytes of a value at a node, as the decoder reads them back.
    [[nodiscard]] SemanticResult<io::Bytes> encode_node_at(const schema::SchemaNode& node,
                                                                          const OwnedFieldValue& value,
                                                                          std::optional<std::size_t> subrecord_index) const;
    // The subrecord signature and payload bytes of a value at a subrecord path.
    [[nodiscard]] SemanticResult<std::pair<core::Signature, io::Bytes>> encode_path(
        std::string_view path, const OwnedFieldValue& value) const;
    // The schema default of a node (with its default-value bindings applied).
    [[nodiscard]] SemanticResult<OwnedFieldValue> default_value(const schema::SchemaNode& node,
                                                                const schema::ExpressionFieldMap& fields,
                                                                std::span<const std::uint64_t> index_path,
                                                                const core::WritableRecord& record,
                                                                std::optional<std::size_t> subrecord_index) const;
    // The handler form of a new value at a node (what handlers and the value cache hold).
    [[nodiscard]] SemanticResult<FieldValue> owned_to_handler_value_at(const schema::SchemaNode& node,
                                                                       const OwnedFieldValue& value,
                                                                       std::optional<std::size_t> subrecord_index) const;
    // The nested-value steps over a subrecord value of `record` (see semantic::Encoder).
    [[nodiscard]] SemanticResult<const OwnedFieldValue*> nested_value_at_for_record(
        const schema::SchemaNode& node, const OwnedFieldValue& value, std::string_view path, std::uint64_t& counter,
        std::optional<std::size_t> subrecord_index, const core::WritableRecord& record, const ValueCache& cache) const;
    [[nodiscard]] SemanticResult<bool> set_nested_value_for_record(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                                   std::string_view path, std::uint64_t& counter,
                                                                   std::optional<OwnedFieldValue>& replacement,
                                                                   std::optional<std::size_t> subrecord_index,
                                                                   const core::WritableRecord& record,
                                                                   const ValueCache& cache) const;
    [[nodiscard]] SemanticResult<bool> set_nested_value(const schema::SchemaNode& node, OwnedFieldValue& value,
                                                        std::string_view path, std::uint64_t& counter,
                                                        std::optional<OwnedFieldValue>& replacement) const {
        return set_nested_value_for_record(node, value, path, counter, replacement, std::nullopt, record, cache);
    }
    // The integers selectors and defaults read: those of the value cache.
    [[nodiscard]] schema::ExpressionFieldMap expression_field_values() const {
        return semantic::expression_field_values(cache.entries());
    }
};

// The payload node of a subrecord node.
[[nodiscard]] inline const schema::SchemaNode& payload_node(const schema::SchemaNode& subrecord) noexcept {
    return *subrecord.kind.get_if<schema::SchemaNodeKind::Subrecord>()->payload;
}

// Whether the schema path equals `container` or lies below it (continues with '/').
[[nodiscard]] bool path_lies_inside(std::string_view path, std::string_view container) noexcept;

}  // namespace orvex::edit

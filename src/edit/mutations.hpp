#pragma once
// The mutation applier: carries out the edits that after-load and after-set handlers ask for
// (semantic::HandlerMutation) on a transaction's copies, at the record level or inside one
// repetition of a repeat, where the mutation's occurrences count within the repetition.
//
//   MutationApplier applier(open, tx);
//   if (auto r = applier.apply_all(std::move(mutations)); !r) return r;   // the first failure ends it
//
// Values are encoded in the transaction's context, made first into what their node takes (a
// handler speaks of numbers, the schema of enumerations, flag sets, form ids and floats); a
// replaced occurrence keeps the bytes of the places its new value leaves unchanged. Mutations
// that add or remove raw payloads are taken only during the after-load pass.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "edit/open_record.hpp"
#include "edit/transaction.hpp"
#include "semantic/handler.hpp"

namespace orvex::edit {

// The occurrence a mutation names (0 for one that names none).
[[nodiscard]] std::uint64_t mutation_occurrence(const semantic::HandlerMutation& mutation);

class MutationApplier {
public:
    MutationApplier(const OpenRecord& open, Transaction& tx, bool raw_payloads_allowed = false) noexcept
        : open_(open), tx_(tx), raw_allowed_(raw_payloads_allowed) {}

    // Applies the mutations in order at the record level; the first failure ends the list.
    [[nodiscard]] SemanticResult<void> apply_all(std::vector<semantic::HandlerMutation> mutations);
    // Applies one mutation at the record level.
    [[nodiscard]] SemanticResult<void> apply(semantic::HandlerMutation mutation);
    // Applies one mutation inside one repetition: its occurrences count within the repetition.
    [[nodiscard]] SemanticResult<void> apply_in_scope(ScopeChain scope, semantic::HandlerMutation mutation);
    // Applies each mutation inside the innermost of the scopes whose sequence holds its path, or
    // at the record level when none does.
    [[nodiscard]] SemanticResult<void> apply_local(std::span<const semantic::RepeatScope> scopes,
                                                   std::vector<semantic::HandlerMutation> mutations);

private:
    // A handler's value at a payload node encoded for subrecord `index` of the copy (made into
    // what the node takes first), with its handler form for the value cache; the recorded codecs
    // are those of working subrecord `codecs_of`. Re-encoding an occurrence, `previous` is its
    // cached value: places the edit leaves unchanged keep their bytes.
    struct EncodedValue {
        io::Bytes bytes;
        FieldValue cached;
    };
    [[nodiscard]] SemanticResult<EncodedValue> encode_in_copy(const schema::SchemaNode& payload, OwnedFieldValue& value,
                                                std::size_t index, std::optional<std::size_t> codecs_of,
                                                const FieldValue* previous = nullptr) const;
    // Which subrecord is occurrence `occurrence` of the subrecord holding `path` within the scope:
    // its index and its occurrence over the whole record; none when the scope has fewer.
    [[nodiscard]] SemanticResult<std::optional<std::pair<std::size_t, std::uint64_t>>> scoped_assignment(
        ScopeChain scope, std::string_view path, std::uint64_t occurrence) const;

    [[nodiscard]] SemanticResult<void> assign_below_subrecord(semantic::HandlerMutation mutation);
    [[nodiscard]] SemanticResult<void> insert_value_at(const schema::SchemaNode& node, std::size_t index, OwnedFieldValue value);
    // Inserts a new occurrence of the subrecord node at `path` where the schema puts it, in the
    // whole record or inside the repetition.
    [[nodiscard]] SemanticResult<void> insert_where_schema_puts(const schema::SchemaNode& node, ScopeChain scope, OwnedFieldValue value);
    [[nodiscard]] SemanticResult<void> replace_value_at(const schema::SchemaNode& node, std::size_t index, std::uint64_t occurrence,
                                          OwnedFieldValue value, std::string_view guard_text);
    [[nodiscard]] SemanticResult<void> insert_default(std::string_view path, ScopeChain scope);
    [[nodiscard]] SemanticResult<void> reset_subrecord_to_default(std::string_view path, std::size_t index, std::uint64_t occurrence);
    [[nodiscard]] SemanticResult<void> remove_occurrence(std::size_t index, std::string_view path, std::uint64_t occurrence);
    [[nodiscard]] SemanticResult<void> remove_container(std::string_view path, ScopeChain scope);
    [[nodiscard]] SemanticResult<void> remove_repetition(std::string_view path, std::uint64_t occurrence, ScopeChain scope);
    // Refuses a subrecord at `index` whose signature is not the node's.
    [[nodiscard]] SemanticResult<void> guard_signature(const schema::SchemaNode& node, std::size_t index, std::string_view path,
                                         std::string_view text) const;

    const OpenRecord& open_;
    Transaction& tx_;
    bool raw_allowed_;
};

}  // namespace orvex::edit

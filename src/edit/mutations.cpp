/*
 * Applies handler mutations to the record held in tx_ and keeps the decoded cache in step with
 * each write, insert and removal. apply handles record-level mutations. apply_local sends each
 * mutation either to apply or to apply_in_scope, which turns an occurrence counted inside one
 * repetition into a record-wide index and occurrence and then mostly reruns apply. Values are
 * written through encode_in_copy, which overlays, conforms and encodes them, so the bytes and the
 * cached handler value come from one encoder. Raw insertions and signature removals bypass the
 * cache and are refused unless raw_allowed_ is set.
 */
#include "edit/mutations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "semantic/layout.hpp"
#include "semantic/value_equality.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
using semantic::HandlerMutation;
using semantic::RepeatScope;
using M = HandlerMutation;

using schema::callback_ids::kAfterLoad;
using schema::callback_ids::kAfterSet;
constexpr std::string_view kSignatureMismatch = "assigned subrecord signature does not match schema";
constexpr std::string_view kNotASubrecordPath = "handler mutation path is not a subrecord";

// Every refusal made here is reported as an encode failure carrying the path.
SemanticError refused(std::string_view path, std::string_view text) {
    return SemanticError::encode_failed(std::string(path), std::string(text));
}

// Precondition: the node is a subrecord; the get_if result is dereferenced unchecked.
core::Signature signature_of(const SchemaNode& subrecord) { return subrecord.kind.get_if<NodeKind::Subrecord>()->signature; }

}  // namespace

// Kinds whose payload has no occurrence field, such as SetRecordFlags, give 0, which later reads
// as the first occurrence.
std::uint64_t mutation_occurrence(const HandlerMutation& m) {
    std::uint64_t occurrence = 0;
    std::visit(
        [&](const auto& v) {
            if constexpr (requires { v.occurrence; }) occurrence = v.occurrence;
        },
        m.value);
    return occurrence;
}

// ---- Shared steps ----

SemanticResult<MutationApplier::EncodedValue> MutationApplier::encode_in_copy(const SchemaNode& payload,
                                                                              OwnedFieldValue& value, std::size_t index,
                                                                              std::optional<std::size_t> codecs_of,
                                                                              const FieldValue* previous) const {
    // Bound to the transaction's cache, the target index and the record.
    auto encoder = open_.encoder(tx_.cache, index, tx_.record);
    // codecs_of names the subrecord whose inline string codecs are used; inserts pass nullopt.
    encoder.use_codecs_of(codecs_of);
    // With the previous decoded value and the current bytes, unchanged parts can keep their stored
    // bytes; inserts pass no previous value, so subrecords[index] is not read then.
    if (previous != nullptr) encoder.keep_unchanged(*previous, tx_.record.subrecords[index].data);
    // Overlay comes before conforming and conforming before encoding, so handler numbers are
    // already in the schema's kinds when bytes are made; the conformed value also replaces the
    // caller's value.
    encoder.overlay(payload, value);
    if (auto c = encoder.conformed(payload, value)) value = std::move(*c);
    auto bytes = encoder.encode_top(payload, value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Taken from the same encoder after encoding, so the cached value matches the bytes.
    auto cached = encoder.handler_value(payload, value);
    if (!cached) return std::unexpected(std::move(cached.error()));
    return EncodedValue{std::move(*bytes), std::move(*cached)};
}

SemanticResult<void> MutationApplier::guard_signature(const SchemaNode& node, std::size_t index, std::string_view path,
                                                      std::string_view text) const {
    // at() throws for an index past the end; the stored signature must equal the schema node's.
    if (tx_.record.subrecords.at(index).signature != signature_of(node)) return std::unexpected(refused(path, text));
    return {};
}

// Encodes and counts occurrences from the grammar match before inserting, so the new subrecord's
// occurrence is the number of same-path assignments ahead of index; a failure at either step
// leaves tx_ untouched.
SemanticResult<void> MutationApplier::insert_value_at(const SchemaNode& node, std::size_t index, OwnedFieldValue value) {
    auto encoded = encode_in_copy(payload_node(node), value, index, std::nullopt);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    auto match = open_.grammar_for(tx_.record);
    if (!match) return std::unexpected(std::move(match.error()));
    const std::uint64_t occurrence = occurrences_before(*match, node.path, index);
    tx_.insert_subrecord(index, core::WritableSubRecord{signature_of(node), std::move(encoded->bytes)});
    // The cache entry is inserted at that occurrence, not put over one, in step with the inserted
    // subrecord.
    tx_.cache.insert_occurrence(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(encoded->cached));
    return {};
}

SemanticResult<void> MutationApplier::insert_where_schema_puts(const SchemaNode& node, ScopeChain scope,
                                                               OwnedFieldValue value) {
    auto index = open_.insertion_index(tx_.record, node, scope);
    if (!index) return std::unexpected(std::move(index.error()));
    return insert_value_at(node, *index, std::move(value));
}

// Everything that can fail (encoding, then the signature guard) runs before the bytes and cache
// entry are written, so a refusal changes nothing.
SemanticResult<void> MutationApplier::replace_value_at(const SchemaNode& node, std::size_t index, std::uint64_t occurrence,
                                                       OwnedFieldValue value, std::string_view guard_text) {
    // Reuses the inline codecs recorded for this subrecord's origin and the cached value of this
    // occurrence, when there is one.
    auto encoded = encode_in_copy(payload_node(node), value, index, tx_.origins().at(index),
                                  tx_.cache.find(node.path, occurrence));
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (auto g = guard_signature(node, index, node.path, guard_text); !g) return g;
    tx_.record.subrecords[index].data = std::move(encoded->bytes);
    tx_.cache.put(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(encoded->cached));
    return {};
}

// The default is computed from the field values now in the cache and the record at the insertion
// index, then inserted like any other value.
SemanticResult<void> MutationApplier::insert_default(std::string_view path, ScopeChain scope) {
    auto found = open_.find_subrecord(path, "schema-native insertion path is not a subrecord");
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    auto index = open_.insertion_index(tx_.record, node, scope);
    if (!index) return std::unexpected(std::move(index.error()));
    auto value = open_.default_value(payload_node(node), semantic::expression_field_values(tx_.cache.entries()), {},
                                     tx_.record, *index);
    if (!value) return std::unexpected(std::move(value.error()));
    return insert_value_at(node, *index, std::move(*value));
}

SemanticResult<void> MutationApplier::reset_subrecord_to_default(std::string_view path, std::size_t index,
                                                                 std::uint64_t occurrence) {
    auto found = open_.find_subrecord(path, "schema-native default path is not a subrecord");
    if (!found) return std::unexpected(std::move(found.error()));
    // The signature is checked before the default is computed, and replace_value_at checks it
    // again before writing.
    if (auto g = guard_signature(**found, index, path, kSignatureMismatch); !g) return g;
    auto value = open_.default_value(payload_node(**found), semantic::expression_field_values(tx_.cache.entries()), {},
                                     tx_.record, index);
    if (!value) return std::unexpected(std::move(value.error()));
    return replace_value_at(**found, index, occurrence, std::move(*value), kSignatureMismatch);
}

// Erases the subrecord and its cache entry together and never fails; callers in loops discard its
// result.
SemanticResult<void> MutationApplier::remove_occurrence(std::size_t index, std::string_view path, std::uint64_t occurrence) {
    tx_.erase_subrecord(index);
    tx_.cache.remove_occurrence(path, occurrence);
    return {};
}

SemanticResult<void> MutationApplier::remove_container(std::string_view path, ScopeChain scope) {
    // The path must exist in the schema but need not be a subrecord: every assignment whose node
    // lies inside it and that holds the scope is removed.
    if (auto found = open_.find_node(path); !found) return std::unexpected(std::move(found.error()));
    auto match = open_.grammar_for(tx_.record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::vector<Assignment> chosen;
    for (const Assignment& a : assignments(*match)) {
        if (path_lies_inside(a.node->path, path) && holds_scope(a.scopes, scope)) chosen.push_back(a);
    }
    // The last first, so that the earlier indices and occurrences stay as they are.
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) (void)remove_occurrence(it->index, it->node->path, it->occurrence);
    return {};
}

SemanticResult<void> MutationApplier::remove_repetition(std::string_view path, std::uint64_t occurrence, ScopeChain scope) {
    auto found = open_.find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    if ((*found)->kind.kind() != NodeKind::Kind::Sequence) {
        return std::unexpected(refused(path, "repeated container removal path is not a sequence"));
    }
    // Occurrences are limited to a u32, so 4294967295 is the largest accepted.
    if (occurrence > 0xFFFFFFFFull) return std::unexpected(refused(path, "repeated container occurrence exceeds u32"));
    auto match = open_.grammar_for(tx_.record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::vector<Assignment> chosen;
    for (const Assignment& a : assignments(*match)) {
        // A repeat scope stands for the sequence it repeats.
        const bool belongs = std::any_of(a.scopes.begin(), a.scopes.end(), [&](const RepeatScope& s) {
            return s.occurrence == occurrence && open_.scope_path(s) == path;
        });
        if (belongs && holds_scope(a.scopes, scope)) chosen.push_back(a);
    }
    // A repetition with no assigned subrecords in scope is reported missing rather than ignored.
    if (chosen.empty()) return std::unexpected(SemanticError::missing_occurrence(occurrence, std::string(path)));
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) (void)remove_occurrence(it->index, it->node->path, it->occurrence);
    return {};
}

// ---- Record level ----

SemanticResult<void> MutationApplier::apply_all(std::vector<HandlerMutation> mutations) {
    // Stops at the first failing mutation; earlier ones stay applied, since nothing here undoes
    // them.
    for (auto& m : mutations) {
        if (auto r = apply(std::move(m)); !r) return r;
    }
    return {};
}

SemanticResult<void> MutationApplier::apply(HandlerMutation m) {
    const std::string& path = m.path;
    // The index of an occurrence, none when it is missing.
    const auto locate = [&](std::uint64_t occurrence) -> SemanticResult<std::optional<std::size_t>> {
        return open_.find_subrecord_index(tx_.record, path, occurrence);
    };
    // Raw mutations are refused unless raw_allowed_ is set; the message's {} receives the path.
    const auto raw_allowed = [&](std::string_view text) -> SemanticResult<void> {
        if (raw_allowed_) return {};
        return std::unexpected(SemanticError::handler_failed(std::string(kAfterLoad), fmt::format(fmt::runtime(text), path)));
    };

    switch (m.kind()) {
        case M::Kind::SetRecordFlags: {
            const std::string signature = tx_.record.signature.to_string();
            // The path of a flag mutation must equal the record's own signature string.
            if (path != signature) {
                return std::unexpected(SemanticError::handler_failed(
                    std::string(kAfterLoad), fmt::format("record flag mutation path {} does not match {}", path, signature)));
            }
            tx_.record.flags = std::get<M::SetRecordFlags>(m.value).flags;
            return {};
        }
        case M::Kind::Assign: {
            auto found = open_.find_node(path);
            if (!found) return std::unexpected(std::move(found.error()));
            // Assignments to nodes below a subrecord edit the containing subrecord's value
            // instead.
            if ((*found)->kind.kind() != NodeKind::Kind::Subrecord) return assign_below_subrecord(std::move(m));
            auto& a = std::get<M::Assign>(m.value);
            auto index = locate(a.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            if (!*index) {
                // Occurrence 0 of an absent subrecord: the subrecord is made.
                if (a.occurrence != 0) return std::unexpected(SemanticError::missing_occurrence(a.occurrence, path));
                return insert_where_schema_puts(**found, {}, std::move(a.value));
            }
            // An existing occurrence is re-encoded in place with the new value.
            return replace_value_at(**found, **index, a.occurrence, std::move(a.value), kSignatureMismatch);
        }
        case M::Kind::AssignIfEqual:
            return assign_below_subrecord(std::move(m));
        case M::Kind::ReplacePayload: {
            auto node = open_.find_subrecord(path, "payload replacement path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            auto& r = std::get<M::ReplacePayload>(m.value);
            // This lookup gives a plain index, not an optional, so there is no absent case to
            // handle here.
            auto index = open_.assigned_subrecord_index(tx_.record, path, r.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            if (auto g = guard_signature(**node, *index, path, kSignatureMismatch); !g) return g;
            // The payload bytes are copied as given, without encoding, and the cached value of
            // this occurrence is erased rather than recomputed.
            tx_.record.subrecords[*index].data.assign(r.payload.begin(), r.payload.end());
            tx_.cache.erase(path, r.occurrence);
            return {};
        }
        case M::Kind::InsertRawPayload: {
            if (auto ok = raw_allowed("raw payload insertion for {} must run before initial decoding"); !ok) return ok;
            auto node = open_.find_subrecord(path, "payload insertion path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            // Placed where the schema puts the subrecord, with no cache entry added.
            auto index = open_.insertion_index(tx_.record, **node, {});
            if (!index) return std::unexpected(std::move(index.error()));
            const auto& payload = std::get<M::InsertRawPayload>(m.value).payload;
            tx_.insert_subrecord(*index, core::WritableSubRecord{signature_of(**node), io::Bytes(payload.begin(), payload.end())});
            return {};
        }
        // Only a scoped mutation can reset to default; reaching this at record level is an error.
        case M::Kind::ResetToDefault:
            return std::unexpected(SemanticError::handler_failed(
                "edit.reset_sibling_default",
                fmt::format("schema-native default mutation for {} escaped its value container", path)));
        case M::Kind::InsertDefault:
            return insert_default(path, {});
        case M::Kind::InsertValue: {
            auto node = open_.find_subrecord(path, kNotASubrecordPath);
            if (!node) return std::unexpected(std::move(node.error()));
            return insert_where_schema_puts(**node, {}, std::move(std::get<M::InsertValue>(m.value).value));
        }
        case M::Kind::RemoveOccurrence: {
            auto node = open_.find_subrecord(path, kNotASubrecordPath);
            if (!node) return std::unexpected(std::move(node.error()));
            const std::uint64_t occurrence = std::get<M::RemoveOccurrence>(m.value).occurrence;
            auto index = open_.assigned_subrecord_index(tx_.record, path, occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            if (auto g = guard_signature(**node, *index, path, kSignatureMismatch); !g) return g;
            return remove_occurrence(*index, path, occurrence);
        }
        case M::Kind::RemoveAllOccurrences: {
            auto node = open_.find_subrecord(path, kNotASubrecordPath);
            if (!node) return std::unexpected(std::move(node.error()));
            for (;;) {
                // Occurrence 0 is looked up again after each removal, so the loop ends once none
                // remains; a signature mismatch stops it with the earlier removals kept.
                auto index = locate(0);
                if (!index) return std::unexpected(std::move(index.error()));
                if (!*index) return {};
                if (auto g = guard_signature(**node, **index, path, kSignatureMismatch); !g) return g;
                (void)remove_occurrence(**index, path, 0);
            }
        }
        case M::Kind::RemoveContainer:
            return remove_container(path, {});
        case M::Kind::RemoveContainerOccurrence:
            return remove_repetition(path, std::get<M::RemoveContainerOccurrence>(m.value).occurrence, {});
        case M::Kind::RemoveRawBySignature:
        case M::Kind::RemoveFirstRawBySignature: {
            if (auto ok = raw_allowed("raw signature removal for {} must run before initial decoding"); !ok) return ok;
            const bool all = m.kind() == M::Kind::RemoveRawBySignature;
            const core::Signature signature = all ? std::get<M::RemoveRawBySignature>(m.value).signature
                                                  : std::get<M::RemoveFirstRawBySignature>(m.value).signature;
            // Walks backwards so erasing index i never shifts an index still to be visited; for
            // the first-only kind this loop removes nothing. Example: signatures A, B, A remove
            // indices 2 then 0 when all is set; first-only removes index 0.
            for (std::size_t i = tx_.record.subrecords.size(); i-- > 0;) {
                if (all && tx_.record.subrecords[i].signature == signature) tx_.erase_subrecord(i);
            }
            if (!all) {
                for (std::size_t i = 0; i < tx_.record.subrecords.size(); ++i) {
                    if (tx_.record.subrecords[i].signature == signature) {
                        tx_.erase_subrecord(i);
                        break;
                    }
                }
            }
            return {};
        }
        case M::Kind::SyncCounter: {
            auto node = open_.find_subrecord(path, "counter path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            const auto& c = std::get<M::SyncCounter>(m.value);
            auto index = locate(c.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            // Four cases: present and dropping removes; present otherwise rewrites the count;
            // absent and dropping does nothing; absent otherwise inserts. A count of 0 without
            // remove_when_zero is still written.
            const bool drop = c.count == 0 && c.remove_when_zero;
            if (*index && drop) return remove_occurrence(**index, path, c.occurrence);
            if (*index) {
                return replace_value_at(**node, **index, c.occurrence, OwnedFieldValue::from_uint(c.count),
                                        "assigned counter signature does not match schema");
            }
            if (drop) return {};
            return insert_where_schema_puts(**node, {}, OwnedFieldValue::from_uint(c.count));
        }
        case M::Kind::AssignOrInsert: {
            auto& a = std::get<M::AssignOrInsert>(m.value);
            auto index = locate(a.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            // An existing occurrence keeps its current value when present is set and is removed
            // when it is not; the mutation's value is used only for an insert.
            if (*index) {
                if (!a.present) return remove_occurrence(**index, path, a.occurrence);
                return {};
            }
            if (!a.present) return {};
            auto node = open_.find_subrecord(path, kNotASubrecordPath);
            if (!node) return std::unexpected(std::move(node.error()));
            return insert_where_schema_puts(**node, {}, std::move(a.value));
        }
    }
    // Reached only by a kind outside the cases above.
    return {};
}

// Finds the containing subrecord, then tries its cached occurrences in order until the nested path
// is written in one of them, and re-encodes that subrecord whole.
SemanticResult<void> MutationApplier::assign_below_subrecord(HandlerMutation m) {
    const std::string& path = m.path;
    const bool conditional = m.kind() == M::Kind::AssignIfEqual;
    const std::uint64_t occurrence = mutation_occurrence(m);
    // A reference into m, which this call owns, so the value can be moved out and back between
    // tries.
    OwnedFieldValue& value = conditional ? std::get<M::AssignIfEqual>(m.value).value : std::get<M::Assign>(m.value).value;

    const SchemaNode* containing = semantic::find_containing_subrecord(open_.definition->root, path);
    if (containing == nullptr) return std::unexpected(SemanticError::missing_path(path));
    auto target = open_.find_node(path);
    if (!target) return std::unexpected(std::move(target.error()));

    // Only a plain assignment to occurrence 0 creates the subrecord; a conditional one needs an
    // existing value to compare.
    if (!conditional && occurrence == 0) {
        // An assignment to the first occurrence of an absent subrecord makes the subrecord first.
        auto count = open_.assigned_occurrence_count(tx_.record, containing->path);
        if (!count) return std::unexpected(std::move(count.error()));
        if (*count == 0) {
            if (auto r = insert_default(containing->path, {}); !r) return r;
        }
    }

    std::uint64_t counter = occurrence;
    // Occurrences of the containing subrecord as the cache holds them; a subrecord with no cache
    // entry is not visited.
    for (const std::uint64_t k : tx_.cache.occurrences_of(containing->path)) {
        OwnedFieldValue owned = semantic::handler_to_owned_value(tx_.cache.find(containing->path, k)->to_handler_value());
        auto index = open_.assigned_subrecord_index(tx_.record, containing->path, k);
        if (!index) return std::unexpected(std::move(index.error()));

        // Conditional mode reads with counter and writes with a fresh copy of its value from
        // before the read; plain mode reads with a copy and writes with counter.
        const std::uint64_t before = counter;
        std::uint64_t look = counter;
        auto current = open_.nested_value_at_for_record(*containing, owned, path, conditional ? counter : look, *index,
                                                        tx_.record, tx_.cache);
        if (!current) return std::unexpected(std::move(current.error()));
        // A conditional mutation skips occurrences with no value at the path and does nothing when
        // the value differs from expected; a plain one does nothing when the value already equals
        // the new one.
        if (conditional) {
            if (*current == nullptr) continue;
            if (!semantic::owned_values_equal(**current, std::get<M::AssignIfEqual>(m.value).expected)) return {};
        } else if (*current != nullptr && semantic::owned_values_equal(**current, value)) {
            return {};
        }

        {
            // The containing subrecord's value is overlaid before the target value is conformed;
            // this encoder is used only for that and ends with the block.
            auto encoder = open_.encoder(tx_.cache, *index, tx_.record);
            encoder.overlay(*containing, owned);
            if (auto c = encoder.conformed(**target, value)) value = std::move(*c);
        }
        std::optional<OwnedFieldValue> replacement(std::move(value));
        std::uint64_t write = before;
        auto written = open_.set_nested_value_for_record(*containing, owned, path, conditional ? write : counter,
                                                         replacement, *index, tx_.record, tx_.cache);
        if (!written) return std::unexpected(std::move(written.error()));
        if (!*written) {
            if (conditional) return std::unexpected(SemanticError::missing_occurrence(occurrence, path));
            value = std::move(*replacement);
            continue;
        }
        // The whole containing subrecord is re-encoded with its edited value, under cached
        // occurrence k.
        return replace_value_at(*containing, *index, k, std::move(owned), kSignatureMismatch);
    }
    // No occurrence took the write.
    return std::unexpected(SemanticError::missing_occurrence(occurrence, path));
}

// ---- Inside a repetition ----

SemanticResult<std::optional<std::pair<std::size_t, std::uint64_t>>> MutationApplier::scoped_assignment(
    ScopeChain scope, std::string_view path, std::uint64_t occurrence) const {
    // Needs the record's schema, then walks the containing subrecord's assignments in order,
    // skipping `occurrence` of those inside the scope. Example: occurrence 1 with in-scope
    // assignments (index 3, occurrence 0) and (5, 2) gives (5, 2); running out gives nullopt.
    if (!open_.context.schema().record_index(tx_.record.signature)) {
        return std::unexpected(SemanticError::missing_record_schema(tx_.record.signature.to_string()));
    }
    const SchemaNode* containing = semantic::find_containing_subrecord(open_.definition->root, path);
    if (containing == nullptr) return std::unexpected(SemanticError::missing_path(std::string(path)));
    auto match = open_.grammar_for(tx_.record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::uint64_t skip = occurrence;
    for (const Assignment& a : assignments(*match, containing->path)) {
        if (!holds_scope(a.scopes, scope)) continue;
        if (skip == 0) return std::optional(std::pair(a.index, a.occurrence));
        --skip;
    }
    return std::nullopt;
}

// Occurrences in a scoped mutation count only inside its repetition; most kinds turn them into
// record-wide ones and reuse apply, and insertions are placed within the scope.
SemanticResult<void> MutationApplier::apply_in_scope(ScopeChain scope, HandlerMutation m) {
    const std::string path = m.path;
    const auto refused_here = [](std::string text) {
        return std::unexpected(SemanticError::handler_failed(std::string(kAfterSet), std::move(text)));
    };
    const auto assignment = [&](std::uint64_t occurrence) { return scoped_assignment(scope, path, occurrence); };
    // The mutation again, its occurrence counted over the whole record.
    const auto at_record_level = [&](std::uint64_t record_wide) {
        std::visit(
            [&](auto& v) {
                // Only kinds carrying an occurrence field are rewritten; m is moved into apply, so
                // each branch calls this at most once.
                if constexpr (requires { v.occurrence; }) v.occurrence = record_wide;
            },
            m.value);
        return apply(std::move(m));
    };

    switch (m.kind()) {
        case M::Kind::SetRecordFlags:
            return refused_here("scoped callbacks cannot replace main-record flags");
        case M::Kind::InsertRawPayload:
            return refused_here("scoped callbacks cannot insert raw subrecord payloads");
        case M::Kind::RemoveRawBySignature:
        case M::Kind::RemoveFirstRawBySignature:
            return refused_here("scoped callbacks cannot remove raw subrecords by signature");
        case M::Kind::Assign:
        case M::Kind::AssignIfEqual:
        case M::Kind::ReplacePayload:
        case M::Kind::RemoveOccurrence:
        case M::Kind::ResetToDefault: {
            const std::uint64_t occurrence = mutation_occurrence(m);
            auto found = assignment(occurrence);
            if (!found) return std::unexpected(std::move(found.error()));
            // containing is not null here: scoped_assignment has already failed with missing_path
            // for such a path.
            if (!*found && m.kind() == M::Kind::Assign && occurrence == 0) {
                // The repetition lacks the subrecord: it is made there first.
                const SchemaNode* containing = semantic::find_containing_subrecord(open_.definition->root, path);
                if (auto r = insert_default(containing->path, scope); !r) return r;
                // Looked up again so the newly inserted subrecord supplies the index and
                // record-wide occurrence.
                found = assignment(0);
                if (!found) return std::unexpected(std::move(found.error()));
            }
            if (!*found) return std::unexpected(SemanticError::missing_occurrence(occurrence, path));
            // A reset is done here directly with the found index, since apply refuses it at record
            // level.
            if (m.kind() == M::Kind::ResetToDefault) return reset_subrecord_to_default(path, (*found)->first, (*found)->second);
            return at_record_level((*found)->second);
        }
        case M::Kind::SyncCounter: {
            const auto c = std::get<M::SyncCounter>(m.value);
            auto found = assignment(c.occurrence);
            if (!found) return std::unexpected(std::move(found.error()));
            // Found: the record-level rules for count and remove_when_zero then act on the
            // record-wide occurrence.
            if (*found) return at_record_level((*found)->second);
            // Absent and zero with remove_when_zero: nothing to do; otherwise the counter is
            // inserted within this scope.
            if (c.count == 0 && c.remove_when_zero) return {};
            auto node = open_.find_subrecord(path, kNotASubrecordPath);
            if (!node) return std::unexpected(std::move(node.error()));
            return insert_where_schema_puts(**node, scope, OwnedFieldValue::from_uint(c.count));
        }
        case M::Kind::AssignOrInsert: {
            auto& a = std::get<M::AssignOrInsert>(m.value);
            auto found = assignment(a.occurrence);
            if (!found) return std::unexpected(std::move(found.error()));
            // An existing occurrence goes to apply, which keeps or removes it according to
            // present.
            if (*found) return at_record_level((*found)->second);
            if (!a.present) return {};
            auto node = open_.find_subrecord(path, kNotASubrecordPath);
            if (!node) return std::unexpected(std::move(node.error()));
            return insert_where_schema_puts(**node, scope, std::move(a.value));
        }
        case M::Kind::InsertDefault:
            return insert_default(path, scope);
        case M::Kind::InsertValue: {
            auto node = open_.find_subrecord(path, kNotASubrecordPath);
            if (!node) return std::unexpected(std::move(node.error()));
            return insert_where_schema_puts(**node, scope, std::move(std::get<M::InsertValue>(m.value).value));
        }
        case M::Kind::RemoveAllOccurrences:
            for (;;) {
                // Finds the first in-scope occurrence again after each removal, until none is
                // left.
                auto found = assignment(0);
                if (!found) return std::unexpected(std::move(found.error()));
                if (!*found) return {};
                auto node = open_.find_subrecord(path, kNotASubrecordPath);
                if (!node) return std::unexpected(std::move(node.error()));
                if (auto g = guard_signature(**node, (*found)->first, path, kSignatureMismatch); !g) return g;
                (void)remove_occurrence((*found)->first, path, (*found)->second);
            }
        case M::Kind::RemoveContainer:
            return remove_container(path, scope);
        case M::Kind::RemoveContainerOccurrence:
            return remove_repetition(path, std::get<M::RemoveContainerOccurrence>(m.value).occurrence, scope);
    }
    return {};
}

SemanticResult<void> MutationApplier::apply_local(std::span<const RepeatScope> scopes, std::vector<HandlerMutation> mutations) {
    for (auto& m : mutations) {
        // Each mutation gets the innermost scope its path falls in, and an empty chain sends it to
        // record-level apply; the loop stops at the first failure.
        const ScopeChain scope = open_.innermost_scope(scopes, m.path);
        auto r = !scope.empty() ? apply_in_scope(scope, std::move(m)) : apply(std::move(m));
        if (!r) return r;
    }
    return {};
}

}  // namespace orvex::edit

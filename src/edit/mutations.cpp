// Handler mutations: the edits after-load and after-set handlers ask for, carried out on the
// transaction copies of an edit, at the record level or inside one repetition of a repeat.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "edit/editor.hpp"
#include "edit/encoder.hpp"
#include "edit/value_equality.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using K = schema::SchemaNodeKind;
using semantic::HandlerMutation;
using semantic::RepeatScope;
using semantic::SemanticError;
using M = HandlerMutation;

using schema::callback_ids::kAfterLoad;
using schema::callback_ids::kAfterSet;

// Whether a subrecord with these enclosing scopes lies in the repetition.
bool holds_scope(std::span<const RepeatScope> scopes, ScopeChain scope) noexcept {
    return scopes.size() >= scope.size() && std::equal(scope.begin(), scope.end(), scopes.begin());
}

template <class F>
void for_each_child(const SchemaNode& node, const F& f) {
    const auto all = [&](const std::vector<SchemaNode>& nodes) {
        for (const auto& n : nodes) {
            if (f(n)) return;
        }
    };
    switch (node.kind.kind()) {
        case K::Kind::Sequence: return all(node.kind.get_if<K::Sequence>()->children);
        case K::Kind::Unordered: return all(node.kind.get_if<K::Unordered>()->children);
        case K::Kind::Choice: return all(node.kind.get_if<K::Choice>()->alternatives);
        case K::Kind::SelectedChoice: return all(node.kind.get_if<K::SelectedChoice>()->alternatives);
        case K::Kind::Struct: return all(node.kind.get_if<K::Struct>()->fields);
        case K::Kind::OptionalStruct: return all(node.kind.get_if<K::OptionalStruct>()->fields);
        case K::Kind::Union: return all(node.kind.get_if<K::Union>()->variants);
        case K::Kind::Repeat: f(*node.kind.get_if<K::Repeat>()->child); return;
        case K::Kind::Subrecord: f(*node.kind.get_if<K::Subrecord>()->payload); return;
        case K::Kind::Array: f(*node.kind.get_if<K::Array>()->element); return;
        case K::Kind::Compressed: f(*node.kind.get_if<K::Compressed>()->child); return;
        case K::Kind::Terminated: f(*node.kind.get_if<K::Terminated>()->child); return;
        default: return;
    }
}

const SchemaNode* containing_subrecord(const SchemaNode& node, std::string_view path, const SchemaNode* carried) {
    if (node.kind.kind() == K::Kind::Subrecord) carried = &node;
    if (node.path == path) return carried;
    const SchemaNode* found = nullptr;
    for_each_child(node, [&](const SchemaNode& child) {
        found = containing_subrecord(child, path, carried);
        return found != nullptr;
    });
    return found;
}

// Removes the chosen subrecords (index, occurrence of its node), last first, with their cached values.
void remove_chosen(EditCopy& copy, const semantic::GrammarMatch& match,
                   const std::vector<std::pair<std::size_t, std::uint64_t>>& chosen) {
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        const std::string_view assigned = match.assignments[it->first]->path;
        copy.erase_subrecord(it->first);
        copy.cache.remove_occurrence(assigned, it->second);
    }
}

SemanticError not_a_subrecord(std::string_view path, std::string_view text) {
    return SemanticError::encode_failed(std::string(path), std::string(text));
}

bool is_missing_occurrence(const SemanticError& e) noexcept { return e.kind == SemanticError::Kind::MissingOccurrence; }

}  // namespace

const SchemaNode* find_containing_subrecord(const SchemaNode& root, std::string_view path) {
    return containing_subrecord(root, path, nullptr);
}

// ---- Transaction copies ----

void EditCopy::insert_subrecord(std::size_t index, core::WritableSubRecord subrecord) {
    record.subrecords.insert(record.subrecords.begin() + static_cast<std::ptrdiff_t>(index), std::move(subrecord));
    origins.insert(origins.begin() + static_cast<std::ptrdiff_t>(index), std::nullopt);
}

void EditCopy::erase_subrecord(std::size_t index) {
    record.subrecords.erase(record.subrecords.begin() + static_cast<std::ptrdiff_t>(index));
    origins.erase(origins.begin() + static_cast<std::ptrdiff_t>(index));
}

EditCopy RecordEditor::begin_edit() const {
    EditCopy copy{record_, cache_, {}};
    copy.origins.reserve(record_.subrecords.size());
    for (std::size_t i = 0; i < record_.subrecords.size(); ++i) copy.origins.emplace_back(i);
    return copy;
}

void RecordEditor::commit(EditCopy&& copy) {
    semantic::CodecOverrides codecs(copy.record.subrecords.size());
    for (std::size_t i = 0; i < copy.origins.size() && i < codecs.size(); ++i) {
        if (copy.origins[i] && *copy.origins[i] < codecs_.size()) codecs[i] = std::move(codecs_[*copy.origins[i]]);
    }
    record_ = std::move(copy.record);
    cache_ = std::move(copy.cache);
    codecs_ = std::move(codecs);
}

std::string_view RecordEditor::scope_path(const RepeatScope& scope) const noexcept {
    const SchemaNode* node = context_.index().node(definition_index_, scope.path);
    if (node != nullptr) {
        if (const auto* r = node->kind.get_if<K::Repeat>()) return r->child->path;
    }
    return scope.path;
}

// ---- Shared steps ----

SemanticResult<RecordEditor::EncodedValue> RecordEditor::encode_in_copy(const EditCopy& copy, const SchemaNode& payload,
                                                                        OwnedFieldValue& value, std::size_t index,
                                                                        std::optional<std::size_t> codecs_of,
                                                                        const FieldValue* previous) const {
    Encoder encoder(*this, &copy.cache, index, copy.record);
    encoder.use_codecs_of(codecs_of);
    if (previous != nullptr) encoder.keep_unchanged(*previous, copy.record.subrecords[index].data);
    encoder.overlay(payload, value);
    if (auto c = encoder.conformed(payload, value)) value = std::move(*c);
    auto bytes = encoder.encode_top(payload, value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto cached = encoder.handler_value(payload, value);
    if (!cached) return std::unexpected(std::move(cached.error()));
    return EncodedValue{std::move(*bytes), std::move(*cached)};
}

SemanticResult<void> RecordEditor::insert_value_at(EditCopy& copy, const SchemaNode& node, std::size_t index,
                                                   OwnedFieldValue value) const {
    const auto* sub = node.kind.get_if<K::Subrecord>();
    auto encoded = encode_in_copy(copy, *sub->payload, value, index, std::nullopt);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    auto match = grammar_for(copy.record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::uint64_t occurrence = 0;
    for (std::size_t k = 0; k < index && k < match->assignments.size(); ++k) {
        if (match->assignments[k] != nullptr && match->assignments[k]->path == node.path) ++occurrence;
    }
    copy.insert_subrecord(index, core::WritableSubRecord{sub->signature, std::move(encoded->bytes)});
    copy.cache.insert_occurrence(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(encoded->cached));
    return {};
}

SemanticResult<void> RecordEditor::replace_value_at(EditCopy& copy, const SchemaNode& node, std::size_t index,
                                                    std::uint64_t occurrence, OwnedFieldValue value,
                                                    std::string_view guard_text) const {
    const auto* sub = node.kind.get_if<K::Subrecord>();
    auto encoded = encode_in_copy(copy, *sub->payload, value, index, copy.origins.at(index),
                                  copy.cache.find(node.path, occurrence));
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (copy.record.subrecords[index].signature != sub->signature) return std::unexpected(not_a_subrecord(node.path, guard_text));
    copy.record.subrecords[index].data = std::move(encoded->bytes);
    copy.cache.put(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(encoded->cached));
    return {};
}

SemanticResult<void> RecordEditor::insert_default(EditCopy& copy, std::string_view path, ScopeChain scope) const {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    const auto* sub = node.kind.get_if<K::Subrecord>();
    if (sub == nullptr) return std::unexpected(not_a_subrecord(path, "schema-native insertion path is not a subrecord"));
    auto index = !scope.empty() ? scoped_schema_insertion_index(copy.record, node, scope)
                                  : schema_insertion_index(copy.record, node);
    if (!index) return std::unexpected(std::move(index.error()));
    auto value = default_value_for_node_at(*sub->payload, expression_field_values_from(copy.cache), {}, copy.record, *index);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!scope.empty()) return insert_in_scope(copy, scope, path, std::move(*value));
    return insert_value_at(copy, node, *index, std::move(*value));
}

SemanticResult<void> RecordEditor::remove_container(EditCopy& copy, std::string_view path, ScopeChain scope) const {
    if (auto found = find_node(path); !found) return std::unexpected(std::move(found.error()));
    auto match = grammar_for(copy.record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::map<std::string_view, std::uint64_t> counters;
    std::vector<std::pair<std::size_t, std::uint64_t>> chosen;
    for (std::size_t i = 0; i < match->assignments.size(); ++i) {
        const SchemaNode* n = match->assignments[i];
        if (n == nullptr) continue;
        const std::uint64_t occurrence = counters[n->path]++;
        if (!path_lies_inside(n->path, path)) continue;
        if (!holds_scope(match->repeat_scopes[i], scope)) continue;
        chosen.emplace_back(i, occurrence);
    }
    remove_chosen(copy, *match, chosen);
    return {};
}

SemanticResult<void> RecordEditor::remove_repetition(EditCopy& copy, std::string_view path, std::uint64_t occurrence,
                                                     ScopeChain scope) const {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    if ((*found)->kind.kind() != K::Kind::Sequence) {
        return std::unexpected(not_a_subrecord(path, "repeated container removal path is not a sequence"));
    }
    if (occurrence > 0xFFFFFFFFull) return std::unexpected(not_a_subrecord(path, "repeated container occurrence exceeds u32"));
    auto match = grammar_for(copy.record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::map<std::string_view, std::uint64_t> counters;
    std::vector<std::pair<std::size_t, std::uint64_t>> chosen;
    for (std::size_t i = 0; i < match->assignments.size(); ++i) {
        const SchemaNode* n = match->assignments[i];
        if (n == nullptr) continue;
        const std::uint64_t k = counters[n->path]++;
        const auto& scopes = match->repeat_scopes[i];
        // A repeat scope stands for the sequence it repeats.
        const bool belongs = std::any_of(scopes.begin(), scopes.end(), [&](const RepeatScope& s) {
            return s.occurrence == occurrence && scope_path(s) == path;
        });
        if (belongs && holds_scope(scopes, scope)) chosen.emplace_back(i, k);
    }
    if (chosen.empty()) return std::unexpected(SemanticError::missing_occurrence(occurrence, std::string(path)));
    remove_chosen(copy, *match, chosen);
    return {};
}

// ---- Record level ----

SemanticResult<void> RecordEditor::apply_mutations_with_values(EditCopy& copy, std::vector<HandlerMutation> mutations) const {
    for (auto& m : mutations) {
        if (auto r = apply_record_mutation(copy, std::move(m)); !r) return r;
    }
    return {};
}

SemanticResult<void> RecordEditor::apply_record_mutation(EditCopy& copy, HandlerMutation m) const {
    const std::string& path = m.path;
    // The subrecord node of the path, which must be one.
    const auto resolve = [&](std::string_view text) -> SemanticResult<const SchemaNode*> {
        auto found = find_node(path);
        if (!found) return std::unexpected(std::move(found.error()));
        if ((*found)->kind.kind() != K::Kind::Subrecord) return std::unexpected(not_a_subrecord(path, text));
        return *found;
    };
    // The index of an occurrence, none when it is missing.
    const auto locate = [&](std::uint64_t occurrence) -> SemanticResult<std::optional<std::size_t>> {
        auto index = assigned_subrecord_index(copy.record, path, occurrence);
        if (index) return std::optional<std::size_t>(*index);
        if (is_missing_occurrence(index.error())) return std::optional<std::size_t>();
        return std::unexpected(std::move(index.error()));
    };
    const auto guard = [&](const SchemaNode& node, std::size_t index) -> SemanticResult<void> {
        if (copy.record.subrecords[index].signature != node.kind.get_if<K::Subrecord>()->signature) {
            return std::unexpected(not_a_subrecord(path, "assigned subrecord signature does not match schema"));
        }
        return {};
    };
    const auto remove = [&](std::size_t index, std::uint64_t occurrence) {
        copy.erase_subrecord(index);
        copy.cache.remove_occurrence(path, occurrence);
    };
    const auto insert_at_schema_position = [&](const SchemaNode& node, OwnedFieldValue value) -> SemanticResult<void> {
        auto index = schema_insertion_index(copy.record, node);
        if (!index) return std::unexpected(std::move(index.error()));
        return insert_value_at(copy, node, *index, std::move(value));
    };
    const auto raw_allowed = [&](std::string_view text) -> SemanticResult<void> {
        if (in_after_load_) return {};
        return std::unexpected(SemanticError::handler_failed(std::string(kAfterLoad), fmt::format(fmt::runtime(text), path)));
    };

    switch (m.kind()) {
        case M::Kind::SetRecordFlags: {
            const std::string signature = copy.record.signature.to_string();
            if (path != signature) {
                return std::unexpected(SemanticError::handler_failed(
                    std::string(kAfterLoad), fmt::format("record flag mutation path {} does not match {}", path, signature)));
            }
            copy.record.flags = std::get<M::SetRecordFlags>(m.value).flags;
            return {};
        }
        case M::Kind::Assign: {
            auto found = find_node(path);
            if (!found) return std::unexpected(std::move(found.error()));
            if ((*found)->kind.kind() != K::Kind::Subrecord) return assign_below_subrecord(copy, std::move(m));
            auto& a = std::get<M::Assign>(m.value);
            auto index = locate(a.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            if (!*index) {
                // Occurrence 0 of an absent subrecord: the subrecord is made.
                if (a.occurrence != 0) return std::unexpected(SemanticError::missing_occurrence(a.occurrence, path));
                return insert_at_schema_position(**found, std::move(a.value));
            }
            return replace_value_at(copy, **found, **index, a.occurrence, std::move(a.value),
                                    "assigned subrecord signature does not match schema");
        }
        case M::Kind::AssignIfEqual:
            return assign_below_subrecord(copy, std::move(m));
        case M::Kind::ReplacePayload: {
            auto node = resolve("payload replacement path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            auto& r = std::get<M::ReplacePayload>(m.value);
            auto index = assigned_subrecord_index(copy.record, path, r.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            if (auto g = guard(**node, *index); !g) return g;
            copy.record.subrecords[*index].data = std::move(r.payload);
            copy.cache.erase(path, r.occurrence);
            return {};
        }
        case M::Kind::InsertRawPayload: {
            if (auto ok = raw_allowed("raw payload insertion for {} must run before initial decoding"); !ok) return ok;
            auto node = resolve("payload insertion path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            auto index = schema_insertion_index(copy.record, **node);
            if (!index) return std::unexpected(std::move(index.error()));
            copy.insert_subrecord(*index, core::WritableSubRecord{(*node)->kind.get_if<K::Subrecord>()->signature,
                                                                   std::move(std::get<M::InsertRawPayload>(m.value).payload)});
            return {};
        }
        case M::Kind::ResetToDefault:
            return std::unexpected(SemanticError::handler_failed(
                "edit.reset_sibling_default",
                fmt::format("schema-native default mutation for {} escaped its value container", path)));
        case M::Kind::InsertDefault:
            return insert_default(copy, path, {});
        case M::Kind::InsertValue: {
            auto node = resolve("handler mutation path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            return insert_at_schema_position(**node, std::move(std::get<M::InsertValue>(m.value).value));
        }
        case M::Kind::RemoveOccurrence: {
            auto node = resolve("handler mutation path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            const std::uint64_t occurrence = std::get<M::RemoveOccurrence>(m.value).occurrence;
            auto index = assigned_subrecord_index(copy.record, path, occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            if (auto g = guard(**node, *index); !g) return g;
            remove(*index, occurrence);
            return {};
        }
        case M::Kind::RemoveAllOccurrences: {
            auto node = resolve("handler mutation path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            for (;;) {
                auto index = locate(0);
                if (!index) return std::unexpected(std::move(index.error()));
                if (!*index) return {};
                if (auto g = guard(**node, **index); !g) return g;
                remove(**index, 0);
            }
        }
        case M::Kind::RemoveContainer:
            return remove_container(copy, path, {});
        case M::Kind::RemoveContainerOccurrence:
            return remove_repetition(copy, path, std::get<M::RemoveContainerOccurrence>(m.value).occurrence, {});
        case M::Kind::RemoveRawBySignature:
        case M::Kind::RemoveFirstRawBySignature: {
            if (auto ok = raw_allowed("raw signature removal for {} must run before initial decoding"); !ok) return ok;
            const bool all = m.kind() == M::Kind::RemoveRawBySignature;
            const core::Signature signature = all ? std::get<M::RemoveRawBySignature>(m.value).signature
                                                  : std::get<M::RemoveFirstRawBySignature>(m.value).signature;
            for (std::size_t i = copy.record.subrecords.size(); i-- > 0;) {
                if (all && copy.record.subrecords[i].signature == signature) copy.erase_subrecord(i);
            }
            if (!all) {
                for (std::size_t i = 0; i < copy.record.subrecords.size(); ++i) {
                    if (copy.record.subrecords[i].signature == signature) {
                        copy.erase_subrecord(i);
                        break;
                    }
                }
            }
            return {};
        }
        case M::Kind::SyncCounter: {
            auto node = resolve("counter path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            const auto& c = std::get<M::SyncCounter>(m.value);
            auto index = locate(c.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            const bool drop = c.count == 0 && c.remove_when_zero;
            if (*index && drop) {
                remove(**index, c.occurrence);
                return {};
            }
            if (*index) {
                return replace_value_at(copy, **node, **index, c.occurrence, OwnedFieldValue::from_uint(c.count),
                                        "assigned counter signature does not match schema");
            }
            if (drop) return {};
            return insert_at_schema_position(**node, OwnedFieldValue::from_uint(c.count));
        }
        case M::Kind::AssignOrInsert: {
            auto& a = std::get<M::AssignOrInsert>(m.value);
            auto index = locate(a.occurrence);
            if (!index) return std::unexpected(std::move(index.error()));
            if (*index) {
                if (!a.present) remove(**index, a.occurrence);
                return {};
            }
            if (!a.present) return {};
            auto node = resolve("handler mutation path is not a subrecord");
            if (!node) return std::unexpected(std::move(node.error()));
            return insert_at_schema_position(**node, std::move(a.value));
        }
    }
    return {};
}

SemanticResult<void> RecordEditor::assign_below_subrecord(EditCopy& copy, HandlerMutation m) const {
    const std::string& path = m.path;
    const bool conditional = m.kind() == M::Kind::AssignIfEqual;
    const std::uint64_t occurrence = conditional ? std::get<M::AssignIfEqual>(m.value).occurrence
                                                 : std::get<M::Assign>(m.value).occurrence;
    OwnedFieldValue& value = conditional ? std::get<M::AssignIfEqual>(m.value).value : std::get<M::Assign>(m.value).value;

    const SchemaNode* containing = find_containing_subrecord(definition_->root, path);
    if (containing == nullptr) return std::unexpected(SemanticError::missing_path(path));
    auto target = find_node(path);
    if (!target) return std::unexpected(std::move(target.error()));

    if (!conditional && occurrence == 0) {
        // An assignment to the first occurrence of an absent subrecord makes the subrecord first.
        auto count = assigned_occurrence_count(copy.record, containing->path);
        if (!count) return std::unexpected(std::move(count.error()));
        if (*count == 0) {
            if (auto r = insert_default(copy, containing->path, {}); !r) return r;
        }
    }

    std::vector<std::uint64_t> gathered;
    for (const CacheEntry& e : copy.cache.entries()) {
        if (e.path.text() == containing->path) gathered.push_back(e.occurrence);
    }
    std::uint64_t counter = occurrence;
    for (const std::uint64_t k : gathered) {
        OwnedFieldValue owned = semantic::handler_to_owned_value(copy.cache.find(containing->path, k)->to_handler_value());
        auto index = assigned_subrecord_index(copy.record, containing->path, k);
        if (!index) return std::unexpected(std::move(index.error()));

        const std::uint64_t before = counter;
        std::uint64_t look = counter;
        auto current = nested_value_at_for_record(*containing, owned, path, conditional ? counter : look, *index,
                                                  copy.record, copy.cache);
        if (!current) return std::unexpected(std::move(current.error()));
        if (conditional) {
            if (*current == nullptr) continue;
            if (!owned_values_equal(**current, std::get<M::AssignIfEqual>(m.value).expected)) return {};
        } else if (*current != nullptr && owned_values_equal(**current, value)) {
            return {};
        }

        {
            Encoder encoder(*this, &copy.cache, *index, copy.record);
            encoder.overlay(*containing, owned);
            if (auto c = encoder.conformed(**target, value)) value = std::move(*c);
        }
        std::optional<OwnedFieldValue> replacement(std::move(value));
        std::uint64_t write = before;
        auto written = set_nested_value_for_record(*containing, owned, path, conditional ? write : counter, replacement,
                                                   *index, copy.record, copy.cache);
        if (!written) return std::unexpected(std::move(written.error()));
        if (!*written) {
            if (conditional) return std::unexpected(SemanticError::missing_occurrence(occurrence, path));
            value = std::move(*replacement);
            continue;
        }
        const auto* sub = containing->kind.get_if<K::Subrecord>();
        auto encoded = encode_in_copy(copy, *sub->payload, owned, *index, copy.origins.at(*index),
                                      copy.cache.find(containing->path, k));
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        if (copy.record.subrecords[*index].signature != sub->signature) {
            return std::unexpected(not_a_subrecord(containing->path, "assigned subrecord signature does not match schema"));
        }
        copy.record.subrecords[*index].data = std::move(encoded->bytes);
        copy.cache.put(semantic::SharedBytes::borrowed(containing->path), k, std::move(encoded->cached));
        return {};
    }
    return std::unexpected(SemanticError::missing_occurrence(occurrence, path));
}

// ---- Inside a repeat scope ----

SemanticResult<std::optional<std::pair<std::size_t, std::uint64_t>>> RecordEditor::scoped_assignment(
    const core::WritableRecord& record, ScopeChain scope, std::string_view path, std::uint64_t occurrence) const {
    if (!context_.schema().record_index(record.signature)) {
        return std::unexpected(SemanticError::missing_record_schema(record.signature.to_string()));
    }
    const SchemaNode* containing = find_containing_subrecord(definition_->root, path);
    if (containing == nullptr) return std::unexpected(SemanticError::missing_path(std::string(path)));
    auto match = grammar_for(record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::uint64_t skip = occurrence;
    std::uint64_t record_wide = 0;
    for (std::size_t i = 0; i < match->assignments.size(); ++i) {
        const SchemaNode* n = match->assignments[i];
        if (n == nullptr || n->path != containing->path) continue;
        if (holds_scope(match->repeat_scopes[i], scope)) {
            if (skip == 0) return std::optional(std::pair(i, record_wide));
            --skip;
        }
        ++record_wide;
    }
    return std::nullopt;
}

SemanticResult<std::size_t> RecordEditor::scoped_schema_insertion_index(const core::WritableRecord& record,
                                                                         const SchemaNode& node,
                                                                         ScopeChain scope) const {
    if (!context_.schema().record_index(record.signature)) {
        return std::unexpected(SemanticError::missing_record_schema(record.signature.to_string()));
    }
    const std::string_view sequence_path = scope_path(scope.back());
    const SchemaNode* sequence = context_.index().node(definition_index_, sequence_path);
    if (sequence == nullptr) return std::unexpected(SemanticError::missing_path(std::string(sequence_path)));
    const auto list = top_level_subrecords(*sequence);
    const auto position = [&](const SchemaNode* n) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k]->id == n->id) return k;
        }
        return std::nullopt;
    };
    const auto j = position(&node);
    if (!j) return std::unexpected(SemanticError::missing_path(node.path));
    auto match = grammar_for(record);
    if (!match) return std::unexpected(std::move(match.error()));
    const std::size_t n = std::min(match->assignments.size(), match->repeat_scopes.size());
    std::optional<std::size_t> first;
    std::optional<std::size_t> remembered;
    for (std::size_t i = 0; i < n; ++i) {
        if (!holds_scope(match->repeat_scopes[i], scope)) continue;
        if (!first) first = i;
        const SchemaNode* assigned = match->assignments[i];
        if (assigned == nullptr) continue;
        if (assigned->path == node.path) {
            remembered = i + 1;
            continue;
        }
        const auto k = position(assigned);
        if (k && *k > *j) return remembered ? *remembered : i;
    }
    if (!first) return std::unexpected(not_a_subrecord(node.path, "repeat scope has no assigned subrecords"));
    if (remembered) return *remembered;
    std::size_t end = *first;
    while (end < n && holds_scope(match->repeat_scopes[end], scope)) ++end;
    return end;
}

SemanticResult<void> RecordEditor::insert_in_scope(EditCopy& copy, ScopeChain scope, std::string_view path,
                                                   OwnedFieldValue value) const {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    if ((*found)->kind.kind() != K::Kind::Subrecord) {
        return std::unexpected(not_a_subrecord(path, "handler mutation path is not a subrecord"));
    }
    auto index = scoped_schema_insertion_index(copy.record, **found, scope);
    if (!index) return std::unexpected(std::move(index.error()));
    return insert_value_at(copy, **found, *index, std::move(value));
}

SemanticResult<void> RecordEditor::reset_subrecord_to_default(EditCopy& copy, std::string_view path, std::size_t index,
                                                              std::uint64_t occurrence) const {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto* sub = (*found)->kind.get_if<K::Subrecord>();
    if (sub == nullptr) return std::unexpected(not_a_subrecord(path, "schema-native default path is not a subrecord"));
    if (copy.record.subrecords.at(index).signature != sub->signature) {
        return std::unexpected(not_a_subrecord(path, "assigned subrecord signature does not match schema"));
    }
    auto value = default_value_for_node_at(*sub->payload, expression_field_values_from(copy.cache), {}, copy.record, index);
    if (!value) return std::unexpected(std::move(value.error()));
    return replace_value_at(copy, **found, index, occurrence, std::move(*value),
                            "assigned subrecord signature does not match schema");
}

SemanticResult<void> RecordEditor::apply_mutation_in_scope(EditCopy& copy, ScopeChain scope,
                                                           HandlerMutation m) const {
    const std::string path = m.path;
    const auto refused = [](std::string text) {
        return std::unexpected(SemanticError::handler_failed(std::string(kAfterSet), std::move(text)));
    };
    const auto assignment = [&](std::uint64_t occurrence) { return scoped_assignment(copy.record, scope, path, occurrence); };
    // The mutation again, its occurrence counted over the whole record.
    const auto at_record_level = [&](std::uint64_t record_wide) {
        std::visit(
            [&](auto& v) {
                if constexpr (requires { v.occurrence; }) v.occurrence = record_wide;
            },
            m.value);
        return apply_record_mutation(copy, std::move(m));
    };

    switch (m.kind()) {
        case M::Kind::SetRecordFlags:
            return refused("scoped callbacks cannot replace main-record flags");
        case M::Kind::InsertRawPayload:
            return refused("scoped callbacks cannot insert raw subrecord payloads");
        case M::Kind::RemoveRawBySignature:
        case M::Kind::RemoveFirstRawBySignature:
            return refused("scoped callbacks cannot remove raw subrecords by signature");
        case M::Kind::Assign:
        case M::Kind::AssignIfEqual:
        case M::Kind::ReplacePayload:
        case M::Kind::RemoveOccurrence:
        case M::Kind::ResetToDefault: {
            std::uint64_t occurrence = 0;
            std::visit(
                [&](auto& v) {
                    if constexpr (requires { v.occurrence; }) occurrence = v.occurrence;
                },
                m.value);
            auto found = assignment(occurrence);
            if (!found) return std::unexpected(std::move(found.error()));
            if (!*found && m.kind() == M::Kind::Assign && occurrence == 0) {
                // The repetition lacks the subrecord: it is made there first.
                if (auto r = insert_default(copy, find_containing_subrecord(definition_->root, path)->path, scope); !r) {
                    return r;
                }
                found = assignment(0);
                if (!found) return std::unexpected(std::move(found.error()));
            }
            if (!*found) return std::unexpected(SemanticError::missing_occurrence(occurrence, path));
            if (m.kind() == M::Kind::ResetToDefault) return reset_subrecord_to_default(copy, path, (*found)->first, (*found)->second);
            return at_record_level((*found)->second);
        }
        case M::Kind::SyncCounter: {
            const auto c = std::get<M::SyncCounter>(m.value);
            auto found = assignment(c.occurrence);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) return at_record_level((*found)->second);
            if (c.count == 0 && c.remove_when_zero) return {};
            return insert_in_scope(copy, scope, path, OwnedFieldValue::from_uint(c.count));
        }
        case M::Kind::AssignOrInsert: {
            auto& a = std::get<M::AssignOrInsert>(m.value);
            auto found = assignment(a.occurrence);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) return at_record_level((*found)->second);
            if (!a.present) return {};
            return insert_in_scope(copy, scope, path, std::move(a.value));
        }
        case M::Kind::InsertDefault:
            return insert_default(copy, path, scope);
        case M::Kind::InsertValue:
            return insert_in_scope(copy, scope, path, std::move(std::get<M::InsertValue>(m.value).value));
        case M::Kind::RemoveAllOccurrences:
            for (;;) {
                auto found = assignment(0);
                if (!found) return std::unexpected(std::move(found.error()));
                if (!*found) return {};
                auto node = find_node(path);
                if (!node) return std::unexpected(std::move(node.error()));
                const auto* sub = (*node)->kind.get_if<K::Subrecord>();
                if (sub == nullptr) return std::unexpected(not_a_subrecord(path, "handler mutation path is not a subrecord"));
                if (copy.record.subrecords[(*found)->first].signature != sub->signature) {
                    return std::unexpected(not_a_subrecord(path, "assigned subrecord signature does not match schema"));
                }
                copy.erase_subrecord((*found)->first);
                copy.cache.remove_occurrence(path, (*found)->second);
            }
        case M::Kind::RemoveContainer:
            return remove_container(copy, path, scope);
        case M::Kind::RemoveContainerOccurrence:
            return remove_repetition(copy, path, std::get<M::RemoveContainerOccurrence>(m.value).occurrence, scope);
    }
    return {};
}

SemanticResult<void> RecordEditor::apply_local_mutations_with_scope(EditCopy& copy, std::span<const RepeatScope> scopes,
                                                                    std::vector<HandlerMutation> mutations) const {
    for (auto& m : mutations) {
        std::optional<std::size_t> chosen;
        std::size_t length = 0;
        for (std::size_t d = 0; d < scopes.size(); ++d) {
            const std::string_view p = scope_path(scopes[d]);
            if (path_lies_inside(m.path, p) && (!chosen || p.size() >= length)) {
                chosen = d;
                length = p.size();
            }
        }
        auto r = chosen ? apply_mutation_in_scope(copy, scopes.first(*chosen + 1), std::move(m))
                        : apply_record_mutation(copy, std::move(m));
        if (!r) return r;
    }
    return {};
}

}  // namespace orvex::edit

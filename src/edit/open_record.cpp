/*
 * Ties a transaction's working record to its schema so edits can be located, checked, decoded and
 * encoded. Paths resolve to schema nodes through the context's index. Each grammar query
 * re-interprets the subrecords of the record it is given, so indices, counts and occurrences
 * follow the record as it stands. Decoding goes through a semantic::RecordView over a core::Record
 * built from the working copy. Encoding goes through an encoder over a value cache, so bytes and
 * handler values come from the same state that later decoding reads.
 */
#include "edit/open_record.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "semantic/primitive.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
using semantic::HandlerOutput;

}  // namespace

// True when `path` is `container` itself or continues past it with a '/': "A/B" lies inside "A",
// while "AB" does not.
bool path_lies_inside(std::string_view path, std::string_view container) noexcept {
    return path.starts_with(container) && (path.size() == container.size() || path[container.size()] == '/');
}

// ---- Schema and grammar ----

SemanticResult<const SchemaNode*> OpenRecord::find_node(std::string_view path) const {
    // The schema is chosen by the held record's signature. A signature with no record schema and a
    // path with no node each give their own error.
    const auto index = context.schema().record_index(record.signature);
    if (!index) return std::unexpected(SemanticError::missing_record_schema(record.signature.to_string()));
    const SchemaNode* node = context.index().node(*index, path);
    if (node == nullptr) return std::unexpected(SemanticError::missing_path(std::string(path)));
    return node;
}

// `text` is the message of the error returned when the node exists but is not a subrecord.
SemanticResult<const SchemaNode*> OpenRecord::find_subrecord(std::string_view path, std::string_view text) const {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    if ((*found)->kind.kind() != NodeKind::Kind::Subrecord) {
        return std::unexpected(SemanticError::encode_failed(std::string(path), std::string(text)));
    }
    return *found;
}

// Uses the record definition of `of`'s own signature, which need not be the held record's,
// together with the grammar precomputed in the index for that definition. Nothing is cached, so
// every call reinterprets the current subrecords.
SemanticResult<semantic::GrammarMatch> OpenRecord::grammar_for(const core::WritableRecord& of) const {
    const auto index = context.schema().record_index(of.signature);
    if (!index) return std::unexpected(SemanticError::missing_record_schema(of.signature.to_string()));
    const auto& def = context.package().records()[*index];
    return semantic::interpret(def.root, of.signature, of.form_version,
                               std::span<const core::WritableSubRecord>(of.subrecords), &context.index().grammar(*index));
}

// Yields an empty optional, not an error, when the record has fewer than `occurrence + 1`
// subrecords at `path`.
SemanticResult<std::optional<std::size_t>> OpenRecord::find_subrecord_index(const core::WritableRecord& of,
                                                                             std::string_view path,
                                                                             std::uint64_t occurrence) const {
    auto match = grammar_for(of);
    if (!match) return std::unexpected(std::move(match.error()));
    return index_of_occurrence(*match, path, occurrence);
}

// Like find_subrecord_index, but a missing occurrence becomes a missing_occurrence error.
SemanticResult<std::size_t> OpenRecord::assigned_subrecord_index(const core::WritableRecord& of, std::string_view path,
                                                                 std::uint64_t occurrence) const {
    auto index = find_subrecord_index(of, path, occurrence);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*index) return std::unexpected(SemanticError::missing_occurrence(occurrence, std::string(path)));
    return **index;
}

// Counts the subrecords the grammar assigns to `path` in `of` as it stands now.
SemanticResult<std::uint64_t> OpenRecord::assigned_occurrence_count(const core::WritableRecord& of,
                                                                    std::string_view path) const {
    auto match = grammar_for(of);
    if (!match) return std::unexpected(std::move(match.error()));
    return occurrence_count(*match, path);
}

// A node with no limit always has room. Otherwise the count must still be below the limit. With
// limit 1 and one existing occurrence this fails with "the node allows 1 occurrence and the record
// has 1". The limit is read from the held definition's root, whatever record `match` came from.
SemanticResult<void> OpenRecord::check_room_for(const semantic::GrammarMatch& match, const SchemaNode& node) const {
    const std::optional<std::uint64_t> limit = occurrence_limit(definition->root, node);
    if (!limit) return {};
    const std::uint64_t count = occurrence_count(match, node.path);
    if (count < *limit) return {};
    return std::unexpected(SemanticError::encode_failed(
        node.path, fmt::format("the node allows {} occurrence{} and the record has {}", *limit, *limit == 1 ? "" : "s", count)));
}

// Describes the subrecord at `index` as a changed field: its node path, its repeat scopes, and its
// zero-based occurrence, counted as the same-path subrecords before it. The match must cover
// `index` in both its assignments and its repeat scopes. Otherwise encode_failed is returned
// rather than an out-of-range read.
SemanticResult<ChangedField> OpenRecord::changed_field_in(const semantic::GrammarMatch& match, std::size_t index) const {
    if (index >= match.assignments.size() || match.assignments[index] == nullptr) {
        return std::unexpected(SemanticError::encode_failed(
            record.signature.to_string(), fmt::format("edited subrecord at index {} has no grammar assignment", index)));
    }
    const SchemaNode* node = match.assignments[index];
    if (index >= match.repeat_scopes.size()) {
        return std::unexpected(
            SemanticError::encode_failed(node->path, fmt::format("edited subrecord at index {} has no repeat scope", index)));
    }
    ChangedField out;
    out.path = node->path;
    out.repeat_scopes = match.repeat_scopes[index];
    out.occurrence = occurrences_before(match, node->path, index);
    return out;
}

// Same as changed_field_in, after matching `of` afresh.
SemanticResult<ChangedField> OpenRecord::changed_field_at(const core::WritableRecord& of, std::size_t index) const {
    auto match = grammar_for(of);
    if (!match) return std::unexpected(std::move(match.error()));
    return changed_field_in(*match, index);
}

// Ranks `node` among the top-level subrecords of its container: the record root when `scope` is
// empty, otherwise the sequence of the innermost scope. The final index is then placed among the
// subrecords the match assigns. A node that is not directly in that container fails with
// missing_path.
SemanticResult<std::size_t> OpenRecord::insertion_index(const core::WritableRecord& of, const SchemaNode& node,
                                                        ScopeChain scope) const {
    const auto index = context.schema().record_index(of.signature);
    if (!index) return std::unexpected(SemanticError::missing_record_schema(of.signature.to_string()));
    // The subrecords of the whole record, or of the sequence the repetition repeats.
    const SchemaNode* container = &context.package().records()[*index].root;
    if (!scope.empty()) {
        const std::string_view sequence_path = scope_path(scope.back());
        // The sequence node is looked up in the held definition, while the root above comes from
        // `of`'s signature.
        container = context.index().node(definition_index, sequence_path);
        if (container == nullptr) return std::unexpected(SemanticError::missing_path(std::string(sequence_path)));
    }
    const auto order = top_level_subrecords(*container);
    const auto rank = rank_in(order, node);
    if (!rank) return std::unexpected(SemanticError::missing_path(node.path));
    auto match = grammar_for(of);
    if (!match) return std::unexpected(std::move(match.error()));
    return edit::insertion_index(*match, order, *rank, node.path, scope, of.subrecords.size());
}

// A scope naming a Repeat node stands for the sequence it repeats, so the Repeat's child path is
// returned. Any other scope, or one whose path has no node, keeps its own path.
std::string_view OpenRecord::scope_path(const semantic::RepeatScope& scope) const noexcept {
    const SchemaNode* node = context.index().node(definition_index, scope.path);
    if (node != nullptr) {
        if (const auto* r = node->kind.get_if<NodeKind::Repeat>()) return r->child->path;
    }
    return scope.path;
}

// Picks the scope with the longest path that contains `path`; the `>=` lets a later scope win a
// tie. It returns the chain from the outermost scope down to that one. For scope paths "R" and
// "R/S" and path "R/S/X", depth is 1 and both scopes are returned. With no containing scope, the
// chain is empty and the edit is at the record level.
ScopeChain OpenRecord::innermost_scope(std::span<const semantic::RepeatScope> scopes, std::string_view path) const noexcept {
    std::optional<std::size_t> depth;
    std::size_t length = 0;
    for (std::size_t d = 0; d < scopes.size(); ++d) {
        const std::string_view p = scope_path(scopes[d]);
        if (path_lies_inside(path, p) && (!depth || p.size() >= length)) {
            depth = d;
            length = p.size();
        }
    }
    return depth ? scopes.first(*depth + 1) : ScopeChain();
}

// ---- Decoding ----

SemanticResult<semantic::FieldList> OpenRecord::fields() const {
    // The view gets the held codec overrides, so subrecords whose codecs the transaction recorded
    // decode with those codecs.
    const core::Record copy = core::Record::from_writable(record);
    auto view = semantic::RecordView::create(context, copy, localized);
    if (!view) return std::unexpected(std::move(view.error()));
    view->set_codec_overrides(&codecs);
    auto fields = view->fields();
    if (!fields) return std::unexpected(std::move(fields.error()));
    for (auto& f : *fields) f.value = std::move(f.value).into_record_value();
    return fields;
}

SemanticResult<FieldValue> OpenRecord::decode_raw_payload(const SchemaNode& node, std::span<const std::uint8_t> bytes,
                                                          std::optional<std::size_t> subrecord_index) const {
    // No codec overrides are set here; the payload is decoded on its own. Without a subrecord
    // index, the decode scope uses subrecord 0.
    const core::Record copy = core::Record::from_writable(record);
    auto view = semantic::RecordView::create(context, copy, localized);
    if (!view) return std::unexpected(std::move(view.error()));
    semantic::DecodeRun run;
    const semantic::DecodeScope scope{{}, {}, 0, subrecord_index.value_or(0)};
    auto decoded = view->decode_node(node, bytes, bytes, scope, run);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Every byte must be consumed. The guard on `left` yields 0 rather than wrapping around if the
    // decoder reports more consumed than given.
    if (decoded->consumed != bytes.size()) {
        const std::uint64_t left = decoded->consumed < bytes.size() ? bytes.size() - decoded->consumed : 0;
        return std::unexpected(SemanticError::decode_failed(node.path, fmt::format("{} payload bytes were not consumed", left)));
    }
    return std::move(decoded->value).into_record_value();
}

// ---- Encoding ----

SemanticResult<OwnedFieldValue> OpenRecord::normalize_value(std::string_view payload_path, OwnedFieldValue value) const {
    // Runs in three stages. A finite double at a float primitive is rounded to the node's digits,
    // divided by its scale into stored units and checked against the width. Each handler
    // "float.normalizer" binding then rewrites the value. Finally a stored double is scaled back
    // into handler units. With scale 100, a value of 250 is 2.5 while the normalizers run.
    auto found = find_node(payload_path);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;

    const schema::primitive::Float* real = nullptr;
    if (const auto* p = node.kind.get_if<NodeKind::Primitive>()) real = std::get_if<schema::primitive::Float>(&p->primitive.value);
    const double* v = value.get_if<double>();
    const bool scaled = real != nullptr && v != nullptr && std::isfinite(*v);
    if (scaled) {
        double x = *v;
        if (real->digits != schema::primitive::kNoRounding) x = semantic::scale_and_round(x, 1.0, real->digits);
        x /= real->scale;
        if (auto r = semantic::check_float_fits(*v, x, real->width, payload_path); !r) return std::unexpected(std::move(r.error()));
        // The normalisers see the stored value as the decoder reads it back.
        if (real->width == 4) {
            const std::uint32_t bits = semantic::f32_bits(x);
            float f;
            std::memcpy(&f, &bits, 4);
            x = static_cast<double>(f);
        }
        value = OwnedFieldValue::from_float(x);
    }

    // Bindings run in order, each seeing the previous one's output. Non-handler bindings are
    // skipped. So is any normalizer whose current handler value is a non-finite double.
    for (const schema::CallbackBinding* b : context.index().bindings(payload_path, "float.normalizer")) {
        if (!semantic::is_handler_binding(*b)) continue;
        auto current = owned_to_handler_value_at(node, value, std::nullopt);
        if (!current) return std::unexpected(std::move(current.error()));
        if (const double* f = current->get_if<double>(); f != nullptr && !std::isfinite(*f)) continue;
        auto out = context.invoke(*b, identity_of(record), std::nullopt,
                                  semantic::InvocationRecord{}, {}, nullptr,
                                  semantic::InvocationKind::Normalize, &*current, nullptr);
        if (!out) return std::unexpected(std::move(out.error()));
        auto* answer = out->get_if<HandlerOutput::Value>();
        if (answer == nullptr) {
            return std::unexpected(SemanticError::handler_failed("float.normalizer", "normalizer returned a non-value result"));
        }
        value = semantic::handler_to_owned_value(std::move(answer->value));
    }

    // Only when the input was scaled, and only if the normalizers left a double, is the value
    // mapped back. Any other result is returned as the normalizers left it.
    if (scaled) {
        if (const double* stored = value.get_if<double>()) {
            value = OwnedFieldValue::from_float(semantic::scale_and_round(*stored, real->scale, real->digits));
        }
    }
    return value;
}

// Encodes against the held record and its value cache.
SemanticResult<io::Bytes> OpenRecord::encode_node_at(const SchemaNode& node, const OwnedFieldValue& value,
                                                                     std::optional<std::size_t> subrecord_index) const {
    auto encoding = encoder(cache, subrecord_index, record);
    return encoding.encode_top(node, value);
}

// Encodes at the record level with no subrecord index and returns the node's signature with the
// payload bytes. This is ready to append as a subrecord.
SemanticResult<std::pair<core::Signature, io::Bytes>> OpenRecord::encode_path(
    std::string_view path, const OwnedFieldValue& value) const {
    auto found = find_subrecord(path, "handler mutation path is not a subrecord");
    if (!found) return std::unexpected(std::move(found.error()));
    const auto* sub = (*found)->kind.get_if<NodeKind::Subrecord>();
    auto bytes = encode_node_at(*sub->payload, value, std::nullopt);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::pair(sub->signature, std::move(*bytes));
}

// Unlike the other encoders, this one is built from encode_scope() and the caller's field map over
// `of`. `index_path` gives the repetition indices the default is computed for.
SemanticResult<OwnedFieldValue> OpenRecord::default_value(const SchemaNode& node, const schema::ExpressionFieldMap& fields,
                                                          std::span<const std::uint64_t> index_path,
                                                          const core::WritableRecord& of,
                                                          std::optional<std::size_t> subrecord_index) const {
    semantic::Encoder encoding(encode_scope(), fields, subrecord_index, of);
    return encoding.default_top(node, index_path);
}

// The value is overlaid at `node` before conversion, so the encoder works from it rather than from
// what the cache holds there.
SemanticResult<FieldValue> OpenRecord::owned_to_handler_value_at(const SchemaNode& node, const OwnedFieldValue& value,
                                                                 std::optional<std::size_t> subrecord_index) const {
    auto encoding = encoder(cache, subrecord_index, record);
    encoding.overlay(node, value);
    return encoding.handler_value(node, value);
}

// `counter` is shared by reference across the walk to count occurrences of `path`. The record and
// value cache are the caller's, not the held ones.
SemanticResult<const OwnedFieldValue*> OpenRecord::nested_value_at_for_record(
    const SchemaNode& node, const OwnedFieldValue& value, std::string_view path, std::uint64_t& counter,
    std::optional<std::size_t> subrecord_index, const core::WritableRecord& of, const ValueCache& values) const {
    auto encoding = encoder(values, subrecord_index, of);
    encoding.overlay(node, value);
    return encoding.nested_value(node, value, path, counter);
}

SemanticResult<bool> OpenRecord::set_nested_value_for_record(const SchemaNode& node, OwnedFieldValue& value,
                                                             std::string_view path, std::uint64_t& counter,
                                                             std::optional<OwnedFieldValue>& replacement,
                                                             std::optional<std::size_t> subrecord_index,
                                                             const core::WritableRecord& of,
                                                             const ValueCache& values) const {
    auto encoding = encoder(values, subrecord_index, of);
    encoding.overlay(node, value);
    // The union choices below are made before anything is replaced, on the value as given.
    return encoding.set_nested_value(node, value, path, counter, replacement);
}

}  // namespace orvex::edit

#include "edit/editor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "edit/encoder.hpp"
#include "semantic/primitive.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using K = schema::SchemaNodeKind;
using semantic::HandlerOutput;

using schema::callback_ids::kAfterLoad;
constexpr std::uint32_t kCompressedFlag = 0x40000;

void collect_top_level(const SchemaNode& node, std::vector<const SchemaNode*>& out) {
    switch (node.kind.kind()) {
        case K::Kind::Sequence:
            for (const auto& c : node.kind.get_if<K::Sequence>()->children) collect_top_level(c, out);
            break;
        case K::Kind::Unordered:
            for (const auto& c : node.kind.get_if<K::Unordered>()->children) collect_top_level(c, out);
            break;
        case K::Kind::Choice:
            for (const auto& c : node.kind.get_if<K::Choice>()->alternatives) collect_top_level(c, out);
            break;
        case K::Kind::SelectedChoice:
            for (const auto& c : node.kind.get_if<K::SelectedChoice>()->alternatives) collect_top_level(c, out);
            break;
        case K::Kind::Repeat:
            collect_top_level(*node.kind.get_if<K::Repeat>()->child, out);
            break;
        case K::Kind::Subrecord:
            out.push_back(&node);
            break;
        default:
            break;
    }
}

}  // namespace

bool path_lies_inside(std::string_view path, std::string_view container) noexcept {
    return path.starts_with(container) && (path.size() == container.size() || path[container.size()] == '/');
}

bool is_handler_binding(const schema::CallbackBinding& binding) noexcept {
    using Impl = schema::CallbackImplementation;
    return binding.implementation.get_if<Impl::BuiltIn>() != nullptr ||
           binding.implementation.get_if<Impl::CustomHandler>() != nullptr;
}

// ---- Value cache ----

std::vector<CacheEntry>::iterator ValueCache::lower(std::string_view path, std::uint64_t occurrence) {
    return std::lower_bound(entries_.begin(), entries_.end(), std::pair(path, occurrence),
                            [](const CacheEntry& e, const std::pair<std::string_view, std::uint64_t>& k) {
                                const int c = e.path.text().compare(k.first);
                                return c < 0 || (c == 0 && e.occurrence < k.second);
                            });
}

const FieldValue* ValueCache::find(std::string_view path, std::uint64_t occurrence) const noexcept {
    auto it = const_cast<ValueCache*>(this)->lower(path, occurrence);
    if (it == entries_.end() || it->path.text() != path || it->occurrence != occurrence) return nullptr;
    return &it->value;
}

void ValueCache::put(semantic::SharedBytes path, std::uint64_t occurrence, FieldValue value) {
    auto it = lower(path.text(), occurrence);
    if (it != entries_.end() && it->path.text() == path.text() && it->occurrence == occurrence) {
        it->value = std::move(value);
        return;
    }
    entries_.insert(it, CacheEntry{std::move(path), occurrence, std::move(value)});
}

void ValueCache::erase(std::string_view path, std::uint64_t n) {
    auto it = lower(path, n);
    if (it != entries_.end() && it->path.text() == path && it->occurrence == n) entries_.erase(it);
}

void ValueCache::remove_occurrence(std::string_view path, std::uint64_t n) {
    auto it = lower(path, n);
    if (it != entries_.end() && it->path.text() == path && it->occurrence == n) it = entries_.erase(it);
    for (; it != entries_.end() && it->path.text() == path; ++it) --it->occurrence;
}

void ValueCache::insert_occurrence(semantic::SharedBytes path, std::uint64_t n, FieldValue value) {
    auto it = lower(path.text(), n);
    for (auto j = it; j != entries_.end() && j->path.text() == path.text(); ++j) ++j->occurrence;
    entries_.insert(it, CacheEntry{std::move(path), n, std::move(value)});
}

ValueCache ValueCache::from_entries(std::vector<CacheEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
        const int c = a.path.text().compare(b.path.text());
        return c < 0 || (c == 0 && a.occurrence < b.occurrence);
    });
    ValueCache cache;
    cache.entries_.reserve(entries.size());
    for (auto& e : entries) {
        if (!cache.entries_.empty() && cache.entries_.back().path.text() == e.path.text() &&
            cache.entries_.back().occurrence == e.occurrence) {
            cache.entries_.back() = std::move(e);  // the later field wins
        } else {
            cache.entries_.push_back(std::move(e));
        }
    }
    return cache;
}

// ---- Opening and finishing ----

SemanticResult<RecordEditor> RecordEditor::open(const semantic::SemanticContext& context, const core::Record& record,
                                                bool localized) {
    const auto index = context.schema().record_index(record.signature());
    if (!index) return std::unexpected(SemanticError::missing_record_schema(record.signature().to_string()));
    auto subs = record.subrecords();
    if (!subs) return std::unexpected(SemanticError::from_core(std::move(subs.error())));

    RecordEditor editor(context, context.package().records()[*index], *index, localized);
    editor.record_.signature = record.signature();
    editor.record_.flags = record.flags();
    editor.record_.form_id = record.form_id();
    editor.record_.form_version = record.form_version();
    editor.record_.subrecords.reserve(subs->size());
    for (std::size_t i = 0; i < subs->size(); ++i) {
        const core::SubRecord s = (*subs)[i];
        const auto bytes = s.as_bytes();
        editor.record_.subrecords.push_back(
            core::WritableSubRecord{s.signature(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }

    if (context.inline_encoding() == semantic::InlineEncoding::PreferUtf8) {
        // The codecs the stored record reads with; the decode after the pass replaces them.
        editor.codecs_.assign(editor.record_.subrecords.size(), {});
        auto view = semantic::RecordView::create(context, record, localized);
        if (!view) return std::unexpected(std::move(view.error()));
        auto fields = view->fields();
        if (!fields) return std::unexpected(std::move(fields.error()));
        for (auto& f : *fields) {
            if (f.subrecord_index < editor.codecs_.size()) editor.codecs_[f.subrecord_index] = std::move(f.inline_codecs);
        }
    }

    bool changed = false;
    if (auto r = editor.run_after_load_pass(changed); !r) return std::unexpected(std::move(r.error()));

    if (changed) {
        const core::Record copy = core::Record::from_writable(editor.record_);
        if (auto r = editor.build_cache(copy); !r) return std::unexpected(std::move(r.error()));
    } else {
        // The working record still holds the source's subrecords: decode those in place.
        if (auto r = editor.build_cache(record); !r) return std::unexpected(std::move(r.error()));
    }
    return editor;
}

SemanticResult<void> RecordEditor::build_cache(const core::Record& decoded) {
    auto view = semantic::RecordView::create(context_, decoded, localized_);
    if (!view) return std::unexpected(std::move(view.error()));
    auto fields = view->fields();
    if (!fields) return std::unexpected(std::move(fields.error()));
    codecs_.assign(record_.subrecords.size(), {});
    std::vector<CacheEntry> entries;
    entries.reserve(fields->size());
    for (auto& f : *fields) {
        if (f.subrecord_index < codecs_.size()) codecs_[f.subrecord_index] = std::move(f.inline_codecs);
        // Schema paths stay borrowed from the package, which the editor holds.
        entries.push_back(CacheEntry{std::move(f.path), f.occurrence, std::move(f.value).into_record_value()});
    }
    cache_ = ValueCache::from_entries(std::move(entries));
    return {};
}

core::WritableRecord RecordEditor::finish() {
    consumed_ = true;
    core::WritableRecord out = std::move(record_);
    out.flags &= ~kCompressedFlag;
    record_ = core::WritableRecord{};
    codecs_ = {};
    cache_ = ValueCache{};
    return out;
}

semantic::RecordIdentity RecordEditor::identity_of(const core::WritableRecord& record) const noexcept {
    return semantic::RecordIdentity{record.signature.as_u32(), record.form_id.value, record.form_version,
                                    static_cast<std::uint8_t>(context_.package().manifest().game),
                                    static_cast<std::uint8_t>(localized_ ? 1 : 0)};
}

// ---- After-load pass ----

SemanticResult<void> RecordEditor::run_after_load_pass(bool& changed) {
    // Raw-payload mutations are taken only while this pass runs.
    struct Pass {
        bool& flag;
        explicit Pass(bool& f) : flag(f) { flag = true; }
        ~Pass() { flag = false; }
    } pass(in_after_load_);
    const semantic::SemanticHandlerRegistry& handlers = context_.handlers();
    const auto invoke = [&](const schema::CallbackBinding& binding, std::optional<std::size_t> index) {
        return handlers.invoke_with_records(binding, identity_of(record_),
                                            index ? std::optional<std::uint64_t>(*index) : std::nullopt,
                                            semantic::InvocationRecord{nullptr, &record_}, {}, nullptr,
                                            semantic::InvocationKind::AfterLoad, nullptr, nullptr);
    };

    if (record_.signature == core::Signature("WRLD")) {
        schema::CallbackBinding worldspace;
        worldspace.path = "WRLD";
        worldspace.callback_id = "record.after_load";
        worldspace.implementation_fingerprint = "vevir-generic-worldspace-after-load";
        worldspace.implementation.value = schema::CallbackImplementation::BuiltIn{
            schema::BuiltInOperation{"migrate.remove_worldspace_offset_data", 1, nlohmann::json()}};
        auto out = invoke(worldspace, std::nullopt);
        if (!out) return std::unexpected(std::move(out.error()));
        std::vector<std::size_t> none;
        if (auto r = apply_after_load_output(worldspace.callback_id, std::nullopt, std::move(*out), changed, none); !r) {
            return r;
        }
    }

    const std::string signature = record_.signature.to_string();
    std::vector<const schema::CallbackBinding*> bindings;
    for (const schema::CallbackBinding* b : context_.index().bindings_with_id(kAfterLoad)) {
        if (path_lies_inside(b->path, signature)) bindings.push_back(b);
    }
    for (const schema::CallbackBinding* b : bindings) {
        if (!is_handler_binding(*b)) {
            return std::unexpected(SemanticError::handler_failed(b->callback_id, "after-load callback is not executable"));
        }
        std::string anchor;
        const auto* op = b->implementation.get_if<schema::CallbackImplementation::BuiltIn>();
        const nlohmann::json* suffix = nullptr;
        if (op != nullptr && op->operation.configuration.is_object()) {
            auto it = op->operation.configuration.find("anchor_path_suffix");
            if (it != op->operation.configuration.end() && it->is_string()) suffix = &*it;
        }
        anchor = suffix != nullptr ? b->path + suffix->get_ref<const std::string&>() : after_load_anchor_path(b->path);

        if (b->path == signature && anchor == b->path) {
            auto out = invoke(*b, std::nullopt);
            if (!out) return std::unexpected(std::move(out.error()));
            std::vector<std::size_t> none;
            if (auto r = apply_after_load_output(b->callback_id, std::nullopt, std::move(*out), changed, none); !r) return r;
            continue;
        }
        auto match = grammar_for(record_);
        if (!match) return std::unexpected(std::move(match.error()));
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < match->assignments.size(); ++i) {
            if (match->assignments[i] != nullptr && match->assignments[i]->path == anchor) indices.push_back(i);
        }
        // The indices still to be called for follow their subrecords when mutations move them.
        std::reverse(indices.begin(), indices.end());
        while (!indices.empty()) {
            const std::size_t i = indices.back();
            indices.pop_back();
            auto out = invoke(*b, i);
            if (!out) return std::unexpected(std::move(out.error()));
            if (auto r = apply_after_load_output(b->callback_id, i, std::move(*out), changed, indices); !r) return r;
        }
    }
    return {};
}

SemanticResult<void> RecordEditor::apply_after_load_output(std::string_view callback_id,
                                                           std::optional<std::size_t> index, HandlerOutput output,
                                                           bool& changed, std::vector<std::size_t>& pending) {
    switch (output.kind()) {
        case HandlerOutput::Kind::None:
            return {};
        case HandlerOutput::Kind::Mutations: {
            auto& list = output.get_if<HandlerOutput::Mutations>()->mutations;
            if (list.empty()) return {};
            EditCopy copy = begin_edit();  // the value cache is empty throughout the pass
            if (auto r = apply_mutations_with_values(copy, std::move(list)); !r) return r;
            std::vector<std::optional<std::size_t>> now(record_.subrecords.size());
            for (std::size_t p = 0; p < copy.origins.size(); ++p) {
                if (copy.origins[p]) now[*copy.origins[p]] = p;
            }
            std::vector<std::size_t> moved;
            for (const std::size_t i : pending) {
                if (i < now.size() && now[i]) moved.push_back(*now[i]);  // a removed subrecord is not called for
            }
            pending = std::move(moved);
            record_ = std::move(copy.record);
            changed = true;
            return {};
        }
        case HandlerOutput::Kind::Payload: {
            if (!index) {
                return std::unexpected(SemanticError::handler_failed(
                    std::string(callback_id), "record-level after-load callback returned payload bytes"));
            }
            // The index was assigned in this pass and nothing removes subrecords here.
            record_.subrecords.at(*index).data = std::move(output.get_if<HandlerOutput::Payload>()->bytes);
            changed = true;
            return {};
        }
        default:
            return std::unexpected(
                SemanticError::handler_failed(std::string(callback_id), "after-load callback returned an invalid result"));
    }
}

std::string RecordEditor::after_load_anchor_path(std::string_view binding_path) const {
    std::string_view candidate = binding_path;
    for (;;) {
        const SchemaNode* node = context_.index().node(definition_index_, candidate);
        if (node != nullptr && node->kind.kind() == K::Kind::Subrecord) return std::string(candidate);
        const auto slash = candidate.rfind('/');
        if (slash == std::string_view::npos) return std::string(binding_path);
        candidate = candidate.substr(0, slash);
    }
}

// ---- Decoding and grammar ----

SemanticResult<std::vector<semantic::Field>> RecordEditor::fields() const {
    const core::Record copy = core::Record::from_writable(record_);
    auto view = semantic::RecordView::create(context_, copy, localized_);
    if (!view) return std::unexpected(std::move(view.error()));
    view->set_codec_overrides(&codecs_);
    auto fields = view->fields();
    if (!fields) return std::unexpected(std::move(fields.error()));
    for (auto& f : *fields) f.value = std::move(f.value).into_record_value();
    return fields;
}

SemanticResult<semantic::GrammarMatch> RecordEditor::grammar_for(const core::WritableRecord& record) const {
    const auto index = context_.schema().record_index(record.signature);
    if (!index) return std::unexpected(SemanticError::missing_record_schema(record.signature.to_string()));
    const auto& def = context_.package().records()[*index];
    return semantic::interpret(def.root, record.signature, record.form_version,
                               std::span<const core::WritableSubRecord>(record.subrecords),
                               &context_.index().grammar(*index));
}

SemanticResult<const SchemaNode*> RecordEditor::find_node(std::string_view path) const {
    const auto index = context_.schema().record_index(record_.signature);
    if (!index) return std::unexpected(SemanticError::missing_record_schema(record_.signature.to_string()));
    const SchemaNode* node = context_.index().node(*index, path);
    if (node == nullptr) return std::unexpected(SemanticError::missing_path(std::string(path)));
    return node;
}

SemanticResult<std::size_t> RecordEditor::assigned_subrecord_index(const core::WritableRecord& record,
                                                                   std::string_view path,
                                                                   std::uint64_t occurrence) const {
    auto match = grammar_for(record);
    if (!match) return std::unexpected(std::move(match.error()));
    std::uint64_t skip = occurrence;
    for (std::size_t i = 0; i < match->assignments.size(); ++i) {
        const SchemaNode* n = match->assignments[i];
        if (n == nullptr || n->path != path) continue;
        if (skip == 0) return i;
        --skip;
    }
    return std::unexpected(SemanticError::missing_occurrence(occurrence, std::string(path)));
}

SemanticResult<std::uint64_t> RecordEditor::assigned_occurrence_count(const core::WritableRecord& record,
                                                                      std::string_view path) const {
    auto match = grammar_for(record);
    if (!match) return std::unexpected(std::move(match.error()));
    return static_cast<std::uint64_t>(std::count_if(match->assignments.begin(), match->assignments.end(),
                                                    [&](const SchemaNode* n) { return n != nullptr && n->path == path; }));
}

SemanticResult<ChangedField> RecordEditor::changed_field_in(const semantic::GrammarMatch& match,
                                                            std::size_t index) const {
    if (index >= match.assignments.size() || match.assignments[index] == nullptr) {
        return std::unexpected(SemanticError::encode_failed(
            record_.signature.to_string(), fmt::format("edited subrecord at index {} has no grammar assignment", index)));
    }
    const SchemaNode* node = match.assignments[index];
    if (index >= match.repeat_scopes.size()) {
        return std::unexpected(
            SemanticError::encode_failed(node->path, fmt::format("edited subrecord at index {} has no repeat scope", index)));
    }
    ChangedField out;
    out.path = node->path;
    out.repeat_scopes = match.repeat_scopes[index];
    for (std::size_t i = 0; i < index; ++i) {
        if (match.assignments[i] != nullptr && match.assignments[i]->path == node->path) ++out.occurrence;
    }
    return out;
}

SemanticResult<ChangedField> RecordEditor::changed_field_at(const core::WritableRecord& record, std::size_t index) const {
    auto match = grammar_for(record);
    if (!match) return std::unexpected(std::move(match.error()));
    return changed_field_in(*match, index);
}

std::vector<const SchemaNode*> top_level_subrecords(const SchemaNode& root) {
    std::vector<const SchemaNode*> out;
    collect_top_level(root, out);
    return out;
}

SemanticResult<std::size_t> RecordEditor::schema_insertion_index(const core::WritableRecord& record,
                                                                  const SchemaNode& node) const {
    const auto index = context_.schema().record_index(record.signature);
    if (!index) return std::unexpected(SemanticError::missing_record_schema(record.signature.to_string()));
    const auto list = top_level_subrecords(context_.package().records()[*index].root);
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
    bool seen = false;
    std::size_t after = 0;
    for (std::size_t i = 0; i < match->assignments.size(); ++i) {
        const SchemaNode* n = match->assignments[i];
        if (n == nullptr) continue;
        if (n->path == node.path) {
            seen = true;
            after = i + 1;
            continue;
        }
        const auto k = position(n);
        if (!k || *k <= *j) continue;
        return seen ? after : i;
    }
    return seen ? after : record.subrecords.size();
}

// ---- Normalisation ----

SemanticResult<OwnedFieldValue> RecordEditor::normalize_value(std::string_view payload_path,
                                                              OwnedFieldValue value) const {
    auto found = find_node(payload_path);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;

    const schema::primitive::Float* real = nullptr;
    if (const auto* p = node.kind.get_if<K::Primitive>()) real = std::get_if<schema::primitive::Float>(&p->primitive.value);
    const double* v = value.get_if<double>();
    const bool scaled = real != nullptr && v != nullptr && std::isfinite(*v);
    if (scaled) {
        double x = *v;
        if (real->digits != schema::primitive::kNoRounding) x = semantic::scale_and_round(x, 1.0, real->digits);
        x /= real->scale;
        if (auto r = check_float_fits(*v, x, real->width, payload_path); !r) return std::unexpected(std::move(r.error()));
        // The normalisers see the stored value as the decoder reads it back.
        if (real->width == 4) {
            const std::uint32_t bits = f32_bits(x);
            float f;
            std::memcpy(&f, &bits, 4);
            x = static_cast<double>(f);
        }
        value = OwnedFieldValue::from_float(x);
    }

    for (const schema::CallbackBinding* b : context_.index().bindings(payload_path, "float.normalizer")) {
        if (!is_handler_binding(*b)) continue;
        auto current = owned_to_handler_value_at(node, value, std::nullopt);
        if (!current) return std::unexpected(std::move(current.error()));
        if (const double* f = current->get_if<double>(); f != nullptr && !std::isfinite(*f)) continue;
        auto out = context_.handlers().invoke_with_records(*b, identity_of(record_), std::nullopt,
                                                          semantic::InvocationRecord{}, {}, nullptr,
                                                          semantic::InvocationKind::Normalize, &*current, nullptr);
        if (!out) return std::unexpected(std::move(out.error()));
        auto* answer = out->get_if<HandlerOutput::Value>();
        if (answer == nullptr) {
            return std::unexpected(SemanticError::handler_failed("float.normalizer", "normalizer returned a non-value result"));
        }
        value = semantic::handler_to_owned_value(std::move(answer->value));
    }

    if (scaled) {
        if (const double* stored = value.get_if<double>()) {
            value = OwnedFieldValue::from_float(semantic::scale_and_round(*stored, real->scale, real->digits));
        }
    }
    return value;
}

// ---- Edits by schema path ----

SemanticResult<void> RecordEditor::set(std::string_view path, std::uint64_t occurrence, OwnedFieldValue value) {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    const auto* sub = node.kind.get_if<K::Subrecord>();
    if (sub == nullptr) {
        return std::unexpected(SemanticError::encode_failed(std::string(path), "only top-level subrecords can be replaced"));
    }
    auto index = assigned_subrecord_index(record_, path, occurrence);
    if (!index) return std::unexpected(std::move(index.error()));
    const std::size_t i = *index;
    const SchemaNode& payload = *sub->payload;

    auto normalized = normalize_value(payload.path, std::move(value));
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    const FieldValue* previous = cache_.find(path, occurrence);
    auto tree = apply_after_set_tree(payload, std::move(*normalized), previous, i);
    if (!tree) return std::unexpected(std::move(tree.error()));

    if (context_.inline_encoding() == semantic::InlineEncoding::PreferUtf8 && i < codecs_.size() &&
        previous != nullptr && !codecs_[i].empty() && !same_array_shape(*previous, tree->value)) {
        return std::unexpected(SemanticError::encode_failed(
            std::string(path), "array shape changes require an explicit codec for affected inline strings"));
    }

    Encoder encoder(*this, &cache_, i, record_);
    // Places the edit leaves as they were keep their bytes.
    if (previous != nullptr) encoder.keep_unchanged(*previous, record_.subrecords[i].data);
    auto bytes = encoder.encode_top(payload, tree->value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto cached = encoder.handler_value(payload, tree->value);
    if (!cached) return std::unexpected(std::move(cached.error()));
    keep_raw_payload(*tree, *bytes, *cached);

    // The record with the new payload, read under the grammar: in place, put back unless nothing
    // is left to run on a transaction copy.
    std::vector<std::uint8_t> before = std::exchange(record_.subrecords[i].data, std::move(*bytes));
    auto changed = changed_field_at(record_, i);
    if (changed && tree->mutations.empty() && !has_record_after_set(*changed)) {
        cache_.put(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(*cached));
        return {};
    }
    bytes.emplace(std::exchange(record_.subrecords[i].data, std::move(before)));
    if (!changed) return std::unexpected(std::move(changed.error()));
    EditCopy copy = begin_edit();
    copy.record.subrecords[i].data = std::move(*bytes);
    copy.cache.put(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(*cached));
    return finish_edit(std::move(copy), *changed, std::move(tree->mutations));
}

SemanticResult<void> RecordEditor::insert(std::string_view path, OwnedFieldValue value) {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    const auto* sub = node.kind.get_if<K::Subrecord>();
    if (sub == nullptr) {
        return std::unexpected(SemanticError::encode_failed(std::string(path), "only top-level subrecords can be inserted"));
    }
    auto index = schema_insertion_index(record_, node);
    if (!index) return std::unexpected(std::move(index.error()));
    const std::size_t i = *index;
    auto before = grammar_for(record_);
    if (!before) return std::unexpected(std::move(before.error()));
    std::uint64_t occurrence = 0;
    for (std::size_t k = 0; k < i && k < before->assignments.size(); ++k) {
        if (before->assignments[k] != nullptr && before->assignments[k]->path == path) ++occurrence;
    }
    const SchemaNode& payload = *sub->payload;
    auto normalized = normalize_value(payload.path, std::move(value));
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    auto tree = apply_after_set_tree(payload, std::move(*normalized), nullptr, i);
    if (!tree) return std::unexpected(std::move(tree.error()));

    // A new subrecord has no recorded codecs.
    Encoder encoder(*this, &cache_, std::nullopt, record_);
    auto bytes = encoder.encode_top(payload, tree->value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Encoder at_index(*this, &cache_, i, record_);
    at_index.take_encoded(encoder);
    auto cached = at_index.handler_value(payload, tree->value);
    if (!cached) return std::unexpected(std::move(cached.error()));
    keep_raw_payload(*tree, *bytes, *cached);

    EditCopy copy = begin_edit();
    copy.insert_subrecord(i, core::WritableSubRecord{sub->signature, std::move(*bytes)});
    auto changed = changed_field_at(copy.record, i);
    if (!changed) return std::unexpected(std::move(changed.error()));
    changed->edit = ChangedField::Edit::Insert;
    copy.cache.insert_occurrence(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(*cached));
    return finish_edit(std::move(copy), *changed, std::move(tree->mutations));
}

SemanticResult<void> RecordEditor::remove(std::string_view path, std::uint64_t occurrence) {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    if (node.kind.kind() != K::Kind::Subrecord) {
        return std::unexpected(SemanticError::encode_failed(std::string(path), "only top-level subrecords can be removed"));
    }
    auto index = assigned_subrecord_index(record_, path, occurrence);
    if (!index) return std::unexpected(std::move(index.error()));
    const std::size_t i = *index;
    auto changed = changed_field_at(record_, i);
    if (!changed) return std::unexpected(std::move(changed.error()));
    changed->edit = ChangedField::Edit::Remove;

    EditCopy copy = begin_edit();
    copy.erase_subrecord(i);
    copy.cache.remove_occurrence(path, occurrence);
    return finish_edit(std::move(copy), *changed, {});
}

SemanticResult<void> RecordEditor::finish_edit(EditCopy&& copy, const ChangedField& changed,
                                               std::vector<semantic::HandlerMutation> local) {
    if (auto r = apply_local_mutations_with_scope(copy, changed.repeat_scopes, std::move(local)); !r) return r;
    if (auto r = apply_after_set_callbacks(copy, changed); !r) return r;
    commit(std::move(copy));
    return {};
}

// ---- Encoding entry points ----

SemanticResult<std::vector<std::uint8_t>> RecordEditor::encode_node_at(const SchemaNode& node,
                                                                      const OwnedFieldValue& value,
                                                                      std::optional<std::size_t> subrecord_index) const {
    Encoder encoder(*this, &cache_, subrecord_index, record_);
    return encoder.encode_top(node, value);
}

SemanticResult<std::vector<std::uint8_t>> RecordEditor::encode_node_at_for_record(
    const SchemaNode& node, const OwnedFieldValue& value, std::size_t subrecord_index,
    const core::WritableRecord& record, const ValueCache& cache) const {
    Encoder encoder(*this, &cache, subrecord_index, record);
    return encoder.encode_top(node, value);
}

SemanticResult<std::pair<core::Signature, std::vector<std::uint8_t>>> RecordEditor::encode_path(
    std::string_view path, const OwnedFieldValue& value) const {
    auto found = find_node(path);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto* sub = (*found)->kind.get_if<K::Subrecord>();
    if (sub == nullptr) {
        return std::unexpected(SemanticError::encode_failed(std::string(path), "handler mutation path is not a subrecord"));
    }
    auto bytes = encode_node_at(*sub->payload, value, std::nullopt);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::pair(sub->signature, std::move(*bytes));
}

SemanticResult<OwnedFieldValue> RecordEditor::default_value_for_node_at(const SchemaNode& node,
                                                                        const schema::ExpressionFieldMap& fields,
                                                                        std::span<const std::uint64_t> index_path,
                                                                        const core::WritableRecord& record,
                                                                        std::optional<std::size_t> subrecord_index) const {
    Encoder encoder(*this, fields, subrecord_index, record);
    return encoder.default_top(node, index_path);
}

SemanticResult<FieldValue> RecordEditor::owned_to_handler_value_at(const SchemaNode& node, const OwnedFieldValue& value,
                                                                   std::optional<std::size_t> subrecord_index) const {
    Encoder encoder(*this, &cache_, subrecord_index, record_);
    encoder.overlay(node, value);
    return encoder.handler_value(node, value);
}

SemanticResult<FieldValue> RecordEditor::owned_to_handler_value_at_for_record(const SchemaNode& node,
                                                                              const OwnedFieldValue& value,
                                                                              std::size_t subrecord_index,
                                                                              const core::WritableRecord& record,
                                                                              const ValueCache& cache) const {
    Encoder encoder(*this, &cache, subrecord_index, record);
    encoder.overlay(node, value);
    return encoder.handler_value(node, value);
}

SemanticResult<const OwnedFieldValue*> RecordEditor::nested_value_at_for_record(
    const SchemaNode& node, const OwnedFieldValue& value, std::string_view path, std::uint64_t& counter,
    std::optional<std::size_t> subrecord_index, const core::WritableRecord& record, const ValueCache& cache) const {
    Encoder encoder(*this, &cache, subrecord_index, record);
    encoder.overlay(node, value);
    return encoder.nested_value(node, value, path, counter);
}

SemanticResult<bool> RecordEditor::set_nested_value(const SchemaNode& node, OwnedFieldValue& value, std::string_view path,
                                                    std::uint64_t& counter,
                                                    std::optional<OwnedFieldValue>& replacement) const {
    return set_nested_value_for_record(node, value, path, counter, replacement, std::nullopt, record_, cache_);
}

SemanticResult<bool> RecordEditor::set_nested_value_for_record(const SchemaNode& node, OwnedFieldValue& value,
                                                               std::string_view path, std::uint64_t& counter,
                                                               std::optional<OwnedFieldValue>& replacement,
                                                               std::optional<std::size_t> subrecord_index,
                                                               const core::WritableRecord& record,
                                                               const ValueCache& cache) const {
    Encoder encoder(*this, &cache, subrecord_index, record);
    encoder.overlay(node, value);
    // The union choices below are made before anything is replaced, on the value as given.
    return encoder.set_nested_value(node, value, path, counter, replacement);
}

schema::ExpressionFieldMap RecordEditor::expression_field_values_from(const ValueCache& cache) {
    schema::ExpressionFieldMap map;
    for (const CacheEntry& e : cache.entries()) collect_expression_field_values(e.path.text(), e.value, map);
    return map;
}

}  // namespace orvex::edit

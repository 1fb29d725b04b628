/*
 * Opens a stored record as an editable copy, decodes it once into a value cache and per-subrecord
 * codec lists, and applies edits to it by schema path. open copies every subrecord, runs the
 * after-load pass, then build_cache decodes either the changed working record or the untouched
 * source. Each edit finds its subrecord through the open record's grammar look-ups, builds the
 * payload bytes and their handler value with the encoder, and hands a Transaction to finish_edit,
 * which runs the pending mutations and the record after-set pass before committing. set alone can
 * keep its change in place without a transaction when nothing else is left to run.
 */
#include "edit/editor.hpp"

#include <utility>

#include "edit/after_load.hpp"
#include "edit/after_set.hpp"
#include "edit/mutations.hpp"
#include "edit/undo.hpp"
#include "io/list.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;

// Masked off the header flags by finish; every other flag bit of the source record passes through
// unchanged.
constexpr std::uint32_t kCompressedFlag = 0x40000;


}  // namespace

// ---- Opening and finishing ----

RecordEditor::RecordEditor(OpenRecord open)
    : values_(std::make_unique<std::pmr::monotonic_buffer_resource>(io::ListResource::get())), open_(std::move(open)) {}

// Fails with missing_record_schema when the package has no definition for the record's signature,
// and with the core error when the subrecords cannot be split out of the record.
SemanticResult<RecordEditor> RecordEditor::open(const semantic::SemanticContext& context, const core::Record& record,
                                                bool localized) {
    // The index names the definition in the package's record list; the open record keeps both the
    // definition pointer and this index.
    const auto index = context.schema().record_index(record.signature());
    if (!index) return std::unexpected(SemanticError::missing_record_schema(record.signature().to_string()));
    auto subs = record.subrecords();
    if (!subs) return std::unexpected(SemanticError::from_core(std::move(subs.error())));

    // The editor is built first so that the working record is filled in place inside it rather
    // than moved in afterwards.
    RecordEditor editor(OpenRecord{context, &context.package().records()[*index], *index, {}, {}, {}, localized});
    core::WritableRecord& working = editor.open_.record;
    working.signature = record.signature();
    working.flags = record.flags();
    working.form_id = record.form_id();
    working.form_version = record.form_version();
    working.subrecords.reserve(subs->size());
    // Each payload is copied into owned bytes, so the working record holds nothing of the source
    // record's storage and the source may be released once open returns.
    for (std::size_t i = 0; i < subs->size(); ++i) {
        const core::SubRecord s = (*subs)[i];
        const auto bytes = s.as_bytes();
        working.subrecords.push_back(core::WritableSubRecord{s.signature(), io::Bytes(bytes.begin(), bytes.end())});
    }

    // Only prefer_utf8 needs these codecs ahead of the after-load pass; under utf8 or windows_1252
    // the codec lists stay empty until build_cache fills them. Fields whose subrecord index lies
    // beyond the list are skipped.
    if (context.inline_encoding() == semantic::InlineEncoding::PreferUtf8) {
        // The codecs the stored record reads with; the decode after the pass replaces them.
        editor.open_.codecs.assign(working.subrecords.size(), {});
        auto view = semantic::RecordView::create(context, record, localized);
        if (!view) return std::unexpected(std::move(view.error()));
        auto fields = view->fields();
        if (!fields) return std::unexpected(std::move(fields.error()));
        for (auto& f : *fields) {
            if (f.subrecord_index < editor.open_.codecs.size()) editor.open_.codecs[f.subrecord_index] = std::move(f.inline_codecs);
        }
    }

    // `changed` reports whether the after-load pass altered the working record; it decides which
    // record the cache is decoded from.
    bool changed = false;
    if (auto r = run_after_load(editor.open_, changed); !r) return std::unexpected(std::move(r.error()));

    if (changed) {
        // A read-only record made from the working one, so build_cache decodes the bytes as they
        // stand after the pass.
        const core::Record copy = core::Record::from_writable(editor.open_.record);
        if (auto r = editor.build_cache(copy); !r) return std::unexpected(std::move(r.error()));
    } else {
        // The working record still holds the source's subrecords: decode those in place.
        if (auto r = editor.build_cache(record); !r) return std::unexpected(std::move(r.error()));
    }
    return editor;
}

// Decodes with addresses and with the values allocated from the editor's arena, then rebuilds the
// codec lists (one per working subrecord) and the value cache from the decoded fields. Nothing in
// the editor changes until the decode itself has succeeded, so a failure leaves the old cache and
// codecs.
SemanticResult<void> RecordEditor::build_cache(const core::Record& decoded) {
    auto view = semantic::RecordView::create(open_.context, decoded, open_.localized);
    if (!view) return std::unexpected(std::move(view.error()));
    auto fields = view->fields({.addresses = true, .values = values_.get()});
    if (!fields) return std::unexpected(std::move(fields.error()));
    // Assigning, not appending, drops the codecs collected before the after-load pass; the list is
    // sized by the working record, which holds the same subrecords as `decoded` here.
    open_.codecs.assign(open_.record.subrecords.size(), {});
    io::List<CacheEntry> entries;
    entries.reserve(fields->size());
    for (auto& f : *fields) {
        if (f.subrecord_index < open_.codecs.size()) open_.codecs[f.subrecord_index] = std::move(f.inline_codecs);
        // Schema paths stay borrowed from the package, which the editor holds.
        entries.push_back(CacheEntry{std::move(f.path), f.occurrence, std::move(f.value).into_record_value()});
    }
    // The cache is replaced whole rather than updated entry by entry.
    open_.cache = ValueCache::from_entries(std::move(entries));
    return {};
}

// consumed_ is set first; the record, codecs and cache are then reset to empty values, so later
// reads see an empty record rather than moved-from state.
core::WritableRecord RecordEditor::finish() {
    consumed_ = true;
    core::WritableRecord out = std::move(open_.record);
    out.flags &= ~kCompressedFlag;
    open_.record = core::WritableRecord{};
    open_.codecs = {};
    open_.cache = ValueCache{};
    return out;
}

// ---- Edits by schema path ----

SemanticResult<void> RecordEditor::set(std::string_view path, std::uint64_t occurrence, OwnedFieldValue value) {
    // Only top-level subrecord nodes are accepted. The occurrence picks which of the node's
    // assigned subrecords, counted in file order, is replaced; too few occurrences fail in
    // assigned_subrecord_index.
    auto found = open_.find_subrecord(path, "only top-level subrecords can be replaced");
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    auto index = open_.assigned_subrecord_index(open_.record, path, occurrence);
    if (!index) return std::unexpected(std::move(index.error()));
    const std::size_t i = *index;
    // The payload node is what the value describes; `node` is the subrecord node whose path keys
    // the cache.
    const SchemaNode& payload = payload_node(node);

    auto normalized = open_.normalize_value(payload.path, std::move(value));
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    // The value decoded before the edit, or null; it feeds the value pass, the shape check below
    // and keep_unchanged.
    const FieldValue* previous = open_.cache.find(path, occurrence);
    auto tree = run_value_after_set(open_, payload, std::move(*normalized), previous, i);
    if (!tree) return std::unexpected(std::move(tree.error()));

    // Recorded inline codecs are keyed by index path inside the value, so when an array changes
    // length under prefer_utf8 they could attach to other strings; such an edit is refused unless
    // the subrecord has no recorded codecs.
    if (open_.context.inline_encoding() == semantic::InlineEncoding::PreferUtf8 && i < open_.codecs.size() &&
        previous != nullptr && !open_.codecs[i].empty() && !semantic::same_array_shape(*previous, tree->value)) {
        return std::unexpected(SemanticError::encode_failed(
            std::string(path), "array shape changes require an explicit codec for affected inline strings"));
    }

    // The encoder reads the cache and record as they stand and looks up subrecord i's recorded
    // codecs.
    auto encoder = open_.encoder(open_.cache, i, open_.record);
    // Places the edit leaves as they were keep their bytes.
    if (previous != nullptr) encoder.keep_unchanged(*previous, open_.record.subrecords[i].data);
    auto bytes = encoder.encode_top(payload, tree->value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The handler form of the new value, carrying the member spans from the encode just done, is
    // what the cache will hold.
    auto cached = encoder.handler_value(payload, tree->value);
    if (!cached) return std::unexpected(std::move(cached.error()));
    keep_raw_payload(*tree, *bytes, *cached);

    // The record with the new payload, read under the grammar: in place, kept only when nothing
    // else is left to run; otherwise, and on any failure or exception, the old payload goes back
    // and the edit runs on a transaction's copy.
    io::Bytes& payload_slot = open_.record.subrecords[i].data;
    // The new bytes go into the slot so that changed_field_at reads the record as edited; the Undo
    // holds the old bytes until keep or revert decides.
    Undo undo(payload_slot, std::exchange(payload_slot, std::move(*bytes)));
    auto changed = open_.changed_field_at(open_.record, i);
    // The in-place path: the field decodes, the value pass left no mutations, and no record
    // after-set pass applies to this change.
    if (changed && tree->mutations.empty() && !has_record_after_set(open_, *changed)) {
        // Replaces a cached value (the field decoded before the edit): a move, nothing thrown.
        open_.cache.put(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(*cached));
        undo.keep();
        return {};
    }
    // revert restores the old payload and hands back the new one, so the transaction starts from
    // the unedited record and puts the new payload into its own copy.
    bytes.emplace(undo.revert());
    // The decode error is returned only after the old payload is back in place.
    if (!changed) return std::unexpected(std::move(changed.error()));
    Transaction tx = Transaction::begin(open_);
    tx.record.subrecords[i].data = std::move(*bytes);
    tx.cache.put(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(*cached));
    tx.pending = std::move(tree->mutations);
    // Commits only when the mutations and the record pass succeed; otherwise the transaction is
    // dropped and the editor stays as it was.
    return finish_edit(std::move(tx), *changed);
}

// Encodes in two steps: the bytes through an encoder with no subrecord index, so no recorded
// codecs apply, then the handler value through one at `index`, which first takes over what the
// first encoder recorded so that its union choices and spans match the bytes. The editor itself is
// not changed.
SemanticResult<RecordEditor::NewSubrecord> RecordEditor::new_subrecord(const SchemaNode& node, std::size_t index,
                                                                       OwnedFieldValue value) const {
    const SchemaNode& payload = payload_node(node);
    auto normalized = open_.normalize_value(payload.path, std::move(value));
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    // No previous value: a new subrecord has none.
    auto tree = run_value_after_set(open_, payload, std::move(*normalized), nullptr, index);
    if (!tree) return std::unexpected(std::move(tree.error()));

    // A new subrecord has no recorded codecs.
    auto encoder = open_.encoder(open_.cache, std::nullopt, open_.record);
    auto bytes = encoder.encode_top(payload, tree->value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto at_index = open_.encoder(open_.cache, index, open_.record);
    at_index.take_encoded(encoder);
    auto cached = at_index.handler_value(payload, tree->value);
    if (!cached) return std::unexpected(std::move(cached.error()));
    keep_raw_payload(*tree, *bytes, *cached);
    // `node` must be a subrecord node; its signature comes from the Subrecord kind.
    return NewSubrecord{core::WritableSubRecord{node.kind.get_if<NodeKind::Subrecord>()->signature, std::move(*bytes)},
                        std::move(*cached), std::move(tree->mutations)};
}

// The new subrecord goes where insertion_index places it among the record's top-level subrecords;
// its occurrence is counted from the grammar as it was before the insert.
SemanticResult<void> RecordEditor::insert(std::string_view path, OwnedFieldValue value) {
    auto found = open_.find_subrecord(path, "only top-level subrecords can be inserted");
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    auto index = open_.insertion_index(open_.record, node, {});
    if (!index) return std::unexpected(std::move(index.error()));
    const std::size_t i = *index;
    auto before = open_.grammar_for(open_.record);
    if (!before) return std::unexpected(std::move(before.error()));
    // E.g. with two subrecords of the node before index i, the new one takes occurrence 2 and any
    // later ones move up in the cache.
    const std::uint64_t occurrence = occurrences_before(*before, path, i);
    auto made = new_subrecord(node, i, std::move(value));
    if (!made) return std::unexpected(std::move(made.error()));
    // The room check runs after the value is built, so value errors are reported first; its
    // failure is returned as it is.
    if (auto room = open_.check_room_for(*before, node); !room) return room;

    Transaction tx = Transaction::begin(open_);
    tx.insert_subrecord(i, std::move(made->subrecord));
    auto changed = open_.changed_field_at(tx.record, i);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // changed_field_at cannot tell that the subrecord is new, so the edit kind is set here.
    changed->edit = ChangedField::Edit::Insert;
    tx.cache.insert_occurrence(semantic::SharedBytes::borrowed(node.path), occurrence, std::move(made->cached));
    tx.pending = std::move(made->mutations);
    return finish_edit(std::move(tx), *changed);
}

// find_subrecord only validates the path here; its node is not needed for a removal.
SemanticResult<void> RecordEditor::remove(std::string_view path, std::uint64_t occurrence) {
    if (auto found = open_.find_subrecord(path, "only top-level subrecords can be removed"); !found) {
        return std::unexpected(std::move(found.error()));
    }
    auto index = open_.assigned_subrecord_index(open_.record, path, occurrence);
    if (!index) return std::unexpected(std::move(index.error()));
    auto changed = open_.changed_field_at(open_.record, *index);
    if (!changed) return std::unexpected(std::move(changed.error()));
    changed->edit = ChangedField::Edit::Remove;

    Transaction tx = Transaction::begin(open_);
    tx.erase_subrecord(*index);
    tx.cache.remove_occurrence(path, occurrence);
    return finish_edit(std::move(tx), *changed);
}

// The pending mutations are taken out of the transaction, leaving it empty, and applied within the
// changed field's repeat scopes; then the record after-set pass runs, and commit moves the
// transaction into the editor. Any failure returns before commit.
SemanticResult<void> RecordEditor::finish_edit(Transaction&& tx, const ChangedField& changed) {
    MutationApplier applier(open_, tx);
    if (auto r = applier.apply_local(changed.repeat_scopes, std::exchange(tx.pending, {})); !r) return r;
    if (auto r = run_record_after_set(open_, tx, changed); !r) return r;
    std::move(tx).commit(open_);
    return {};
}

}  // namespace orvex::edit

#pragma once
// The record editor: one record opened as an editable copy, changed through the schema of its
// type, and finished into a writable record for the plugin writer or patcher.
//
//   auto editor = RecordEditor::open(context, record, localized);   // after-load pass, one decode
//   editor->set("WEAP/3:Name", 0, OwnedFieldValue::from_string("Sword"));
//   core::WritableRecord out = editor->finish();                     // compressed flag cleared
//
// The editor keeps its own copies (open_record.hpp): the working record, the context's
// registries (the package, handlers and decoders are shared, not copied), the value cache and
// the recorded codecs. The host may release the context and the source record once it is open.
// The value cache as the record first decodes is made in an arena of the editor's, released
// whole with it: a record of many thousands of values takes its lists in a few blocks, not as
// many pieces of the C library's heap. The values of later edits are the heap's, as usual.
//
// Every edit is a transaction (transaction.hpp): it computes everything on the side and changes
// the editor only when every step succeeded; a failed edit leaves the record, the value cache
// and the codec lists exactly as they were. Its steps live in their own files: the after-load
// pass (after_load.hpp), the after-set passes (after_set.hpp), the mutation applier
// (mutations.hpp); the bytes come from the encoder of the semantic layer.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/writer.hpp"
#include "edit/open_record.hpp"
#include "edit/transaction.hpp"
#include "semantic/address.hpp"
#include "semantic/context.hpp"
#include "semantic/view.hpp"

namespace orvex::edit {

class RecordEditor {
public:
    // Opens `record` under its definition in the context's package: copies it, runs the
    // after-load pass, decodes it once into the value cache and the codec lists.
    [[nodiscard]] static SemanticResult<RecordEditor> open(const semantic::SemanticContext& context,
                                                           const core::Record& record, bool localized);

    RecordEditor(RecordEditor&&) noexcept = default;
    // This editor's values go before the arena that holds them.
    RecordEditor& operator=(RecordEditor&& other) noexcept {
        open_ = std::move(other.open_);
        consumed_ = other.consumed_;
        values_ = std::move(other.values_);
        return *this;
    }

    // ---- State ----
    [[nodiscard]] bool consumed() const noexcept { return consumed_; }
    // Moves the working record out with the compressed-payload flag 0x40000 cleared and marks
    // the editor consumed. Only for an open editor.
    [[nodiscard]] core::WritableRecord finish();

    [[nodiscard]] const core::WritableRecord& record() const noexcept { return open_.record; }
    [[nodiscard]] const ValueCache& value_cache() const noexcept { return open_.cache; }
    [[nodiscard]] const semantic::CodecOverrides& codecs() const noexcept { return open_.codecs; }
    [[nodiscard]] bool localized() const noexcept { return open_.localized; }
    [[nodiscard]] const semantic::SemanticContext& context() const noexcept { return open_.context; }
    [[nodiscard]] const schema::SchemaRecord& definition() const noexcept { return *open_.definition; }
    // The open record, for the editing steps' look-ups.
    [[nodiscard]] const OpenRecord& open_record() const noexcept { return open_; }

    // ---- Edits by schema path ----
    [[nodiscard]] SemanticResult<void> set(std::string_view path, std::uint64_t occurrence, OwnedFieldValue value);
    [[nodiscard]] SemanticResult<void> insert(std::string_view path, OwnedFieldValue value);
    [[nodiscard]] SemanticResult<void> remove(std::string_view path, std::uint64_t occurrence);

    // ---- Edits by field address ----
    // An address names a value of a snapshot of this editor's record. It must belong to the
    // working record (signature, FormID) and the package (payload digest) and be current (the
    // structure hash of the fields as they decode now); the value steps walk into the field's
    // value. Each edit is one set, insert or removal of a top-level subrecord occurrence.

    // The field the address names, decoded afresh.
    [[nodiscard]] SemanticResult<semantic::Field> addressed_field(const semantic::FieldAddress& address) const;
    // Replaces the addressed value; the rest of the subrecord keeps its decoded values.
    [[nodiscard]] SemanticResult<void> set_at(const semantic::FieldAddress& address, OwnedFieldValue value);
    // Appends to an addressed array, inserts before an addressed array element, or, for a whole
    // subrecord that is not an array, inserts a new subrecord before it.
    [[nodiscard]] SemanticResult<void> insert_at(const semantic::FieldAddress& address, OwnedFieldValue value);
    // Removes the subrecord occurrence, the addressed array element, or makes the addressed
    // struct member absent.
    [[nodiscard]] SemanticResult<void> remove_at(const semantic::FieldAddress& address);
    // A new subrecord of the field's node directly before the field: it takes the field's
    // occurrence number, and the field and its later namesakes move up by one.
    [[nodiscard]] SemanticResult<void> insert_before_addressed_field(const semantic::Field& field, OwnedFieldValue value);

    // ---- Inline string codecs by address ----
    // Forces the codec (utf8 or windows_1252) of the inline localizable string at `string_path`
    // inside the addressed value; the stored bytes are read with it from now on.
    [[nodiscard]] SemanticResult<void> set_inline_encoding_at(const semantic::FieldAddress& address,
                                                              std::string_view string_path,
                                                              semantic::InlineEncoding encoding);
    // Forces the codec and stores `text` at the address, written with it.
    [[nodiscard]] SemanticResult<void> set_string_at_with_encoding(const semantic::FieldAddress& address,
                                                                   std::string_view string_path,
                                                                   semantic::InlineEncoding encoding, std::string text);

    // ---- Decoding ----
    // The working record decoded afresh, with the editor's codecs; every value self-contained.
    [[nodiscard]] SemanticResult<semantic::FieldList> fields() const { return open_.fields(); }

private:
    explicit RecordEditor(OpenRecord open);

    [[nodiscard]] SemanticResult<void> build_cache(const core::Record& decoded);
    // A new subrecord of the node holding `value`, to go at `index`: the value normalised and
    // its value pass run, its bytes (no codecs are recorded for it yet), its handler value for
    // the value cache and the mutations the pass left.
    struct NewSubrecord {
        core::WritableSubRecord subrecord;
        FieldValue cached;
        std::vector<semantic::HandlerMutation> mutations;
    };
    [[nodiscard]] SemanticResult<NewSubrecord> new_subrecord(const schema::SchemaNode& node, std::size_t index, OwnedFieldValue value) const;
    // The end of every edit: the pending mutations, the record pass, then the commit.
    [[nodiscard]] SemanticResult<void> finish_edit(Transaction&& tx, const ChangedField& changed);

    // The arena of the first decode's values (declared first: it goes after them).
    std::unique_ptr<std::pmr::monotonic_buffer_resource> values_;
    OpenRecord open_;
    bool consumed_ = false;
};

// The value that address steps select inside an owned copy of a decoded value, walked in step
// with the decoded value (which names the struct members); failures are EncodeFailed at `path`.
[[nodiscard]] SemanticResult<OwnedFieldValue*> owned_target(OwnedFieldValue& owned, const FieldValue& decoded,
                                                            std::span<const semantic::ValueStep> steps,
                                                            std::string_view path);

}  // namespace orvex::edit

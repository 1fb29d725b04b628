/*
 * Wraps a record editor opened on one record, runs fuzzer-chosen edits through edit(), and keeps
 * the latest snapshot as text plus a lazily parsed JSON copy and up to three older parsed copies.
 * refresh() runs after each successful edit and moves the previous parsed copy into the history. A
 * failed edit must leave a message and an unchanged snapshot. finish() writes the finished record
 * into a one-group Skyrim SE plugin, reopens it and compares what it reads with the last snapshot.
 * edit_fuzzed_record decodes the options and the record from the input, runs the steps, then calls
 * finish().
 */
#include "editor_session.hpp"

namespace orvex::fuzz {

namespace {

// When the history is full, the oldest snapshot is dropped before a new one is added.
constexpr std::size_t kOlderSnapshots = 3;

// What a snapshot shows of the record's structure: the structure hash and each field's path.
nlohmann::json structure_of(const nlohmann::json& doc) {
    // finish() compares only this (the hash and the field paths) when a codec was forced during
    // the session, instead of the full snapshot text.
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& f : doc.at("fields")) paths.push_back(f.at("path"));
    return nlohmann::json{{"structure_hash", doc.at("structure_hash")}, {"paths", std::move(paths)}};
}

}  // namespace

EditorSession::EditorSession(const OrvexSemanticContext* context, const OrvexRecord* record, bool localized)
    : context_(context), record_(record), localized_(localized) {
    arm_error_slot();
    editor_ = orvex_record_editor_new(context, record, localized);
    if (editor_ == nullptr) {
        check_failure("orvex_record_editor_new");
        return;
    }
    // The first snapshot is taken at open and kept in first_text_ for finish()'s check of an
    // untouched record.
    refresh();
    first_text_ = text_;
}

EditorSession::~EditorSession() { orvex_record_editor_free(editor_); }

// With no history yet, this falls back to the latest snapshot. Otherwise pick wraps around the
// count: pick 7 with three older snapshots gives index 1.
const nlohmann::json& EditorSession::older_snapshot(std::size_t pick) {
    return older_.empty() ? snapshot() : older_[pick % older_.size()];
}

std::string EditorSession::snapshot_text(char* text) const {
    // A null result becomes an "error: " text, so a failed snapshot still compares as a string. A
    // non-null text is copied and then freed.
    if (text == nullptr) return std::string("error: ") + orvex_last_error();
    std::string out(text);
    orvex_string_free(text);
    return out;
}

void EditorSession::refresh() {
    arm_error_slot();
    char* text = orvex_record_editor_snapshot_json(editor_);
    if (text == nullptr) check_failure("orvex_record_editor_snapshot_json");
    // Only a snapshot that was parsed and is not null enters the history, so older_ holds just the
    // snapshots that a step actually asked for.
    if (parsed_ && !doc_.is_null()) {
        if (older_.size() == kOlderSnapshots) older_.erase(older_.begin());
        older_.push_back(std::move(doc_));
    }
    text_ = snapshot_text(text);
    // Cleared so that the next snapshot() call parses the new text.
    doc_ = nullptr;
    parsed_ = false;
}

const nlohmann::json& EditorSession::snapshot() {
    if (!parsed_) {
        parsed_ = true;
        // An "error: ..." text does not start with "{", so doc_ stays null for it.
        if (text_.starts_with("{")) {
            doc_ = nlohmann::json::parse(text_, nullptr, false);
            ORVEX_FUZZ_CHECK(!doc_.is_discarded(), "editor snapshot is not JSON");
        }
    }
    return doc_;
}

void EditorSession::edit(const char* call, const std::function<int32_t(OrvexRecordEditor*)>& run) {
    arm_error_slot();
    const int32_t status = run(editor_);
    // A status of 0 means success; any other status must be exactly -1.
    if (status == 0) {
        edited_ = true;
        refresh();
        return;
    }
    ORVEX_FUZZ_CHECK(status == -1, call);
    check_failure(call);
    const std::string message = orvex_last_error();
    // Argument and JSON-text problems are found before the editor is reached.
    if (message.starts_with("invalid argument in ") || message.starts_with("JSON error: ")) return;
    // A fresh snapshot must equal text_, the snapshot taken after the last successful edit.
    const std::string now = snapshot_text(orvex_record_editor_snapshot_json(editor_));
    ORVEX_FUZZ_CHECK(now == text_, std::string(call) + " failed (" + message + ") but changed the record");
}

void EditorSession::finish() {
    // No edit took effect: unless the after-load pass changed the record, the editor gives it back.
    const auto original = subrecords_of(record_);
    ORVEX_FUZZ_CHECK(original.has_value(), "an opened record has readable subrecords");
    const bool untouched = !edited_ && first_text_ == snapshot_text(orvex_semantic_snapshot_json(context_, record_, localized_));

    // The group is labelled with the original record's signature.
    std::uint8_t signature[4];
    orvex_record_signature(record_, signature);
    arm_error_slot();
    OrvexWritableRecord* finished = orvex_record_editor_finish(editor_);
    if (finished == nullptr) {
        check_failure("orvex_record_editor_finish");
        return;
    }
    OrvexPluginWriter* writer = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    OrvexWritableGroup* group = orvex_writable_group_new(signature, 0);
    ORVEX_FUZZ_CHECK(writer != nullptr && group != nullptr, "writer");
    ORVEX_FUZZ_CHECK(orvex_writable_group_add_record(group, finished) == 0, "add the finished record");
    ORVEX_FUZZ_CHECK(orvex_plugin_writer_add_group(writer, group) == 0, "add its group");
    std::size_t len = 0;
    arm_error_slot();
    std::uint8_t* bytes = orvex_plugin_writer_write_to_bytes(writer, &len);
    // The writer is freed at once; the written bytes stay with the caller until orvex_bytes_free
    // at the end.
    orvex_plugin_writer_free(writer);
    if (bytes == nullptr) {
        check_failure("orvex_plugin_writer_write_to_bytes");
        return;
    }
    OrvexPlugin* written = orvex_plugin_open_from_bytes(bytes, len, ORVEX_GAME_SKYRIM_SE);
    ORVEX_FUZZ_CHECK(written != nullptr, "the written plugin opens");
    const OrvexRecord* again = only_record(written);
    ORVEX_FUZZ_CHECK(again != nullptr, "the written plugin holds the record");

    if (untouched) {
        const auto now = subrecords_of(again);
        ORVEX_FUZZ_CHECK(now && *now == *original, "an editor finished without edits changed the record");
    }
    const std::string reread = snapshot_text(orvex_semantic_snapshot_json(context_, again, localized_));
    // When a codec was forced, only the structure must match. Otherwise the reread text must equal
    // the last snapshot exactly. snapshot() parses text_ here if it has not been parsed yet.
    if (forced_codec_ && !snapshot().is_null()) {
        const nlohmann::json doc = nlohmann::json::parse(reread, nullptr, false);
        ORVEX_FUZZ_CHECK(!doc.is_discarded() && structure_of(doc) == structure_of(doc_),
                         "the finished record's structure differs from the editor's last snapshot");
    } else {
        // Both texts are cut to 400 characters to keep the message short.
        ORVEX_FUZZ_CHECK(reread == text_, "the finished record reads otherwise than the editor's last snapshot:\n  " +
                                              text_.substr(0, 400) + "\n  " + reread.substr(0, 400));
    }
    orvex_plugin_free(written);
    orvex_bytes_free(bytes, len);
}

void edit_fuzzed_record(ByteSpan data, std::size_t max_steps, const std::function<void(EditorSession&, Input&)>& step) {
    Input in(data);
    const std::uint8_t options = in.u8();
    const ByteSpan record_bytes = take_record(in);
    // Without record bytes there is nothing to open, so the input is skipped.
    if (record_bytes.empty()) return;
    const Bytes file = plugin_around_record(record_bytes);
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(file.data(), file.size(), ORVEX_GAME_SKYRIM_SE);
    const OrvexRecord* record = plugin != nullptr ? only_record(plugin) : nullptr;
    if (record != nullptr) {
        // Bit 0 selects localized, and bits 1-2 give a context value from 0 to 3; options 0x05
        // gives localized with context value 2.
        EditorSession session(skyrim_se_context((options >> 1) & 3), record, (options & 1) != 0);
        if (session.is_open()) {
            // Steps stop at max_steps or when the input runs out; finish() runs even if no step
            // ran.
            for (std::size_t i = 0; i < max_steps && !in.empty(); ++i) step(session, in);
            session.finish();
        }
    }
    // The session's scope ends before the plugin that holds the record is freed.
    orvex_plugin_free(plugin);
}

}  // namespace orvex::fuzz

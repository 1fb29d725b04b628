#pragma once
// A record editor under test, shared by the editor and address harnesses. Every edit goes
// through `edit`, which checks the rule that an edit succeeds whole or changes nothing: a
// failure leaves a message and the same snapshot; a success is followed by a new snapshot.
// `finish` checks what the editor gives back: opened and finished with no edit taking effect,
// the record it was opened on (when the after-load pass left it alone); written into a plugin
// and read again, a record that decodes as the editor's last snapshot showed.
#include <functional>
#include <string>

#include "harness.hpp"

namespace orvex::fuzz {

class EditorSession {
public:
    EditorSession(const OrvexSemanticContext* context, const OrvexRecord* record, bool localized);
    ~EditorSession();
    EditorSession(const EditorSession&) = delete;
    EditorSession& operator=(const EditorSession&) = delete;

    bool is_open() const { return editor_ != nullptr; }
    // The document of the last snapshot, or null when that snapshot failed (parsed on first use).
    const nlohmann::json& snapshot();
    // The documents of earlier snapshots are kept for stale addresses; this one is one of them.
    const nlohmann::json& older_snapshot(std::size_t pick);

    // Runs one edit (a call that returns 0 or -1) and checks its outcome.
    void edit(const char* call, const std::function<int32_t(OrvexRecordEditor*)>& run);
    // Forced inline codecs make the editor read strings as no fresh decode does; `finish` then
    // compares the structure only.
    void note_forced_codec() { forced_codec_ = true; }

    void finish();

private:
    // Takes a new snapshot into text_ and doc_ ("error: <message>" when it fails).
    void refresh();
    std::string snapshot_text(char* text) const;

    const OrvexSemanticContext* context_;
    const OrvexRecord* record_;
    bool localized_;
    OrvexRecordEditor* editor_ = nullptr;
    std::string first_text_;
    std::string text_;
    nlohmann::json doc_;
    bool parsed_ = false;  // doc_ holds text_ parsed
    std::vector<nlohmann::json> older_;
    bool edited_ = false;
    bool forced_codec_ = false;
};

// The body of a harness that edits one record: an options byte (bit 0: localized plugin;
// bits 1-2: the context's forced inline encoding), the record (24-byte header and the payload
// its size field asks for), then `step` at most `max_steps` times while input is left, and the
// checks of `finish`.
void edit_fuzzed_record(ByteSpan data, std::size_t max_steps, const std::function<void(EditorSession&, Input&)>& step);

}  // namespace orvex::fuzz

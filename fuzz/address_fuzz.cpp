// The texts of the record editor's JSON functions: field addresses, wire values, schema paths
// and replacement texts as the fuzzer writes them, under the built-in Skyrim SE package.
// Input: an options byte (bit 0: localized plugin; bits 1-2: the context's forced inline
// encoding), the record (24-byte header and the payload its size field asks for), then calls
// until the input ends: an operation byte (low nibble: set, insert or remove at an address,
// insert by path, codec choice, codec choice with a text; high nibble: the codec code), then
// three NUL-terminated texts: the address, the value (the replacement text for the codec call
// with a text) and the schema path.
// Checks (see editor_session.hpp): a failed call leaves a message and the record as it was; the
// finished record decodes as the last snapshot showed.
#include <string>

#include "editor_session.hpp"

namespace {

using namespace orvex::fuzz;

constexpr std::size_t kMaxCalls = 16;

void run_call(EditorSession& session, Input& in) {
    const std::uint8_t op = in.u8();
    const std::string address = in.text_until_zero();
    const std::string value = in.text_until_zero();
    const std::string path = in.text_until_zero();
    const std::uint32_t codec = op >> 4;
    const char* a = address.c_str();
    const char* v = value.c_str();
    const char* p = path.c_str();
    switch (op % 6) {
        case 0:
            session.edit("orvex_record_editor_set_at_json", [&](OrvexRecordEditor* e) { return orvex_record_editor_set_at_json(e, a, v); });
            break;
        case 1:
            session.edit("orvex_record_editor_insert_at_json",
                         [&](OrvexRecordEditor* e) { return orvex_record_editor_insert_at_json(e, a, v); });
            break;
        case 2:
            session.edit("orvex_record_editor_remove_at_json", [&](OrvexRecordEditor* e) { return orvex_record_editor_remove_at_json(e, a); });
            break;
        case 3:
            session.edit("orvex_record_editor_insert_json", [&](OrvexRecordEditor* e) { return orvex_record_editor_insert_json(e, p, v); });
            break;
        case 4:
            session.note_forced_codec();
            session.edit("orvex_record_editor_select_inline_encoding_at_json",
                         [&](OrvexRecordEditor* e) { return orvex_record_editor_select_inline_encoding_at_json(e, a, p, codec); });
            break;
        default:
            session.note_forced_codec();
            session.edit("orvex_record_editor_set_inline_string_at_json",
                         [&](OrvexRecordEditor* e) { return orvex_record_editor_set_inline_string_at_json(e, a, p, codec, v); });
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    edit_fuzzed_record(ByteSpan(data, size), kMaxCalls, run_call);
    return 0;
}

/*
 * Implements the shared harness helpers declared in harness.hpp. A failing check prints its place,
 * condition, detail and the library's last error, then aborts. The error-slot probe first plants a
 * known message with a deliberately failing call, so a later failure can be told apart from a
 * stale message. Input hands out the fuzzer's bytes in order and never reads past the end. The
 * temporary folder and the Skyrim SE contexts are function-local statics, made on first use and
 * torn down at process exit; the plugin helpers frame a single record so the library can open it
 * and hand it back.
 */
#include "harness.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace orvex::fuzz {

void check_failed(const char* file, int line, const char* condition, std::string_view detail) {
    // The detail is a string_view that need not end in a zero byte, so it is printed with an
    // explicit length through %.*s.
    std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n  last error: %s\n", file, line, condition,
                 static_cast<int>(detail.size()), detail.data(), orvex_last_error());
    std::abort();
}

namespace {
// The message of orvex_load_order_push with a NULL load order: no call made by a harness
// otherwise gives it.
std::string armed_text;
}  // namespace

// The push with a NULL load order is made to fail on purpose, and its message is captured once, on
// the first call. Every later call only resets the slot to that same text.
void arm_error_slot() {
    orvex_load_order_push(nullptr, "", 0);
    if (armed_text.empty()) armed_text = orvex_last_error();
}

// A failure counts as reported only when the slot is non-empty and holds something other than the
// planted text. This only works if arm_error_slot ran before the failing call.
bool failed_with_message() {
    const char* now = orvex_last_error();
    return now[0] != '\0' && armed_text != now;
}

void check_failure(const char* call) { ORVEX_FUZZ_CHECK(failed_with_message(), std::string(call) + " failed without a message"); }

// The count is clamped to what is left, so pos_ never passes the end. At the end, subspan(pos_, 0)
// with pos_ equal to the size is a valid empty span. For example, with 3 bytes left, take(10)
// returns those 3 bytes.
ByteSpan Input::take(std::size_t n) {
    const std::size_t k = std::min(n, left());
    const ByteSpan out = bytes_.subspan(pos_, k);
    pos_ += k;
    return out;
}

// The terminating zero is consumed but not stored. Past the end, u8 would give zeros, but the loop
// checks empty() first, so an unterminated tail simply ends the text.
std::string Input::text_until_zero() {
    std::string out;
    while (!empty()) {
        const std::uint8_t b = u8();
        if (b == 0) break;
        out.push_back(static_cast<char>(b));
    }
    return out;
}

namespace {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one and falls back to /tmp.
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/orvex-fuzz-XXXXXX";
        // mkdtemp rewrites the XXXXXX in the pattern's own buffer, so after this call pattern
        // holds the real folder name.
        if (mkdtemp(pattern.data()) == nullptr) check_failed(__FILE__, __LINE__, "mkdtemp", pattern);
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps remove_all from throwing while statics are being destroyed
        // at exit.
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::string temp_path(std::string_view name) {
    // Being a function-local static, the folder is created on the first call and removed when the
    // process exits.
    static TempFolder folder;
    return (folder.path / name).string();
}

void write_file(const std::string& path, ByteSpan bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ORVEX_FUZZ_CHECK(f != nullptr, path);
    // fwrite is skipped for empty input, so an empty span's data pointer is never used. Both
    // fclose and the write result are checked after the file is closed.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ORVEX_FUZZ_CHECK(std::fclose(f) == 0 && written, path);
}

namespace {

// Each context is made when first asked for: a replay of a few seeds needs one or two of them.
struct Contexts {
    OrvexSchemaPackage* package = nullptr;
    // There is one slot for each inline-encoding code from 0 to 3. Each stays null until get asks
    // for it.
    OrvexSemanticContext* by_code[4] = {};
    Contexts() {
        OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
        ORVEX_FUZZ_CHECK(catalog != nullptr, "built-in catalog");
        package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
        // The package has already been taken from the catalog by the time the catalog is freed.
        orvex_schema_catalog_free(catalog);
        ORVEX_FUZZ_CHECK(package != nullptr, "built-in package");
    }
    ~Contexts() {
        for (auto* c : by_code) orvex_semantic_context_free(c);
        orvex_schema_package_free(package);
    }
    const OrvexSemanticContext* get(unsigned code) {
        // c is a reference into by_code, so assigning it below caches the new context for later
        // calls.
        OrvexSemanticContext*& c = by_code[code];
        if (c == nullptr) {
            // Code 0 builds a context with no forced encoding; codes 1 to 3 pass the code through
            // unchanged.
            c = code == 0 ? orvex_semantic_context_new(package) : orvex_semantic_context_new_with_inline_encoding(package, code);
            ORVEX_FUZZ_CHECK(c != nullptr, "built-in context");
        }
        return c;
    }
};

}  // namespace

const OrvexSemanticContext* skyrim_se_context(unsigned inline_encoding) {
    static Contexts contexts;
    // Masking keeps the index within the four slots; for example, 5 & 3 gives 1.
    return contexts.get(inline_encoding & 3);
}

namespace {

// Reads the outline of a document: nesting depth 1 is the top object's members, 2 the items of
// a top-level array.
class OutlineReader : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonOutline outline;
    bool object_at_top = false;

    bool null() override { return value("null"); }
    bool boolean(bool) override { return value("boolean"); }
    bool number_integer(number_integer_t) override { return value("number"); }
    bool number_unsigned(number_unsigned_t) override { return value("number"); }
    bool number_float(number_float_t, const string_t&) override { return value("number"); }
    bool string(string_t&) override { return value("string"); }
    bool binary(binary_t&) override { return value("binary"); }
    // value() runs before depth_ is raised, so the top object itself is recorded nowhere, and its
    // members arrive at depth 1.
    bool start_object(std::size_t) override {
        if (depth_ == 0) object_at_top = true;
        value("object");
        ++depth_;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override {
        value("array");
        ++depth_;
        return true;
    }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        // Only top-level keys are tracked, so keys inside nested objects never overwrite key_.
        if (depth_ == 1) key_ = k;
        return true;
    }
    // Returning false stops the parse, and sax_parse then returns false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Anything at depth 2 adds one to the current key's length. A nested container counts as one
    // item, and its own contents (depth 3 and deeper) are ignored. For example, {"a":[1,[2,3]]}
    // gives a: array, length 2.
    bool value(const char* kind) {
        if (depth_ == 1) {
            outline.members[key_].kind = kind;
        } else if (depth_ == 2) {
            ++outline.members[key_].length;
        }
        return true;
    }
    int depth_ = 0;
    std::string key_;
};

}  // namespace

JsonOutline outline_json(char* text, const char* what) {
    ORVEX_FUZZ_CHECK(text != nullptr, what);
    const std::string_view view(text);
    OutlineReader reader;
    const bool parsed = nlohmann::json::sax_parse(view, &reader);
    // The first 200 characters are copied before the text is freed, because the view points into
    // that text.
    const std::string start(view.substr(0, 200));
    orvex_string_free(text);
    ORVEX_FUZZ_CHECK(parsed && reader.object_at_top, std::string(what) + " is not a JSON object: " + start);
    return std::move(reader.outline);
}

namespace {

// Values are written little-endian, low byte first.
void put_u16(Bytes& b, std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put_u32(Bytes& b, std::uint32_t v) {
    put_u16(b, std::uint16_t(v));
    put_u16(b, std::uint16_t(v >> 16));
}
void put_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// The "TES4" record: HEDR with version 1.7, one record, next object id 0x800.
Bytes file_header() {
    Bytes hedr;
    // HEDR's size is 12, which matches the three u32 values written after it.
    put_text(hedr, "HEDR");
    put_u16(hedr, 12);
    put_u32(hedr, 0x3FD9999Au);
    put_u32(hedr, 1);
    put_u32(hedr, 0x800);
    Bytes b;
    put_text(b, "TES4");
    // This is the record size, which covers only the HEDR subrecord. The fields that follow are
    // all zero except for the u16 44.
    put_u32(b, std::uint32_t(hedr.size()));
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u16(b, 44);
    put_u16(b, 0);
    b.insert(b.end(), hedr.begin(), hedr.end());
    return b;
}

}  // namespace

Bytes plugin_around_record(ByteSpan record) {
    static const Bytes header = file_header();
    Bytes b = header;
    put_text(b, "GRUP");
    // A group's size counts its own 24-byte header plus the record.
    put_u32(b, std::uint32_t(24 + record.size()));
    // The label is the record's first four bytes (its signature). A shorter record is padded with
    // zeros to four bytes; for example, 3 bytes of record leave 1 zero.
    b.insert(b.end(), record.begin(), record.begin() + std::min<std::size_t>(4, record.size()));
    b.resize(b.size() + 4 - std::min<std::size_t>(4, record.size()), 0);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 0);
    b.insert(b.end(), record.begin(), record.end());
    return b;
}

const OrvexRecord* only_record(const OrvexPlugin* plugin) {
    const OrvexGroup* group = orvex_plugin_group_get(plugin, 0);
    // Only a record as the first child of the first group qualifies. An empty group, or a group
    // first in that slot, gives null.
    if (group == nullptr || orvex_group_child_count(group) == 0 || !orvex_group_child_is_record(group, 0)) return nullptr;
    return orvex_group_child_as_record(group, 0);
}

ByteSpan take_record(Input& in) {
    if (in.left() < 24) return {};
    const ByteSpan header = in.take(24);
    // This is the little-endian size field at bytes 4 to 7. The top byte is widened to 32 bits
    // before the shift by 24, so the shift stays within an unsigned type.
    const std::uint32_t size = header[4] | (header[5] << 8) | (header[6] << 16) | (std::uint32_t(header[7]) << 24);
    const ByteSpan payload = in.take(size);
    // header and payload are back-to-back pieces of the same input, so a single span starting at
    // the header covers both. A payload clipped at the end of the input shortens that span.
    return ByteSpan(header.data(), header.size() + payload.size());
}

std::optional<std::vector<SubrecordCopy>> subrecords_of(const OrvexRecord* record) {
    // The slot is armed before counting, so a failing count can be checked for a message of its
    // own.
    arm_error_slot();
    const ptrdiff_t n = orvex_record_subrecord_count(record);
    if (n < 0) {
        check_failure("orvex_record_subrecord_count");
        return std::nullopt;
    }
    std::vector<SubrecordCopy> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const OrvexSubRecord* sr = orvex_record_subrecord_get(record, i);
        ORVEX_FUZZ_CHECK(sr != nullptr, "subrecord within the count");
        ORVEX_FUZZ_CHECK(orvex_subrecord_signature(sr, out[i].signature) == 0, "subrecord signature");
        const OrvexBytes bytes = orvex_subrecord_bytes(sr);
        // Empty subrecords leave bytes empty without touching a data pointer.
        if (bytes.len != 0) out[i].bytes.assign(bytes.data, bytes.data + bytes.len);
    }
    return out;
}

}  // namespace orvex::fuzz

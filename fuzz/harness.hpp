#pragma once
// What the fuzz harnesses share: checks that stop the run with a message, the probe that tells
// whether a failing call left a message of its own, a reader over the input, a private
// temporary folder, the Skyrim SE contexts (made once per process) and plugin bytes around a
// single record. Harnesses reach the library only through orvex.h.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex.h"

namespace orvex::fuzz {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Prints where and what failed, then aborts: libFuzzer and the sanitizers report the input.
[[noreturn]] void check_failed(const char* file, int line, const char* condition, std::string_view detail);

#define ORVEX_FUZZ_CHECK(condition, detail)                                                        \
    do {                                                                                           \
        if (!(condition)) ::orvex::fuzz::check_failed(__FILE__, __LINE__, #condition, (detail));   \
    } while (0)

// The last-error slot keeps its text across successful calls, so a failure that sets no
// message would show an older one. `arm_error_slot` puts a text there that no other failure
// gives; `failed_with_message` then tells whether the failing call replaced it with a message.
void arm_error_slot();
bool failed_with_message();
// Checks the message of a call that just failed; `call` names it in the report.
void check_failure(const char* call);

// Reads the fuzzer's bytes front to back; past the end every read gives zeros.
class Input {
public:
    explicit Input(ByteSpan bytes) : bytes_(bytes) {}
    bool empty() const { return pos_ >= bytes_.size(); }
    std::size_t left() const { return empty() ? 0 : bytes_.size() - pos_; }
    std::uint8_t u8() { return empty() ? 0 : bytes_[pos_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (std::uint32_t(u16()) << 16); }
    std::uint64_t u64() { return u32() | (std::uint64_t(u32()) << 32); }
    // Up to n bytes, fewer at the end.
    ByteSpan take(std::size_t n);
    ByteSpan rest() { return take(left()); }
    // The bytes up to the next zero byte (which is skipped), or to the end.
    std::string text_until_zero();

private:
    ByteSpan bytes_;
    std::size_t pos_ = 0;
};

// A path in this process's own temporary folder, made on first use and removed at exit.
std::string temp_path(std::string_view name);
void write_file(const std::string& path, ByteSpan bytes);

// The contexts of the built-in Skyrim SE package, made on first use and kept for the process:
// code 0 without a forced inline encoding, 1 to 3 with that code.
const OrvexSemanticContext* skyrim_se_context(unsigned inline_encoding);

// The outline of a JSON object the library handed out, read without building it: for each
// top-level key, the kind of its value ("array", "object", "string", "number", "boolean",
// "null") and, for an array, its length.
struct JsonOutline {
    struct Member {
        std::string kind;
        std::size_t length = 0;
    };
    std::map<std::string, Member> members;
    bool has(const std::string& key, const std::string& kind) const {
        const auto it = members.find(key);
        return it != members.end() && it->second.kind == kind;
    }
};
// The text must be one JSON object; it is released.
JsonOutline outline_json(char* text, const char* what);

// A Skyrim SE plugin holding one top group, labelled with the record's signature, around the
// record bytes (header and payload as given).
Bytes plugin_around_record(ByteSpan record);
// The record of a plugin made by plugin_around_record, or NULL.
const OrvexRecord* only_record(const OrvexPlugin* plugin);

// A record at the front of the input: its 24-byte header and as many payload bytes as the
// header's size field asks for, at most what is there. Empty when the input is shorter than a
// header.
ByteSpan take_record(Input& in);

// The subrecords of a record as signature and bytes, for comparisons.
struct SubrecordCopy {
    std::uint8_t signature[4];
    Bytes bytes;
    bool operator==(const SubrecordCopy& o) const {
        return std::equal(signature, signature + 4, o.signature) && bytes == o.bytes;
    }
};
// None when the subrecords cannot be read (a payload that does not inflate, say); a failure
// must leave a message.
std::optional<std::vector<SubrecordCopy>> subrecords_of(const OrvexRecord* record);

}  // namespace orvex::fuzz

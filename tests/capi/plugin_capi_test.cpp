// The plugin, group, record and subrecord functions through the public header.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "corpus.hpp"
#include "orvex.h"
#include "owned.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

using namespace orvex::test;

namespace {
namespace plugin_capi_cases {

using PluginPtr = Owned<OrvexPlugin>;

// Opens a plugin from an in-memory buffer, for Skyrim SE unless another game is given, and wraps
// the handle in Owned. A failed open is only recorded with EXPECT, because gtest's ASSERT macros
// return from the function and work only in void functions. The caller still gets the null handle
// and must check it where that matters.
PluginPtr open_bytes(const Bytes& b, OrvexGame game = ORVEX_GAME_SKYRIM_SE) {
    PluginPtr p(orvex_plugin_open_from_bytes(b.data(), b.size(), game));
    EXPECT_NE(p.get(), nullptr) << orvex_last_error();
    return p;
}

// Copies the last error text into a std::string, so tests compare message content and the copy
// stays valid after later calls.
std::string last() { return orvex_last_error(); }

// A plugin with: a WEAP group (two records), a CELL tree with a compressed record, and a
// record with odd subrecords.
Bytes sample() {
    // The header set here is read back in HeaderAccessors: two masters, the description, and flags
    // 0x80, with which the plugin reports itself localized.
    HeaderOptions h;
    // The explicit length of 11 keeps the embedded NUL in the second master name. The library
    // hands that NUL back as '?'.
    h.masters = {"Skyrim.esm", std::string("Up\0date.esm", 11)};
    h.description = "Sample";
    h.flags = 0x80;
    // The MISC record at 0x900 has subrecords at indices 0 to 5. They are an EDID with an interior
    // NUL, a two-byte DATA, a four-byte NANF, an empty EMPT, a second one-byte DATA, and BADU with
    // a byte that is not valid UTF-8. Subrecords reads each one by index, so reordering them
    // breaks its checks.
    Bytes odd = record("MISC",
                       {subrecord("EDID", u8s({'A', 0, 'B', 0})), subrecord("DATA", u8s({1, 2})),
                        subrecord("NANF", u8s({0x00, 0x00, 0xC0, 0x7F})), subrecord("EMPT", {}), subrecord("DATA", u8s({3})),
                        subrecord("BADU", u8s({0xFF}))},
                       {.form_id = 0x900});
    // The CELL record is stored compressed, so its subrecords become readable only once the
    // library inflates it.
    Bytes cell = record("CELL", {subrecord("EDID", zstr("Cell")), subrecord("DATA", le16(2))},
                        {.form_id = 0x800, .compress = true});
    // The top-level groups are WEAP, CELL and MISC, at indices 0 to 2. Inside CELL, a type-2 group
    // holds a type-3 group, whose children are the compressed CELL record and an empty type-7
    // group labelled with that record's form ID. Form ID 0x801 appears twice, first in WEAP and
    // then in MISC, for the duplicate-lookup check.
    return cat({tes4_header(h),
                group_top("WEAP", cat({record("WEAP", {subrecord("EDID", zstr("Sword"))}, {.form_id = 0x801}),
                                       record("WEAP", {}, {.flags = 0x20, .form_id = 0x802, .form_version = 40})})),
                group_top("CELL", group_u32(0, 2, group_u32(7, 3, cat({cell, group_u32(0x800, 7, Bytes{})})))),
                group_top("MISC", cat({odd, record("MISC", {subrecord("EDID", zstr("Dup"))}, {.form_id = 0x801})}))});
}

// Each C function, given a null handle, returns its failure value and sets a message naming the
// function and the parameter. The out-variables give the calls that need an output pointer a valid
// one, so only the handle is null.
TEST(PluginCApi, NullArguments) {
    std::uint8_t sig[4];
    char* s = nullptr;
    float f;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    // orvex_record_editor_id_status checks its out pointer before the record. With both null, the
    // message names out; with a valid out, the record check fails and out is set to NULL.
    // orvex_record_editor_id reports a null record under the status function's name.
    const std::pair<std::function<bool()>, const char*> cases[] = {
        {[] { return orvex_plugin_open(nullptr, 1) == nullptr; }, "null pointer passed to orvex_plugin_open: path"},
        {[] { return orvex_plugin_open_from_bytes(nullptr, 0, 1) == nullptr; },
         "null pointer passed to orvex_plugin_open_from_bytes: data"},
        {[] { return orvex_plugin_master_count(nullptr) == 0; }, "null pointer passed to orvex_plugin_master_count: plugin"},
        {[] { return orvex_plugin_master_get(nullptr, 0) == nullptr; }, "null pointer passed to orvex_plugin_master_get: plugin"},
        {[] { return orvex_plugin_description(nullptr) == nullptr; }, "null pointer passed to orvex_plugin_description: plugin"},
        {[] { return !orvex_plugin_is_localized(nullptr); }, "null pointer passed to orvex_plugin_is_localized: plugin"},
        {[] { return orvex_plugin_kind(nullptr) == 0; }, "null pointer passed to orvex_plugin_kind: plugin"},
        {[] { return orvex_plugin_group_count(nullptr) == 0; }, "null pointer passed to orvex_plugin_group_count: plugin"},
        {[] { return orvex_plugin_group_get(nullptr, 0) == nullptr; }, "null pointer passed to orvex_plugin_group_get: plugin"},
        {[] { return orvex_plugin_find_record(nullptr, 1) == nullptr; }, "null pointer passed to orvex_plugin_find_record: plugin"},
        {[] { return orvex_group_type(nullptr) == -1; }, "null pointer passed to orvex_group_type: group"},
        {[] { return orvex_group_child_count(nullptr) == 0; }, "null pointer passed to orvex_group_child_count: group"},
        {[] { return !orvex_group_child_is_record(nullptr, 0); }, "null pointer passed to orvex_group_child_is_record: group"},
        {[] { return orvex_group_child_as_group(nullptr, 0) == nullptr; }, "null pointer passed to orvex_group_child_as_group: group"},
        {[] { return orvex_group_child_as_record(nullptr, 0) == nullptr; },
         "null pointer passed to orvex_group_child_as_record: group"},
        {[] { return orvex_record_flags(nullptr) == 0; }, "null pointer passed to orvex_record_flags: record"},
        {[] { return orvex_record_form_id(nullptr) == 0; }, "null pointer passed to orvex_record_form_id: record"},
        {[] { return orvex_record_form_version(nullptr) == 0; }, "null pointer passed to orvex_record_form_version: record"},
        {[&] { return orvex_record_signature(nullptr, sig) == -1; }, "null pointer passed to orvex_record_signature: record"},
        {[] { return orvex_record_subrecord_count(nullptr) == -1; }, "null pointer passed to orvex_record_subrecord_count: record"},
        {[&] { return orvex_record_subrecord_find(nullptr, sig) == nullptr; },
         "null pointer passed to orvex_record_subrecord_find: record"},
        {[] { return orvex_record_subrecord_get(nullptr, 0) == nullptr; }, "null pointer passed to orvex_record_subrecord_get: record"},
        {[] { return orvex_record_editor_id_status(nullptr, nullptr) == -1; },
         "null pointer passed to orvex_record_editor_id_status/out: out"},
        {[&] { return orvex_record_editor_id_status(nullptr, &s) == -1 && s == nullptr; },
         "null pointer passed to orvex_record_editor_id_status/record: record"},
        {[] { return orvex_record_editor_id(nullptr) == nullptr; }, "null pointer passed to orvex_record_editor_id_status/record: record"},
        {[&] { return orvex_subrecord_signature(nullptr, sig) == -1; }, "null pointer passed to orvex_subrecord_signature: sr"},
        {[] { return orvex_subrecord_bytes(nullptr).data == nullptr; }, "null pointer passed to orvex_subrecord_bytes: sr"},
        {[&] { return orvex_subrecord_as_u8(nullptr, &u8) == -1; }, "null pointer passed to orvex_subrecord_as_u8: sr"},
        {[&] { return orvex_subrecord_as_u16(nullptr, &u16) == -1; }, "null pointer passed to orvex_subrecord_as_u16: sr"},
        {[&] { return orvex_subrecord_as_u32(nullptr, &u32) == -1; }, "null pointer passed to orvex_subrecord_as_u32: sr"},
        {[&] { return orvex_subrecord_as_f32(nullptr, &f) == -1; }, "null pointer passed to orvex_subrecord_as_f32: sr"},
        {[] { return orvex_subrecord_as_zstring(nullptr) == nullptr; }, "null pointer passed to orvex_subrecord_as_zstring: sr"},
    };
    // The call must run before its message is read, because each call replaces the last error. The
    // failure values differ (NULL, 0, false or -1), so each lambda folds its own check into a
    // bool.
    for (const auto& [call, message] : cases) {
        EXPECT_TRUE(call()) << message;
        EXPECT_EQ(last(), message);
    }

    // The output pointers come second.
    PluginPtr p = open_bytes(sample());
    // A valid record and subrecord let the handle check pass, so the output-pointer check is
    // reached. These messages name the parameter as function/out or function/sig.
    const OrvexRecord* r = orvex_plugin_find_record(p.get(), 0x801);
    ASSERT_NE(r, nullptr);
    const OrvexSubRecord* sr = orvex_record_subrecord_get(r, 0);
    EXPECT_EQ(orvex_record_signature(r, nullptr), -1);
    EXPECT_EQ(last(), "null pointer passed to orvex_record_signature/out: out");
    EXPECT_EQ(orvex_record_subrecord_find(r, nullptr), nullptr);
    EXPECT_EQ(last(), "null pointer passed to orvex_record_subrecord_find/sig: sig");
    EXPECT_EQ(orvex_subrecord_signature(sr, nullptr), -1);
    EXPECT_EQ(last(), "null pointer passed to orvex_subrecord_signature/out: out");
    // The subrecord here is the 6-byte EDID "Sword", which every numeric reader would reject for
    // its size. Getting the null-pointer message instead shows that the out pointer is checked
    // before decoding.
    const std::pair<std::function<int()>, const char*> outs[] = {
        {[&] { return orvex_subrecord_as_u8(sr, nullptr); }, "null pointer passed to orvex_subrecord_as_u8/out: out"},
        {[&] { return orvex_subrecord_as_u16(sr, nullptr); }, "null pointer passed to orvex_subrecord_as_u16/out: out"},
        {[&] { return orvex_subrecord_as_u32(sr, nullptr); }, "null pointer passed to orvex_subrecord_as_u32/out: out"},
        {[&] { return orvex_subrecord_as_f32(sr, nullptr); }, "null pointer passed to orvex_subrecord_as_f32/out: out"},
    };
    for (const auto& [call, message] : outs) {
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(last(), message);
    }
}

TEST(PluginCApi, OpenFailures) {
    std::uint8_t one = 0;
    // A zero-length buffer with a valid pointer fails while the header is read, at offset 0.
    EXPECT_EQ(orvex_plugin_open_from_bytes(&one, 0, ORVEX_GAME_SKYRIM_SE), nullptr);
    EXPECT_EQ(last(), "core error: I/O error: Unexpected end of data at offset 0");

    EXPECT_EQ(orvex_plugin_open("/nonexistent/x.esp", ORVEX_GAME_SKYRIM_SE), nullptr);
    // The tail of this message comes from the operating system, so it may differ between systems.
    EXPECT_EQ(last(), "core error: I/O error: I/O error: No such file or directory (os error 2)") << "system text differs";

    // The path is checked as UTF-8 before any file access. Its second byte is not valid UTF-8,
    // hence index 1.
    EXPECT_EQ(orvex_plugin_open("\x66\xFF", ORVEX_GAME_SKYRIM_SE), nullptr);
    EXPECT_EQ(last(), "invalid UTF-8 in orvex_plugin_open: invalid utf-8 sequence of 1 bytes from index 1");

    Bytes file = tes4_header();
    // An unknown game value is refused, and the message includes the number that was given.
    // 0xFFFFFFFF is refused too.
    EXPECT_EQ(orvex_plugin_open_from_bytes(file.data(), file.size(), 11), nullptr);
    EXPECT_NE(last().find("11"), std::string::npos);
    EXPECT_EQ(orvex_plugin_open_from_bytes(file.data(), file.size(), 0xFFFFFFFFu), nullptr);

    EXPECT_EQ(orvex_plugin_open_from_bytes(file.data(), file.size(), ORVEX_GAME_MORROWIND), nullptr);
    // Morrowind expects a TES3 header, so a TES4 file is refused for that game.
    EXPECT_EQ(last(), "core error: Invalid header signature: expected TES3, got TES4");
}

TEST(PluginCApi, HeaderAccessors) {
    PluginPtr p = open_bytes(sample());
    ASSERT_EQ(orvex_plugin_master_count(p.get()), 2u);
    EXPECT_STREQ(orvex_plugin_master_get(p.get(), 0), "Skyrim.esm");
    EXPECT_STREQ(orvex_plugin_master_get(p.get(), 1), "Up?date.esm");
    EXPECT_EQ(orvex_plugin_master_get(p.get(), 2), nullptr);
    // An out-of-range index returns NULL, and the message gives the index and the length.
    EXPECT_EQ(last(), "orvex_plugin_master_get: index 2 out of bounds (len = 2)");
    EXPECT_STREQ(orvex_plugin_description(p.get()), "Sample");
    EXPECT_TRUE(orvex_plugin_is_localized(p.get()));
    EXPECT_EQ(orvex_plugin_kind(p.get()), 0u);
    EXPECT_EQ(orvex_plugin_group_count(p.get()), 3u);
    EXPECT_EQ(orvex_plugin_group_get(p.get(), 3), nullptr);
    EXPECT_EQ(last(), "orvex_plugin_group_get: index 3 out of bounds (len = 3)");

    // No description: NULL, and the last message stays.
    PluginPtr bare = open_bytes(tes4_header());
    EXPECT_EQ(orvex_plugin_description(bare.get()), nullptr);
    EXPECT_EQ(last(), "orvex_plugin_group_get: index 3 out of bounds (len = 3)");

    // Kind depends on both the header flags and the game. The same flags 0x201 give 1 on Skyrim SE
    // and 0 on Skyrim LE. On Starfield, 0x100 gives 1 while 0x300 gives 0.
    struct KindCase {
        std::uint32_t flags;
        OrvexGame game;
        std::uint32_t kind;
    } kinds[] = {{0x201, ORVEX_GAME_SKYRIM_SE, 1}, {0x201, ORVEX_GAME_SKYRIM_LE, 0}, {0x100200, ORVEX_GAME_SKYRIM_VR, 0},
                 {0x100, ORVEX_GAME_STARFIELD, 1}, {0x300, ORVEX_GAME_STARFIELD, 0},  {0x200, ORVEX_GAME_FALLOUT_4, 1}};
    for (const auto& k : kinds) {
        HeaderOptions h;
        h.flags = k.flags;
        // Each case builds a header-only plugin in which only the flags change.
        PluginPtr kp = open_bytes(tes4_header(h), k.game);
        EXPECT_EQ(orvex_plugin_kind(kp.get()), k.kind) << k.flags << " " << k.game;
    }
}

TEST(PluginCApi, GroupsAndRecords) {
    PluginPtr p = open_bytes(sample());
    const OrvexGroup* weap = orvex_plugin_group_get(p.get(), 0);
    // Top-level groups report type 0.
    EXPECT_EQ(orvex_group_type(weap), 0);
    ASSERT_EQ(orvex_group_child_count(weap), 2u);
    EXPECT_TRUE(orvex_group_child_is_record(weap, 1));
    // False is returned both for a group child and for an out-of-range index, and only the message
    // tells them apart.
    EXPECT_FALSE(orvex_group_child_is_record(weap, 2));
    EXPECT_EQ(last(), "orvex_group_child_is_record: index 2 out of bounds (len = 2)");
    // Asking for the wrong kind of child returns NULL, and the message names the child's actual
    // kind.
    EXPECT_EQ(orvex_group_child_as_group(weap, 0), nullptr);
    EXPECT_EQ(last(), "orvex_group_child_as_group: child at index 0 is a record, not a group");
    EXPECT_EQ(orvex_group_child_as_group(weap, 5), nullptr);
    EXPECT_EQ(last(), "orvex_group_child_as_group: index 5 out of bounds (len = 2)");
    EXPECT_EQ(orvex_group_child_as_record(weap, 2), nullptr);
    EXPECT_EQ(last(), "orvex_group_child_as_record: index 2 out of bounds (len = 2)");

    // The second WEAP record was built with flags 0x20, form version 40 and no subrecords, and
    // these header fields are read back unchanged.
    const OrvexRecord* deleted = orvex_group_child_as_record(weap, 1);
    EXPECT_EQ(orvex_record_flags(deleted), 0x20u);
    EXPECT_EQ(orvex_record_form_id(deleted), 0x802u);
    EXPECT_EQ(orvex_record_form_version(deleted), 40);
    std::uint8_t sig[4];
    // The signature is written as four bytes with no terminator, hence memcmp.
    EXPECT_EQ(orvex_record_signature(deleted, sig), 0);
    EXPECT_EQ(std::memcmp(sig, "WEAP", 4), 0);
    EXPECT_EQ(orvex_record_subrecord_count(deleted), 0);

    const OrvexGroup* cell = orvex_plugin_group_get(p.get(), 1);
    // Group types follow the nesting built in sample: 2 for the outer group, 3 for the inner one,
    // and 7 for the empty group beside the CELL record.
    const OrvexGroup* block = orvex_group_child_as_group(cell, 0);
    EXPECT_EQ(orvex_group_type(block), 2);
    const OrvexGroup* sub = orvex_group_child_as_group(block, 0);
    EXPECT_EQ(orvex_group_type(sub), 3);
    EXPECT_EQ(orvex_group_child_as_record(sub, 1), nullptr);
    EXPECT_EQ(last(), "orvex_group_child_as_record: child at index 1 is a group, not a record");
    EXPECT_EQ(orvex_group_type(orvex_group_child_as_group(sub, 1)), 7);

    // A compressed record is inflated on first use; a lookup finds the earlier of two.
    const OrvexRecord* c = orvex_group_child_as_record(sub, 0);
    // Lookup by form ID returns the same pointer as walking the tree, so handles from both routes
    // compare directly.
    EXPECT_EQ(orvex_plugin_find_record(p.get(), 0x800), c);
    EXPECT_EQ(orvex_record_subrecord_count(c), 2);
    // The editor ID comes back as an allocated string that must be released with
    // orvex_record_editor_id_free.
    char* edid = orvex_record_editor_id(c);
    EXPECT_STREQ(edid, "Cell");
    orvex_record_editor_id_free(edid);
    // Form ID 0x801 exists in both WEAP and MISC, and the WEAP record, which comes earlier in the
    // file, is the one returned.
    EXPECT_EQ(orvex_plugin_find_record(p.get(), 0x801), orvex_group_child_as_record(weap, 0));
    EXPECT_EQ(orvex_plugin_find_record(p.get(), 0xFFFF), nullptr);
    // Unknown form IDs, and 0, return NULL.
    EXPECT_EQ(orvex_plugin_find_record(p.get(), 0), nullptr);
}

TEST(PluginCApi, ACompressedRecordInflatesTo64MiBAtMost) {
    // One DATA subrecord (its size in an XXXX subrecord before it) filling the payload to `size`
    // bytes, compressed; the declared inflated size is only a hint, here too small.
    const auto plugin_inflating_to = [](std::size_t size) {
        // The DATA body is size minus 16 bytes. The XXXX subrecord before it takes 10 bytes (a
        // 6-byte header plus 4), and DATA's own header takes 6, so the payload totals exactly
        // `size`.
        Bytes r = record("WEAP", {subrecord("DATA", Bytes(size - 16, 0))}, {.form_id = 0x800, .compress = true});
        const std::uint32_t hint = 16;
        // The four bytes at offset 24, just past the record header, hold the declared inflated
        // size. Writing 16 there makes the hint far smaller than the real payload, so the limit
        // has to be enforced on the actual inflated length.
        std::memcpy(r.data() + 24, &hint, 4);
        return open_bytes(cat({tes4_header(), group_top("WEAP", r)}));
    };
    // 64 MiB is 67,108,864 bytes.
    constexpr std::size_t kLimit = std::size_t{64} << 20;
    PluginPtr at_limit = plugin_inflating_to(kLimit);
    // A payload of exactly the limit inflates. XXXX is not counted as a subrecord of its own, so
    // the count is 1.
    EXPECT_EQ(orvex_record_subrecord_count(orvex_plugin_find_record(at_limit.get(), 0x800)), 1) << last();

    PluginPtr past = plugin_inflating_to(kLimit + 1);
    const OrvexRecord* r = orvex_plugin_find_record(past.get(), 0x800);
    ASSERT_NE(r, nullptr);
    // One byte over the limit makes the subrecord count fail with -1.
    EXPECT_EQ(orvex_record_subrecord_count(r), -1);
    EXPECT_EQ(last(), "core error: I/O error: Decompression failed: the record's payload inflates to more than 64 MiB, "
                      "the most a record may hold");
    EXPECT_EQ(orvex_record_form_id(r), 0x800u);  // the header stays readable
}

TEST(PluginCApi, Subrecords) {
    PluginPtr p = open_bytes(sample());
    const OrvexRecord* r = orvex_plugin_find_record(p.get(), 0x900);
    // EMPT is counted even though it holds no bytes.
    ASSERT_EQ(orvex_record_subrecord_count(r), 6);
    EXPECT_EQ(orvex_record_subrecord_get(r, 6), nullptr);
    EXPECT_EQ(last(), "orvex_record_subrecord_get: index 6 out of bounds (len = 6)");

    // The first of two DATA; a missing signature gives NULL and no message.
    const OrvexSubRecord* data = orvex_record_subrecord_find(r, reinterpret_cast<const std::uint8_t*>("DATA"));
    // The first DATA, at index 1, is returned, not the later one at index 4.
    EXPECT_EQ(data, orvex_record_subrecord_get(r, 1));
    EXPECT_EQ(orvex_record_subrecord_find(r, reinterpret_cast<const std::uint8_t*>("NONE")), nullptr);
    // A signature that is not found sets no error, so the earlier message remains.
    EXPECT_EQ(last(), "orvex_record_subrecord_get: index 6 out of bounds (len = 6)");

    std::uint8_t sig[4];
    EXPECT_EQ(orvex_subrecord_signature(data, sig), 0);
    EXPECT_EQ(std::memcmp(sig, "DATA", 4), 0);
    OrvexBytes bytes = orvex_subrecord_bytes(data);
    ASSERT_EQ(bytes.len, 2u);
    EXPECT_EQ(bytes.data[1], 2);
    // An empty subrecord reports a length of 0.
    EXPECT_EQ(orvex_subrecord_bytes(orvex_record_subrecord_get(r, 3)).len, 0u);

    std::uint8_t u8 = 77;
    // Each fixed-size reader needs exactly its width. A mismatch returns -1, the message names the
    // expected and actual sizes, and the output keeps its previous value of 77.
    EXPECT_EQ(orvex_subrecord_as_u8(data, &u8), -1);
    EXPECT_EQ(last(), "core error: Invalid field encoding: expected 1 byte for DATA subrecord, got 2");
    EXPECT_EQ(u8, 77);
    EXPECT_EQ(orvex_subrecord_as_u8(orvex_record_subrecord_get(r, 4), &u8), 0);
    EXPECT_EQ(u8, 3);
    std::uint16_t u16 = 0;
    // The bytes 1, 2 read little-endian give 0x0201.
    EXPECT_EQ(orvex_subrecord_as_u16(data, &u16), 0);
    EXPECT_EQ(u16, 0x0201);
    std::uint32_t u32 = 0;
    EXPECT_EQ(orvex_subrecord_as_u32(data, &u32), -1);
    EXPECT_EQ(last(), "core error: Invalid field encoding: expected 4 bytes for DATA subrecord, got 2");
    float f = 0;
    EXPECT_EQ(orvex_subrecord_as_f32(orvex_record_subrecord_get(r, 2), &f), 0);
    // The raw bits are compared because NaN never equals itself. The NANF bytes 00 00 C0 7F read
    // little-endian are 0x7FC00000, and the reader keeps them as they are.
    std::memcpy(&u32, &f, 4);
    EXPECT_EQ(u32, 0x7FC00000u);

    // The EDID bytes 'A', 0, 'B', 0 come back as "A?B": the final NUL ends the string and the
    // interior one becomes '?'. The result must be released with orvex_zstring_free.
    char* z = orvex_subrecord_as_zstring(orvex_record_subrecord_get(r, 0));
    EXPECT_STREQ(z, "A?B");
    orvex_zstring_free(z);
    // The single byte 0xFF is not valid UTF-8, so the zstring reader returns NULL with a message
    // giving index 0.
    EXPECT_EQ(orvex_subrecord_as_zstring(orvex_record_subrecord_get(r, 5)), nullptr);
    EXPECT_EQ(last(), "core error: Invalid field encoding: invalid UTF-8 in BADU subrecord: invalid utf-8 sequence of 1 bytes from index 0");

    // An EDID with a NUL inside is refused by the editor-ID functions.
    char* out = reinterpret_cast<char*>(1);
    // Unlike the zstring reader, the editor-ID functions refuse the interior NUL instead of
    // replacing it, and report position 1.
    EXPECT_EQ(orvex_record_editor_id_status(r, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(last(), "interior NUL byte in string argument at position 1");
    EXPECT_EQ(orvex_record_editor_id(r), nullptr);
}

TEST(PluginCApi, EditorIds) {
    // The three records have an ordinary EDID, an EDID of two NUL bytes, and no EDID at all.
    Bytes file = cat({tes4_header(), group_top("MISC", cat({record("MISC", {subrecord("EDID", zstr("Name"))}, {.form_id = 1}),
                                                            record("MISC", {subrecord("EDID", u8s({0, 0}))}, {.form_id = 2}),
                                                            record("MISC", {subrecord("FULL", zstr("x"))}, {.form_id = 3})}))});
    PluginPtr p = open_bytes(file);
    char* out = nullptr;
    // Success gives status 0 and a string that must be released with orvex_record_editor_id_free.
    EXPECT_EQ(orvex_record_editor_id_status(orvex_plugin_find_record(p.get(), 1), &out), 0);
    EXPECT_STREQ(out, "Name");
    orvex_record_editor_id_free(out);
    // An EDID made only of NULs yields an empty string, not the interior-NUL refusal seen in
    // Subrecords.
    EXPECT_EQ(orvex_record_editor_id_status(orvex_plugin_find_record(p.get(), 2), &out), 0);
    EXPECT_STREQ(out, "");
    orvex_record_editor_id_free(out);
    // A missing EDID gives status 1 and a NULL out. orvex_record_editor_id returns NULL both here
    // and on error, so only the status (1 versus -1) tells the two apart.
    EXPECT_EQ(orvex_record_editor_id_status(orvex_plugin_find_record(p.get(), 3), &out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(orvex_record_editor_id(orvex_plugin_find_record(p.get(), 3)), nullptr);
}

TEST(PluginCApi, BrokenRecordsReportCoreErrors) {
    // XXXX must hold four bytes, and this one holds two.
    Bytes bad_xxxx = record("MISC", {subrecord("XXXX", le16(1))}, {.form_id = 1});
    // record_raw takes the payload as given. It holds an 8-byte EDID subrecord ("A" plus NUL
    // behind a 6-byte header), then a DATA header claiming 9 bytes with none after it. Reading
    // therefore stops at offset 8 + 6 = 14.
    Bytes cut = record_raw("MISC", cat({subrecord("EDID", zstr("A")), u8s({'D', 'A', 'T', 'A'}), le16(9)}), {.form_id = 2});
    // This compressed payload declares an inflated size of 50, followed by a few bytes that do not
    // inflate.
    Bytes corrupt = record_raw("CELL", cat({le32(50), u8s({0x78, 0x9C, 1, 2, 3, 4, 5})}), {.flags = 0x40000, .form_id = 3});
    PluginPtr p = open_bytes(cat({tes4_header(), group_top("MISC", cat({bad_xxxx, cut, corrupt}))}));

    // Errors in a payload surface when its subrecords are first read, not when the plugin opens.
    EXPECT_EQ(orvex_record_subrecord_count(orvex_plugin_find_record(p.get(), 1)), -1);
    EXPECT_EQ(last(), "core error: Invalid field encoding: XXXX subrecord has unexpected size 2, expected 4");
    EXPECT_EQ(orvex_record_subrecord_get(orvex_plugin_find_record(p.get(), 2), 0), nullptr);
    EXPECT_EQ(last(), "core error: I/O error: Unexpected end of data at offset 14");
    const OrvexRecord* c = orvex_plugin_find_record(p.get(), 3);
    // The loop runs twice to show that a second access to the failed record reports the same
    // decompression failure.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(orvex_record_subrecord_find(c, reinterpret_cast<const std::uint8_t*>("EDID")), nullptr);
        EXPECT_EQ(last().rfind("core error: I/O error: Decompression failed: ", 0), 0u) << last();
    }
    char* out = nullptr;
    EXPECT_EQ(orvex_record_editor_id_status(c, &out), -1);
    EXPECT_EQ(orvex_record_flags(c), 0x40000u);  // the header stays readable
}

TEST(PluginCApi, HandlesFromOnePathAreIndependent) {
    TempDir dir;
    const std::string path = dir.file("Test.esp");
    Bytes file = sample();
    write_file(path, file);
    // Two opens of one file give two separate plugins.
    OrvexPlugin* a = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
    OrvexPlugin* b = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const OrvexRecord* ra = orvex_plugin_find_record(a, 0x800);
    const OrvexRecord* rb = orvex_plugin_find_record(b, 0x800);
    EXPECT_NE(ra, rb);
    // Freeing one handle leaves the other usable, including its compressed CELL record, which
    // still inflates to two subrecords.
    orvex_plugin_free(a);
    EXPECT_EQ(orvex_record_subrecord_count(rb), 2);
    EXPECT_STREQ(orvex_plugin_master_get(b, 0), "Skyrim.esm");
    orvex_plugin_free(b);
    // orvex_plugin_free accepts NULL.
    orvex_plugin_free(nullptr);
}

TEST(PluginCApi, CorpusPlugins) {
    ORVEX_REQUIRE_CORPUS("plugins/starfield/Blank.esp");
    const std::string small = corpus_path("plugins/starfield/Blank.small.esm");
    // The small Starfield master has description "v5.0", no masters, two top-level groups, and
    // record 0x813 with editor ID TestCell1.
    PluginPtr sf(orvex_plugin_open(small.c_str(), ORVEX_GAME_STARFIELD));
    ASSERT_NE(sf.get(), nullptr) << last();
    EXPECT_STREQ(orvex_plugin_description(sf.get()), "v5.0");
    EXPECT_EQ(orvex_plugin_master_count(sf.get()), 0u);
    EXPECT_EQ(orvex_plugin_group_count(sf.get()), 2u);
    const OrvexRecord* cell = orvex_plugin_find_record(sf.get(), 0x813);
    ASSERT_NE(cell, nullptr);
    char* edid = orvex_record_editor_id(cell);
    EXPECT_STREQ(edid, "TestCell1");
    orvex_record_editor_id_free(edid);

    const std::string fo4 = corpus_path("plugins/fallout4/Blank.esp");
    // The blank Fallout 4 plugin has one master, Fallout4.esm, no groups, no description, and kind
    // 0.
    PluginPtr f(orvex_plugin_open(fo4.c_str(), ORVEX_GAME_FALLOUT_4));
    ASSERT_NE(f.get(), nullptr) << last();
    EXPECT_STREQ(orvex_plugin_master_get(f.get(), 0), "Fallout4.esm");
    EXPECT_EQ(orvex_plugin_group_count(f.get()), 0u);
    EXPECT_EQ(orvex_plugin_description(f.get()), nullptr);
    EXPECT_EQ(orvex_plugin_kind(f.get()), 0u);
}

}  // namespace plugin_capi_cases
}  // namespace

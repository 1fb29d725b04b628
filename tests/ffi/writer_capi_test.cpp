// The plugin writer through the public header: messages, failure values and ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "orvex.h"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

using namespace orvex::test;

namespace {

const uint8_t* sig(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

Bytes take_bytes(uint8_t* p, size_t n) {
    Bytes b(p, p + n);
    orvex_bytes_free(p, n);
    return b;
}

// The writer's file as bytes (the buffer released).
Bytes write_bytes(const OrvexPluginWriter* pw) {
    size_t len = 0;
    uint8_t* p = orvex_plugin_writer_write_to_bytes(pw, &len);
    if (!p) return {};
    return take_bytes(p, len);
}

Bytes slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes header(std::uint32_t count, std::uint32_t next_id, std::uint32_t flags = 0,
             const std::vector<Bytes>& more = {}) {
    std::vector<Bytes> subs{subrecord("HEDR", cat({lef32(1.7f), le32(count), le32(next_id)}))};
    for (const auto& m : more) subs.push_back(m);
    return record("TES4", subs, {.flags = flags, .form_version = 0});
}

TEST(WriterCApi, NullArgumentsFailWithTheirMessages) {
    OrvexPluginWriter* pw = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    ASSERT_NE(pw, nullptr);
    OrvexWritableGroup* g = orvex_writable_group_new(sig("WEAP"), 0);
    OrvexWritableRecord* r = orvex_writable_record_new(sig("WEAP"), 0, 0x800, 44);
    size_t len = 99;
    struct Case {
        std::function<int32_t()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { return orvex_plugin_writer_add_master(nullptr, "a"); }, "null pointer passed to orvex_plugin_writer_add_master: pw"},
        {[&] { return orvex_plugin_writer_add_master(pw, nullptr); },
         "null pointer passed to orvex_plugin_writer_add_master/name: name"},
        {[&] { return orvex_plugin_writer_set_description(nullptr, nullptr); },
         "null pointer passed to orvex_plugin_writer_set_description: pw"},
        {[&] { return orvex_plugin_writer_set_description(pw, nullptr); },
         "null pointer passed to orvex_plugin_writer_set_description/description: description"},
        {[&] { return orvex_plugin_writer_set_localized(nullptr, true); },
         "null pointer passed to orvex_plugin_writer_set_localized: pw"},
        {[&] { return orvex_plugin_writer_add_group(nullptr, g); }, "null pointer passed to orvex_plugin_writer_add_group: pw"},
        {[&] { return orvex_plugin_writer_add_group(pw, nullptr); },
         "null pointer passed to orvex_plugin_writer_add_group/group: group"},
        {[&] { return orvex_plugin_writer_write_to_bytes(nullptr, &len) ? 0 : -1; },
         "null pointer passed to orvex_plugin_writer_write_to_bytes: pw"},
        {[&] { return orvex_plugin_writer_write_to_bytes(pw, nullptr) ? 0 : -1; },
         "null pointer passed to orvex_plugin_writer_write_to_bytes/out_len: out_len"},
        {[&] { return orvex_plugin_writer_write_to_file(nullptr, "x"); },
         "null pointer passed to orvex_plugin_writer_write_to_file: pw"},
        {[&] { return orvex_plugin_writer_write_to_file(pw, nullptr); },
         "null pointer passed to orvex_plugin_writer_write_to_file/path: path"},
        {[&] { return orvex_writable_group_new(nullptr, 0) ? 0 : -1; }, "null pointer passed to orvex_writable_group_new: label"},
        {[&] { return orvex_writable_group_add_group(nullptr, g); }, "null pointer passed to orvex_writable_group_add_group: group"},
        {[&] { return orvex_writable_group_add_group(g, nullptr); },
         "null pointer passed to orvex_writable_group_add_group/child: child"},
        {[&] { return orvex_writable_group_add_record(nullptr, r); },
         "null pointer passed to orvex_writable_group_add_record: group"},
        {[&] { return orvex_writable_group_add_record(g, nullptr); },
         "null pointer passed to orvex_writable_group_add_record/record: record"},
        {[&] { return orvex_writable_record_new(nullptr, 0, 0, 0) ? 0 : -1; },
         "null pointer passed to orvex_writable_record_new: signature"},
        {[&] { return orvex_writable_record_add_subrecord(nullptr, sig("EDID"), sig("x"), 1); },
         "null pointer passed to orvex_writable_record_add_subrecord: record"},
        {[&] { return orvex_writable_record_add_subrecord(r, nullptr, sig("x"), 1); },
         "null pointer passed to orvex_writable_record_add_subrecord/signature: signature"},
        {[&] { return orvex_writable_record_add_subrecord(r, sig("EDID"), nullptr, 0); },
         "null pointer passed to orvex_writable_record_add_subrecord/data: data"},
        {[&] { return orvex_plugin_writer_new(11, 1.0f) ? 0 : -1; }, "invalid argument in orvex_plugin_writer_new: unknown game code 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.message;
        EXPECT_STREQ(orvex_last_error(), c.message);
    }
    // out_len is cleared only once both pointers were checked.
    EXPECT_EQ(len, 99u);

    // Nothing was taken by the failed adds: the handles still work and are still ours.
    ASSERT_EQ(orvex_writable_group_add_record(g, r), 0);
    ASSERT_EQ(orvex_plugin_writer_add_group(pw, g), 0);
    uint8_t* out = orvex_plugin_writer_write_to_bytes(pw, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(take_bytes(out, len), cat({header(1, 0x801), group_top("WEAP", record("WEAP", {}, {.form_id = 0x800}))}));
    orvex_plugin_writer_free(pw);
    orvex_plugin_writer_free(nullptr);
    orvex_writable_group_free(nullptr);
    orvex_writable_record_free(nullptr);
}

TEST(WriterCApi, TextArgumentsMustBeUtf8) {
    OrvexPluginWriter* pw = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    EXPECT_EQ(orvex_plugin_writer_add_master(pw, "bad\xFF"), -1);
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_plugin_writer_add_master: invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_EQ(orvex_plugin_writer_set_description(pw, "\xC3"), -1);
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_plugin_writer_set_description: incomplete utf-8 byte sequence from index 0");
    EXPECT_EQ(orvex_plugin_writer_write_to_file(pw, "/tmp/\xFF.esp"), -1);
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_plugin_writer_write_to_file: invalid utf-8 sequence of 1 bytes from index 5");
    // None of the refused calls changed the writer.
    EXPECT_EQ(write_bytes(pw), header(0, 0x800));
    orvex_plugin_writer_free(pw);
}

TEST(WriterCApi, SelfAddIsRefusedAndTheCallerKeepsTheGroup) {
    OrvexWritableGroup* g = orvex_writable_group_new(sig("CELL"), 0);
    EXPECT_EQ(orvex_writable_group_add_group(g, g), -1);
    EXPECT_STREQ(orvex_last_error(), "invalid argument in orvex_writable_group_add_group: a group cannot be added to itself");
    OrvexWritableGroup* child = orvex_writable_group_new(sig("\x01\0\0\0"), 2);
    EXPECT_EQ(orvex_writable_group_add_group(g, child), 0);
    OrvexPluginWriter* pw = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    ASSERT_EQ(orvex_plugin_writer_add_group(pw, g), 0);
    EXPECT_EQ(write_bytes(pw),
              cat({header(0, 0x800), group_top("CELL", group_u32(1, 2, Bytes{}))}));
    orvex_plugin_writer_free(pw);
}

TEST(WriterCApi, FlagMaskLocalizedHeaderAndMasters) {
    OrvexPluginWriter* pw = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    ASSERT_EQ(orvex_plugin_writer_set_localized(pw, true), 0);
    ASSERT_EQ(orvex_plugin_writer_add_master(pw, "Skyrim.esm"), 0);
    ASSERT_EQ(orvex_plugin_writer_set_description(pw, ""), 0);
    OrvexWritableGroup* g = orvex_writable_group_new(sig("ARMO"), 0);
    OrvexWritableRecord* r = orvex_writable_record_new(sig("ARMO"), 0xFFFFFFFFu, 0x01000D00, 44);
    const uint8_t empty = 0;
    ASSERT_EQ(orvex_writable_record_add_subrecord(r, sig("EDID"), sig("Helm"), 5), 0);
    ASSERT_EQ(orvex_writable_record_add_subrecord(r, sig("DATA"), &empty, 0), 0);
    ASSERT_EQ(orvex_writable_group_add_record(g, r), 0);
    ASSERT_EQ(orvex_plugin_writer_add_group(pw, g), 0);
    const Bytes expected =
        cat({header(1, 0xD01, 0x80, {subrecord("MAST", zstr("Skyrim.esm")), subrecord("DATA", Bytes(8, 0)), subrecord("SNAM", zstr(""))}),
             group_top("ARMO", record("ARMO", {subrecord("EDID", zstr("Helm")), subrecord("DATA", {})},
                                      {.flags = 0x000EDEE1 & ~0x40000u, .form_id = 0x01000D00}))});
    EXPECT_EQ(write_bytes(pw), expected);

    TempDir dir;
    ASSERT_EQ(orvex_plugin_writer_write_to_file(pw, dir.file("out.esp").c_str()), 0);
    EXPECT_EQ(slurp(dir.file("out.esp")), expected);
    EXPECT_EQ(orvex_plugin_writer_write_to_file(pw, dir.file("missing/out.esp").c_str()), -1);
    EXPECT_STREQ(orvex_last_error(), "core error: I/O error: I/O error: No such file or directory (os error 2)");
    orvex_plugin_writer_free(pw);
}

}  // namespace

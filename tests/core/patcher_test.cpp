// The plugin patcher on plugins made by the test builder, compared byte for byte with the file
// the builder makes for the expected result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/patcher.hpp"
#include "corpus.hpp"
#include "plugin_builder.hpp"
#include "writable_record.hpp"

namespace {
namespace patcher_cases {

using namespace orvex;
using namespace orvex::test;
using core::FormId;
using core::WritableRecord;

Bytes to_bytes(const io::Buffer& b) { return Bytes(b.data(), b.data() + b.size()); }

std::unique_ptr<core::Plugin> parse(const Bytes& file, core::Game game = core::Game::SkyrimSE) {
    auto p = core::Plugin::from_bytes(file, game);
    if (!p) throw std::runtime_error(p.error().to_string());
    return std::move(*p);
}

// Patches `file` with the replacements given and returns the result (or throws the error).
Bytes patch(const core::Plugin& plugin, const std::vector<WritableRecord>& replacements,
            std::optional<core::HeaderUpdate> update = {}) {
    std::vector<io::Buffer> serialized;
    core::PluginPatcher patcher(plugin);
    for (const auto& r : replacements) {
        if (auto why = core::replacement_refusal(plugin, r.form_id, r)) throw std::runtime_error(std::string(*why));
        auto bytes = core::serialize_replacement(plugin, *plugin.find_record(r.form_id), r);
        if (!bytes) throw std::runtime_error(bytes.error().to_string());
        serialized.push_back(std::move(*bytes));
        patcher.replace(r.form_id, serialized.back().span());
    }
    if (update) patcher.update_header(std::move(*update));
    auto out = patcher.build();
    if (!out) throw std::runtime_error(out.error().to_string());
    return to_bytes(*out);
}

std::string patch_error(const Bytes& file, const WritableRecord& r) {
    auto plugin = parse(file);
    core::PluginPatcher patcher(*plugin);
    auto bytes = core::serialize_replacement(*plugin, *plugin->find_record(r.form_id), r);
    patcher.replace(r.form_id, bytes->span());
    auto out = patcher.build();
    return out ? "" : out.error().to_string();
}

Bytes header(std::uint32_t count, std::uint32_t next, std::vector<std::string> masters = {}, std::string author = {}) {
    HeaderOptions h;
    h.num_records = count;
    h.next_object_id = next;
    h.masters = std::move(masters);
    h.author = std::move(author);
    return tes4_header(h);
}

Bytes hedr(std::uint32_t count, std::uint32_t next, float version = 1.7f) {
    return subrecord("HEDR", cat({lef32(version), le32(count), le32(next)}));
}

// A world with nested groups:
//   WEAP { weapon 0x801 }
//   CELL { block 1 { sub-block 2 { CELL 0x900, children of 0x900 { temporary { REFR 0x901, REFR 0x902 } } },
//                    sub-block 3 { CELL 0x950 } } }
//   KYWD { keyword 0x803 }
struct World {
    Bytes target = record("REFR", {subrecord("NAME", le32(0x14))}, {.form_id = 0x902, .timestamp = 0x11223344, .unknown = 0x5566});
    Bytes weap = group_raw(str("WEAP"), 0, record("WEAP", {subrecord("EDID", zstr("Iron"))}, {.form_id = 0x801}), 7);
    Bytes refr1 = record("REFR", {subrecord("NAME", le32(0x15))}, {.form_id = 0x901});
    Bytes cell = record("CELL", {subrecord("EDID", zstr("Room"))}, {.form_id = 0x900});
    Bytes sibling = group_raw(le32(3), 3, record("CELL", {}, {.form_id = 0x950}), 0x99);
    Bytes kywd = group_raw(str("KYWD"), 0, record("KYWD", {}, {.form_id = 0x803}), 5);

    Bytes cell_group(const Bytes& refr2) const {
        Bytes temporary = group_raw(le32(0x900), 9, cat({refr1, refr2}), 0x31);
        Bytes children = group_raw(le32(0x900), 6, temporary, 0x32);
        Bytes sub = group_raw(le32(2), 3, cat({cell, children}), 0x33);
        Bytes block = group_raw(le32(1), 2, cat({sub, sibling}), 0x34);
        return group_raw(str("CELL"), 0, block, 0x35);
    }
    Bytes file(const Bytes& refr2, const Bytes& header) const { return cat({header, weap, cell_group(refr2), kywd}); }
};

TEST(PluginPatcher, ReplacementDeepInNestedGroupsRewritesOnlyItsPath) {
    World w;
    const Bytes source = w.file(w.target, header(1, 0x900, {}, "me"));
    auto plugin = parse(source);

    auto replacement = wrecord("REFR", 0x902, {wsub("NAME", le32(0x14)), wsub("XSCL", lef32(2.0f))}, 0x400, 45);
    const Bytes patched = patch(*plugin, {replacement});

    // 10 records + 8 groups; next object id past the own records (no masters: top byte 0).
    Bytes new_refr = record("REFR", {subrecord("NAME", le32(0x14)), subrecord("XSCL", lef32(2.0f))},
                            {.flags = 0x400, .form_id = 0x902, .form_version = 45, .timestamp = 0x11223344, .unknown = 0x5566});
    const Bytes expected =
        w.file(new_refr, header(7 + 7, 0x951, {}, "me"));
    ASSERT_EQ(patched, expected);

    // The untouched groups are the same bytes at shifted places: WEAP before, KYWD after.
    const std::size_t header_len = source.size() - w.weap.size() - w.cell_group(w.target).size() - w.kywd.size();
    EXPECT_TRUE(std::equal(w.weap.begin(), w.weap.end(), patched.begin() + header_len));
    EXPECT_TRUE(std::equal(w.kywd.begin(), w.kywd.end(), patched.end() - w.kywd.size()));
}

TEST(PluginPatcher, NothingQueuedIsAVerbatimCopy) {
    World w;
    // Even with a header the patcher could not rewrite (HEDR of 8 bytes).
    const Bytes source = w.file(w.target, record("TES4", {subrecord("HEDR", Bytes(8, 1))}));
    EXPECT_EQ(patch(*parse(source), {}), source);
    const Bytes morrowind = cat({record("TES3", {hedr(1, 0x800, 1.3f)}), group_top("BOOK", record("BOOK", {}, {.form_id = 5}))});
    EXPECT_EQ(patch(*parse(morrowind, core::Game::Morrowind), {}), morrowind);

    // With a replacement queued the short HEDR is an error.
    EXPECT_EQ(patch_error(source, wrecord("REFR", 0x902, {})), "Invalid field encoding: HEDR is shorter than 12 bytes");
    const Bytes no_hedr = w.file(w.target, record("TES4", {subrecord("CNAM", zstr("x"))}));
    EXPECT_EQ(patch_error(no_hedr, wrecord("REFR", 0x902, {})), "Invalid field encoding: plugin header has no HEDR subrecord");
}

TEST(PluginPatcher, NextObjectIdAndRecordCount) {
    struct Case {
        std::vector<std::string> masters;
        std::uint32_t source_next;
        std::vector<std::uint32_t> ids;
        std::uint32_t next;
    };
    const Case cases[] = {
        {{}, 0x900, {0x800, 0x950, 0x1000950 /* a form of another file */}, 0x951},
        {{}, 0x800, {0x01000AAA}, 0x801},  // no own records: the floor is 0x801
        {{"A.esm"}, 0x2000, {0x01000ABC, 0x00000FFF}, 0x2000},
        {{"A.esm"}, 0, {0x01000ABC}, 0xABD},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> records;
        for (auto id : c.ids) records.push_back(record("MISC", {}, {.form_id = id}));
        const Bytes source = cat({header(99, c.source_next, c.masters),
                                  group_top("MISC", records)});
        auto plugin = parse(source);
        const Bytes patched = patch(*plugin, {wrecord("MISC", c.ids[0], {})});
        const Bytes expected_header =
            header(std::uint32_t(c.ids.size() + 1), c.next, c.masters);
        EXPECT_EQ(Bytes(patched.begin(), patched.begin() + expected_header.size()), expected_header) << std::hex << c.ids[0];
    }
}

TEST(PluginPatcher, CompressedSourceRecordComesOutPlainWithItsHeaderFields) {
    const Bytes source =
        cat({header(2, 0x800),
             group_top("NPC_", record("NPC_", {subrecord("EDID", zstr("Bob")), subrecord("DATA", Bytes(300, 7))},
                                      {.flags = 0x400, .form_id = 0x800, .timestamp = 0xAABBCCDD, .unknown = 0x0102,
                                       .compress = true}))});
    auto plugin = parse(source);
    const Bytes patched = patch(*plugin, {wrecord("NPC_", 0x800, {wsub("EDID", zstr("Bob"))}, 0x40400, 44)});
    const Bytes expected = cat({header(2, 0x801),
                                group_top("NPC_", record("NPC_", {subrecord("EDID", zstr("Bob"))},
                                                         {.flags = 0x400, .form_id = 0x800, .timestamp = 0xAABBCCDD, .unknown = 0x0102}))});
    EXPECT_EQ(patched, expected);
}

TEST(PluginPatcher, OnlyTheCheckedOccurrenceOfADuplicateFormIdIsReplaced) {
    // 0x900 is a weapon in the first group and, by mistake, an armor in the second.
    const Bytes armor = group_raw(str("ARMO"), 0, record("ARMO", {subrecord("EDID", zstr("Helm"))}, {.form_id = 0x900}), 3);
    const Bytes source = cat({tes4_header(), group_top("WEAP", record("WEAP", {}, {.form_id = 0x900})), armor});
    auto plugin = parse(source);
    EXPECT_EQ(core::replacement_refusal(*plugin, FormId(0x900), wrecord("ARMO", 0x900, {})),
              "replacement must preserve source FormID and signature");
    const Bytes patched = patch(*plugin, {wrecord("WEAP", 0x900, {wsub("EDID", zstr("Blade"))})});
    const Bytes expected = cat({header(4, 0x901),
                                group_top("WEAP", record("WEAP", {subrecord("EDID", zstr("Blade"))}, {.form_id = 0x900})),
                                armor});
    EXPECT_EQ(patched, expected);
}

TEST(PluginPatcher, RefusedReplacements) {
    const Bytes source = cat({tes4_header(), group_top("WEAP", record("WEAP", {}, {.form_id = 0x900}))});
    auto plugin = parse(source);
    EXPECT_EQ(core::replacement_refusal(*plugin, FormId(0x901), wrecord("WEAP", 0x901, {})),
              "record does not exist in the source plugin");
    EXPECT_EQ(core::replacement_refusal(*plugin, FormId(0x900), wrecord("WEAP", 0x901, {})),
              "replacement must preserve source FormID and signature");
    EXPECT_EQ(core::replacement_refusal(*plugin, FormId(0x900), wrecord("WEAP", 0x900, {})), std::nullopt);
    const Bytes tes3 = cat({record("TES3", {hedr(1, 0x800, 1.3f)}), group_top("WEAP", record("WEAP", {}, {.form_id = 0x900}))});
    EXPECT_EQ(core::replacement_refusal(*parse(tes3, core::Game::Morrowind), FormId(0x900), wrecord("WEAP", 0x900, {})),
              "TES3 record replacement is not supported");
}

TEST(PluginPatcher, HeaderUpdateReplacesMastersDescriptionAndFlags) {
    const Bytes records = group_top("MISC", record("MISC", {}, {.form_id = 0x02000810}));
    const Bytes source =
        cat({record("TES4",
                    {hedr(1, 0x800), subrecord("CNAM", zstr("me")), subrecord("MAST", zstr("A.esm")), subrecord("DATA", Bytes(8)),
                     subrecord("MAST", zstr("B.esm")), subrecord("DATA", Bytes(8)), subrecord("SNAM", zstr("old")),
                     subrecord("SNAM", zstr("second")), subrecord("INTV", le32(1))},
                    {.flags = 0x81}),
             records});
    auto plugin = parse(source);
    core::HeaderUpdate update;
    update.masters = std::vector<std::string>{"C.esm"};
    update.description = "new";
    update.set_flags = 0x200;
    update.clear_flags = 0x80;
    const Bytes expected =
        cat({record("TES4",
                    {hedr(2, 0x801), subrecord("CNAM", zstr("me")), subrecord("MAST", zstr("C.esm")), subrecord("DATA", Bytes(8)),
                     subrecord("SNAM", zstr("new")), subrecord("SNAM", zstr("second")), subrecord("INTV", le32(1))},
                    {.flags = 0x201}),
             records});
    EXPECT_EQ(patch(*plugin, {}, update), expected);

    // Without MAST or SNAM in the source both are appended: SNAM first, then the masters.
    const Bytes bare = cat({record("TES4", {hedr(2, 0x811)}), records});
    const Bytes appended = cat({record("TES4", {hedr(2, 0x811), subrecord("SNAM", zstr("new")), subrecord("MAST", zstr("C.esm")),
                                                subrecord("DATA", Bytes(8))},
                                       {.flags = 0x200}),
                                records});
    EXPECT_EQ(patch(*parse(bare), {}, update), appended);
}

TEST(PluginPatcher, CompressedHeaderKeptOnlyWhenItsPayloadIsUnchanged) {
    const Bytes records = group_top("MISC", record("MISC", {}, {.form_id = 0x810}));
    const std::vector<Bytes> subs{hedr(2, 0x811), subrecord("CNAM", zstr("me"))};
    const Bytes source = cat({record("TES4", subs, {.timestamp = 9, .compress = true}), records});
    EXPECT_EQ(patch(*parse(source), {}, core::HeaderUpdate{}), source);

    const Bytes stale = cat({record("TES4", {hedr(7, 0x811), subrecord("CNAM", zstr("me"))}, {.timestamp = 9, .compress = true}), records});
    EXPECT_EQ(patch(*parse(stale), {}, core::HeaderUpdate{}), cat({record("TES4", subs, {.timestamp = 9}), records}));
}

TEST(PluginPatcher, ReorderedGroupHoldsExactlyTheListedRecords) {
    const Bytes a = record("MISC", {}, {.form_id = 0x810});
    const Bytes b = record("MISC", {}, {.form_id = 0x811});
    const Bytes sub = group_u32(0x810, 10, Bytes{});
    const Bytes other = group_top("KYWD", record("KYWD", {}, {.form_id = 0x812}));
    const Bytes source = cat({tes4_header(), group_top("MISC", cat({a, sub, b})), other});
    auto plugin = parse(source);
    const auto range = plugin->groups()[0]->source_range();
    {
        core::PluginPatcher p(*plugin);
        p.reorder(range, {FormId(0x811), FormId(0x810)});
        auto out = p.build();
        ASSERT_TRUE(out);
        EXPECT_EQ(to_bytes(*out), cat({header(6, 0x813), group_top("MISC", cat({b, a})), other}));
    }
    {
        core::PluginPatcher p(*plugin);
        p.reorder(range, {FormId(0x811), FormId(0xABC)});
        auto out = p.build();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), "Invalid GRUP record order: registered FormID 0x00000ABC is no longer in the group");
    }
}

TEST(PluginPatcher, CorpusPluginsCopyByteForByteAndSurviveAReplacement) {
    ORVEX_REQUIRE_CORPUS("plugins");
    int seen = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus_path("plugins"))) {
        const auto ext = entry.path().extension();
        if (ext != ".esp" && ext != ".esm") continue;
        const auto game = entry.path().parent_path().filename() == "starfield" ? core::Game::Starfield : core::Game::Fallout4;
        auto plugin = core::Plugin::open(entry.path().string(), game);
        ASSERT_TRUE(plugin) << entry.path() << ": " << plugin.error().to_string();
        const auto src = (*plugin)->source_bytes();
        EXPECT_EQ(patch(**plugin, {}), Bytes(src.begin(), src.end())) << entry.path();
        ++seen;

        // Replacing every record with itself keeps every record readable with its subrecords.
        std::vector<WritableRecord> same;
        for (const auto& r : (*plugin)->records()) {
            if ((*plugin)->find_record(r.form_id()) != &r) continue;
            auto subs = r.subrecords();
            ASSERT_TRUE(subs);
            WritableRecord w;
            w.signature = r.signature();
            w.flags = r.flags();
            w.form_id = r.form_id();
            w.form_version = r.form_version();
            for (auto s : *subs) w.subrecords.push_back({s.signature(), io::Bytes(s.as_bytes().begin(), s.as_bytes().end())});
            same.push_back(std::move(w));
        }
        auto again = core::Plugin::from_bytes(patch(**plugin, same), game);
        ASSERT_TRUE(again) << entry.path() << ": " << again.error().to_string();
        ASSERT_EQ((*again)->records().size(), (*plugin)->records().size());
        for (std::size_t i = 0; i < (*again)->records().size(); ++i) {
            const auto& before = (*plugin)->records()[i];
            const auto& after = (*again)->records()[i];
            EXPECT_EQ(after.form_id(), before.form_id());
            EXPECT_EQ(after.flags(), before.flags() & ~core::kRecordFlagCompressed);
            EXPECT_EQ(after.subrecords()->size(), before.subrecords()->size());
        }
    }
    EXPECT_GE(seen, 9);
}

TEST(PluginPatcher, HeaderChunksKeepTheirXxxxFramesAndTrailingBytes) {
    // HEDR longer than 12 bytes, an ONAM, a master and a description long enough to need "XXXX",
    // and a payload that ends in a stray "XXXX" (which the reader accepts).
    const Bytes records = group_top("MISC", record("MISC", {}, {.form_id = 0x01000810}));
    Bytes onam(70000);
    for (std::size_t i = 0; i < onam.size(); ++i) onam[i] = std::uint8_t(i);
    const Bytes long_master = zstr(std::string(70000, 'm'));
    const Bytes long_snam = zstr(std::string(70000, 's'));
    const Bytes trailing = cat({str("XXXX"), le16(4), le32(9)});
    auto hedr16 = [](std::uint32_t count, std::uint32_t next) {
        return subrecord("HEDR", cat({lef32(1.7f), le32(count), le32(next), le32(0xDEADBEEF)}));
    };
    auto file = [&](std::uint32_t count, std::uint32_t next, const Bytes& master, const Bytes& snam) {
        return cat({record_raw("TES4", cat({hedr16(count, next), subrecord("ONAM", onam), subrecord("MAST", master),
                                            subrecord("DATA", Bytes(8)), subrecord("SNAM", snam), trailing})),
                    records});
    };
    auto plugin = parse(file(1, 0x800, long_master, long_snam));

    // Each chunk moves with its "XXXX": HEDR gets its counts, the rest is copied as it was.
    EXPECT_EQ(patch(*plugin, {wrecord("MISC", 0x01000810, {})}), file(2, 0x811, long_master, long_snam));

    // Replaced chunks take their "XXXX" with them.
    core::HeaderUpdate update;
    update.masters = std::vector<std::string>{"C.esm"};
    update.description = "d";
    EXPECT_EQ(patch(*plugin, {}, update), file(2, 0x811, zstr("C.esm"), zstr("d")));
}

}  // namespace patcher_cases
}  // namespace

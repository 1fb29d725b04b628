// Plugin parsing: the file header, groups, the record walk, lookups, hostile inputs, and the
// real plugins of the corpus.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/plugin.hpp"
#include "corpus.hpp"
#include "plugin_builder.hpp"

using namespace orvex;
using namespace orvex::test;
using core::Game;
using core::Plugin;
using core::Signature;

namespace {

std::unique_ptr<Plugin> open_bytes(const Bytes& b, Game g = Game::SkyrimSE) {
    auto p = Plugin::from_bytes(b, g);
    if (!p) throw std::runtime_error(p.error().to_string());
    return std::move(*p);
}

std::string open_error(const Bytes& b, Game g = Game::SkyrimSE) {
    auto p = Plugin::from_bytes(b, g);
    return p ? "ok" : p.error().to_string();
}

HeaderOptions header_opts(bool with_hedr, std::vector<Bytes> extra = {}, std::uint32_t flags = 0) {
    HeaderOptions h;
    h.with_hedr = with_hedr;
    h.extra = std::move(extra);
    h.flags = flags;
    return h;
}

Bytes weap(std::uint32_t id, std::string_view edid = "W") {
    return record("WEAP", {subrecord("EDID", zstr(edid))}, {.form_id = id});
}

TEST(Plugin, HeaderValues) {
    HeaderOptions h;
    h.version = 1.71f;
    h.num_records = 5;
    h.next_object_id = 0x900;
    h.masters = {"Skyrim.esm", "Update.esm"};
    h.description = "A plugin";
    h.flags = 0x81;
    auto p = open_bytes(tes4_header(h));
    EXPECT_EQ(p->header().version, 1.71f);
    EXPECT_EQ(p->header().num_records, 5u);
    EXPECT_EQ(p->header().next_object_id, 0x900u);
    EXPECT_EQ(p->masters(), (std::vector<std::string>{"Skyrim.esm", "Update.esm"}));
    EXPECT_EQ(p->description(), "A plugin");
    EXPECT_TRUE(p->is_master());
    EXPECT_TRUE(p->is_localized());
    EXPECT_TRUE(p->groups().empty());
    EXPECT_TRUE(p->records().empty());
    EXPECT_EQ(p->header_range(), (core::SourceRange{0, p->source_bytes().size()}));
}

TEST(Plugin, HeaderDefaultsAndOddSubrecords) {
    // No HEDR, or one shorter than 12 bytes: the game's default version and zero counts.
    auto no_hedr = open_bytes(tes4_header(header_opts(false)));
    EXPECT_EQ(no_hedr->header().version, 1.7f);
    EXPECT_EQ(no_hedr->header().num_records, 0u);
    auto short_hedr = open_bytes(tes4_header(header_opts(false, {subrecord("HEDR", Bytes(8, 1))})));
    EXPECT_EQ(short_hedr->header().version, 1.7f);
    EXPECT_EQ(short_hedr->header().next_object_id, 0u);

    Bytes tes3 = record("TES3", {subrecord("MAST", zstr("Morrowind.esm"))});
    auto mw = open_bytes(tes3, Game::Morrowind);
    EXPECT_EQ(mw->header().version, 1.3f);
    EXPECT_EQ(mw->masters(), (std::vector<std::string>{"Morrowind.esm"}));

    // An SNAM of only a NUL is no description; a master that is not UTF-8 keeps its place.
    Bytes odd = tes4_header(header_opts(true, {subrecord("SNAM", u8s({0})), subrecord("MAST", u8s({'C', 0xE9, 0})),
                                          subrecord("DATA", Bytes(8, 0)), subrecord("MAST", zstr("Next.esm")),
                                          subrecord("SNAM", zstr("later"))}));
    auto p = open_bytes(odd);
    EXPECT_FALSE(p->description());
    EXPECT_EQ(p->masters(), (std::vector<std::string>{"C\xC3\xA9", "Next.esm"}));
}

TEST(Plugin, GroupsChildrenAndWalkOrder) {
    Bytes cell_children = group_u32(0x1000, 6, cat({weap(0x20), weap(0x21)}));
    Bytes block = group_u32(0, 2, group_u32(0, 3, cat({weap(0x10), cell_children, weap(0x11)})));
    Bytes grid = group_raw(u8s({0xFF, 0xFF, 0x02, 0x00}), 4, weap(0x30));
    Bytes file = cat({tes4_header(), group_top("WEAP", cat({weap(1), weap(2)})), group_top("CELL", block),
                      group_top("WRLD", grid)});
    auto p = open_bytes(file);
    ASSERT_EQ(p->groups().size(), 3u);

    const core::Group& g0 = *p->groups()[0];
    EXPECT_EQ(g0.group_type(), 0);
    EXPECT_EQ(g0.label().kind(), core::GroupLabelKind::Signature);
    EXPECT_EQ(g0.label().signature(), Signature("WEAP"));
    ASSERT_EQ(g0.children().size(), 2u);
    EXPECT_TRUE(g0.children()[0].is_record());
    EXPECT_EQ(g0.children()[1].record()->form_id().value, 2u);
    EXPECT_EQ(g0.children()[1].group(), nullptr);

    const core::Group& cell = *p->groups()[1];
    const core::Group& b2 = *cell.children()[0].group();
    EXPECT_EQ(b2.group_type(), 2);
    EXPECT_EQ(b2.label().kind(), core::GroupLabelKind::Block);
    const core::Group& b3 = *b2.children()[0].group();
    ASSERT_EQ(b3.children().size(), 3u);
    EXPECT_TRUE(b3.children()[1].is_group());
    EXPECT_EQ(b3.children()[1].group()->label().form_id().value, 0x1000u);
    EXPECT_EQ(b3.children()[1].group()->label().kind(), core::GroupLabelKind::FormId);

    const core::Group& w = *p->groups()[2];
    auto [x, y] = w.children()[0].group()->label().grid();
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, 2);

    // Depth first, a group's contents before its later siblings.
    std::vector<std::uint32_t> order;
    for (const core::Record& r : p->records()) order.push_back(r.form_id().value);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 0x10, 0x20, 0x21, 0x11, 0x30}));
    std::vector<std::uint32_t> in_cell;
    for (const core::Record& r : cell.records()) in_cell.push_back(r.form_id().value);
    EXPECT_EQ(in_cell, (std::vector<std::uint32_t>{0x10, 0x20, 0x21, 0x11}));

    // Source ranges: the groups tile the file after the header.
    EXPECT_EQ(g0.source_range().start, p->header_range().end);
    EXPECT_EQ(w.source_range().end, file.size());
    const core::Record& first = *g0.children()[0].record();
    EXPECT_EQ(first.source_range()->start, g0.source_range().start + 24);
}

TEST(Plugin, ChildrenAroundNestedGroups) {
    // Records before, between and after nested groups keep their places in every group.
    Bytes g2 = group_u32(0x2, 7, weap(0xC));
    Bytes g1 = group_u32(0x1, 6, cat({weap(0xB), g2, weap(0xD)}));
    Bytes g3 = group_u32(0x3, 8, Bytes{});
    Bytes file = cat({tes4_header(), group_top("CELL", cat({weap(0xA), g1, weap(0xE), g3, weap(0xF)})),
                      group_top("WEAP", cat({weap(0x10), weap(0x11)}))});
    auto p = open_bytes(file);
    std::function<std::string(const core::Group&)> show = [&](const core::Group& g) {
        std::string out = "(";
        for (const core::GroupChild& c : g.children()) {
            if (out.size() > 1) out += ' ';
            out += c.is_record() ? fmt::format("{:X}", c.record()->form_id().value)
                                 : fmt::format("G{}", c.group()->label().as_u32()) + show(*c.group());
        }
        return out + ")";
    };
    ASSERT_EQ(p->groups().size(), 2u);
    EXPECT_EQ(show(*p->groups()[0]), "(A G1(B G2(C) D) E G3() F)");
    EXPECT_EQ(show(*p->groups()[1]), "(10 11)");
}

TEST(Plugin, FindRecord) {
    Bytes file = cat({tes4_header(), group_top("WEAP", weap(0x800, "First")),
                      group_top("CELL", group_u32(0, 2, group_u32(0, 3, cat({weap(0x900, "Deep"), weap(0x800, "Second")}))))});
    auto p = open_bytes(file);
    auto edid = [](const core::Record* r) { return std::string(*(*r->get(Signature("EDID")))->as_zstring()); };
    ASSERT_NE(p->find_record(core::FormId(0x800)), nullptr);
    EXPECT_EQ(edid(p->find_record(core::FormId(0x800))), "First");
    EXPECT_EQ(edid(p->find_record(core::FormId(0x900))), "Deep");
    EXPECT_EQ(p->find_record(core::FormId(0)), nullptr);  // the file header is not searched
    EXPECT_EQ(p->find_record(core::FormId(0x01000800)), nullptr);
    EXPECT_EQ(core::find_record(p->groups().subspan(1), core::FormId(0x800)), p->groups()[1]->records().find(core::FormId(0x800)));
}

TEST(Plugin, BadInputs) {
    const Bytes hdr = tes4_header();
    const std::size_t h = hdr.size();
    const Bytes empty_group = group_top("WEAP", Bytes{});
    Bytes nested_short = group_top("CELL", group_raw(str("CELL"), 0, weap(1)));
    nested_short[4] -= 1;  // the outer group ends one byte inside its last child
    Bytes record_past_end = cat({hdr, group_top("WEAP", weap(1))});
    record_past_end[h + 24 + 4] = 0xFF;  // the record's data_size

    struct Case {
        const char* name;
        Bytes file;
        std::string message;
        Game game = Game::SkyrimSE;
    } cases[] = {
        {"empty", {}, "I/O error: Unexpected end of data at offset 0"},
        {"starts with a group", group_top("WEAP", Bytes{}), "Invalid header signature: expected non-GRUP, got GRUP"},
        {"TES3 for Skyrim", record("TES3", {}), "Invalid header signature: expected TES4, got TES3"},
        {"TES4 for Morrowind", hdr, "Invalid header signature: expected TES3, got TES4", Game::Morrowind},
        {"header payload cut", Bytes(hdr.begin(), hdr.end() - 1), "I/O error: Unexpected end of data at offset 24"},
        {"bad header subrecords", record("TES4", {subrecord("XXXX", le16(0))}),
         "Invalid field encoding: XXXX subrecord has unexpected size 2, expected 4"},
        {"top-level record", cat({hdr, weap(1)}), "Invalid header signature: expected GRUP, got WEAP"},
        {"one trailing byte", cat({hdr, group_top("WEAP", Bytes{}), u8s({0})}),
         "I/O error: Unexpected end of data at offset " + std::to_string(h + 24)},
        {"three trailing bytes", cat({hdr, u8s({'G', 'R', 'U'})}), "I/O error: Unexpected end of data at offset " + std::to_string(h)},
        {"group header cut", cat({hdr, Bytes(empty_group.begin(), empty_group.begin() + 14)}),
         "I/O error: Unexpected end of data at offset " + std::to_string(h + 12)},
        {"group type 11", cat({hdr, group_raw(str("WEAP"), 11, Bytes{})}), "Invalid GRUP type: 11"},
        {"group type -1", cat({hdr, group_raw(str("WEAP"), -1, Bytes{})}), "Invalid GRUP type: -1"},
        {"group size 20", [&] { Bytes b = cat({hdr, group_top("WEAP", Bytes{})}); b[h + 4] = 20; return b; }(),
         "Unexpected end of file while parsing group children overshot group boundary"},
        {"group size 0", [&] { Bytes b = cat({hdr, group_top("WEAP", Bytes{})}); b[h + 4] = 0; return b; }(),
         "Unexpected end of file while parsing group children overshot group boundary"},
        {"group size past the end", [&] { Bytes b = cat({hdr, group_top("WEAP", weap(1))}); b[h + 5] = 0x10; return b; }(),
         "Unexpected end of file while parsing group children ended before group boundary"},
        {"child overshoots", cat({hdr, nested_short}), "Unexpected end of file while parsing group children overshot group boundary"},
        {"record size past the end", record_past_end,
         "I/O error: Unexpected end of data at offset " + std::to_string(h + 48)},
        {"bad compressed header", record_raw("TES4", u8s({1, 0}), {.flags = 0x40000}),
         "Unexpected end of file while parsing compressed record decompressed_size field"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error(c.file, c.game), c.message) << c.name;
}

Bytes group_chain(std::size_t depth) {
    // Built inside out with the sizes patched in, so that very deep chains stay cheap.
    Bytes b(depth * 24);
    for (std::size_t i = 0; i < depth; ++i) {
        std::uint8_t* g = b.data() + i * 24;
        std::memcpy(g, "GRUP", 4);
        const std::uint32_t size = static_cast<std::uint32_t>((depth - i) * 24);
        std::memcpy(g + 4, &size, 4);
        std::memcpy(g + 8, "CELL", 4);
        const std::uint32_t type = i == 0 ? 0 : 6;
        std::memcpy(g + 12, &type, 4);
    }
    return cat({tes4_header(), b});
}

TEST(Plugin, ConcurrentReadersShareInflationsAndLists) {
    // Threads reading a plugin's records at once (half of them backwards) see one inflation
    // per compressed record and one list per record, whoever parsed it.
    constexpr int kRecords = 300;
    std::vector<Bytes> recs;
    for (int i = 0; i < kRecords; ++i) {
        std::vector<Bytes> subs;
        for (int k = 0; k <= i % 40; ++k) subs.push_back(subrecord("DATA", le32(std::uint32_t(i * 1000 + k))));
        recs.push_back(record("MISC", subs, {.form_id = 0x800u + std::uint32_t(i), .compress = i % 3 == 0}));
    }
    auto p = open_bytes(cat({tes4_header(), group_top("MISC", recs)}));
    const auto before = core::record_inflation_count();
    constexpr int kThreads = 8;
    std::vector<std::vector<const void*>> ids(kThreads, std::vector<const void*>(kRecords));
    std::atomic<int> ready{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            const auto records = p->records();
            for (int n = 0; n < kRecords; ++n) {
                const int i = t % 2 ? kRecords - 1 - n : n;
                auto l = records[std::size_t(i)].subrecords();
                if (!l || l->size() != std::size_t(i % 40 + 1)) {
                    ++bad;
                    continue;
                }
                for (std::size_t k = 0; k < l->size(); ++k) {
                    if ((*l)[k].as_u32().value_or(0) != std::uint32_t(i * 1000) + k) ++bad;
                }
                ids[std::size_t(t)][std::size_t(i)] = l->identity();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(core::record_inflation_count() - before, std::uint64_t(kRecords / 3));
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[std::size_t(t)], ids[0]);
}

TEST(Plugin, NestingDepthIsLimited) {
    auto ok = Plugin::from_bytes(group_chain(core::kMaxGroupDepth), Game::SkyrimSE);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ((*ok)->groups().size(), 1u);
    EXPECT_EQ(open_error(group_chain(core::kMaxGroupDepth + 1)), "Invalid GRUP record order: groups nested deeper than 64 levels");
    // A chain deep enough to overflow a recursive reader's stack.
    EXPECT_EQ(open_error(group_chain(500000)), "Invalid GRUP record order: groups nested deeper than 64 levels");
}

TEST(Plugin, KindByGame) {
    struct Case {
        Game game;
        std::uint32_t flags;
        core::PluginKind kind;
    } cases[] = {
        {Game::SkyrimSE, 0x201, core::PluginKind::Light},   {Game::SkyrimSE, 0x1, core::PluginKind::Master},
        {Game::SkyrimSE, 0x0, core::PluginKind::Plain},     {Game::SkyrimLE, 0x201, core::PluginKind::Master},
        {Game::Fallout4, 0x200, core::PluginKind::Light},   {Game::Fallout76, 0x200, core::PluginKind::Light},
        {Game::SkyrimVR, 0x100200, core::PluginKind::Update}, {Game::SkyrimVR, 0x200, core::PluginKind::Light},
        {Game::Starfield, 0x100, core::PluginKind::Light},  {Game::Starfield, 0x300, core::PluginKind::Update},
        {Game::Starfield, 0x501, core::PluginKind::Medium}, {Game::Starfield, 0x201, core::PluginKind::Update},
        {Game::Starfield, 0x200, core::PluginKind::Update}, {Game::Morrowind, 0x201, core::PluginKind::Master},
        {Game::Oblivion, 0x200, core::PluginKind::Plain},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::plugin_kind(c.game, c.flags), c.kind) << core::game_name(c.game) << " " << c.flags;
        EXPECT_EQ(core::is_light_plugin(c.game, c.flags), c.kind == core::PluginKind::Light);
    }
    auto p = open_bytes(tes4_header(header_opts(true, {}, 0x201)));
    EXPECT_TRUE(p->is_light());
}

// ----- The real plugins ------------------------------------------------------------------

struct Expected {
    std::uint32_t flags;
    std::vector<std::string> masters;
    std::optional<std::string> description;
    std::size_t records;
};

void check_real_plugin(const std::string& rel, Game game, const Expected& e) {
    auto opened = Plugin::open(corpus_path(rel), game);
    ASSERT_TRUE(opened) << rel << ": " << opened.error().to_string();
    const Plugin& p = **opened;
    EXPECT_EQ(p.flags(), e.flags) << rel;
    EXPECT_EQ(p.masters(), e.masters) << rel;
    EXPECT_EQ(p.description(), e.description) << rel;
    EXPECT_EQ(p.records().size(), e.records) << rel;
    EXPECT_EQ(p.kind(), core::plugin_kind(game, e.flags));

    // Every record parses, every record is found by its FormId, and re-serialising each record's
    // subrecords gives back its stored payload.
    for (const core::Record& r : p.records()) {
        auto subs = r.subrecords();
        ASSERT_TRUE(subs) << rel << ": " << subs.error().to_string();
        Bytes again;
        for (core::SubRecord s : *subs) {
            const Signature sig = s.signature();
            const auto data = s.as_bytes();
            again.insert(again.end(), sig.bytes.begin(), sig.bytes.end());
            put_u16(again, static_cast<std::uint16_t>(data.size()));
            again.insert(again.end(), data.begin(), data.end());
        }
        auto raw = r.raw_data();
        ASSERT_TRUE(raw);
        EXPECT_EQ(again, Bytes(raw->begin(), raw->end())) << rel << " " << r.form_id().to_string();
        const core::Record* found = p.find_record(r.form_id());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->form_id(), r.form_id());
    }
    // The groups tile the file after the header.
    std::uint64_t at = p.header_range().end;
    for (const core::Group* g : p.groups()) {
        EXPECT_EQ(g->source_range().start, at);
        at = g->source_range().end;
    }
    EXPECT_EQ(at, p.source_bytes().size());
}

TEST(PluginCorpus, Fallout4Blank) {
    ORVEX_REQUIRE_CORPUS("plugins/fallout4/Blank.esp");
    check_real_plugin("plugins/fallout4/Blank.esp", Game::Fallout4, {0, {"Fallout4.esm"}, std::nullopt, 0});
    auto p = *Plugin::open(corpus_path("plugins/fallout4/Blank.esp"), Game::Fallout4);
    EXPECT_EQ(p->header().version, 1.0f);
    EXPECT_TRUE(p->groups().empty());
}

TEST(PluginCorpus, StarfieldBlank) {
    ORVEX_REQUIRE_CORPUS("plugins/starfield/Blank.esp");
    const std::pair<const char*, std::uint32_t> files[] = {
        {"Blank.esp", 0x0}, {"Blank.full.esm", 0x1}, {"Blank.medium.esm", 0x401}, {"Blank.small.esm", 0x501}};
    for (const auto& [name, flags] : files) {
        const std::string rel = std::string("plugins/starfield/") + name;
        check_real_plugin(rel, Game::Starfield, {flags, {}, "v5.0", 10});
        auto p = *Plugin::open(corpus_path(rel), Game::Starfield);
        ASSERT_EQ(p->groups().size(), 2u);
        EXPECT_EQ(p->groups()[0]->label().signature(), Signature("BOOK"));
        EXPECT_EQ(p->groups()[0]->children().size(), 9u);
        // The interior cell: CELL > block > sub-block > (CELL record, its children group).
        const core::Record* cell = p->find_record(core::FormId(0x813));
        ASSERT_NE(cell, nullptr);
        EXPECT_TRUE(cell->is_compressed());
        EXPECT_EQ(*(*cell->get(Signature("EDID")))->as_zstring(), "TestCell1");
        const core::Group* block = p->groups()[1]->children()[0].group();
        ASSERT_NE(block, nullptr);
        const core::Group* sub = block->children()[0].group();
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->group_type(), 3);
        EXPECT_EQ(sub->children()[0].record(), cell);
        EXPECT_EQ(sub->children()[1].group()->group_type(), 6);
        EXPECT_EQ(*(*p->find_record(core::FormId(0x81F))->get(Signature("EDID")))->as_zstring(), "TestBook9");
    }
}

TEST(PluginCorpus, StarfieldOverride) {
    ORVEX_REQUIRE_CORPUS("plugins/starfield/Blank - Override.esp");
    const std::pair<const char*, std::uint32_t> files[] = {{"Blank - Override.esp", 0x200},
                                                           {"Blank - Override.full.esm", 0x201},
                                                           {"Blank - Override.medium.esm", 0x601},
                                                           {"Blank - Override.small.esm", 0x301}};
    for (const auto& [name, flags] : files) {
        const std::string rel = std::string("plugins/starfield/") + name;
        check_real_plugin(rel, Game::Starfield, {flags, {"Blank.full.esm"}, std::nullopt, 1});
        auto p = *Plugin::open(corpus_path(rel), Game::Starfield);
        const core::Record* book = p->find_record(core::FormId(0x806));
        ASSERT_NE(book, nullptr);
        auto full = *book->get(Signature("FULL"));
        ASSERT_TRUE(full);
        EXPECT_EQ(*full->as_zstring(), "Test Book Override");
    }
}

}  // namespace

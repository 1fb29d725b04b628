#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cache.hpp"
#include "plugin_builder.hpp"

using namespace orvex::core;
namespace t = orvex::test;

namespace {

struct Rec {
    std::uint32_t form_id;
    std::string edid;  // empty: no EDID
    bool compress = false;
    const char* sig = "WEAP";
};

std::unique_ptr<Plugin> make_plugin(const std::vector<Rec>& recs, std::vector<std::string> masters = {},
                                    std::uint32_t header_flags = 0, Game game = Game::SkyrimSE) {
    t::HeaderOptions h;
    h.masters = std::move(masters);
    h.flags = header_flags;
    std::vector<t::Bytes> records;
    for (const auto& r : recs) {
        std::vector<t::Bytes> subs;
        if (!r.edid.empty()) subs.push_back(t::subrecord("EDID", t::zstr(r.edid)));
        subs.push_back(t::subrecord("DATA", t::le32(r.form_id)));
        t::RecordOptions o;
        o.form_id = r.form_id;
        o.compress = r.compress;
        records.push_back(t::record(r.sig, subs, o));
    }
    auto p = Plugin::from_bytes(t::cat({t::tes4_header(h), t::group_top("WEAP", records)}), game);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
    return p ? std::move(*p) : nullptr;
}

std::string edid_of(const Record* r) {
    if (!r) return "<none>";
    auto e = r->get(Signature("EDID"));
    if (!e || !*e) return "<no EDID>";
    auto z = (*e)->as_zstring();
    return z ? std::string(*z) : "<bad>";
}

TEST(PluginCache, LaterPluginsOverrideAndNamesAreLowerCased) {
    PluginCache cache;
    ASSERT_TRUE(cache.add("Base.ESM", make_plugin({{0x801, "IronSword"}, {0x802, "Shield"}})));
    ASSERT_TRUE(cache.add("Patch.esp", make_plugin({{0x00000801, "IronSwordFixed"}, {0x01000900, "NewThing"}},
                                                     {"BASE.esm"})));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.record_count(), 3u);
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"base.esm", 0x801})), "IronSwordFixed");
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"base.esm", 0x802})), "Shield");
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"patch.esp", 0x900})), "NewThing");
    // Only local ids match; names must come lower-cased.
    EXPECT_EQ(cache.resolve_record(GlobalFormId{"patch.esp", 0x01000900}), nullptr);
    EXPECT_EQ(cache.resolve_record(GlobalFormId{"Base.ESM", 0x801}), nullptr);
    EXPECT_EQ(cache.name(0), "base.esm");

    auto g = cache.find_by_editor_id("IronSwordFixed");
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (GlobalFormId{"base.esm", 0x801}));
    EXPECT_FALSE(cache.find_by_editor_id("IronSword"));  // overridden away
    EXPECT_FALSE(cache.find_by_editor_id("ironswordfixed"));
}

TEST(PluginCache, FirstRecordOfADuplicatedFormIdOwnsItEverywhere) {
    PluginCache cache;
    ASSERT_TRUE(cache.add("dup.esp", make_plugin({{0x800, "First"}, {0x801, "Other"}, {0x800, "Second"}})));
    EXPECT_EQ(cache.record_count(), 2u);
    const Record* owner = cache.resolve_record(GlobalFormId{"dup.esp", 0x800});
    EXPECT_EQ(edid_of(owner), "First");
    EXPECT_EQ(owner, cache.plugin(0).find_record(FormId(0x800)));

    auto first = cache.find_editor_id("First");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->record, owner);
    EXPECT_EQ(first->plugin, "dup.esp");
    // The shadowed record's editor ID names no form.
    EXPECT_FALSE(cache.find_editor_id("Second"));

    // A later plugin with the same duplication overrides with its own first record.
    ASSERT_TRUE(cache.add("dup2.esp", make_plugin({{0x00000800, "Third"}, {0x00000800, "Fourth"}}, {"Dup.esp"})));
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"dup.esp", 0x800})), "Third");
    EXPECT_TRUE(cache.find_editor_id("Third"));
    EXPECT_FALSE(cache.find_editor_id("First"));
    EXPECT_FALSE(cache.find_editor_id("Fourth"));
}

TEST(PluginCache, UnresolvableRecordsAreNotIndexed) {
    PluginCache cache;
    // SkyrimSE header flag 0x200: a light plugin, slot 0.
    ASSERT_TRUE(cache.add("Tiny.esl", make_plugin({{0xFE000ABC, "OwnSlot"}, {0x01000801, "Own24"}}, {"base.esm"},
                                                  0x200)));
    ASSERT_TRUE(cache.add("mod.esp", make_plugin({
                                         {0x00000000, "Zero"},
                                         {0x02000800, "TooHigh"},
                                         {0xFE001001, "NoSuchSlot"},
                                         {0xFE000ABC, "TinyOverride"},
                                         {0x00000801, "BaseForm"},
                                     },
                                     {"Base.esm"})));
    EXPECT_EQ(cache.record_count(), 3u);
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"tiny.esl", 0xABC})), "TinyOverride");
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"tiny.esl", 0x801})), "Own24");
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"base.esm", 0x801})), "BaseForm");
    for (const char* e : {"Zero", "TooHigh", "NoSuchSlot", "OwnSlot"}) EXPECT_FALSE(cache.find_editor_id(e)) << e;
    EXPECT_EQ(cache.load_order().entries()[0].light_slot, 0);
    EXPECT_EQ(cache.load_order().entries()[1].index, 0);

    // Slot 1 appearing later does not index the record that named it before.
    ASSERT_TRUE(cache.add("second.esl", make_plugin({{0x00000FFF, "SecondOwn"}}, {}, 0x200)));
    EXPECT_EQ(cache.record_count(), 4u);
    EXPECT_FALSE(cache.find_editor_id("NoSuchSlot"));
    EXPECT_EQ(edid_of(cache.resolve_record(GlobalFormId{"second.esl", 0xFFF})), "SecondOwn");
}

TEST(PluginCache, EditorIdIndexIsExactAndRebuiltAfterAdds) {
    PluginCache cache;
    t::HeaderOptions h;
    std::vector<t::Bytes> recs = {
        t::record("WEAP", {t::subrecord("EDID", t::zstr("IronSword"))}, {.form_id = 0x800}),
        // No trailing NUL, and several of them.
        t::record("WEAP", {t::subrecord("EDID", t::str("Bare"))}, {.form_id = 0x801}),
        t::record("WEAP", {t::subrecord("EDID", t::cat({t::str("Padded"), t::Bytes(3, 0)}))}, {.form_id = 0x802}),
        t::record("WEAP", {t::subrecord("EDID", t::Bytes{0})}, {.form_id = 0x803}),
        t::record("WEAP", {t::subrecord("EDID", t::u8s({'B', 0xFF}))}, {.form_id = 0x804}),
        // Only the first EDID counts; a compressed record is inflated for it.
        t::record("WEAP", {t::subrecord("EDID", t::zstr("Packed")), t::subrecord("EDID", t::zstr("Later"))},
                  {.form_id = 0x805, .compress = true}),
        // A record whose subrecords do not parse is skipped.
        t::record_raw("WEAP", t::u8s({'E', 'D', 'I', 'D', 9, 0, 'x'}), {.form_id = 0x806}),
    };
    auto parsed = Plugin::from_bytes(t::cat({t::tes4_header(h), t::group_top("WEAP", recs)}), Game::SkyrimSE);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_TRUE(cache.add("a.esp", std::move(*parsed)));

    EXPECT_FALSE(cache.editor_index_built());
    const std::pair<const char*, std::uint32_t> found[] = {
        {"IronSword", 0x800}, {"Bare", 0x801}, {"Padded", 0x802}, {"", 0x803}, {"Packed", 0x805}};
    for (auto [edid, id] : found) {
        auto f = cache.find_editor_id(edid);
        ASSERT_TRUE(f) << edid;
        EXPECT_EQ(f->id, id);
        EXPECT_EQ(f->record, cache.resolve_record(GlobalFormId{"a.esp", id}));
    }
    EXPECT_TRUE(cache.editor_index_built());
    for (const char* edid : {"ironsword", "IronSword ", "Later", "B\xFF", "x"}) EXPECT_FALSE(cache.find_editor_id(edid)) << edid;

    // An add drops the index; the next lookup sees the new plugin.
    ASSERT_TRUE(cache.add("b.esp", make_plugin({{0x00000800, "SteelSword"}}, {"a.esp"})));
    EXPECT_FALSE(cache.editor_index_built());
    EXPECT_EQ(cache.find_editor_id("SteelSword")->id, 0x800u);
    EXPECT_FALSE(cache.find_editor_id("IronSword"));
}

TEST(PluginCache, FailedAddChangesNothing) {
    PluginCache cache;
    for (int i = 0; i < 254; ++i) ASSERT_TRUE(cache.add("p" + std::to_string(i) + ".esp", make_plugin({{0x800, "E" + std::to_string(i)}})));
    ASSERT_TRUE(cache.find_editor_id("E3"));
    auto r = cache.add("late.esp", make_plugin({{0x801, "Late"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "load-order index overflow: file index 0xFE is reserved for light plugins");
    EXPECT_EQ(cache.size(), 254u);
    EXPECT_EQ(cache.record_count(), 254u);
    EXPECT_EQ(cache.load_order().size(), 254u);
    EXPECT_TRUE(cache.editor_index_built());
    EXPECT_EQ(cache.resolve_record(GlobalFormId{"late.esp", 0x801}), nullptr);
    // A light plugin still fits.
    ASSERT_TRUE(cache.add("late.esl", make_plugin({{0x801, "Late"}}, {}, 0x200)));
    EXPECT_EQ(cache.find_editor_id("Late")->plugin, "late.esl");
}

}  // namespace

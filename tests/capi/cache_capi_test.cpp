// The plugin-cache family through the shared library and its public header.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvex.h"
#include "owned.hpp"
#include "plugin_builder.hpp"

namespace t = orvex::test;

namespace {

using CachePtr = t::Owned<OrvexPluginCache>;

CachePtr make_cache() {
    CachePtr c(orvex_plugin_cache_new());
    EXPECT_NE(c, nullptr);
    return c;
}

struct Rec {
    std::uint32_t form_id;
    std::uint32_t marker;  // stored in DATA, to tell records apart
    std::string edid;      // empty: none
};

t::Bytes plugin_bytes(const std::vector<Rec>& recs, const std::vector<std::string>& masters = {},
                      std::uint32_t flags = 0) {
    t::HeaderOptions h;
    h.masters = masters;
    h.flags = flags;
    std::vector<t::Bytes> records;
    for (const auto& r : recs) {
        std::vector<t::Bytes> subs;
        if (!r.edid.empty()) subs.push_back(t::subrecord("EDID", t::zstr(r.edid)));
        subs.push_back(t::subrecord("DATA", t::le32(r.marker)));
        t::RecordOptions o;
        o.form_id = r.form_id;
        records.push_back(t::record("MISC", subs, o));
    }
    return t::cat({t::tes4_header(h), t::group_top("MISC", records)});
}

// The same plugin made by the library's writer (which writes no light flag).
t::Bytes writer_bytes(const std::vector<Rec>& recs, const std::vector<std::string>& masters) {
    OrvexPluginWriter* pw = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    EXPECT_NE(pw, nullptr);
    for (const auto& m : masters) EXPECT_EQ(orvex_plugin_writer_add_master(pw, m.c_str()), 0);
    const auto* sig = reinterpret_cast<const uint8_t*>("MISC");
    OrvexWritableGroup* g = orvex_writable_group_new(sig, 0);
    for (const auto& r : recs) {
        OrvexWritableRecord* w = orvex_writable_record_new(sig, 0, r.form_id, 44);
        if (!r.edid.empty()) {
            EXPECT_EQ(orvex_writable_record_add_subrecord(w, reinterpret_cast<const uint8_t*>("EDID"),
                                                          reinterpret_cast<const uint8_t*>(r.edid.c_str()), r.edid.size() + 1),
                      0);
        }
        const t::Bytes data = t::le32(r.marker);
        EXPECT_EQ(orvex_writable_record_add_subrecord(w, reinterpret_cast<const uint8_t*>("DATA"), data.data(), data.size()), 0);
        EXPECT_EQ(orvex_writable_group_add_record(g, w), 0);
    }
    EXPECT_EQ(orvex_plugin_writer_add_group(pw, g), 0);
    size_t len = 0;
    uint8_t* bytes = orvex_plugin_writer_write_to_bytes(pw, &len);
    EXPECT_NE(bytes, nullptr) << orvex_last_error();
    t::Bytes out(bytes, bytes + len);
    orvex_bytes_free(bytes, len);
    orvex_plugin_writer_free(pw);
    return out;
}

OrvexPlugin* open_bytes(const t::Bytes& bytes) {
    OrvexPlugin* p = orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE);
    EXPECT_NE(p, nullptr) << orvex_last_error();
    return p;
}

OrvexPlugin* open_plugin(const std::vector<Rec>& recs, const std::vector<std::string>& masters = {},
                         std::uint32_t flags = 0) {
    return open_bytes(plugin_bytes(recs, masters, flags));
}

// The DATA marker of a record, or -1 for NULL.
std::int64_t marker_of(const OrvexRecord* r) {
    if (!r) return -1;
    const OrvexSubRecord* sr = orvex_record_subrecord_find(r, reinterpret_cast<const uint8_t*>("DATA"));
    uint32_t v = 0;
    if (!sr || orvex_subrecord_as_u32(sr, &v) != 0) return -2;
    return v;
}

TEST(PluginCacheCApi, ArgumentsAndTakeOver) {
    auto cache = make_cache();
    const char bad_utf8[] = {'a', char(0xFF), 0};

    EXPECT_EQ(orvex_plugin_cache_add(cache.get(), "a.esp", nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_cache_add/plugin: plugin");
    // In every case below the plugin handle is released by the call (the leak checker of the
    // sanitizer build would report it otherwise).
    EXPECT_EQ(orvex_plugin_cache_add(nullptr, "a.esp", open_plugin(std::vector<Rec>{})), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_cache_add: cache");
    EXPECT_EQ(orvex_plugin_cache_add(cache.get(), nullptr, open_plugin(std::vector<Rec>{})), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_cache_add/name: name");
    EXPECT_EQ(orvex_plugin_cache_add(cache.get(), bad_utf8, open_plugin(std::vector<Rec>{})), -1);
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_plugin_cache_add: invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_EQ(orvex_plugin_cache_len(cache.get()), 0u);

    struct Case {
        std::function<bool()> failed;
        const char* message;
    };
    OrvexGlobalFormId out{};
    const Case cases[] = {
        {[] { return orvex_plugin_cache_len(nullptr) == 0; }, "null pointer passed to orvex_plugin_cache_len: cache"},
        {[] { return orvex_plugin_cache_record_count(nullptr) == 0; },
         "null pointer passed to orvex_plugin_cache_record_count: cache"},
        {[] { return !orvex_plugin_cache_resolve(nullptr, "a.esp", 0); },
         "null pointer passed to orvex_plugin_cache_resolve: cache"},
        {[&] { return !orvex_plugin_cache_resolve(cache.get(), nullptr, 0); },
         "null pointer passed to orvex_plugin_cache_resolve/plugin_name: plugin_name"},
        {[&] { return !orvex_plugin_cache_resolve(cache.get(), bad_utf8, 0); },
         "invalid UTF-8 in orvex_plugin_cache_resolve: invalid utf-8 sequence of 1 bytes from index 1"},
        {[&] { return !orvex_plugin_cache_find_by_editor_id(nullptr, "X", &out); },
         "null pointer passed to orvex_plugin_cache_find_by_editor_id: cache"},
        {[&] { return !orvex_plugin_cache_find_by_editor_id(cache.get(), nullptr, &out); },
         "null pointer passed to orvex_plugin_cache_find_by_editor_id/edid: edid"},
        {[&] { return !orvex_plugin_cache_find_by_editor_id(cache.get(), bad_utf8, &out); },
         "invalid UTF-8 in orvex_plugin_cache_find_by_editor_id: invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.failed()) << c.message;
        EXPECT_STREQ(orvex_last_error(), c.message);
    }
    orvex_plugin_cache_free(nullptr);
}

TEST(PluginCacheCApi, OverridesResolveInAddOrder) {
    auto cache = make_cache();
    ASSERT_EQ(orvex_plugin_cache_add(cache.get(), "Base.esm", open_plugin({{0x801, 1, "IronSword"}, {0x802, 2, ""}})), 0);
    ASSERT_EQ(orvex_plugin_cache_add(cache.get(), "Patch.esp",
                                     open_plugin({{0x00000801, 3, "IronSword"}, {0x01000801, 4, ""}}, {"BASE.ESM"})),
              0);
    EXPECT_EQ(orvex_plugin_cache_len(cache.get()), 2u);
    EXPECT_EQ(orvex_plugin_cache_record_count(cache.get()), 3u);

    EXPECT_EQ(marker_of(orvex_plugin_cache_resolve(cache.get(), "Base.esm", 0x801)), 3);
    EXPECT_EQ(marker_of(orvex_plugin_cache_resolve(cache.get(), "base.esm", 0x802)), 2);
    EXPECT_EQ(marker_of(orvex_plugin_cache_resolve(cache.get(), "PATCH.esp", 0x801)), 4);
    // Absent forms give NULL without a message; the master index is not part of the id.
    orvex_plugin_cache_len(nullptr);
    const std::string before = orvex_last_error();
    EXPECT_EQ(orvex_plugin_cache_resolve(cache.get(), "patch.esp", 0x01000801), nullptr);
    EXPECT_EQ(orvex_plugin_cache_resolve(cache.get(), "other.esp", 0x801), nullptr);
    EXPECT_EQ(orvex_plugin_cache_find_by_editor_id(cache.get(), "ironsword", nullptr), nullptr);
    EXPECT_EQ(before, orvex_last_error());

    // The record stays valid, unmoved, while more plugins are added.
    const OrvexRecord* kept = orvex_plugin_cache_resolve(cache.get(), "base.esm", 0x802);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(orvex_plugin_cache_add(cache.get(), ("more" + std::to_string(i) + ".esp").c_str(),
                                         open_plugin({{0x800, 100u + i, ""}})),
                  0);
    }
    EXPECT_EQ(orvex_plugin_cache_resolve(cache.get(), "base.esm", 0x802), kept);
    EXPECT_EQ(marker_of(kept), 2);
}

TEST(PluginCacheCApi, EditorIdLookupHandsOutOneNamePerPlugin) {
    auto cache = make_cache();
    ASSERT_EQ(orvex_plugin_cache_add(cache.get(), "\xC4\xB0tems.ESM", open_plugin({{0x800, 1, "IronSword"}})), 0);

    OrvexGlobalFormId out{"untouched", 9};
    EXPECT_EQ(orvex_plugin_cache_find_by_editor_id(cache.get(), "Missing", &out), nullptr);
    EXPECT_STREQ(out.plugin, "untouched");

    EXPECT_EQ(marker_of(orvex_plugin_cache_find_by_editor_id(cache.get(), "IronSword", nullptr)), 1);
    const OrvexRecord* r = orvex_plugin_cache_find_by_editor_id(cache.get(), "IronSword", &out);
    EXPECT_EQ(marker_of(r), 1);
    EXPECT_STREQ(out.plugin, "i\xCC\x87tems.esm");
    EXPECT_EQ(out.id, 0x800u);
    const char* first = out.plugin;
    for (int i = 0; i < 1000; ++i) {
        OrvexGlobalFormId again{};
        ASSERT_EQ(orvex_plugin_cache_find_by_editor_id(cache.get(), "IronSword", &again), r);
        ASSERT_EQ(again.plugin, first);  // the same name, not a fresh copy per call
    }
    // An override under a new editor ID retires the old one.
    ASSERT_EQ(orvex_plugin_cache_add(cache.get(), "fix.esp", open_plugin({{0x00000800, 2, "IronSword2"}}, {"İTEMS.esm"})), 0);
    EXPECT_EQ(orvex_plugin_cache_find_by_editor_id(cache.get(), "IronSword", &out), nullptr);
    EXPECT_EQ(marker_of(orvex_plugin_cache_find_by_editor_id(cache.get(), "IronSword2", &out)), 2);
    EXPECT_EQ(out.plugin, first);
    EXPECT_STREQ(first, "i\xCC\x87tems.esm");  // still valid after the add
}

TEST(PluginCacheCApi, AddAtTheLightSlotLimitReleasesThePlugin) {
    auto cache = make_cache();
    const t::Bytes light = plugin_bytes({{0x800, 1, ""}}, {}, 0x200);
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(orvex_plugin_cache_add(cache.get(), ("l" + std::to_string(i) + ".esl").c_str(), open_bytes(light)), 0);
    }
    // Builds the editor-ID index, which the failed add below must leave in place.
    EXPECT_EQ(orvex_plugin_cache_find_by_editor_id(cache.get(), "x", nullptr), nullptr);
    EXPECT_EQ(orvex_plugin_cache_add(cache.get(), "late.esl", open_bytes(plugin_bytes({{0x801, 2, "Late"}}, {}, 0x200))), -1);
    EXPECT_STREQ(orvex_last_error(), "light-plugin slot overflow: more than 4096 ESL plugins");
    EXPECT_EQ(orvex_plugin_cache_len(cache.get()), 4096u);
    EXPECT_EQ(orvex_plugin_cache_record_count(cache.get()), 4096u);
    EXPECT_EQ(orvex_plugin_cache_find_by_editor_id(cache.get(), "Late", nullptr), nullptr);
    // Full plugins still fit.
    ASSERT_EQ(orvex_plugin_cache_add(cache.get(), "late.esp", open_bytes(plugin_bytes({{0x801, 2, "Late"}}))), 0);
    EXPECT_EQ(marker_of(orvex_plugin_cache_find_by_editor_id(cache.get(), "Late", nullptr)), 2);
}

// Several plugins with masters, light plugins, overrides through top bytes and light slots,
// duplicated FormIDs, FormID 0 and unresolvable top bytes; every form and every editor ID is
// checked against a plain model of the ownership rules. The full plugins are made by the
// library's writer, the light ones by the test builder.
TEST(PluginCacheCApi, EveryFormResolvesToItsWinningRecord) {
    struct PluginFixture {
        std::string name;
        bool light;
    };
    const std::vector<PluginFixture> specs = {
        {"Base.esm", false}, {"Update.esm", false}, {"Tiny.esl", true}, {"Mod.ESP", false},
        {"Small.esl", true}, {"Patch.esp", false},  {"Last.esp", false},
    };
    std::mt19937 rng(1234);
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };

    using Gid = std::pair<std::string, std::uint32_t>;
    std::map<Gid, std::uint32_t> winner;            // form -> marker
    std::map<std::string, std::uint32_t> by_edid;   // editor ID -> marker
    std::vector<Gid> forms;                         // every form made so far
    std::map<std::string, std::uint16_t> slot_of;   // light plugin -> slot
    std::uint16_t next_slot = 0;

    auto cache = make_cache();
    std::uint32_t marker = 0;
    for (std::size_t p = 0; p < specs.size(); ++p) {
        const std::string self = lower(specs[p].name);
        if (specs[p].light) slot_of[self] = next_slot++;
        // Every plugin lists all earlier ones as masters, in upper case.
        std::vector<std::string> masters;
        for (std::size_t m = 0; m < p; ++m) {
            std::string up = specs[m].name;
            for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            masters.push_back(up);
        }
        auto top_of = [&](const std::string& owner) -> std::uint32_t {
            for (std::size_t m = 0; m < p; ++m) {
                if (lower(specs[m].name) == owner) return static_cast<std::uint32_t>(m);
            }
            return static_cast<std::uint32_t>(p);
        };

        std::vector<Rec> recs;
        std::vector<std::pair<Gid, std::uint32_t>> model;  // (form or empty, marker) in file order
        for (int i = 0; i < 300; ++i) {
            ++marker;
            const std::string edid = rng() % 4 ? "E" + std::to_string(rng() % 150) : "";
            const unsigned pick = rng() % 10;
            if (pick < 4 && !forms.empty()) {
                // Override an earlier form, through the owner's master index or its light slot.
                const Gid g = forms[rng() % forms.size()];
                std::uint32_t fid = (top_of(g.first) << 24) | g.second;
                if (slot_of.contains(g.first) && g.second <= 0xFFF && rng() % 2)
                    fid = 0xFE000000u | (std::uint32_t(slot_of[g.first]) << 12) | g.second;
                recs.push_back({fid, marker, edid});
                model.push_back({g, marker});
            } else if (pick < 7) {
                // A new form of this plugin (light plugins keep to 12-bit ids).
                const std::uint32_t id = specs[p].light ? 0x800 + rng() % 0x800 : 0x800 + rng() % 0x10000;
                std::uint32_t fid = (std::uint32_t(p) << 24) | id;
                if (specs[p].light && rng() % 2) fid = 0xFE000000u | (std::uint32_t(slot_of[self]) << 12) | id;
                recs.push_back({fid, marker, edid});
                model.push_back({{self, id}, marker});
                forms.push_back({self, id});
            } else if (pick < 8 && !recs.empty()) {
                // The same FormID again in this plugin: shadowed by the earlier record.
                const Rec earlier = recs[rng() % recs.size()];
                recs.push_back({earlier.form_id, marker, edid});
                model.push_back({{}, marker});
            } else if (pick < 9) {
                recs.push_back({0, marker, edid});  // FormID 0
                model.push_back({{}, marker});
            } else {
                // A top byte past the masters, or a light slot nobody holds.
                const std::uint32_t fid = rng() % 2 ? ((std::uint32_t(p) + 1 + rng() % 3) << 24) | 0x800
                                                    : 0xFE000000u | (std::uint32_t(100 + rng() % 100) << 12) | 0x800;
                recs.push_back({fid, marker, edid});
                model.push_back({{}, marker});
            }
        }
        OrvexPlugin* plugin = specs[p].light ? open_plugin(recs, masters, 0x200) : open_bytes(writer_bytes(recs, masters));
        ASSERT_EQ(orvex_plugin_cache_add(cache.get(), specs[p].name.c_str(), plugin), 0) << orvex_last_error();

        // The model: the plugin's first record of a form owns it; this plugin overrides.
        std::map<Gid, std::uint32_t> mine;
        for (const auto& [g, m] : model) {
            if (!g.first.empty()) mine.try_emplace(g, m);
        }
        for (const auto& [g, m] : mine) winner[g] = m;
    }
    // Editor IDs: owning records only, later plugins and later records win.
    std::map<std::uint32_t, std::string> edid_of_marker;
    // Rebuild the markers' editor IDs by reading them back through the cache's records.
    for (const auto& [g, m] : winner) {
        const OrvexRecord* r = orvex_plugin_cache_resolve(cache.get(), g.first.c_str(), g.second);
        ASSERT_EQ(marker_of(r), m) << g.first << " " << std::hex << g.second;
        char* e = orvex_record_editor_id(r);
        if (e) edid_of_marker[m] = e;
        orvex_string_free(e);
    }
    // Markers grow with plugin order and file order, so the largest owning marker wins.
    for (const auto& [m, e] : edid_of_marker) by_edid[e] = m;
    EXPECT_EQ(orvex_plugin_cache_record_count(cache.get()), winner.size());
    for (const auto& [e, m] : by_edid) {
        OrvexGlobalFormId out{};
        EXPECT_EQ(marker_of(orvex_plugin_cache_find_by_editor_id(cache.get(), e.c_str(), &out)), m) << e;
        ASSERT_NE(out.plugin, nullptr);
        EXPECT_EQ(winner.at({out.plugin, out.id}), m);
    }
    for (int i = 0; i < 150; ++i) {
        const std::string e = "E" + std::to_string(i);
        if (!by_edid.contains(e)) {
            EXPECT_EQ(orvex_plugin_cache_find_by_editor_id(cache.get(), e.c_str(), nullptr), nullptr) << e;
        }
    }
}

}  // namespace

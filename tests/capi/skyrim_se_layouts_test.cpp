// Layouts of the built-in Skyrim SE package read on real plugins: members whose width, sign or
// type real bytes settle (image space adapter counts and the values among them, potion addiction
// chance, alias creation, story manager flags, armour addon sliders, sound loops, relationship
// flags, impact results, landscape layers, magic effect counters and visuals, effect shader
// data, location grids, room markers) show the values the game means; and the dialogue subtype
// table gives every real topic the subtype number its file holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corpus.hpp"
#include "orvex.h"
#include "owned.hpp"

namespace {

using orvex::test::Owned;

Owned<OrvexSemanticContext> layouts_context() {
    Owned<OrvexSchemaCatalog> catalog(orvex_schema_catalog_embedded());
    Owned<OrvexSchemaPackage> package(orvex_schema_catalog_package(catalog.get(), ORVEX_GAME_SKYRIM_SE));
    return Owned<OrvexSemanticContext>(orvex_semantic_context_new(package.get()));
}

// A scalar of a snapshot's wire value as text: enumeration and flag names joined by " | ", a
// FormID in eight hex digits, a text as it is, anything else as its JSON.
std::string layout_value_text(const nlohmann::json& wire) {
    if (const auto names = wire.find("names"); names != wire.end() && !names->empty()) {
        std::string out;
        for (const auto& n : *names) out += (out.empty() ? "" : " | ") + n.get<std::string>();
        return out;
    }
    const auto& value = wire["value"];
    if (wire["kind"] == "form_id") {
        char id[16];
        std::snprintf(id, sizeof id, "%08X", value.get<std::uint32_t>());
        return id;
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A schema path without the child indexes ("IMAD/1:Data/payload/1:Duration" is
// "IMAD/Data/payload/Duration"): the names alone say which member a row means.
std::string layout_path_names(std::string_view path) {
    std::string out;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        const std::size_t colon = segment.find(':');
        if (colon != std::string_view::npos && colon > 0 &&
            segment.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos)
            segment.remove_prefix(colon + 1);
        if (!out.empty()) out += '/';
        out += segment;
        start = end + 1;
    }
    return out;
}

// Every scalar of a snapshot as (path without child indexes, text), depth first in file order.
void layout_scalars(const nlohmann::json& entry, std::vector<std::pair<std::string, std::string>>& out) {
    const auto& wire = entry["value"];
    if (wire.contains("fields")) {
        for (const auto& f : wire["fields"]) layout_scalars(f, out);
    } else if (wire.contains("items")) {
        for (const auto& item : wire["items"])
            if (item.contains("fields"))
                for (const auto& f : item["fields"]) layout_scalars(f, out);
    } else {
        out.emplace_back(layout_path_names(entry["path"].get<std::string>()), layout_value_text(wire));
    }
}

struct LayoutRow {
    const char* plugin;  // under the corpus folder
    std::uint32_t form_id;
    std::string path;
    int occurrence;  // 0 the first value at the path
    const char* value;
};

TEST(SkyrimSeLayouts, RealRecordsReadAsTheGameMeansThem) {
    ORVEX_REQUIRE_CORPUS("plugins/skyrim-se");
    ORVEX_REQUIRE_CORPUS("plugins/skyrim-se-more");
    const auto context = layouts_context();
    ASSERT_TRUE(context) << orvex_last_error();

    const char* cheat_room = "plugins/skyrim-se/Bradenm1__Skyrim-mods__Cheat Room.esp";
    const char* chairs = "plugins/skyrim-se/markekraus__SentientChairsSkyrimSEMod__MarkekrausSentientChairsOfSkyrim.esp";
    const char* artifacts = "plugins/skyrim-se/ProbablyManuel__requiem__332-overhaul-artifacts.esp";
    const char* devourment = "plugins/skyrim-se-more/Gaz-tec__Devourment-Refactor__Devourment.02aaa604.esp";
    const char* display = "plugins/skyrim-se/Bradenm1__Skyrim-mods__Display Enhancements.esp";
    const char* college = "plugins/skyrim-se-more/Exit-9B__Improved-College-Entry__CollegeEntry.esp";
    const char* nightmare = "plugins/skyrim-se/Scrabx3__Nightmare-Night__NightmareNight.esp";
    const char* harvest = "plugins/skyrim-se-more/EyeDeck__IHarvest__IHarvest.8c2142ad.esl";
    const char* icerunner = "plugins/skyrim-se-more/Exit-9B__Save-the-Icerunner__SaveTheIcerunner.esp";
    const char* clockwork =
        "plugins/skyrim-se-more/BellCubeDev__AdditionalClockwork__dist__Modules__Normal__BugFixes__ClockworkBugFixes.esp";
    const std::string imad = "IMAD/Data/payload/";
    const std::string nvmi = "NAVI/Navigation Map Infos/repeat/Navigation Map Info/payload/";
    const std::string alca = "QUST/Aliases/repeat/Alias/Reference Alias/Create Reference to Object/Alias/payload/";
    const std::string mgef = "MGEF/Magic Effect Data/Data/payload/";
    const std::string efsh = "EFSH/Shader Data/payload/";
    const std::string lctn = "LCTN/Location Data/";
    const LayoutRow rows[] = {
        // The count block is followed by floats and flags: 0.5 is no count of 1056964608.
        {display, 0x010063D2, imad + "Duration", 0, "1.0"},
        {display, 0x010063D2, imad + "Key Counts/Eye Adapt Speed Multiply", 0, "2"},
        {display, 0x010063D2, imad + "Radial Blur Center/X", 0, "0.5"},
        {display, 0x010063D2, imad + "DOF Flags", 0, "Blur Radius Bit 0"},
        {display, 0x010063D2, imad + "Motion Blur Strength Count", 0, "2"},
        {"plugins/skyrim-se-more/ak86__Dripping-Wet__01_Optional__FG__true__DW.840506d6.esp", 0x0600639D,
         imad + "Radial Blur Use Target", 0, "1"},
        {"plugins/skyrim-se/ProbablyManuel__requiem__Requiem - Race Overhaul.esp", 0x0003F4BD,
         "ALCH/Effect Data/payload/Addiction Chance", 0, "1.0"},
        // A float after the centre point; the island triangles and the parent grid (Y first: the
        // centre X -87820 lies in cell column -22).
        {cheat_room, 0x00012FB4, nvmi + "Unknown", 0, "0.106707"},
        {cheat_room, 0x00012FB4, nvmi + "Parent/Parent Cell/variants/Grid/X", 0, "-22"},
        {cheat_room, 0x00012FB4, nvmi + "Island/element/Triangles/element/Vertex 2", 0, "2"},
        {college, 0x000E0E04, alca + "Alias", 0, "5"},
        {college, 0x000E0E04, alca + "Create", 0, "In"},
        {artifacts, 0x0010D9F0, "SMQN/Flags/payload/Quest Flags", 0, "Shares Event"},
        {nightmare, 0x0004A601, "SMQN/Flags/payload/Node Flags", 0, "Random"},
        {nightmare, 0x0004A601, "SMQN/Flags/payload/Quest Flags", 0, "Do All Before Repeating"},
        {cheat_room, 0x0516043C, "ARMA/Data/payload/Male Weight Slider", 0, "Enabled"},
        {cheat_room, 0x0516043C, "ARMA/Data/payload/Detection Sound Value", 0, "76"},
        {harvest, 0x05000816, "SNDR/Values/payload/Looping", 0, "Loop"},
        {harvest, 0x05000816, "SNDR/Values/payload/Priority", 0, "128"},
        {chairs, 0x06000A40, "RELA/Data/payload/Rank", 0, "Friend"},
        {chairs, 0x06000A40, "RELA/Data/payload/Flags", 0, "0"},
        {chairs, 0x06000A40, "RELA/Data/payload/Association Type", 0, "0001EDFD"},
        {artifacts, 0x0B03867F, "IPCT/Data/payload/Flags", 0, "1"},
        {artifacts, 0x0B03867F, "IPCT/Data/payload/Result", 0, "0"},
        {chairs, 0x0000A5F8, "LAND/Layers/repeat/Quadrant Layers/Base Layer Header/payload/Layer", 0, "65535"},
        // Two bytes of count, then two the editor leaves uncleared.
        {devourment, 0x050008B9, mgef + "Counter Effect Count/Count", 0, "0"},
        {devourment, 0x050008B9, mgef + "Counter Effect Count/Unknown", 0, "29795"},
        {devourment, 0x050008B9, mgef + "Hit Visuals", 0, "00000000"},
        {cheat_room, 0x05249466, "MESG/Icon (unused)", 0, "[0,0,0,0]"},
        {devourment, 0x0500093B, efsh + "Membrane Source Blend Mode", 0, "5"},
        {devourment, 0x0500093B, efsh + "Fill Color Key 1/Green", 0, "255"},
        {devourment, 0x0500093B, efsh + "Fill Full Alpha Time", 0, "2.0"},
        {devourment, 0x0500093B, efsh + "Texture Count U", 0, "4"},
        {devourment, 0x0500093B, efsh + "Ambient Sound", 0, "06000941"},
        {devourment, 0x0500093B, efsh + "Flags", 0, "65538"},
        {devourment, 0x0500093B, efsh + "Fill Texture Scale U", 0, "4.0"},
        {clockwork, 0x0508A290, "REFR/Room Data/payload/Unknown", 0, "1"},
        // Whiterun's grids, Y first; the Icerunner's wreck north-west of Solitude.
        {chairs, 0x00018A56, lctn + "Actor Cell Persistent Reference/payload/element/Grid/Y", 0, "-1"},
        {chairs, 0x00018A56, lctn + "Actor Cell Persistent Reference/payload/element/Grid/X", 0, "6"},
        {chairs, 0x00018A56, lctn + "Actor Cell Enable Point/payload/element/Grid/Y", 3, "1"},
        {icerunner, 0x000192A5, lctn + "Actor Cell Static Reference/payload/element/Grid/Y", 0, "31"},
        {icerunner, 0x000192A5, lctn + "Actor Cell Static Reference/payload/element/Grid/X", 0, "-30"},
    };
    std::string open_plugin;
    Owned<OrvexPlugin> plugin;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.plugin) + " " + row.path);
        if (open_plugin != row.plugin) {
            plugin.reset(orvex_plugin_open(orvex::test::corpus_path(row.plugin).c_str(), ORVEX_GAME_SKYRIM_SE));
            open_plugin = row.plugin;
        }
        ASSERT_TRUE(plugin) << orvex_last_error();
        const OrvexRecord* record = orvex_plugin_find_record(plugin.get(), row.form_id);
        ASSERT_NE(record, nullptr);
        char* snapshot = orvex_semantic_snapshot_json(context.get(), record, orvex_plugin_is_localized(plugin.get()));
        ASSERT_NE(snapshot, nullptr) << orvex_last_error();
        const auto doc = nlohmann::json::parse(snapshot);
        orvex_string_free(snapshot);
        std::vector<std::pair<std::string, std::string>> scalars;
        for (const auto& field : doc["fields"]) layout_scalars(field, scalars);
        std::string found = "missing";
        for (int n = row.occurrence; const auto& [path, text] : scalars)
            if (path == row.path && n-- == 0) found = text;
        EXPECT_EQ(found, row.value);
    }
}

// The subtype of a topic as the editor's snapshot shows it, or -1.
long long snapshot_subtype(const OrvexRecordEditor* editor) {
    char* snapshot = orvex_record_editor_snapshot_json(editor);
    if (snapshot == nullptr) return -1;
    const auto doc = nlohmann::json::parse(snapshot);
    orvex_string_free(snapshot);
    std::vector<std::pair<std::string, std::string>> scalars;
    for (const auto& field : doc["fields"]) layout_scalars(field, scalars);
    for (const auto& [path, text] : scalars)
        if (path == "DIAL/Data/payload/Subtype") return std::stoll(text);
    return -1;
}

// The subtype name code (SNAM) and subtype number (DATA byte 2) a topic's file holds; 0 and -1
// when either is missing.
std::pair<std::uint64_t, long long> stored_subtype(const OrvexRecord* topic) {
    std::pair<std::uint64_t, long long> out{0, -1};
    for (ptrdiff_t s = 0; s < orvex_record_subrecord_count(topic); ++s) {
        const OrvexSubRecord* sub = orvex_record_subrecord_get(topic, size_t(s));
        uint8_t sig[4];
        orvex_subrecord_signature(sub, sig);
        const OrvexBytes b = orvex_subrecord_bytes(sub);
        if (std::memcmp(sig, "SNAM", 4) == 0 && b.len == 4)
            out.first = b.data[0] | b.data[1] << 8 | b.data[2] << 16 | std::uint64_t(b.data[3]) << 24;
        if (std::memcmp(sig, "DATA", 4) == 0 && b.len >= 3) out.second = b.data[2];
    }
    return out;
}

// Setting a topic's subtype name to CUST makes it subtype 0; setting it back to the code its
// file holds restores the subtype number of the file, for every topic of both corpus folders.
TEST(SkyrimSeLayouts, EveryRealTopicsSubtypeNameGivesItsSubtype) {
    ORVEX_REQUIRE_CORPUS("plugins/skyrim-se");
    ORVEX_REQUIRE_CORPUS("plugins/skyrim-se-more");
    const auto context = layouts_context();
    ASSERT_TRUE(context) << orvex_last_error();
    constexpr std::uint64_t kCust = 0x54535543;  // "CUST"
    int topics = 0;
    std::vector<std::string> problems;
    auto check = [&](const OrvexRecord* topic, bool localized, const std::string& where) {
        const auto [code, number] = stored_subtype(topic);
        if (code == 0 || number < 0) return;
        ++topics;
        Owned<OrvexRecordEditor> editor(orvex_record_editor_new(context.get(), topic, localized));
        const bool to_custom = editor && orvex_record_editor_set_u64(editor.get(), "DIAL/6:Subtype Name", 0, kCust) == 0;
        const long long custom = to_custom ? snapshot_subtype(editor.get()) : -1;
        const bool back = to_custom && orvex_record_editor_set_u64(editor.get(), "DIAL/6:Subtype Name", 0, code) == 0;
        const long long restored = back ? snapshot_subtype(editor.get()) : -1;
        if ((custom != 0 || restored != number) && problems.size() < 10)
            problems.push_back(where + ": subtype " + std::to_string(custom) + " then " + std::to_string(restored) +
                               ", file " + std::to_string(number) + " " + orvex_last_error());
    };
    for (const char* folder : {"plugins/skyrim-se", "plugins/skyrim-se-more"}) {
        for (const auto& entry : std::filesystem::directory_iterator(orvex::test::corpus_path(folder))) {
            const auto ext = entry.path().extension().string();
            if (ext != ".esp" && ext != ".esm" && ext != ".esl") continue;
            Owned<OrvexPlugin> plugin(orvex_plugin_open(entry.path().c_str(), ORVEX_GAME_SKYRIM_SE));
            ASSERT_TRUE(plugin) << entry.path() << ": " << orvex_last_error();
            // Topics are records of their top-level group; their responses sit in groups below.
            for (size_t g = 0; g < orvex_plugin_group_count(plugin.get()); ++g) {
                const OrvexGroup* group = orvex_plugin_group_get(plugin.get(), g);
                for (size_t i = 0; i < orvex_group_child_count(group); ++i) {
                    if (!orvex_group_child_is_record(group, i)) continue;
                    const OrvexRecord* record = orvex_group_child_as_record(group, i);
                    uint8_t signature[4];
                    orvex_record_signature(record, signature);
                    if (std::memcmp(signature, "DIAL", 4) == 0)
                        check(record, orvex_plugin_is_localized(plugin.get()),
                              entry.path().filename().string() + " " + std::to_string(orvex_record_form_id(record)));
                }
            }
        }
    }
    for (const auto& p : problems) ADD_FAILURE() << p;
    EXPECT_GT(topics, 1000);
}

}  // namespace

// Edits of Skyrim SE records under the built-in package, through the record editor's C functions,
// that bring what depends on the edited field along: a condition's comparison value follows its
// use-global bit and its reference its Run On; an NPC's item count follows its items; the
// conditions of a package's procedure-tree branch keep their own branch's count, and a quest
// alias's conditions and items touch only that alias. Opening a weapon clears its obsolete flags,
// an edit reconciles an activator's keyword count, and an NPC's tint layer is the one warning
// validation gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "after_load_package.hpp"
#include "editor_snapshot.hpp"

namespace {
namespace skyrim_se_nested_edits_cases {

using namespace orvex::test;
using Subrecords = std::vector<std::string>;

constexpr auto sub = subrecord_text;

const AfterLoadPackage& builtin() {
    static const AfterLoadPackage package(ORVEX_GAME_SKYRIM_SE, 1.71f);
    return package;
}

// One subrecord of a record to write.
struct Sub {
    const char* signature;
    Bytes payload;
};

std::vector<Bytes> subrecords(const std::vector<Sub>& subs) {
    std::vector<Bytes> out;
    for (const Sub& s : subs) out.push_back(subrecord(s.signature, s.payload));
    return out;
}

// The subrecords as the edited record is read back.
Subrecords texts(const std::vector<Sub>& subs) {
    Subrecords out;
    for (const Sub& s : subs) out.push_back(sub(s.signature, s.payload));
    return out;
}

// A condition on GetWantBlocking (no parameters) with this Type, comparison value bytes, Run On
// and reference.
Bytes ctda(std::uint8_t type, const Bytes& comparison, std::uint32_t run_on = 0, std::uint32_t reference = 0x14) {
    return cat({u8s({type, 0, 0, 0}), comparison, le16(0), le16(0), le32(0), le32(0), le32(run_on), le32(reference),
                le32(0xFFFFFFFF)});
}

const Bytes kOneAndAHalf = lef32(1.5f);
const Bytes kGlobal = le32(0x805);

using Edit = std::function<void(OrvexRecordEditor*)>;

// Sets member `member` of the `skip`-th value at `path` to the wire value `value`.
Edit setting_member(std::string path, std::size_t skip, std::size_t member, std::string value) {
    return [=](OrvexRecordEditor* e) {
        const std::string address = address_text(field_value(snapshot(e), path, skip).at("fields").at(member).at("value"));
        EXPECT_EQ(orvex_record_editor_set_at_json(e, address.c_str(), value.c_str()), 0) << orvex_last_error();
    };
}

// Inserts before the `skip`-th condition at `path` a copy of it whose comparison value is 2.0.
Edit inserting_condition_before(std::string path, std::size_t skip) {
    return [=](OrvexRecordEditor* e) {
        nlohmann::json value = field_value(snapshot(e), path, skip);
        const std::string address = address_text(value);
        value["fields"][2]["value"] = {{"kind", "float"}, {"value", 2.0}};
        EXPECT_EQ(orvex_record_editor_insert_at_json(e, address.c_str(), value.dump().c_str()), 0) << orvex_last_error();
    };
}

// Removes occurrence `occurrence` of the subrecord at `path`.
Edit removing(std::string path, std::uint64_t occurrence) {
    return [=](OrvexRecordEditor* e) {
        EXPECT_EQ(orvex_record_editor_remove(e, path.c_str(), occurrence), 0) << orvex_last_error();
    };
}

constexpr std::size_t kType = 0;
constexpr std::size_t kRunOn = 7;

// ---- A condition's Type and Run On -------------------------------------------------------------

TEST(SkyrimSeNestedEdits, ConditionTypeAndRunOnResetTheirOwnSiblings) {
    const std::string path = "PERK/5:Conditions/repeat/0:Condition/0:Condition Data";
    struct Case {
        const char* name;
        Bytes before;
        std::size_t member;
        const char* value;
        Bytes after;
    };
    const Case cases[] = {
        {"use global set: the comparison becomes global 0", ctda(0x00, kOneAndAHalf), kType,
         R"({"kind":"uint","value":4})", ctda(0x04, le32(0))},
        {"use global cleared: the comparison becomes 0.0", ctda(0x04, kGlobal), kType, R"({"kind":"uint","value":0})",
         ctda(0x00, lef32(0.0f))},
        {"or added beside use global: the global stays", ctda(0x04, kGlobal), kType, R"({"kind":"uint","value":5})",
         ctda(0x05, kGlobal)},
        {"another operator: the float stays", ctda(0x00, kOneAndAHalf), kType, R"({"kind":"uint","value":96})",
         ctda(0x60, kOneAndAHalf)},
        {"the same Type: nothing changes", ctda(0x04, kGlobal), kType, R"({"kind":"uint","value":4})", ctda(0x04, kGlobal)},
        {"run on reference keeps the reference", ctda(0x00, kOneAndAHalf, 0), kRunOn, R"({"kind":"enum","value":2})",
         ctda(0x00, kOneAndAHalf, 2)},
        {"run on subject from reference clears it", ctda(0x00, kOneAndAHalf, 2), kRunOn, R"({"kind":"enum","value":0})",
         ctda(0x00, kOneAndAHalf, 0, 0)},
        {"run on target clears it", ctda(0x00, kOneAndAHalf, 0), kRunOn, R"({"kind":"enum","value":1})",
         ctda(0x00, kOneAndAHalf, 1, 0)},
        {"the same run on: nothing changes", ctda(0x00, kOneAndAHalf, 1), kRunOn, R"({"kind":"enum","value":1})",
         ctda(0x00, kOneAndAHalf, 1)},
        {"a run on the enum does not name clears it", ctda(0x00, kOneAndAHalf, 0), kRunOn,
         R"({"kind":"enum","value":4294967295})", ctda(0x00, kOneAndAHalf, 0xFFFFFFFF, 0)},
    };
    // The second condition is edited; the first, alike, stays as it was.
    const auto perk = [](const Bytes& first, const Bytes& second) {
        return std::vector<Sub>{{"EDID", zstr("P")}, {"DESC", zstr("D")}, {"CTDA", first}, {"CTDA", second},
                                {"DATA", Bytes{0, 1, 1, 1, 0}}};
    };
    for (const Case& c : cases) {
        EXPECT_EQ(builtin().edited("PERK", subrecords(perk(c.before, c.before)), setting_member(path, 1, c.member, c.value)),
                  texts(perk(c.before, c.after)))
            << c.name;
    }
}

// ---- An NPC's items ----------------------------------------------------------------------------

const Bytes kItemA = cat({le32(0xF), le32(25)});
const Bytes kItemB = cat({le32(0xA), le32(3)});
const Bytes kItemC = cat({le32(0x13982), le32(1)});
const std::string kNpcItem = "NPC_/23:Items/repeat/0:Item/0:Item";

// An NPC with `items` counted by `count` (no COCT without one) and one tint layer.
std::vector<Sub> npc(const std::vector<Bytes>& items, std::optional<std::uint32_t> count) {
    std::vector<Sub> out = {{"EDID", zstr("Guard")}, {"OBND", Bytes(12, 0)},
                            {"ACBS", cat({le32(1), le16(10), le16(0), le16(5), le16(1), le16(0), le16(50), le16(0),
                                          le16(0), le16(0), le16(0)})},
                            {"RNAM", le32(0x13746)}};
    if (count) out.push_back({"COCT", le32(*count)});
    for (const Bytes& item : items) out.push_back({"CNTO", item});
    out.insert(out.end(), {{"AIDT", Bytes(20, 0)}, {"CNAM", le32(0x1CE14)}, {"DATA", Bytes{}}, {"DNAM", Bytes(52, 0)},
                           {"NAM5", le16(255)}, {"NAM6", lef32(1.0f)}, {"NAM7", lef32(50.0f)}, {"NAM8", le32(2)},
                           {"TINI", le16(27)}, {"TINC", Bytes{10, 20, 30, 255}}, {"TINV", le32(50)}, {"TIAS", le16(0xFFFF)}});
    return out;
}

TEST(SkyrimSeNestedEdits, NpcItemCountFollowsItsItems) {
    // One removed.
    EXPECT_EQ(builtin().edited("NPC_", subrecords(npc({kItemA, kItemB}, 2)), removing(kNpcItem, 0)),
              texts(npc({kItemB}, 1)));
    // One inserted before the second, by its address.
    EXPECT_EQ(builtin().edited("NPC_", subrecords(npc({kItemA, kItemB}, 2)),
                               [](OrvexRecordEditor* e) {
                                   nlohmann::json item = field_value(snapshot(e), kNpcItem, 1);
                                   const std::string address = address_text(item);
                                   item["fields"][0]["value"] = {{"kind", "form_id"}, {"value", 0x13982}};
                                   item["fields"][1]["value"] = {{"kind", "int"}, {"value", 1}};
                                   EXPECT_EQ(orvex_record_editor_insert_at_json(e, address.c_str(), item.dump().c_str()), 0)
                                       << orvex_last_error();
                               }),
              texts(npc({kItemA, kItemC, kItemB}, 3)));
    // The first item of an NPC without items brings its count along.
    EXPECT_EQ(builtin().edited("NPC_", subrecords(npc({}, {})),
                               [](OrvexRecordEditor* e) {
                                   EXPECT_EQ(orvex_record_editor_insert_json(
                                                 e, kNpcItem.c_str(),
                                                 R"({"kind":"struct","fields":[{"name":"Item","value":{"kind":"form_id","value":15}},)"
                                                 R"({"name":"Count","value":{"kind":"int","value":25}}]})"),
                                             0)
                                       << orvex_last_error();
                               }),
              texts(npc({kItemA}, 1)));
}

// The findings of validating an NPC: its tint layer's index cannot be resolved without a
// resolver, which is a warning and the only finding.
TEST(SkyrimSeNestedEdits, NpcTintLayerIsTheOnlyWarning) {
    const Bytes file = builtin().plugin("NPC_", subrecords(npc({kItemA}, 1)));
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(file.data(), file.size(), ORVEX_GAME_SKYRIM_SE);
    ASSERT_NE(plugin, nullptr) << orvex_last_error();
    const nlohmann::json report =
        take_json(orvex_semantic_validate_json(builtin().context, orvex_plugin_find_record(plugin, 0x800), false, 0));
    orvex_plugin_free(plugin);
    std::vector<std::string> found;
    for (const auto& d : report.at("diagnostics"))
        found.push_back(d.at("severity").get<std::string>() + "|" + d.at("code").get<std::string>() + "|" +
                        d.at("path").get<std::string>() + "|" + d.at("message").get<std::string>());
    EXPECT_EQ(found, (std::vector<std::string>{"warning|callback_validation|NPC_/51:Tint Layers/repeat/0:Layer/0:Tint Index|"
                                               "<Warning: Could not resolve tint layer index>"}));
    EXPECT_FALSE(report.at("has_errors").get<bool>());
}

// ---- Nested condition lists -------------------------------------------------------------------

const Bytes kFirst = ctda(0x00, lef32(1.0f));
const Bytes kSecond = ctda(0x00, lef32(3.0f));
const Bytes kThird = ctda(0x04, kGlobal);
// What inserting_condition_before inserts before kSecond.
const Bytes kInserted = ctda(0x00, lef32(2.0f));

// A package with a condition of its own and a procedure tree of two branches, each with its
// condition count and conditions.
std::vector<Sub> package(std::uint32_t first_count, const std::vector<Bytes>& first,
                         std::uint32_t second_count, const std::vector<Bytes>& second) {
    std::vector<Sub> out = {{"EDID", zstr("Package")},
                            {"PKDT", cat({le32(0), u8s({18, 0, 0, 0}), le16(0), le16(0)})},
                            {"PSDT", Bytes(12, 0)},
                            {"CTDA", ctda(0x00, kOneAndAHalf)},
                            {"PKCU", cat({le32(0), le32(0), le32(0)})},
                            {"XNAM", Bytes{0}},
                            {"ANAM", zstr("Procedure")},
                            {"CITC", le32(first_count)}};
    for (const Bytes& c : first) out.push_back({"CTDA", c});
    out.insert(out.end(), {{"PRCB", Bytes(8, 0)}, {"PNAM", zstr("Travel")}, {"ANAM", zstr("Sequence")},
                           {"CITC", le32(second_count)}});
    for (const Bytes& c : second) out.push_back({"CTDA", c});
    out.push_back({"PRCB", Bytes(8, 0)});
    return out;
}

const std::string kBranchCondition =
    "PACK/10:Procedure Tree/repeat/0:Branch/2:Conditions/repeat/0:Condition/0:Condition Data";

TEST(SkyrimSeNestedEdits, PackageBranchConditionsKeepTheirBranchsCount) {
    const auto source = subrecords(package(1, {kFirst}, 2, {kSecond, kThird}));
    // A condition inserted in the second branch counts there.
    EXPECT_EQ(builtin().edited("PACK", source, inserting_condition_before(kBranchCondition, 1)),
              texts(package(1, {kFirst}, 3, {kInserted, kSecond, kThird})));
    // The first branch's only condition removed: its count stays, at 0.
    EXPECT_EQ(builtin().edited("PACK", source, removing(kBranchCondition, 0)),
              texts(package(0, {}, 2, {kSecond, kThird})));
    // Use global set on the second branch's first condition resets that comparison value alone.
    EXPECT_EQ(builtin().edited("PACK", source, setting_member(kBranchCondition, 1, kType, R"({"kind":"uint","value":4})")),
              texts(package(1, {kFirst}, 2, {ctda(0x04, le32(0)), kThird})));
}

// A quest with a dialogue condition and two reference aliases, each with its conditions and one
// counted item.
std::vector<Sub> quest(const std::vector<Bytes>& hero, std::uint32_t hero_items, const std::vector<Bytes>& friend_) {
    std::vector<Sub> out = {{"EDID", zstr("Quest")}, {"DNAM", Bytes(12, 0)}, {"CTDA", ctda(0x00, kOneAndAHalf)},
                            {"NEXT", Bytes{}},       {"ANAM", le32(2)},      {"ALST", le32(0)},
                            {"ALID", zstr("Hero")},  {"FNAM", le32(0)}};
    for (const Bytes& c : hero) out.push_back({"CTDA", c});
    out.push_back({"COCT", le32(hero_items)});
    if (hero_items != 0) out.push_back({"CNTO", kItemA});
    out.insert(out.end(), {{"ALED", Bytes{}}, {"ALST", le32(1)}, {"ALID", zstr("Friend")}, {"FNAM", le32(0)}});
    for (const Bytes& c : friend_) out.push_back({"CTDA", c});
    out.insert(out.end(), {{"COCT", le32(1)}, {"CNTO", kItemB}, {"ALED", Bytes{}}});
    return out;
}

const std::string kAlias = "QUST/13:Aliases/repeat/0:Alias/0:Reference Alias";
const std::string kAliasCondition = kAlias + "/12:Conditions/repeat/0:Condition/0:Condition Data";

TEST(SkyrimSeNestedEdits, QuestAliasEditsStayInTheirAlias) {
    const auto source = subrecords(quest({kFirst}, 1, {kSecond, kThird}));
    // An alias's conditions have no count: a new one changes no counter.
    EXPECT_EQ(builtin().edited("QUST", source, inserting_condition_before(kAliasCondition, 1)),
              texts(quest({kFirst}, 1, {kInserted, kSecond, kThird})));
    // The first alias's item removed: its own count follows, the other alias's stays.
    EXPECT_EQ(builtin().edited("QUST", source, removing(kAlias + "/16:Items/repeat/0:Item/0:Item", 0)),
              texts(quest({kFirst}, 0, {kSecond, kThird})));
    // Use global set on the second alias's first condition resets that comparison value alone.
    EXPECT_EQ(builtin().edited("QUST", source, setting_member(kAliasCondition, 1, kType, R"({"kind":"uint","value":4})")),
              texts(quest({kFirst}, 1, {ctda(0x04, le32(0)), kThird})));
}

// ---- Fix-ups bound at the record ---------------------------------------------------------------

// Any edit reconciles an activator's keyword count with its keywords: a count left without
// keywords becomes 0, and goes when it already was 0; keywords present, or no count, leave it.
TEST(SkyrimSeNestedEdits, ActivatorKeywordCountFollowsAnyEdit) {
    const auto activator = [](const char* name, std::vector<Sub> keywords) {
        std::vector<Sub> out = {{"EDID", zstr(name)}, {"OBND", Bytes(12, 0)}};
        out.insert(out.end(), keywords.begin(), keywords.end());
        return out;
    };
    const Sub keyword_list = {"KWDA", le32(0x1E717)};
    struct Case {
        std::vector<Sub> before;
        std::vector<Sub> after;
    };
    const Case cases[] = {
        {activator("Lever", {{"KSIZ", le32(3)}}), activator("Switch", {{"KSIZ", le32(0)}})},
        {activator("Lever", {{"KSIZ", le32(0)}}), activator("Switch", {})},
        {activator("Lever", {{"KSIZ", le32(1)}, keyword_list}), activator("Switch", {{"KSIZ", le32(1)}, keyword_list})},
        {activator("Lever", {}), activator("Switch", {})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(builtin().edited("ACTI", subrecords(c.before),
                                   [](OrvexRecordEditor* e) {
                                       EXPECT_EQ(orvex_record_editor_set_string(e, "ACTI/0:Editor ID", 0, "Switch"), 0)
                                           << orvex_last_error();
                                   }),
                  texts(c.after))
            << texts(c.before).back();
    }
}

// Opening a weapon clears the two obsolete flags of its weapon data (0x40 of the first flags, 0x100
// of the second), once for its one DNAM; a weapon without weapon data opens unchanged.
TEST(SkyrimSeNestedEdits, OpeningAWeaponClearsItsObsoleteFlags) {
    const auto weapon = [](std::optional<std::pair<std::uint8_t, std::uint8_t>> flags) {
        std::vector<Sub> out = {{"EDID", zstr("Sword")}, {"OBND", Bytes(12, 0)}, {"DATA", cat({le32(25), lef32(9.0f), le16(7)})}};
        if (flags) {
            Bytes dnam(100, 0);
            dnam[12] = flags->first;
            dnam[41] = flags->second;
            out.push_back({"DNAM", dnam});
        }
        out.insert(out.end(), {{"CRDT", Bytes(24, 0)}, {"VNAM", le32(1)}});
        return out;
    };
    EXPECT_EQ(builtin().migrated("WEAP", builtin().plugin("WEAP", subrecords(weapon(std::pair{0x41, 0x03})))),
              texts(weapon(std::pair{0x01, 0x02})));
    EXPECT_EQ(builtin().migrated("WEAP", builtin().plugin("WEAP", subrecords(weapon(std::nullopt)))),
              texts(weapon(std::nullopt)));
}

}  // namespace skyrim_se_nested_edits_cases
}  // namespace

// After-set fix-ups at work in the record editor: counters follow their lists, a message's
// display time follows its flags, a form list's entries go with its ordered-list ending, and an
// INFO's previous-response change is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "../edit/edit_fixtures.hpp"
#include "handler_call.hpp"
#include "handlers/fixup/after_set.hpp"

namespace orvex::edit {
namespace {
namespace after_set_edit_cases {

using namespace test;

// The schema gives record TEST its fields in this order: EDID, KSIZ, KWDA, DATA, DNAM, the FormIDs
// repeat, PNAM. The number before the colon in paths such as "TEST/2:Keywords" and
// "TEST/6:Previous INFO" is that position, so reordering these lines breaks every path below.
const std::string kRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord KSIZ \"Keyword Count\": uint32\n"
    "  subrecord KWDA \"Keywords\": array count=remainder: formid\n"
    "  subrecord DATA \"Flags\": uint32\n"
    "  subrecord DNAM \"Display Time\": uint32\n"
    "  repeat \"FormIDs\"\n"
    "    subrecord LNAM \"FormID\": formid\n"
    "  subrecord PNAM \"Previous INFO\": formid\n";

// Every binding pairs a field path, the "def.after_set" kind, a handler id and that handler's JSON
// config. The last list holds the handler objects, one for each of the five ids.
semantic::SemanticContext fixup_context() {
    // This is a record-level counter entry: KSIZ counts the KWDA payload in four-byte units.
    // Because of the two "only_when" flags, it acts only when KWDA is absent and a KSIZ subrecord
    // still exists.
    const nlohmann::json keywords = {{"counter_path", "TEST/1:Keyword Count"}, {"counter_signature", "KSIZ"},
                                     {"value_signature", "KWDA"},           {"mode", "u32_payload_count"},
                                     {"counter_required", false},           {"only_when_missing", true},
                                     {"only_when_counter_exists", true}};
    // Two bindings keep the keyword count right. The payload-level sync_count handles edits that
    // leave a Keywords array. The record-level entry handles removal of the whole KWDA subrecord,
    // where no array value remains to count.
    return context_with(
        kRecords,
        {built_in("TEST/2:Keywords/payload", "def.after_set", "edit.sync_count",
                  {{"counter_nested", true}, {"counter_path", "TEST/1:Keyword Count/payload"}, {"counter_required", false}}),
         built_in("TEST", "def.after_set", "edit.sync_record_counts", {{"counters", nlohmann::json::array({keywords})}}),
         built_in("TEST/3:Flags", "def.after_set", "edit.message_display_time", {{"display_time_path", "TEST/4:Display Time"}}),
         built_in("TEST/0:Editor ID", "def.after_set", "edit.form_list_editor_id",
                  {{"entry_path", "TEST/5:FormIDs/repeat/0:FormID"}}),
         built_in("TEST/6:Previous INFO", "def.after_set", "edit.sort_info_group")},
        {std::make_shared<handlers::SynchronizeCountAfterSet>(), std::make_shared<handlers::SynchronizeRecordCountsAfterSet>(),
         std::make_shared<handlers::MessageDisplayTimeAfterSet>(), std::make_shared<handlers::FormListEditorIdAfterSet>(),
         std::make_shared<handlers::SortInfoGroupAfterSet>()});
}

// The record starts with one keyword (0x14) and a KSIZ of 1, flags 0, a display time of 5, two
// form-list entries and PNAM 0x30. Since EDID comes first, index 1 of a dump is always KSIZ here.
core::Record sample() {
    return make_record({{"EDID", zstr("Weapons")},
                        {"KSIZ", le32(1)},
                        {"KWDA", le32(0x14)},
                        {"DATA", le32(0)},
                        {"DNAM", le32(5)},
                        {"LNAM", le32(0x20)},
                        {"LNAM", le32(0x21)},
                        {"PNAM", le32(0x30)}});
}

// The keyword count is rewritten on assignment and again on removal.
TEST(AfterSetEdits, KeywordCountFollowsTheKeywords) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    // Three FormIDs replace the single keyword, and sync_count counts the array value: 3.
    ASSERT_EQ(error_of(editor.set("TEST/2:Keywords", 0,
                                  arr({O::from_form_id(0x14), O::from_form_id(0x15), O::from_form_id(0x16)}))),
              "ok");
    // The new count of 3, in little-endian, lands in the KSIZ payload.
    EXPECT_EQ(dump(editor.record())[1], "KSIZ:03 00 00 00");
    // Without keywords a count that still holds a number is kept at 0.
    ASSERT_EQ(error_of(editor.remove("TEST/2:Keywords", 0)), "ok");
    // The KSIZ subrecord is still at index 1, holding zero, so it was rewritten and not dropped.
    EXPECT_EQ(dump(editor.record())[1], "KSIZ:00 00 00 00");
}

// Setting bit 0 of the flags removes DNAM. Clearing it again brings DNAM back as zero, not as the
// original 5.
TEST(AfterSetEdits, DisplayTimeFollowsTheFlags) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    // Flags go from 0 to 1, which sets bit 0.
    ASSERT_EQ(error_of(editor.set("TEST/3:Flags", 0, O::from_uint(1))), "ok");
    auto subs = dump(editor.record());
    // No DNAM subrecord is left once bit 0 is set.
    EXPECT_EQ(std::count_if(subs.begin(), subs.end(), [](const auto& s) { return s.starts_with("DNAM"); }), 0);
    ASSERT_EQ(error_of(editor.set("TEST/3:Flags", 0, O::from_uint(0))), "ok");
    subs = dump(editor.record());
    // After bit 0 is cleared, DNAM exists again, holding zero.
    EXPECT_NE(std::find(subs.begin(), subs.end(), "DNAM:00 00 00 00"), subs.end());
}

// Only gaining or losing the ordered-list ending of the Editor ID clears the list.
TEST(AfterSetEdits, OrderedListEndingClearsTheEntries) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    // "Weapons" to "WeaponsList": neither name has the ending, so both LNAM entries stay.
    ASSERT_EQ(error_of(editor.set("TEST/0:Editor ID", 0, O::from_string("WeaponsList"))), "ok");
    auto subs = dump(editor.record());
    EXPECT_EQ(std::count_if(subs.begin(), subs.end(), [](const auto& s) { return s.starts_with("LNAM"); }), 2);
    // Adding the ending removes every LNAM entry at once.
    ASSERT_EQ(error_of(editor.set("TEST/0:Editor ID", 0, O::from_string("WeaponsOrderedList"))), "ok");
    subs = dump(editor.record());
    EXPECT_EQ(std::count_if(subs.begin(), subs.end(), [](const auto& s) { return s.starts_with("LNAM"); }), 0);
}

// A new PNAM needs the INFO group resorted, and a single-record editor cannot do that, so the edit
// fails as a whole.
TEST(AfterSetEdits, PreviousResponseChangeIsRefused) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    // This snapshot is taken to prove that the failed edit left no partial change behind.
    const auto before = dump(editor.record());
    EXPECT_EQ(error_of(editor.set("TEST/6:Previous INFO", 0, O::from_form_id(0x31))),
              "semantic handler edit.sort_info_group failed: INFO group sorting requires a plugin-level edit transaction");
    // The refused set is rolled back: the record dumps exactly as before.
    EXPECT_EQ(dump(editor.record()), before);
    // Writing the PNAM it already holds (0x30) is no change, so the handler asks for nothing and
    // the edit succeeds.
    EXPECT_EQ(error_of(editor.set("TEST/6:Previous INFO", 0, O::from_form_id(0x30))), "ok");
}

// The schema covers three records. MGEF has a five-member DATA struct whose last member is the
// archetype enum. DIAL has SNAM before a DATA struct with a 16-bit Subtype. PACK repeats ANAM/CNAM
// pairs.
const std::string kKeyFields =
    "record MGEF \"Magic Effect\"\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      formid \"Assoc. Item\"\n"
    "      int32 \"Actor Value\"\n"
    "      int32 \"Second Actor Value\"\n"
    "      float32 \"Second AV Weight\"\n"
    "      enum(uint32) \"Archtype\"\n"
    "        0 \"Value Modifier\"\n"
    "        11 \"Invisibility\"\n"
    "        255 \"Generic\"\n"
    "record DIAL \"Dialogue\"\n"
    "  subrecord SNAM \"Subtype Name\": uint32\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      uint8 \"Flags\"\n"
    "      uint8 \"Category\"\n"
    "      uint16 \"Subtype\"\n"
    "record PACK \"Package\"\n"
    "  repeat \"Data Input Values\"\n"
    "    sequence \"Value\"\n"
    "      subrecord ANAM \"Type\": zstring\n"
    "      subrecord CNAM \"Value\": uint32\n";

// This is the common prefix for members of the MGEF DATA payload. Member numbers follow the struct
// order, so 4 is the archetype.
const std::string kMgef = "MGEF/0:Data/payload/";
// The path names the ANAM of the repeated input. Which occurrence is edited comes from the index
// argument of set, not from this path.
const std::string kPackType = "PACK/0:Data Input Values/repeat/0:Value/0:Type";

// Each binding reads its sibling paths from its config. The paths must match the kKeyFields
// positions, or the handlers write to fields that do not exist.
semantic::SemanticContext key_field_context() {
    // sig_number turns a four-letter signature into the integer stored in SNAM, so the mappings
    // and the record use the same numbers.
    const auto code = [](const char* s) { return orvex::testing::sig_number(s); };
    // The subtype mapping has two pairs: CUST to 0 and RUMO to 2. Any other SNAM value has no
    // target.
    return context_with(
        kKeyFields,
        {built_in(kMgef + "4:Archtype", "def.after_set", "edit.magic_effect_archetype",
                  {{"assoc_item_path", kMgef + "0:Assoc. Item"},
                   {"actor_value_path", kMgef + "1:Actor Value"},
                   {"second_actor_value_path", kMgef + "2:Second Actor Value"},
                   {"second_av_weight_path", kMgef + "3:Second AV Weight"}}),
         built_in("DIAL/0:Subtype Name", "def.after_set", "edit.map_sibling_integer",
                  {{"target_path", "DIAL/1:Data/payload/2:Subtype"},
                   {"mappings", {{code("CUST"), 0}, {code("RUMO"), 2}}}}),
         built_in(kPackType, "def.after_set", "edit.package_input_type",
                  {{"type_path", kPackType},
                   {"type_signature", "ANAM"},
                   {"value_signature", "CNAM"},
                   {"value_path", "PACK/0:Data Input Values/repeat/0:Value/1:Value"},
                   {"value_types", {"Bool", "Int", "Float"}}})},
        {std::make_shared<handlers::MagicEffectArchetypeAfterSet>(), std::make_shared<handlers::MapSiblingIntegerAfterSet>(),
         std::make_shared<handlers::PackageInputTypeAfterSet>()});
}

// The archetype goes from 0 to 11, and the handler then overwrites the other DATA members with the
// defaults for archetype 11.
TEST(AfterSetEdits, ArchetypeResetsTheMagicEffectData) {
    const auto ctx = key_field_context();
    // The DATA payload starts with associated item 0x14, actor value 7, second actor value 8,
    // weight 0.5 and archetype 0.
    const auto record = make_record({{"DATA", cat({le32(0x14), le32(7), le32(8), lef32(0.5f), le32(0)})}}, "MGEF");
    auto editor = open_editor(ctx, record);
    // The whole struct is written, with only the archetype differing from the stored values.
    ASSERT_EQ(error_of(editor.set("MGEF/0:Data", 0,
                                  st({O::from_form_id(0x14), O::from_int(7), O::from_int(8), O::from_float(0.5),
                                      O::from_int(11)}))),
              "ok");
    // The associated item is cleared to 0, the actor value becomes 54, the second actor value
    // becomes -1 (all bits set), the weight becomes 0.0, and archetype 11 is kept.
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"DATA:" + hex(cat({le32(0), le32(54), le32(0xFFFFFFFF), lef32(0.0f), le32(11)}))}));
}

// Changing SNAM rewrites the Subtype member of the sibling DATA. An unmapped SNAM value is
// refused.
TEST(AfterSetEdits, SubtypeNameMapsToTheSubtype) {
    const auto ctx = key_field_context();
    const auto code = [](const char* s) { return orvex::testing::sig_number(s); };
    // In the DATA bytes 1, 0, 2, 0, the flags are 1, the category is 0 and the 16-bit subtype is
    // 2.
    const auto record = make_record({{"SNAM", le32(code("RUMO"))}, {"DATA", Bytes{1, 0, 2, 0}}}, "DIAL");
    auto editor = open_editor(ctx, record);
    ASSERT_EQ(error_of(editor.set("DIAL/0:Subtype Name", 0, O::from_uint(code("CUST")))), "ok");
    // CUST maps to 0: the subtype bytes are zeroed, and flags and category are untouched.
    EXPECT_EQ(dump(editor.record())[1], "DATA:01 00 00 00");
    // SNAM 7 is not in the mappings, so the set fails with that source number in its message.
    EXPECT_EQ(error_of(editor.set("DIAL/0:Subtype Name", 0, O::from_uint(7))),
              "semantic handler edit.map_sibling_integer failed: mapped sibling source 7 has no target");
}

// There are two inputs: an Int with value 5 and a Bool with value 1. Changing a type adds, resets
// or removes the CNAM after that ANAM.
TEST(AfterSetEdits, PackageInputTypeReshapesItsValue) {
    const auto ctx = key_field_context();
    const auto record = make_record(
        {{"ANAM", zstr("Int")}, {"CNAM", le32(5)}, {"ANAM", zstr("Bool")}, {"CNAM", le32(1)}}, "PACK");
    auto editor = open_editor(ctx, record);
    // The second input becomes "Location", which is not listed in value_types, so its CNAM is
    // dropped.
    ASSERT_EQ(error_of(editor.set(kPackType, 1, O::from_string("Location"))), "ok");
    // The first pair is untouched. The second ANAM now has no CNAM after it.
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"ANAM:" + hex(zstr("Int")), "CNAM:05 00 00 00", "ANAM:" + hex(zstr("Location"))}));
    // Changing from "Location" to "Float" needs a value again, so a default CNAM of zero is
    // inserted after the second ANAM.
    ASSERT_EQ(error_of(editor.set(kPackType, 1, O::from_string("Float"))), "ok");
    EXPECT_EQ(dump(editor.record()), (std::vector<std::string>{"ANAM:" + hex(zstr("Int")), "CNAM:05 00 00 00",
                                                               "ANAM:" + hex(zstr("Float")), "CNAM:00 00 00 00"}));
    // The first input goes from Int to Float. Its CNAM already exists, so it is reset from 5 to 0
    // instead of inserted.
    ASSERT_EQ(error_of(editor.set(kPackType, 0, O::from_string("Float"))), "ok");
    EXPECT_EQ(dump(editor.record())[1], "CNAM:00 00 00 00");
}

// In the Perk schema, each effect repeats condition groups, each a PRKC then a CTDA. DATA holds a
// one-byte entry point, function and condition count.
const std::string kPerk =
    "record PERK \"Perk\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Effects\"\n"
    "    sequence \"Effect\"\n"
    "      subrecord PRKE \"Header\": uint8\n"
    "      subrecord DATA \"Entry Point Data\"\n"
    "        struct\n"
    "          uint8 \"Entry Point\"\n"
    "          uint8 \"Function\"\n"
    "          uint8 \"Condition Count\"\n"
    "      repeat \"Conditions\"\n"
    "        sequence \"Condition Group\"\n"
    "          subrecord PRKC \"Run On\": int8\n"
    "          subrecord CTDA \"Condition\": uint32\n"
    "      subrecord EPFT \"Parameter Type\": uint8\n";

// Moving the entry point from 0 to 1 drops the condition groups that the new entry point does not
// use and rewrites the condition count to match.
TEST(AfterSetEdits, LegacyEntryPointDropsConditionGroupsWithoutATab) {
    const std::string effect = "PERK/1:Effects/repeat/0:Effect/";
    const std::string data = effect + "1:Entry Point Data";
    // The config tells the handler where the entry point, the effect header, the condition count
    // and the condition groups live, and gives the per-entry-point tables it consults.
    nlohmann::json config = {{"binding_path", data + "/payload/0:Entry Point"},
                             {"effect_header_signature", "PRKE"},
                             {"entry_point_conditions", {0, 1}},
                             {"entry_point_function_types", {0, 0}},
                             {"function_types", {0}},
                             {"condition_slots", {{1, 2, 0}, {1, 0, 0}}},
                             {"condition_count_path", data + "/payload/2:Condition Count"},
                             {"condition_index_signature", "PRKC"},
                             {"conditional_condition_slots", nlohmann::json::array()},
                             {"condition_item_path", effect + "2:Conditions/repeat/0:Condition Group"}};
    // The same four keys are filled for both fields. The function byte is at offset 1 of DATA and
    // unsigned. The condition index is at offset 0 of PRKC and signed, matching its int8 type.
    // Both are one little-endian byte.
    for (const char* name : {"function", "condition_index"}) {
        const std::string n(name);
        config[n + "_offset"] = n == "function" ? 1 : 0;
        config[n + "_width"] = 1;
        config[n + "_signed"] = n != "function";
        config[n + "_byte_order"] = "little";
    }
    const auto ctx = context_with(kPerk, {built_in(data + "/payload/0:Entry Point", "def.after_set",
                                                   "edit.legacy_perk_entry_point", config)},
                                  {std::make_shared<handlers::LegacyPerkEntryPointAfterSet>()});
    // The effect has entry point 0, function 0 and a condition count of 2, with two groups whose
    // PRKC bytes are 0 and 1.
    const auto record = make_record({{"EDID", zstr("P")}, {"PRKE", Bytes{2}}, {"DATA", Bytes{0, 0, 2}},
                                     {"PRKC", Bytes{0}}, {"CTDA", le32(1)}, {"PRKC", Bytes{1}}, {"CTDA", le32(2)},
                                     {"EPFT", Bytes{0}}},
                                    "PERK");
    auto editor = open_editor(ctx, record);
    // DATA is written with entry point 1, function 0 and the old count of 2. The handler must
    // correct the count itself.
    ASSERT_EQ(error_of(editor.set(data, 0, st({O::from_uint(1), O::from_uint(0), O::from_uint(2)}))), "ok");
    // The group with PRKC 1 and its CTDA are gone, and the count byte is now 1. EDID "P" dumps as
    // its byte followed by the terminating zero.
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"EDID:50 00", "PRKE:02", "DATA:01 00 01", "PRKC:00", "CTDA:01 00 00 00", "EPFT:00"}));
}

// CONT keeps a COCT count ahead of its repeated CNTO items. GMST is just an Editor ID and a
// four-byte value.
const std::string kItemsAndSettings =
    "record CONT \"Container\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord COCT \"Count\": uint32\n"
    "  repeat \"Items\"\n"
    "    subrecord CNTO \"Item\"\n"
    "      struct\n"
    "        formid \"Item\"\n"
    "        int32 \"Count\"\n"
    "record GMST \"Game Setting\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord DATA \"Value\": uint32\n";

// The sync_count binding sits on the Items repeat itself, so value_signature lets the handler
// count CNTO subrecords instead of an array value.
semantic::SemanticContext items_and_settings_context() {
    return context_with(
        kItemsAndSettings,
        // A binding above the changed subrecord gets no value: it counts the item subrecords.
        {built_in("CONT/2:Items", "def.after_set", "edit.sync_count",
                  {{"counter_nested", true},
                   {"counter_path", "CONT/1:Count/payload"},
                   {"counter_required", false},
                   {"value_signature", "CNTO"}}),
         built_in("GMST/0:Editor ID", "def.after_set", "edit.game_setting_editor_id",
                  {{"editor_id_path", "GMST/0:Editor ID"}, {"data_path", "GMST/1:Value"}})},
        {std::make_shared<handlers::SynchronizeCountAfterSet>(), std::make_shared<handlers::GameSettingEditorIdAfterSet>()});
}

// Both inserting and removing an item go through the same binding and rewrite COCT.
TEST(AfterSetEdits, ItemCountFollowsInsertedAndRemovedItems) {
    const auto ctx = items_and_settings_context();
    const auto record = make_record({{"EDID", zstr("Chest")}, {"COCT", le32(1)}, {"CNTO", cat({le32(0x14), le32(2)})}},
                                    "CONT");
    auto editor = open_editor(ctx, record);
    // Inserting a second CNTO takes the count from 1 to 2.
    ASSERT_EQ(error_of(editor.insert("CONT/2:Items/repeat/0:Item", st({O::from_form_id(0x15), O::from_int(1)}))), "ok");
    EXPECT_EQ(dump(editor.record())[1], "COCT:02 00 00 00");
    ASSERT_EQ(error_of(editor.remove("CONT/2:Items/repeat/0:Item", 0)), "ok");
    // Removing one of the two items brings COCT back to 1.
    EXPECT_EQ(dump(editor.record())[1], "COCT:01 00 00 00");
}

// Only a change in the first letter of a game setting's Editor ID replaces its value with the
// default.
TEST(AfterSetEdits, GameSettingKindLetterReplacesTheValue) {
    const auto ctx = items_and_settings_context();
    const auto record = make_record({{"EDID", zstr("iDamage")}, {"DATA", le32(7)}}, "GMST");
    auto editor = open_editor(ctx, record);
    // "iDamage" to "iHealth" keeps the letter, so DATA keeps 7.
    ASSERT_EQ(error_of(editor.set("GMST/0:Editor ID", 0, O::from_string("iHealth"))), "ok");
    EXPECT_EQ(dump(editor.record())[1], "DATA:07 00 00 00");
    ASSERT_EQ(error_of(editor.set("GMST/0:Editor ID", 0, O::from_string("uHealth"))), "ok");
    // The letter changes from i to u: DATA is removed and reinserted as its default, which is zero
    // here.
    EXPECT_EQ(dump(editor.record())[1], "DATA:00 00 00 00");
}

}  // namespace after_set_edit_cases
}  // namespace
}  // namespace orvex::edit

// After-set fix-ups through the record editor's C functions (typed setters, removal and the JSON
// edits by path and address), under a small Skyrim SE package that binds each handler where the
// game's package does: counters follow keyword and item lists, a dialogue subtype follows its
// name, a game setting's value, a form list's entries and a message's display time follow the
// edited field, a magic effect's archetype and a legacy perk's entry point reset what depends on
// them, a retyped script property gets a default value, and an INFO's previous-response change
// is refused with the record left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "after_load_package.hpp"
#include "editor_snapshot.hpp"

namespace {

using namespace orvex::test;
using Subrecords = std::vector<std::string>;

// Config for edit.sync_record_counts, bound at record level on ARMO below: the counter is the KSIZ
// node at index 1 ("Keyword Count") and the value is the KWDA payload, counted in 32-bit units by
// the u32_payload_count mode. In the raw-payload test below, 12 bytes of KWDA end with a KSIZ of
// 3.
const std::string kKeywordCounter =
    R"({"counter_path": "ARMO/1:Keyword Count", "counter_signature": "KSIZ", "value_signature": "KWDA", )"
    R"("mode": "u32_payload_count", "counter_required": false, "only_when_missing": true, "only_when_counter_exists": true})";

// Schema source compiled into the test package. Paths such as "CONT/5:Count" number each record's
// top-level nodes in declaration order. The fillers calls put four placeholder subrecords after
// EDID, so the counters and key fields land at index 5 and the repeats or dependents at index 6.
// Each bind line attaches a built-in after-set handler with its JSON config to the node declared
// just above it. Any path inside a config must match these numbers, so adding or moving a node
// also means updating the bindings that name it.
const std::string kRecords =
    "record ARMO \"Armor\"\n"
    "  bind \"def.after_set\" built_in \"edit.sync_record_counts\" 1 {\"counters\": [" + kKeywordCounter + "]}\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord KSIZ \"Keyword Count\": uint32\n"
    "  subrecord KWDA \"Keywords\"\n"
    "    array count=remainder: formid\n"
    "      bind \"def.after_set\" built_in \"edit.sync_count\" 1 {\"counter_nested\": true, "
    "\"counter_path\": \"ARMO/1:Keyword Count/payload\", \"counter_required\": false}\n"
    "record CONT \"Container\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n" +
    fillers(1, 4) +
    "  subrecord COCT \"Count\": uint32\n"
    "  repeat \"Items\"\n"
    "    bind \"def.after_set\" built_in \"edit.sync_count\" 1 {\"counter_nested\": true, "
    "\"counter_path\": \"CONT/5:Count/payload\", \"counter_required\": false, \"value_signature\": \"CNTO\"}\n"
    "    subrecord CNTO \"Item\"\n"
    "      struct\n"
    "        formid \"Item\"\n"
    "        int32 \"Count\"\n"
    "record DIAL \"Dialog Topic\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n" +
    fillers(1, 4) +
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      uint8 \"Flags\"\n"
    "      uint8 \"Category\"\n"
    "      enum(uint16) \"Subtype\"\n"
    "        0 \"Custom\"\n"
    "        1 \"ForceGreet\"\n"
    "        2 \"Rumors\"\n"
    "  subrecord SNAM \"Subtype Name\": uint32\n"
    "    bind \"def.after_set\" built_in \"edit.map_sibling_integer\" 1 {\"target_path\": \"DIAL/5:Data/payload/2:Subtype\", "
    "\"mappings\": [[1414747459, 0], [1413957200, 1], [1330468178, 2]]}\n"
    "record INFO \"Dialog Response\"\n"
    "  subrecord DATA \"Data\": uint32\n"
    "  subrecord PNAM \"Previous INFO\": formid\n"
    "    bind \"def.after_set\" built_in \"edit.sort_info_group\" 1\n"
    "record GMST \"Game Setting\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "    bind \"def.after_set\" built_in \"edit.game_setting_editor_id\" 1 {\"editor_id_path\": \"GMST/0:Editor ID\", "
    "\"data_path\": \"GMST/1:Value\"}\n"
    "  subrecord DATA \"Value\": uint32\n"
    "record FLST \"Form List\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "    bind \"def.after_set\" built_in \"edit.form_list_editor_id\" 1 {\"entry_path\": \"FLST/1:FormIDs/repeat/0:FormID\"}\n"
    "  repeat \"FormIDs\"\n"
    "    subrecord LNAM \"FormID\": formid\n"
    "record MESG \"Message\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n" +
    fillers(1, 4) +
    "  subrecord DNAM \"Flags\": uint32\n"
    "    bind \"def.after_set\" built_in \"edit.message_display_time\" 1 {\"display_time_path\": \"MESG/6:Display Time\"}\n"
    "  subrecord TNAM \"Display Time\": uint32\n"
    "record MGEF \"Magic Effect\"\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      formid \"Assoc. Item\"\n"
    "      int32 \"Actor Value\"\n"
    "      int32 \"Second Actor Value\"\n"
    "      float32 \"Second AV Weight\"\n"
    "      enum(uint32) \"Archtype\"\n"
    "        bind \"def.after_set\" built_in \"edit.magic_effect_archetype\" 1 {\"assoc_item_path\": \"../0:Assoc. Item\", "
    "\"actor_value_path\": \"../1:Actor Value\", \"second_actor_value_path\": \"../2:Second Actor Value\", "
    "\"second_av_weight_path\": \"../3:Second AV Weight\"}\n"
    "        0 \"Value Modifier\"\n"
    "        11 \"Invisibility\"\n"
    "record PERK \"Perk\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Effects\"\n"
    "    sequence \"Effect\"\n"
    "      subrecord PRKE \"Header\": uint8\n"
    "      subrecord DATA \"Entry Point Data\"\n"
    "        struct\n"
    "          uint8 \"Entry Point\"\n"
    "            bind \"def.after_set\" built_in \"edit.legacy_perk_entry_point\" 1 {\"binding_path\": \".\", "
    "\"effect_header_signature\": \"PRKE\", \"entry_point_conditions\": [0, 1], \"entry_point_function_types\": [0, 0], "
    "\"function_types\": [0], \"condition_slots\": [[1, 2, 0], [1, 0, 0]], \"condition_count_path\": \"../2:Condition Count\", "
    "\"condition_index_signature\": \"PRKC\", \"conditional_condition_slots\": [], "
    "\"condition_item_path\": \"PERK/1:Effects/repeat/0:Effect/2:Conditions/repeat/0:Condition Group\", "
    "\"function_offset\": 1, \"function_width\": 1, \"function_signed\": false, \"function_byte_order\": \"little\", "
    "\"condition_index_offset\": 0, \"condition_index_width\": 1, \"condition_index_signed\": true, "
    "\"condition_index_byte_order\": \"little\"}\n"
    "          uint8 \"Function\"\n"
    "          uint8 \"Condition Count\"\n"
    "      repeat \"Conditions\"\n"
    "        sequence \"Condition Group\"\n"
    "          subrecord PRKC \"Run On\": int8\n"
    "          subrecord CTDA \"Condition\": uint32\n"
    "      subrecord EPFT \"Parameter Type\": uint8\n"
    "record ACTI \"Activator\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord VMAD \"Scripts\"\n"
    "    struct\n"
    "      int16 \"Version\"\n"
    "      array \"Properties\" count=prefix(uint16)\n"
    "        struct \"Property\"\n"
    "          string \"Name\" prefix=2\n"
    "          enum(uint8) \"Type\"\n"
    "            bind \"def.after_set\" built_in \"edit.reset_sibling_default\" 1 {\"target_path\": \"../2:Value\"}\n"
    "            1 \"Object\"\n"
    "            3 \"Int32\"\n"
    "            4 \"Float\"\n"
    "          union \"Value\" selector=(integer_lookup (read_field \"../1:Type\") 0 (1 1) (3 2) (4 3))\n"
    "            uint32 \"None\"\n"
    "            formid \"Object\"\n"
    "            int32 \"Int32\"\n"
    "            float32 \"Float\"\n";

// The test package built from kRecords for Skyrim SE, with plugins written at header version 1.7;
// the base destructor frees the context and the package.
struct Fixups : AfterLoadPackage {
    Fixups() : AfterLoadPackage("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kRecords) {}
};

// Builds expected entries in the same "SIG HEX" text form that AfterLoadPackage::subrecords
// returns, so they compare with its output directly.
constexpr auto sub = subrecord_text;

// Each edited call builds a fresh one-record plugin with FormID 0x800, runs the lambda on an
// editor opened over it, then writes and re-reads the record. Because of that, no case here sees
// another case's edits.
TEST(AfterSetCapi, CountersFollowKeywordAndItemRemovals) {
    const Fixups f;
    // Stops the test before any edit if the semantic context could not be made; orvex_last_error
    // carries the reason.
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    const Subrecords armor = f.edited("ARMO",
                                      {subrecord("EDID", zstr("Hide")), subrecord("KSIZ", le32(2)),
                                       subrecord("KWDA", cat({le32(0x14), le32(0x15)}))},
                                      [](OrvexRecordEditor* e) {
                                          // Index 0 names the first KWDA occurrence, so the whole
                                          // array goes, not a single keyword. KSIZ stays in the
                                          // record but drops from 2 to 0.
                                          EXPECT_EQ(orvex_record_editor_remove(e, "ARMO/2:Keywords", 0), 0) << orvex_last_error();
                                      });
    EXPECT_EQ(armor, (Subrecords{sub("EDID", zstr("Hide")), sub("KSIZ", le32(0))}));

    // Each CNTO payload is a form ID followed by an int32 count, matching the "Item" struct in the
    // schema: item_a is 0x14 ×2 and item_b is 0x15 ×1.
    const Bytes item_a = cat({le32(0x14), le32(2)});
    const Bytes item_b = cat({le32(0x15), le32(1)});
    const std::vector<Bytes> chest = {subrecord("EDID", zstr("Chest")), subrecord("COCT", le32(2)),
                                      subrecord("CNTO", item_a), subrecord("CNTO", item_b)};
    EXPECT_EQ(f.edited("CONT", chest,
                       [](OrvexRecordEditor* e) {
                           // Removing the first CNTO leaves only item_b, and COCT follows the
                           // remaining entry count, 2 → 1.
                           EXPECT_EQ(orvex_record_editor_remove(e, "CONT/6:Items/repeat/0:Item", 0), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Chest")), sub("COCT", le32(1)), sub("CNTO", item_b)}));
    EXPECT_EQ(f.edited("CONT", chest,
                       [](OrvexRecordEditor* e) {
                           // After each removal the next item shifts down to index 0, so removing
                           // index 0 twice empties the repeat. COCT is kept at 0 rather than
                           // removed.
                           for (int i = 0; i < 2; ++i) {
                               EXPECT_EQ(orvex_record_editor_remove(e, "CONT/6:Items/repeat/0:Item", 0), 0) << orvex_last_error();
                           }
                       }),
              (Subrecords{sub("EDID", zstr("Chest")), sub("COCT", le32(0))}));
}

// A raw payload set at a keyword array: its counter follows the entries the bytes hold, the
// bytes are written as given, and bytes that do not decode fail the edit and change nothing.
TEST(AfterSetCapi, CountersFollowARawKeywordPayload) {
    const Fixups f;
    const std::vector<Bytes> armor = {subrecord("EDID", zstr("Hide")), subrecord("KSIZ", le32(2)),
                                      subrecord("KWDA", cat({le32(0x14), le32(0x15)}))};
    // Three form IDs in 12 bytes; the result holds these bytes unchanged in KWDA and KSIZ becomes
    // 3.
    const Bytes three = cat({le32(0x14), le32(0x15), le32(0x16)});
    EXPECT_EQ(f.edited("ARMO", armor,
                       [&](OrvexRecordEditor* e) {
                           EXPECT_EQ(orvex_record_editor_set_bytes(e, "ARMO/2:Keywords", 0, three.data(), three.size()), 0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Hide")), sub("KSIZ", le32(3)), sub("KWDA", three)}));

    // Five bytes: the first form ID decodes, then only 1 byte is left for the second.
    const Bytes ragged = {0x14, 0, 0, 0, 0x15};
    EXPECT_EQ(f.edited("ARMO", armor,
                       [&](OrvexRecordEditor* e) {
                           // The failed set returns -1, and the expected result is the untouched
                           // record, with KSIZ 2 and the original two keywords.
                           EXPECT_EQ(orvex_record_editor_set_bytes(e, "ARMO/2:Keywords", 0, ragged.data(), ragged.size()), -1);
                           EXPECT_STREQ(orvex_last_error(), "field ARMO/2:Keywords/payload/element could not be decoded: primitive needs 4 "
                                                        "bytes, only 1 remain");
                       }),
              (Subrecords{sub("EDID", zstr("Hide")), sub("KSIZ", le32(2)), sub("KWDA", cat({le32(0x14), le32(0x15)}))}));
}

TEST(AfterSetCapi, SubtypeFollowsItsName) {
    const Fixups f;
    // DATA bytes {1, 0, 2, 0} give Flags 1, Category 0 and a little-endian uint16 Subtype of 2.
    // That agrees with the SNAM value, which the binding's mapping table pairs with 2.
    const std::vector<Bytes> topic = {subrecord("EDID", zstr("Topic")), subrecord("DATA", Bytes{1, 0, 2, 0}),
                                      subrecord("SNAM", le32(1330468178))};
    EXPECT_EQ(f.edited("DIAL", topic,
                       [](OrvexRecordEditor* e) {
                           // The mapping table pairs 1413957200 with 1, so the handler rewrites
                           // the Subtype bytes of DATA to {1, 0} while Flags and Category stay as
                           // they were.
                           EXPECT_EQ(orvex_record_editor_set_u64(e, "DIAL/6:Subtype Name", 0, 1413957200), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Topic")), sub("DATA", Bytes{1, 0, 1, 0}), sub("SNAM", le32(1413957200))}));
    // A name the table does not know fails the edit and changes nothing.
    EXPECT_EQ(f.edited("DIAL", topic,
                       [](OrvexRecordEditor* e) {
                           // 7 is not a source in the mappings list, so the handler fails and the
                           // set returns -1.
                           EXPECT_EQ(orvex_record_editor_set_u64(e, "DIAL/6:Subtype Name", 0, 7), -1);
                           EXPECT_STREQ(orvex_last_error(),
                                        "semantic handler edit.map_sibling_integer failed: mapped sibling source 7 has no target");
                       }),
              f.subrecords(f.plugin("DIAL", topic)));
}

TEST(AfterSetCapi, PreviousResponseChangeIsRefusedAndLeavesTheRecord) {
    const Fixups f;
    const std::vector<Bytes> info = {subrecord("DATA", le32(3)), subrecord("PNAM", le32(0x30))};
    EXPECT_EQ(f.edited("INFO", info,
                       [](OrvexRecordEditor* e) {
                           // The editor works on a single record, and the sort_info_group handler
                           // refuses inside it, so setting PNAM from 0x30 to 0x31 returns -1.
                           EXPECT_EQ(orvex_record_editor_set_form_id(e, "INFO/1:Previous INFO", 0, 0x31), -1);
                           EXPECT_STREQ(orvex_last_error(),
                                        "semantic handler edit.sort_info_group failed: INFO group sorting requires a "
                                        "plugin-level edit transaction");
                           // The refused edit left the editor usable.
                           EXPECT_EQ(orvex_record_editor_set_u64(e, "INFO/0:Data", 0, 4), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("DATA", le32(4)), sub("PNAM", le32(0x30))}));
}

TEST(AfterSetCapi, KeyFieldEditsReshapeTheirDependents) {
    const Fixups f;
    // A game setting renamed within its kind keeps its value; to another kind it gets a default.
    const auto rename_setting = [&](const char* name) {
        return f.edited("GMST", {subrecord("EDID", zstr("iDamage")), subrecord("DATA", le32(7))},
                        [&](OrvexRecordEditor* e) {
                            EXPECT_EQ(orvex_record_editor_set_string(e, "GMST/0:Editor ID", 0, name), 0) << orvex_last_error();
                        });
    };
    // The name keeps the same first letter ('i'), so DATA keeps its value 7.
    EXPECT_EQ(rename_setting("iHealth"), (Subrecords{sub("EDID", zstr("iHealth")), sub("DATA", le32(7))}));
    // The first letter changes from 'i' to 'u', and the handler writes DATA back as 0.
    EXPECT_EQ(rename_setting("uHealth"), (Subrecords{sub("EDID", zstr("uHealth")), sub("DATA", le32(0))}));

    // A form list renamed to an ordered list loses its entries.
    EXPECT_EQ(f.edited("FLST",
                       {subrecord("EDID", zstr("Weapons")), subrecord("LNAM", le32(0x20)), subrecord("LNAM", le32(0x21))},
                       [](OrvexRecordEditor* e) {
                           // Both LNAM entries are dropped, so only EDID remains; the binding's
                           // entry_path names the LNAM node under the FormIDs repeat.
                           EXPECT_EQ(orvex_record_editor_set_string(e, "FLST/0:Editor ID", 0, "WeaponsOrderedList"), 0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("WeaponsOrderedList"))}));

    // A message's display time goes with flag bit 0 and comes back, at 0, without it.
    const std::vector<Bytes> message = {subrecord("EDID", zstr("Note")), subrecord("DNAM", le32(0)),
                                        subrecord("TNAM", le32(5))};
    EXPECT_EQ(f.edited("MESG", message,
                       [](OrvexRecordEditor* e) {
                           // Setting flag bit 0 removes TNAM entirely, and its old value 5 is not
                           // kept.
                           EXPECT_EQ(orvex_record_editor_set_u64(e, "MESG/5:Flags", 0, 1), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Note")), sub("DNAM", le32(1))}));
    EXPECT_EQ(f.edited("MESG", message,
                       [](OrvexRecordEditor* e) {
                           // The first set already removed TNAM, so when the second set clears bit
                           // 0 (value 2), TNAM comes back at 0 rather than 5.
                           EXPECT_EQ(orvex_record_editor_set_u64(e, "MESG/5:Flags", 0, 1), 0) << orvex_last_error();
                           EXPECT_EQ(orvex_record_editor_set_u64(e, "MESG/5:Flags", 0, 2), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Note")), sub("DNAM", le32(2)), sub("TNAM", le32(0))}));
}

TEST(AfterSetCapi, JsonInsertsKeepTheCounters) {
    // Built directly with the same arguments Fixups passes, so it is the same package.
    const AfterLoadPackage f("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kRecords);
    // The first keyword list brings its count along; a keyword appended by address counts too.
    EXPECT_EQ(f.edited("ARMO", {subrecord("EDID", zstr("Hide"))},
                       [](OrvexRecordEditor* e) {
                           // The record starts with neither KSIZ nor KWDA. The insert creates the
                           // KWDA array holding form ID 20, and the KSIZ that appears in the
                           // result comes from the counter handlers.
                           ASSERT_EQ(orvex_record_editor_insert_json(
                                         e, "ARMO/2:Keywords", R"({"kind":"array","items":[{"kind":"form_id","value":20}]})"),
                                     0)
                               << orvex_last_error();
                           // The KWDA address is taken from a snapshot made after the first
                           // insert, because the node did not exist before it. Inserting one
                           // form_id at the array's address puts 21 after 20, and KSIZ ends at 2.
                           const std::string keywords = address_text(field_value(snapshot(e), "ARMO/2:Keywords"));
                           EXPECT_EQ(orvex_record_editor_insert_at_json(e, keywords.c_str(), R"({"kind":"form_id","value":21})"), 0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Hide")), sub("KSIZ", le32(2)), sub("KWDA", cat({le32(20), le32(21)}))}));

    // An item inserted before the first one, by its address, and another removed by path.
    const Bytes item_a = cat({le32(0x14), le32(2)});
    const Bytes item_b = cat({le32(0x15), le32(1)});
    EXPECT_EQ(f.edited("CONT",
                       {subrecord("EDID", zstr("Chest")), subrecord("COCT", le32(2)), subrecord("CNTO", item_a),
                        subrecord("CNTO", item_b)},
                       [](OrvexRecordEditor* e) {
                           // The address of the first CNTO. insert_at_json places the new struct
                           // before it, giving the order 22, item_a, item_b.
                           const std::string first = address_text(field_value(snapshot(e), "CONT/6:Items/repeat/0:Item"));
                           ASSERT_EQ(orvex_record_editor_insert_at_json(
                                         e, first.c_str(),
                                         R"({"kind":"struct","fields":[{"name":"Item","value":{"kind":"form_id","value":22}},)"
                                         R"({"name":"Count","value":{"kind":"int","value":4}}]})"),
                                     0)
                               << orvex_last_error();
                           // After the insert, index 2 is item_b. Removing it leaves two items, so
                           // COCT goes 2 → 3 → 2.
                           EXPECT_EQ(orvex_record_editor_remove(e, "CONT/6:Items/repeat/0:Item", 2), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Chest")), sub("COCT", le32(2)), sub("CNTO", cat({le32(22), le32(4)})),
                          sub("CNTO", item_a)}));
}

TEST(AfterSetCapi, JsonKeyMemberEditsResetTheirSiblings) {
    const AfterLoadPackage f("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kRecords);
    // A new archetype resets the associated item, the actor values and the weight.
    EXPECT_EQ(f.edited("MGEF", {subrecord("DATA", cat({le32(0x14), le32(7), le32(8), lef32(0.5f), le32(0)}))},
                       [](OrvexRecordEditor* e) {
                           // Member 4 of the DATA struct is the "Archtype" enum, the field that
                           // carries the magic_effect_archetype binding.
                           const std::string archetype = member_address(e, "MGEF/0:Data", 4);
                           EXPECT_EQ(orvex_record_editor_set_at_json(e, archetype.c_str(), R"({"kind":"enum","value":11})"), 0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("DATA", cat({le32(0), le32(54), le32(0xFFFFFFFF), lef32(0.0f), le32(11)}))}));

    // An entry point that takes one condition tab drops the condition groups beyond it.
    const std::string data = "PERK/1:Effects/repeat/0:Effect/1:Entry Point Data";
    // One effect: PRKE 2, then DATA {Entry Point 0, Function 0, Condition Count 2}, then two
    // condition groups with PRKC run-on values 0 and 1, each followed by a CTDA, then EPFT.
    EXPECT_EQ(f.edited("PERK",
                       {subrecord("EDID", zstr("P")), subrecord("PRKE", Bytes{2}), subrecord("DATA", Bytes{0, 0, 2}),
                        subrecord("PRKC", Bytes{0}), subrecord("CTDA", le32(1)), subrecord("PRKC", Bytes{1}),
                        subrecord("CTDA", le32(2)), subrecord("EPFT", Bytes{0})},
                       [&](OrvexRecordEditor* e) {
                           // Member 0 of "Entry Point Data" is the Entry Point byte, which holds
                           // the legacy_perk_entry_point binding.
                           const std::string entry_point = member_address(e, data, 0);
                           EXPECT_EQ(orvex_record_editor_set_at_json(e, entry_point.c_str(), R"({"kind":"uint","value":1})"), 0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("P")), sub("PRKE", Bytes{2}), sub("DATA", Bytes{1, 0, 1}), sub("PRKC", Bytes{0}),
                          sub("CTDA", le32(1)), sub("EPFT", Bytes{0})}));
}

TEST(AfterSetCapi, RetypedScriptPropertyGetsADefaultValueUnlessOneIsGiven) {
    const AfterLoadPackage f("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kRecords);
    // Property bytes follow the schema: a 2-byte length of 1 for the one-character Name, the Type
    // byte, then the Value. The union selector maps Type 1, 3 and 4 to the Object, Int32 and Float
    // variants, each 4 bytes wide.
    const auto property = [](char name, std::uint8_t type, const Bytes& value) {
        return cat({le16(1), Bytes{static_cast<std::uint8_t>(name), type}, value});
    };
    const std::string vmad = "ACTI/1:Scripts";
    // VMAD starts as Version 5, a uint16 property count of 1, and property A of Type 3 (Int32)
    // with value 7.
    EXPECT_EQ(f.edited("ACTI", {subrecord("EDID", zstr("Lever")), subrecord("VMAD", cat({le16(5), le16(1), property('A', 3, le32(7))}))},
                       [&](OrvexRecordEditor* e) {
                           // Inserted before the first property, by that property's address.
                           const std::string properties = address_text(
                               field_value(snapshot(e), vmad).at("fields").at(1).at("value").at("items").at(0));
                           // The JSON gives no count, yet the VMAD count prefix reads 2 in the
                           // expected result once the property is inserted.
                           ASSERT_EQ(orvex_record_editor_insert_at_json(
                                         e, properties.c_str(),
                                         R"({"kind":"struct","fields":[{"name":"Name","value":{"kind":"string","value":"B"}},)"
                                         R"({"name":"Type","value":{"kind":"enum","value":3}},)"
                                         R"({"name":"Value","value":{"kind":"int","value":9}}]})"),
                                     0)
                               << orvex_last_error();
                           // The new property retyped: its value becomes the default of the new type.
                           const auto items = field_value(snapshot(e), vmad).at("fields").at(1).at("value").at("items");
                           // Taken from a new snapshot, because after the insert item 0 is the new
                           // property B; field 1 of the property struct is Type.
                           const std::string type = address_text(items.at(0).at("fields").at(1).at("value"));
                           // B's Int32 value 9 is replaced by the Float default, so the result
                           // holds 0.0 under Type 4.
                           ASSERT_EQ(orvex_record_editor_set_at_json(e, type.c_str(), R"({"kind":"enum","value":4})"), 0)
                               << orvex_last_error();
                           // Type and value set together: the caller's value stays. (The variant
                           // change made the older addresses stale.)
                           const std::string first =
                               address_text(field_value(snapshot(e), vmad).at("fields").at(1).at("value").at("items").at(1));
                           // Item 1 is now property A. Setting the whole struct with Type 4 and
                           // value 2.5 keeps 2.5, whereas retyping alone, as done for B, reset the
                           // value.
                           ASSERT_EQ(orvex_record_editor_set_at_json(
                                         e, first.c_str(),
                                         R"({"kind":"struct","fields":[{"name":"Name","value":{"kind":"string","value":"A"}},)"
                                         R"({"name":"Type","value":{"kind":"enum","value":4}},)"
                                         R"({"name":"Value","value":{"kind":"float","value":2.5}}]})"),
                                     0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Lever")),
                          sub("VMAD", cat({le16(5), le16(2), property('B', 4, lef32(0.0f)), property('A', 4, lef32(2.5f))}))}));
}

}  // namespace

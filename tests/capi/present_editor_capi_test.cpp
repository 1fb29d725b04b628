// Presentation handlers at work in the record editor's C functions, under a small Skyrim SE
// package: values are encoded under the union variant their selector confirms, model information
// headers follow inserted entries, a set angle is normalised, and a script's editor ID is carried
// into its header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "after_load_package.hpp"
#include "editor_snapshot.hpp"

namespace {
namespace present_editor_capi_cases {

using namespace orvex::test;
using Subrecords = std::vector<std::string>;

// These are the record definitions in the package text format. GMST's Value union is chosen by a
// callback, and its Editor ID has an after-set hook given the paths of both fields. PACK's Type
// hook receives the ANAM and CNAM signatures, the Value path and the value type names. XANG binds
// a radians normalizer. SCPT's Editor ID hook targets the 32-byte Name in SCHD.
const std::string kRecords =
    "record GMST \"Game Setting\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "    bind \"def.after_set\" built_in \"edit.game_setting_editor_id\" 1 {\"editor_id_path\": \"GMST/0:Editor ID\", "
    "\"data_path\": \"GMST/1:Value\"}\n"
    "  subrecord DATA \"Value\"\n"
    "    union selector=callback(\"union.select\")\n"
    "      bind \"union.select\" built_in \"select.game_setting_value\" 1\n"
    "      lstring \"Name\"\n"
    "      int32 \"Int\"\n"
    "      float32 \"Float\"\n"
    "      enum(uint32) \"Bool\"\n"
    "        0 \"False\"\n"
    "        1 \"True\"\n"
    "      uint32 \"Unsigned\"\n"
    "record PACK \"Package\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Data Input Values\"\n"
    "    sequence \"Value\"\n"
    "      subrecord ANAM \"Type\": zstring\n"
    "        bind \"def.after_set\" built_in \"edit.package_input_type\" 1 {\"type_path\": "
    "\"PACK/1:Data Input Values/repeat/0:Value/0:Type\", \"type_signature\": \"ANAM\", \"value_signature\": \"CNAM\", "
    "\"value_path\": \"PACK/1:Data Input Values/repeat/0:Value/1:Value\", \"value_types\": [\"Bool\", \"Int\", \"Float\", "
    "\"ObjectList\"]}\n"
    "      subrecord CNAM \"Value\"\n"
    "        union selector=callback(\"union.select\")\n"
    "          bind \"union.select\" built_in \"select.package_input_value\" 1\n"
    "          bytes \"Unknown\"\n"
    "          enum(uint8) \"Bool\"\n"
    "            0 \"False\"\n"
    "            1 \"True\"\n"
    "          int32 \"Int\"\n"
    "          float32 \"Float\"\n"
    "record REFR \"Placed Object\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord XANG \"Angle\"\n"
    "    float32\n"
    "      bind \"float.normalizer\" built_in \"normalize.radians\" 1\n"
    "record STAT \"Static\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord MODL \"Model Filename\": zstring\n"
    "  subrecord MODT \"Model Information\"\n"
    "    union selector=(select (less_than (payload_length) 4) 1 0)\n"
    "      struct \"Model Information\"\n"
    "        bind \"def.after_set\" built_in \"edit.model_info_counts\" 1\n"
    "        array \"Headers\" count=prefix(uint32): uint32 \"Header\"\n"
    "        array \"Textures\" count=callback(\"array.count\")\n"
    "          bind \"array.count\" built_in \"array.model_info_header_count\" 1 {\"header_index\": 0}\n"
    "          struct \"Texture\"\n"
    "            uint32 \"File Hash\"\n"
    "            string \"Extension\" fixed=4\n"
    "            uint32 \"Folder Hash\"\n"
    "        array \"Addons\" count=callback(\"array.count\")\n"
    "          bind \"array.count\" built_in \"array.model_info_header_count\" 1 {\"header_index\": 1}\n"
    "          uint32 \"Addon Node\"\n"
    "        array \"Materials\" count=callback(\"array.count\")\n"
    "          bind \"array.count\" built_in \"array.model_info_header_count\" 1 {\"header_index\": 3}\n"
    "          uint32 \"Material\"\n"
    "      struct \"Invalid Model Information\"\n"
    "        bytes \"Data\"\n"
    "record SCPT \"Script\"\n"
    "  subrecord SCHD \"Header\"\n"
    "    struct\n"
    "      string \"Name\" fixed=32\n"
    "      uint32 \"Variables\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "    bind \"def.after_set\" built_in \"metadata.morrowind.script_editor_id\" 1 {\"field_path\": "
    "\"SCPT/0:Header/payload/0:Name\"}\n";

// Each test builds its own package from kRecords for skyrim_se, so an edit in one test cannot leak
// into another.
struct Present : AfterLoadPackage {
    Present() : AfterLoadPackage("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kRecords) {}
};

// Expected subrecords are written in the same text form that edited() returns, through this alias.
constexpr auto sub = subrecord_text;

TEST(PresentEditorCapi, GameSettingValueTakesTheVariantOfItsEditorId) {
    const Present f;
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    // The editor ID fRange makes the selector confirm the Float variant, so the double 2.5 is
    // stored as a four-byte float.
    const std::vector<Bytes> setting = {subrecord("EDID", zstr("fRange")), subrecord("DATA", lef32(1.0f))};
    EXPECT_EQ(f.edited("GMST", setting,
                       [](OrvexRecordEditor* e) {
                           EXPECT_EQ(orvex_record_editor_set_f64(e, "GMST/1:Value", 0, 2.5), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("fRange")), sub("DATA", lef32(2.5f))}));
    // A text fits the Name variant only, which the selector does not confirm for "f".
    EXPECT_EQ(f.edited("GMST", setting,
                       [](OrvexRecordEditor* e) {
                           // A failed set leaves the record as it was, so the expected result is
                           // the original subrecords read back.
                           EXPECT_EQ(orvex_record_editor_set_string(e, "GMST/1:Value", 0, "far"), -1);
                           EXPECT_STREQ(orvex_last_error(),
                                        "field GMST/1:Value/payload cannot be encoded: value does not match the selected union variant");
                       }),
              f.subrecords(f.plugin("GMST", setting)));
    // Renamed to a text setting, the value is replaced by the default of the Name variant.
    EXPECT_EQ(f.edited("GMST", setting,
                       [](OrvexRecordEditor* e) {
                           // The order matters here. Renaming first lets the hook switch DATA to
                           // the Name variant, so the string set afterwards is accepted and stored
                           // NUL-terminated.
                           EXPECT_EQ(orvex_record_editor_set_string(e, "GMST/0:Editor ID", 0, "sRange"), 0)
                               << orvex_last_error();
                           EXPECT_EQ(orvex_record_editor_set_string(e, "GMST/1:Value", 0, "far"), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("sRange")), sub("DATA", zstr("far"))}));
}

TEST(PresentEditorCapi, PackageInputValueTakesTheVariantOfItsType) {
    const Present f;
    const std::string value = "PACK/1:Data Input Values/repeat/0:Value/1:Value";
    const std::string type = "PACK/1:Data Input Values/repeat/0:Value/0:Type";
    // The package holds two input entries: Int with value 5, and Bool with value 1.
    const std::vector<Bytes> package = {subrecord("EDID", zstr("Sandbox")), subrecord("ANAM", zstr("Int")),
                                        subrecord("CNAM", le32(5)), subrecord("ANAM", zstr("Bool")),
                                        subrecord("CNAM", Bytes{1})};
    EXPECT_EQ(f.edited("PACK", package,
                       [&](OrvexRecordEditor* e) {
                           // The third argument picks the repeat entry. Entry 0 is Int, so -3 is
                           // stored as the 32-bit two's complement 0xFFFFFFFD. Entry 1 is Bool and
                           // is stored in one byte.
                           EXPECT_EQ(orvex_record_editor_set_i64(e, value.c_str(), 0, -3), 0) << orvex_last_error();
                           EXPECT_EQ(orvex_record_editor_set_i64(e, value.c_str(), 1, 0), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Sandbox")), sub("ANAM", zstr("Int")), sub("CNAM", le32(0xFFFFFFFD)),
                          sub("ANAM", zstr("Bool")), sub("CNAM", Bytes{0})}));
    // Retyped to Float, the value is reset under the Float variant and then set as a float.
    EXPECT_EQ(f.edited("PACK", package,
                       [&](OrvexRecordEditor* e) {
                           // Setting entry 1's Type to Float fires the hook, which resets that
                           // entry's CNAM under the Float variant. Entry 0 keeps its Int value 5.
                           EXPECT_EQ(orvex_record_editor_set_string(e, type.c_str(), 1, "Float"), 0) << orvex_last_error();
                           EXPECT_EQ(orvex_record_editor_set_f64(e, value.c_str(), 1, 0.25), 0) << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Sandbox")), sub("ANAM", zstr("Int")), sub("CNAM", le32(5)),
                          sub("ANAM", zstr("Float")), sub("CNAM", lef32(0.25f))}));
}

TEST(PresentEditorCapi, ModelInformationHeadersFollowInsertedEntries) {
    const Present f;
    const Bytes dds = {'d', 'd', 's', 0};
    // The starting MODT has one header entry, 1, which is the texture count, followed by one
    // 12-byte texture: a hash, a 4-byte extension and a hash.
    const Bytes texture = cat({le32(7), dds, le32(9)});
    const Bytes added = cat({le32(8), dds, le32(10)});
    EXPECT_EQ(f.edited("STAT",
                       {subrecord("EDID", zstr("Rock")), subrecord("MODL", zstr("rock.nif")),
                        subrecord("MODT", cat({le32(1), le32(1), texture}))},
                       [](OrvexRecordEditor* e) {
                           // By their order in kRecords, member 1 of Model Information is Textures
                           // and member 2 is Addons.
                           const std::string textures = member_address(e, "STAT/2:Model Information", 1);
                           ASSERT_EQ(orvex_record_editor_insert_at_json(
                                         e, textures.c_str(),
                                         R"({"kind":"struct","fields":[{"name":"File Hash","value":{"kind":"uint","value":8}},)"
                                         R"({"name":"Extension","value":{"kind":"string","value":"dds"}},)"
                                         R"({"name":"Folder Hash","value":{"kind":"uint","value":10}}]})"),
                                     0)
                               << orvex_last_error();
                           // The first addon needs a second header entry.
                           const std::string addons = member_address(e, "STAT/2:Model Information", 2);
                           // After both inserts, the hook grows the header list from [1] to [2,
                           // 1], for two textures and one addon. The added texture follows the
                           // original one, and the addon value 3 comes last.
                           ASSERT_EQ(orvex_record_editor_insert_at_json(e, addons.c_str(), R"({"kind":"uint","value":3})"), 0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("EDID", zstr("Rock")), sub("MODL", zstr("rock.nif")),
                          sub("MODT", cat({le32(2), le32(2), le32(1), texture, added, le32(3)}))}));
}

TEST(PresentEditorCapi, SetAngleIsNormalised) {
    const Present f;
    // Only the second subrecord of the edited record, XANG, is returned.
    const auto set_angle = [&](double angle) {
        return f.edited("REFR", {subrecord("EDID", zstr("Door")), subrecord("XANG", lef32(0.0f))},
                        [&](OrvexRecordEditor* e) {
                            EXPECT_EQ(orvex_record_editor_set_f64(e, "REFR/1:Angle", 0, angle), 0) << orvex_last_error();
                        })[1];
    };
    // Normalised, then kept at the six decimals the angle shows.
    EXPECT_EQ(set_angle(7.0), sub("XANG", lef32(0.716815f)));
    EXPECT_EQ(set_angle(-1.5707963267948966), sub("XANG", lef32(4.712389f)));
    EXPECT_EQ(set_angle(6.283185307179586), sub("XANG", lef32(0.0f)));
    EXPECT_EQ(set_angle(3.0), sub("XANG", lef32(3.0f)));
}

TEST(PresentEditorCapi, ScriptEditorIdIsAssignedToTheHeaderName) {
    const Present f;
    // Name is a fixed 32-byte string, so the expected bytes are the NUL-terminated text padded
    // with zeros to 32. The Variables count 3 follows, and the edit leaves it alone.
    Bytes header = zstr("OldScript");
    header.resize(32, 0);
    const Bytes old_header = cat({header, le32(3)});
    Bytes name = zstr("NewScript");
    name.resize(32, 0);
    EXPECT_EQ(f.edited("SCPT", {subrecord("SCHD", old_header), subrecord("EDID", zstr("OldScript"))},
                       [](OrvexRecordEditor* e) {
                           // Setting the Editor ID fires its hook, which writes the same text into
                           // the Name field of SCHD.
                           EXPECT_EQ(orvex_record_editor_set_string(e, "SCPT/1:Editor ID", 0, "NewScript"), 0)
                               << orvex_last_error();
                       }),
              (Subrecords{sub("SCHD", cat({name, le32(3)})), sub("EDID", zstr("NewScript"))}));
}

}  // namespace present_editor_capi_cases
}  // namespace

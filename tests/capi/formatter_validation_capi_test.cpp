// Validation reports of fields bound to formatters: valid values give no finding, unnamed and
// out-of-range values error findings, unresolved references warnings.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex.h"
#include "plugin_builder.hpp"
#include "validation_findings.hpp"

namespace {
namespace formatter_validation_capi_cases {

using namespace orvex::test;

std::string binding(std::string_view handler, std::string_view config = "", std::size_t indent = 8) {
    std::string line = std::string(indent, ' ') + "bind \"integer.formatter\" built_in \"" + std::string(handler) + "\" 1";
    if (!config.empty()) line += " " + std::string(config);
    return line + "\n";
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// One member per bound formatter: those the built-in package binds, then those whose validation
// check used to fail every value.
std::string records() {
    const std::string actor_values = "{\"values\": [{\"name\": \"Absorb Chance\", \"value\": " + std::to_string(bits(83.0f)) +
                                     "}, {\"name\": \"Health\", \"value\": " + std::to_string(bits(24.0f)) +
                                     "}], \"sort_hex_width\": 8, \"unknown_display\": \"angle\", "
                                     "\"unknown_summary\": \"decimal\", \"unknown_validation\": \"angle\"}";
    return "record TEST \"Test\"\n"
           "  subrecord EDID \"Editor ID\": zstring\n"
           "  subrecord DATA \"Data\"\n"
           "    struct\n"
           "      uint32 \"Actor Value\"\n" + binding("format.float_bits_integer_lookup", actor_values) +
           "      uint8 \"Sunrise Begin\"\n" + binding("format.climate_time") +
           "      uint8 \"Moons\"\n" + binding("format.climate_moons") +
           "      uint16 \"Position\"\n" + binding("format.landscape_position") +
           "      uint8 \"Cloud Speed\"\n" + binding("format.cloud_speed") +
           "      uint16 \"Unused Index\"\n" + binding("format.hide_ffff") +
           "      uint64 \"File Hash\"\n" + binding("format.resource_hash", "{\"kind\": \"file\"}") +
           "      uint64 \"Folder Hash\"\n" + binding("format.resource_hash", "{\"kind\": \"folder\"}") +
           "      uint32 \"Next Object ID\"\n" + binding("format.next_object_id") +
           "      bytes 2 \"Date\"\n" + binding("format.timestamp_date") +
           "      float32 \"Latitude\"\n" + binding("format.geographic_coordinate") +
           "      float32 \"Heading\"\n" + binding("format.angle_degrees") +
           "      uint32 \"Colour\"\n" +
           binding("format.color_or_float", "{\"uppercase_rgba\": true, \"flags_signature\": \"DNAM\", \"remapping_mask\": 1}") +
           "  subrecord TINT \"Tint Layer\"\n"
           "    struct\n"
           "      uint16 \"Tint Index\"\n" +
           binding("format.npc_appearance_index",
                "{\"kind\": \"tint_layer\", \"numeric\": \"decimal\", \"unresolved_label\": \"tint layer index\", "
                "\"missing_label\": \"Tint Layer Index\", \"resolved_edit_value\": false, "
                "\"opposite_gender_fallback\": false, \"quoted_race\": false, \"pad_width\": 0}") +
           "  subrecord LGND \"Legendary\": uint32\n" +
           binding("format.legendary_filter_mod", "{\"filters_path\": \"TEST/0:Editor ID\", \"mods_path\": \"TEST/0:Editor ID\", \"mode\": \"flat_slot_offset\"}", 4) +
           "record OMOD \"Object Modification\"\n"
           "  subrecord DATA \"Data\"\n"
           "    struct\n"
           "      bytes 4 \"Form Type\"\n"
           "      int32 \"Property\"\n" +
           binding("format.object_mod_property",
                "{\"tables\": {\"WEAP\": {\"values\": [{\"name\": \"Damage\", \"value\": 2}]}}, \"form_type_offset\": 0}");
}

Bytes data(std::uint32_t actor_value, std::uint16_t position) {
    return cat({le32(actor_value), u8s({143}), u8s({0xC5}), le16(position), u8s({254}), le16(0xFFFF),
                le32(0x1234), le32(0), le32(0x5678), le32(0), le32(0x800), u8s({0x21, 0x1A}), lef32(0.5f),
                lef32(1.25f), le32(0xFF0080FF)});
}

struct Fixture {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    OrvexPlugin* plugin = nullptr;
    std::string open_error;

    Fixture() {
        std::string requirements;
        for (const char* id : {"format.angle_degrees", "format.climate_moons", "format.climate_time", "format.cloud_speed",
                               "format.color_or_float", "format.float_bits_integer_lookup", "format.geographic_coordinate",
                               "format.hide_ffff", "format.landscape_position", "format.legendary_filter_mod",
                               "format.next_object_id", "format.npc_appearance_index", "format.object_mod_property",
                               "format.resource_hash", "format.timestamp_date"})
            requirements += "  requires handler \"" + std::string(id) + "\" 1\n";
        package = open_test_package(dir, requirements, records(), open_error);
        context = orvex_semantic_context_new(package);
        const Bytes bytes = cat({tes4_header(),
                                 group_top("TEST", {record("TEST", {subrecord("EDID", zstr("Valid")), subrecord("DATA", data(bits(83.2f), 288))},
                                                           {.form_id = 0x800}),
                                                    record("TEST", {subrecord("EDID", zstr("Invalid")), subrecord("DATA", data(bits(7.0f), 289)),
                                                                    subrecord("TINT", le16(3)), subrecord("LGND", le32(2))},
                                                           {.form_id = 0x801})}),
                                 group_top("OMOD", {record("OMOD", {subrecord("DATA", cat({str("WEAP"), le32(7)}))}, {.form_id = 0x802})})});
        plugin = orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE);
    }
    ~Fixture() {
        orvex_plugin_free(plugin);
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }

    std::vector<std::string> findings(std::uint32_t form_id) const {
        return validation_findings(context, orvex_plugin_find_record(plugin, form_id));
    }
};

TEST(FormatterValidationCapi, FormattedFieldsReportOnlyWhatIsWrong) {
    Fixture f;
    ASSERT_NE(f.package, nullptr) << f.open_error;
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    ASSERT_NE(f.plugin, nullptr) << orvex_last_error();

    EXPECT_EQ(f.findings(0x800), std::vector<std::string>{});
    // The validation pass gives no record, so an object modification has no form type to name
    // its codes by: every code is valid.
    EXPECT_EQ(f.findings(0x802), std::vector<std::string>{});
    EXPECT_EQ(f.findings(0x801), (std::vector<std::string>{
                                     "error|callback_validation|TEST/1:Data/payload/0:Actor Value|<Unknown: 7>",
                                     "error|callback_validation|TEST/1:Data/payload/3:Position|<Out of range: 289>",
                                     "warning|callback_validation|TEST/2:Tint Layer/payload/0:Tint Index|"
                                     "<Warning: Could not resolve tint layer index>",
                                     "warning|callback_validation|TEST/3:Legendary|<Warning: Could not resolve mod index>",
                                 }));
}

}  // namespace formatter_validation_capi_cases
}  // namespace

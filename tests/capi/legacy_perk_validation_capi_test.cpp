// Validation reports of legacy perk entry-point fields bound to their contextual formatter: the
// report gives the formatter no record, so values are not reported as unresolvable, while a
// binding with inconsistent tables is an error on every value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex.h"
#include "plugin_builder.hpp"
#include "validation_findings.hpp"

namespace {

using namespace orvex::test;

std::string formatter(std::string_view kind, std::size_t function_count, std::size_t indent) {
    nlohmann::json c = {
        {"kind", kind},
        {"entry_point_conditions", {0}},
        {"entry_point_function_types", {0}},
        {"entry_point_function_tables", {0}},
        {"condition_captions", {{"Perk Owner", "", ""}}},
        {"function_types", std::vector<int>(function_count, 0)},
        {"function_names", {std::vector<std::string>(10, "Set Value")}},
        {"function_parameter_types", std::vector<int>(function_count, 0)},
        {"parameter_names", {"None"}},
        {"data_signature", "DATA"},
    };
    for (const char* name : {"entry_point", "function"}) {
        const std::string n(name);
        c[n + "_offset"] = n == "function" ? 1 : 0;
        c[n + "_width"] = 1;
        c[n + "_signed"] = false;
        c[n + "_byte_order"] = "little";
    }
    return std::string(indent, ' ') + "bind \"integer.formatter\" built_in \"format.legacy_perk_contextual\" 1 " +
           c.dump() + "\n";
}

// An effect record whose function and parameter type are formatted; ten functions make the
// tables consistent, nine do not.
std::string effect_record(std::string_view signature, std::size_t function_count) {
    return "record " + std::string(signature) + " \"Effect\"\n"
           "  subrecord EDID \"Editor ID\": zstring\n"
           "  subrecord DATA \"Entry Point Data\"\n"
           "    struct\n"
           "      uint8 \"Entry Point\"\n"
           "      uint8 \"Function\"\n" + formatter("function", function_count, 8) +
           "  subrecord EPFT \"Parameter Type\": uint8\n" + formatter("parameter_type", function_count, 4);
}

TEST(LegacyPerkValidationCapi, ValuesWithoutTheirEffectAreNotReportedUnresolved) {
    TempDir dir;
    std::string error;
    OrvexSchemaPackage* package = open_test_package(dir, "  requires handler \"format.legacy_perk_contextual\" 1\n",
                                                    effect_record("PERK", 10) + effect_record("BADP", 9), error);
    ASSERT_NE(package, nullptr) << error;
    OrvexSemanticContext* context = orvex_semantic_context_new(package);
    ASSERT_NE(context, nullptr) << orvex_last_error();
    const auto subrecords = [](std::uint8_t function) {
        return std::vector<Bytes>{subrecord("EDID", zstr("Effect")), subrecord("DATA", u8s({0, function})),
                                  subrecord("EPFT", u8s({5}))};
    };
    const Bytes bytes = cat({tes4_header(), group_top("PERK", {record("PERK", subrecords(12), {.form_id = 0x800})}),
                             group_top("BADP", {record("BADP", subrecords(1), {.form_id = 0x801})})});
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE);
    ASSERT_NE(plugin, nullptr) << orvex_last_error();

    EXPECT_EQ(validation_findings(context, orvex_plugin_find_record(plugin, 0x800)), std::vector<std::string>{});
    const std::string inconsistent = "semantic handler format.legacy_perk_contextual failed: legacy PERK formatter "
                                     "metadata lengths are inconsistent";
    EXPECT_EQ(validation_findings(context, orvex_plugin_find_record(plugin, 0x801)),
              (std::vector<std::string>{"error|callback_validation|BADP/1:Entry Point Data/payload/1:Function|" + inconsistent,
                                        "error|callback_validation|BADP/2:Parameter Type|" + inconsistent}));

    orvex_plugin_free(plugin);
    orvex_semantic_context_free(context);
    orvex_schema_package_free(package);
}

}  // namespace

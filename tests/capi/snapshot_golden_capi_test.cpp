// Snapshot documents compared byte for byte with the documents under tests/data/snapshot. The
// package digest and the structure hash are shown there as <payload> and <structure>.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "compile.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace {
namespace snapshot_golden_capi_cases {

using namespace orvex::test;

const std::string kRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord FULL \"Name\": lstring\n"
    "  subrecord DESC \"Description\": lstring\n"
    "record INFO \"Dialogue Response\"\n"
    "  subrecord NAM1 \"Response Text\": lstring\n"
    "  subrecord NAM2 \"Notes\": zstring\n";

struct Fixture {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    OrvexPlugin* plugin = nullptr;

    Fixture(const Bytes& plugin_bytes, int inline_encoding) {
        auto payload = orvex::tools::encode_payload(orvex::tools::compile_sources({{"test.schema", manifest_source() + kRecords}}));
        std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        context = inline_encoding == 0 ? orvex_semantic_context_new(package)
                                       : orvex_semantic_context_new_with_inline_encoding(package, uint32_t(inline_encoding));
        plugin = orvex_plugin_open_from_bytes(plugin_bytes.data(), plugin_bytes.size(), ORVEX_GAME_SKYRIM_SE);
    }
    ~Fixture() {
        orvex_plugin_free(plugin);
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }
};

// The records as a plugin stores them: inline strings, or string-table ids when localized.
Bytes plugin(bool localized) {
    auto text = [&](const char* s, std::uint32_t id) { return localized ? le32(id) : zstr(s); };
    return cat({tes4_header(),
                group_top("TEST", {record("TEST", {subrecord("EDID", zstr("Sword")), subrecord("FULL", text("Caf\xC3\xA9 blade", 1)),
                                                   subrecord("DESC", text("Sharp", 2)), subrecord("ZZZZ", u8s({1, 2}))},
                                           {.form_id = 0x800})}),
                group_top("INFO", {record("INFO", {subrecord("NAM1", text("Hello", 3)), subrecord("NAM2", zstr("n"))},
                                           {.form_id = 0x801})})});
}

std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(ORVEX_TEST_DATA_DIR) + "/snapshot/" + name);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The document with its two digests replaced by placeholders.
std::string masked(char* s) {
    std::string text = s ? s : "";
    orvex_string_free(s);
    if (text.empty()) return "error: " + std::string(orvex_last_error());
    const auto doc = nlohmann::json::parse(text);
    for (auto [digest, token] : {std::pair{doc["schema_payload_sha256"].get<std::string>(), "<payload>"},
                                 std::pair{doc["structure_hash"].get<std::string>(), "<structure>"}}) {
        for (std::size_t at = text.find(digest); at != std::string::npos; at = text.find(digest, at))
            text.replace(at, digest.size(), token);
    }
    return text;
}

TEST(SnapshotGolden, FullAndStringsLocalizedOrNot) {
    struct Case {
        bool localized;
        int inline_encoding;  // 0: none
        std::uint32_t form_id;
        bool strings;
        const char* golden;
    };
    const Case cases[] = {
        {false, 0, 0x800, false, "test_full.json"},
        {false, 0, 0x800, true, "test_strings.json"},
        {true, 0, 0x800, false, "test_full_localized.json"},
        {true, 0, 0x800, true, "test_strings_localized.json"},
        {false, 3, 0x800, true, "test_strings_prefer_utf8.json"},
        {false, 0, 0x801, true, "info_strings.json"},
        {true, 0, 0x801, true, "info_strings_localized.json"},
    };
    for (const auto& c : cases) {
        Fixture f(plugin(c.localized), c.inline_encoding);
        ASSERT_NE(f.context, nullptr) << orvex_last_error();
        const OrvexRecord* r = orvex_plugin_find_record(f.plugin, c.form_id);
        ASSERT_NE(r, nullptr);
        const std::string got = masked(c.strings ? orvex_semantic_strings_snapshot_json(f.context, r, c.localized)
                                                 : orvex_semantic_snapshot_json(f.context, r, c.localized));
        EXPECT_EQ(got, read_golden(c.golden)) << c.golden;
    }
}

}  // namespace snapshot_golden_capi_cases
}  // namespace

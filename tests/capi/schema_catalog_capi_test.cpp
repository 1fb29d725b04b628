// The schema catalog (built-in package and bundle files) and the package JSON functions through
// the public header.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "orvex.h"
#include "package_container.hpp"
#include "temp_dir.hpp"

using namespace orvex::test;

namespace {
namespace schema_catalog_capi_cases {

void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// A bundle header with `count`, then each entry with its true length.
Bytes bundle(std::uint32_t count, const std::vector<Bytes>& entries, std::uint16_t version = 3) {
    Bytes out{'O', 'V', 'C', 'T', std::uint8_t(version), std::uint8_t(version >> 8), 0, 0};
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(count >> (8 * i)));
    for (const Bytes& e : entries) {
        put_u64(out, e.size());
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}
Bytes bundle(const std::vector<Bytes>& entries) { return bundle(std::uint32_t(entries.size()), entries); }

Bytes package_for(std::string_view game) { return package_container(minimal_payload(game)); }

// Takes a string handed out by the library.
std::string take(char* s) {
    if (!s) return std::string("NULL: ") + orvex_last_error();
    std::string out(s);
    orvex_string_free(s);
    return out;
}

// "ok" with the games the catalog holds, or the last error.
std::string open_text(const std::string& path) {
    OrvexSchemaCatalog* c = orvex_schema_catalog_open(path.c_str());
    if (!c) return orvex_last_error();
    std::string games;
    for (OrvexGame g = 0; g <= 10; ++g) {
        if (OrvexSchemaPackage* p = orvex_schema_catalog_package(c, g)) {
            games += " " + std::to_string(g);
            orvex_schema_package_free(p);
        }
    }
    orvex_schema_catalog_free(c);
    return "ok" + games;
}

std::string golden(const std::string& name) {
    std::ifstream in(std::string(ORVEX_TEST_DATA_DIR) + "/schema/" + name);
    EXPECT_TRUE(in) << name;
    std::string line, out;
    while (std::getline(in, line)) out += line;  // line breaks are for reading only
    return out;
}

TEST(SchemaCatalogCApi, EmbeddedCatalogHoldsSkyrimSe) {
    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    ASSERT_NE(catalog, nullptr) << orvex_last_error();
    OrvexSchemaPackage* se = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
    ASSERT_NE(se, nullptr) << orvex_last_error();
    EXPECT_EQ(orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_LE), nullptr);
    EXPECT_STREQ(orvex_last_error(), "schema package is unavailable for skyrim_le");
    EXPECT_EQ(orvex_schema_catalog_package(catalog, 10), nullptr);
    EXPECT_STREQ(orvex_last_error(), "schema package is unavailable for starfield");
    EXPECT_EQ(orvex_schema_catalog_package(catalog, 11), nullptr);
    EXPECT_STREQ(orvex_last_error(), "invalid argument in orvex_schema_catalog_package: unknown game code 11");

    // The callback counts and the handler list grow with the package's records: they are checked
    // against the bindings, the other fields against the golden manifest.
    auto manifest = nlohmann::json::parse(take(orvex_schema_package_manifest_json(se)));
    const std::string graph = take(orvex_schema_package_graph_json(se));
    const auto bindings = nlohmann::json::parse(graph).at("callback_bindings");
    EXPECT_EQ(manifest.at("callbacks_total"), bindings.size());
    EXPECT_EQ(manifest.at("callbacks_classified"), bindings.size());
    std::set<std::string> listed, used;
    for (const auto& h : manifest.at("required_handlers")) listed.insert(h.at("id").get<std::string>());
    for (const auto& b : bindings)
        if (b.at("implementation").at("kind") == "built_in")
            used.insert(b.at("implementation").at("operation").at("id").get<std::string>());
    EXPECT_EQ(listed, used);
    auto want = nlohmann::json::parse(golden("skyrim_se_manifest.json"));
    for (const char* key : {"callbacks_total", "callbacks_classified", "required_handlers"}) {
        manifest.erase(key);
        want.erase(key);
    }
    EXPECT_EQ(manifest, want);
    EXPECT_NE(graph.find("\"path\":\"TES4/4:Master Files/repeat/0:Master File/1:Data/payload\""), std::string::npos);
    orvex_schema_package_free(se);
    orvex_schema_catalog_free(catalog);
}

TEST(SchemaCatalogCApi, EmbeddedPackageIsTheCompiledContainer) {
    // The build writes the compiled container beside the library; the embedded bytes are those.
    std::ifstream in(ORVEX_BUILTIN_PACKAGE, std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    ASSERT_GT(bytes.size(), 48u);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string header_digest;
    for (std::size_t i = 16; i < 48; ++i) {
        header_digest += kHex[std::uint8_t(bytes[i]) >> 4];
        header_digest += kHex[std::uint8_t(bytes[i]) & 15];
    }

    OrvexSchemaPackage* file = orvex_schema_package_open(ORVEX_BUILTIN_PACKAGE);
    ASSERT_NE(file, nullptr) << orvex_last_error();
    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    ASSERT_NE(catalog, nullptr);
    OrvexSchemaPackage* embedded = orvex_schema_catalog_package(catalog, 1);
    const std::string graph = take(orvex_schema_package_graph_json(embedded));
    EXPECT_EQ(graph, take(orvex_schema_package_graph_json(file)));
    EXPECT_NE(graph.find("\"payload_sha256\":\"" + header_digest + "\""), std::string::npos);
    orvex_schema_package_free(embedded);
    orvex_schema_package_free(file);
    orvex_schema_catalog_free(catalog);
}

TEST(SchemaCatalogCApi, HandlesReleaseInEitherOrder) {
    for (bool catalog_first : {true, false}) {
        OrvexSchemaCatalog* a = orvex_schema_catalog_embedded();
        OrvexSchemaCatalog* b = orvex_schema_catalog_embedded();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        OrvexSchemaPackage* p1 = orvex_schema_catalog_package(a, 1);
        OrvexSchemaPackage* p2 = orvex_schema_catalog_package(a, 1);
        ASSERT_NE(p1, nullptr);
        EXPECT_NE(p1, p2);  // a new handle every time
        if (catalog_first) orvex_schema_catalog_free(a);
        const std::string m1 = take(orvex_schema_package_manifest_json(p1));
        EXPECT_EQ(m1, take(orvex_schema_package_manifest_json(p1)));  // equal texts, separate strings
        orvex_schema_package_free(p1);
        EXPECT_EQ(take(orvex_schema_package_manifest_json(p2)), m1);
        orvex_schema_package_free(p2);
        if (!catalog_first) orvex_schema_catalog_free(a);
        orvex_schema_catalog_free(b);
    }
    orvex_schema_catalog_free(nullptr);
}

TEST(SchemaCatalogCApi, BundleFiles) {
    TempDir dir;
    const Bytes se = package_for("skyrim_se");
    const Bytes fo4 = package_for("fallout4");
    Bytes corrupt = package_for("oblivion");
    corrupt.back() ^= 0x01;
    Bytes overflowing = bundle(1, {});
    put_u64(overflowing, 0xFFFFFFFFFFFFFFFFull);
    Bytes past_end = bundle({se});
    past_end.pop_back();
    Bytes trailing = bundle(0, {});
    trailing.push_back(0);
    Bytes wrong_magic = bundle({});
    wrong_magic[3] = 'X';

    struct Row {
        const char* name;
        Bytes bytes;
        std::string want;
    };
    const Row rows[] = {
        {"empty", bundle(0, {}), "ok"},
        {"two_games", bundle({se, fo4}), "ok 1 5"},
        {"count_one_no_entry", bundle(1, {}), "invalid schema graph: bundle ended before package length"},
        {"trailing", trailing, "invalid schema graph: bundle has trailing bytes"},
        {"overflowing", overflowing, "invalid schema graph: bundle entry overflowed"},
        {"past_end", past_end, "invalid schema graph: bundle ended inside package entry"},
        {"corrupt_second", bundle({se, corrupt}), "schema payload hash mismatch"},
        {"same_game_twice", bundle({se, fo4, se}), "invalid schema graph: catalog already contains skyrim_se"},
        // A huge declared count is only a hint: it fails where the entries run out.
        {"huge_count", bundle(0xFFFFFFFFu, {se}), "invalid schema graph: bundle ended before package length"},
        {"short", Bytes{'O', 'V', 'C', 'T', 3, 0, 0, 0, 0, 0, 0}, "invalid schema magic header"},
        {"magic", wrong_magic, "invalid schema magic header"},
        {"version", bundle(0, {}, 2), "unsupported schema format version 2"},
    };
    for (const Row& r : rows) EXPECT_EQ(open_text(dir.write(r.name, r.bytes)), r.want) << r.name;

    EXPECT_EQ(open_text(dir.file("missing")), "schema I/O error: No such file or directory (os error 2)");
}

TEST(SchemaCatalogCApi, NullArguments) {
    EXPECT_EQ(orvex_schema_catalog_open(nullptr), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null string pointer in orvex_schema_catalog_open/path");
    EXPECT_EQ(orvex_schema_catalog_open("bad\xff"), nullptr);
    EXPECT_EQ(std::string(orvex_last_error()).rfind("invalid UTF-8 in orvex_schema_catalog_open/path: ", 0), 0u);
    EXPECT_EQ(orvex_schema_catalog_package(nullptr, 1), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_schema_catalog_package: catalog");
    EXPECT_EQ(orvex_schema_package_graph_json(nullptr), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_schema_package_graph_json: package");
    EXPECT_EQ(orvex_schema_package_manifest_json(nullptr), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_schema_package_manifest_json: package");
}

TEST(SchemaCatalogCApi, GraphJsonOfAPackageFile) {
    TempDir dir;
    const Bytes container = package_for("fallout_4");
    OrvexSchemaPackage* p = orvex_schema_package_open(dir.write("p.ovsc", container).c_str());
    ASSERT_NE(p, nullptr) << orvex_last_error();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digest;
    for (std::size_t i = 16; i < 48; ++i) {
        digest += kHex[container[i] >> 4];
        digest += kHex[container[i] & 15];
    }
    const std::string graph = take(orvex_schema_package_graph_json(p));
    EXPECT_EQ(graph.rfind("{\"callback_bindings\":[],\"condition_function_table\":null,\"format_version\":1,"
                          "\"manifest\":{\"byte_coverage\":0.0,",
                          0),
              0u)
        << graph;
    EXPECT_NE(graph.find("\"game\":\"fallout_4\""), std::string::npos);
    EXPECT_NE(graph.find(",\"payload_sha256\":\"" + digest + "\",\"records\":[{\"name\":\"File Header\""), std::string::npos);
    orvex_schema_package_free(p);
}

}  // namespace schema_catalog_capi_cases
}  // namespace

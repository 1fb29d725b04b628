#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "compile.hpp"
#include "navmesh_fixture.hpp"
#include "orvex.h"
#include "temp_dir.hpp"

namespace {

using namespace orvex::test;

// A context over a navmesh package compiled from source, and the navmesh plugin.
struct NavmeshFixture {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    OrvexPlugin* plugin = nullptr;

    explicit NavmeshFixture(std::string_view third_edge) {
        auto payload = orvex::tools::encode_payload(orvex::tools::compile_sources({{"navm.schema", navmesh_package_source(third_edge)}}));
        const std::string path = dir.write("navm.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        EXPECT_NE(package, nullptr) << orvex_last_error();
        context = orvex_semantic_context_new(package);
        const Bytes bytes = navmesh_plugin();
        plugin = orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE);
    }
    ~NavmeshFixture() {
        orvex_plugin_free(plugin);
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }
    nlohmann::json report(uint32_t form_id) const {
        char* text = orvex_semantic_validate_json(context, orvex_plugin_find_record(plugin, form_id), false, 0);
        EXPECT_NE(text, nullptr) << orvex_last_error();
        auto doc = nlohmann::json::parse(text ? text : "null");
        orvex_string_free(text);
        return doc;
    }
};

TEST(NavmeshCapi, ValidRecordsHaveNoFindings) {
    NavmeshFixture f("Edge 2-0");
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    ASSERT_NE(f.plugin, nullptr) << orvex_last_error();
    for (uint32_t id : {0x800u, 0x801u}) {
        const auto doc = f.report(id);
        EXPECT_EQ(doc["has_errors"], false) << id;
        EXPECT_EQ(doc["diagnostics"], nlohmann::json::array()) << doc.dump();
    }
}

TEST(NavmeshCapi, EdgeOutsideTheThreeIsAnErrorFinding) {
    NavmeshFixture f("Edge 3-0");
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    const auto doc = f.report(0x800);
    EXPECT_EQ(doc["has_errors"], true);
    const std::string path = "NAVM/1:Geometry/payload/3:Triangles/element/5:Edge 3-0";
    // One finding per triangle, at the bound field; the other edges check out.
    ASSERT_EQ(doc["diagnostics"].size(), 10u) << doc.dump();
    for (const auto& d : doc["diagnostics"]) {
        EXPECT_EQ(d["severity"], "error");
        EXPECT_EQ(d["path"], path);
        EXPECT_EQ(d["message"],
                  "semantic handler format.navmesh_edge failed: unsupported NAVM edge binding path \"" + path + "\"");
    }
    EXPECT_EQ(f.report(0x801)["diagnostics"], nlohmann::json::array());
}

}  // namespace

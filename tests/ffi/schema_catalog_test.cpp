// The catalog and the built-in package, inside the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/builtin_package.hpp"
#include "ffi/schema_handles.hpp"
#include "orvex.h"
#include "package_container.hpp"
#include "schema/catalog.hpp"

using namespace orvex;

namespace {

// Each embedded catalog decodes the built-in package itself.
TEST(SchemaCatalog, EveryEmbeddedCatalogDecodesItsOwnPackage) {
    OrvexSchemaCatalog* a = orvex_schema_catalog_embedded();
    OrvexSchemaCatalog* b = orvex_schema_catalog_embedded();
    OrvexSchemaPackage* pa = orvex_schema_catalog_package(a, 1);
    OrvexSchemaPackage* pa2 = orvex_schema_catalog_package(a, 1);
    OrvexSchemaPackage* pb = orvex_schema_catalog_package(b, 1);
    ASSERT_TRUE(pa && pa2 && pb) << orvex_last_error();
    // Handles from one catalog share that catalog's package object.
    EXPECT_EQ(pa->package, pa2->package);  // one catalog: one shared package
    EXPECT_NE(pa->package, pb->package);   // two calls: two packages, decoded separately
    // The two decodings hold equal records.
    EXPECT_EQ(pa->package->records(), pb->package->records());
    // Three owners: catalog a, pa and pa2.
    EXPECT_EQ(pa->package.use_count(), 3);  // the catalog and two handles
    orvex_schema_catalog_free(a);
    // Freeing catalog a leaves its package alive for the two handles still holding it.
    EXPECT_EQ(pa->package.use_count(), 2);
    for (auto* p : {pa, pa2, pb}) orvex_schema_package_free(p);
    orvex_schema_catalog_free(b);
}

// Every node of a tree, depth first: "id path kind".
void list_nodes(const schema::SchemaNode& n, std::uint32_t base, std::vector<std::string>& out) {
    out.push_back(std::to_string(n.id - base) + " " + n.path + " " + std::string(n.kind.name()) +
                  (n.required ? " required" : ""));
    using NodeKind = schema::SchemaNodeKind;
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, NodeKind::Sequence>) {
                for (const auto& c : k.children) list_nodes(c, base, out);
            } else if constexpr (std::is_same_v<T, NodeKind::Struct>) {
                for (const auto& c : k.fields) list_nodes(c, base, out);
            } else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) {
                // A subrecord, array or repeat holds exactly one child node through a pointer.
                list_nodes(*k.payload, base, out);
            } else if constexpr (std::is_same_v<T, NodeKind::Array>) {
                list_nodes(*k.element, base, out);
            } else if constexpr (std::is_same_v<T, NodeKind::Repeat>) {
                list_nodes(*k.child, base, out);
            }
        },
        n.kind.value);
}

TEST(SchemaCatalog, BuiltInPackageHoldsTheFileHeaderRecord) {
    // The catalog is built from the same bytes the library embeds.
    auto catalog = schema::catalog_from_package(ffi::builtin_package_bytes());
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    const auto& package = catalog->find(schema::SchemaGame::SkyrimSe);
    ASSERT_TRUE(package);
    // The built-in package holds a single game.
    EXPECT_EQ(catalog->size(), 1u);
    const auto& m = package->manifest();
    EXPECT_EQ(m.format_version, 3);
    EXPECT_EQ(m.validation_status, schema::ValidationStatus::Candidate);
    // The package asks for exactly the ABI version this build reports.
    EXPECT_EQ(m.minimum_abi_version, orvex_abi_version());

    const schema::SchemaRecord* tes4 = nullptr;
    for (const auto& r : package->records())
        if (r.signature == schema::SchemaSignature("TES4")) tes4 = &r;
    ASSERT_NE(tes4, nullptr);
    EXPECT_EQ(tes4->name, "File Header");
    std::vector<std::string> nodes;
    // Passing the root's own id makes the listing start at 0, whatever ids the package assigns.
    list_nodes(tes4->root, tes4->root.id, nodes);
    // Ids run consecutively in depth-first order, so each subrecord is followed by its payload and
    // any payload members before the next subrecord.
    const std::vector<std::string> want = {
        "0 TES4 sequence",
        "1 TES4/0:Header subrecord required",
        "2 TES4/0:Header/payload struct",
        "3 TES4/0:Header/payload/0:Version primitive",
        "4 TES4/0:Header/payload/1:Number of Records primitive",
        "5 TES4/0:Header/payload/2:Next Object ID primitive",
        "6 TES4/1:Offset Data subrecord",
        "7 TES4/1:Offset Data/payload primitive",
        "8 TES4/2:Author subrecord",
        "9 TES4/2:Author/payload primitive",
        "10 TES4/3:Description subrecord",
        "11 TES4/3:Description/payload primitive",
        "12 TES4/4:Master Files repeat",
        "13 TES4/4:Master Files/repeat/0:Master File sequence",
        "14 TES4/4:Master Files/repeat/0:Master File/0:Filename subrecord required",
        "15 TES4/4:Master Files/repeat/0:Master File/0:Filename/payload primitive",
        "16 TES4/4:Master Files/repeat/0:Master File/1:Data subrecord required",
        "17 TES4/4:Master Files/repeat/0:Master File/1:Data/payload primitive",
        "18 TES4/5:Overridden Forms subrecord",
        "19 TES4/5:Overridden Forms/payload array",
        "20 TES4/5:Overridden Forms/payload/element primitive",
        "21 TES4/6:Tagifiable Strings subrecord",
        "22 TES4/6:Tagifiable Strings/payload primitive",
        "23 TES4/7:Unknown INCC subrecord",
        "24 TES4/7:Unknown INCC/payload primitive",
    };
    EXPECT_EQ(nodes, want);
}

TEST(SchemaCatalog, InsertAndLookup) {
    auto load = [](std::string_view game) {
        // A minimal package for the given game, wrapped in the package container.
        auto p = schema::SchemaPackage::from_bytes_with_limits(test::package_container(test::minimal_payload(game)), {});
        // Throwing lets the lambda return a plain package instead of a result.
        if (!p) throw std::runtime_error(p.error().to_string());
        return *p;
    };
    schema::SchemaCatalog catalog;
    EXPECT_TRUE(catalog.insert(load("fallout_76")));
    // "fallout76" names the same game as "fallout_76", so the second insert is refused and the
    // message uses the first spelling.
    auto again = catalog.insert(load("fallout76"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "invalid schema graph: catalog already contains fallout_76");
    // Looking up a game the catalog lacks returns an error naming that game.
    EXPECT_EQ(catalog.get(schema::SchemaGame::Morrowind).error().to_string(), "schema package is unavailable for morrowind");
    EXPECT_TRUE(catalog.get(schema::SchemaGame::Fallout76));
    // The refused insert added nothing.
    EXPECT_EQ(catalog.size(), 1u);
}

}  // namespace

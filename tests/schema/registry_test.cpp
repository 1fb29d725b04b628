// The schema registry: records by signature, nodes by signature and exact path.
#include <gtest/gtest.h>

#include "schema/registry.hpp"
#include "tree_fixtures.hpp"

using namespace orvex::schema;
using namespace orvex::schema::testing;

namespace {

// WEAP: a sequence holding a choice, a union, an array, a compressed node, a reference and a
// custom leaf; ACHR: one subrecord.
SharedSchemaPackage package() {
    std::vector<SchemaNode> weap;
    weap.push_back(choice(1, "WEAP/0:Choice", {leaf(2, "WEAP/0:Choice/0:A"), leaf(3, "WEAP/0:Choice/1:B")}));
    weap.push_back(union_node(4, "WEAP/1:Union", expr_selector(int_expr(1)), {leaf(5, "WEAP/1:Union/0:V")}));
    weap.push_back(array(6, "WEAP/2:Array", count::Remainder{},
                         structure(7, "WEAP/2:Array/element", {leaf(8, "WEAP/2:Array/element/0:X")})));
    weap.push_back(compressed(9, "WEAP/3:Z", terminated(10, "WEAP/3:Z/child", leaf(11, "WEAP/3:Z/child/child"))));
    weap.push_back(reference(12, "WEAP/4:Ref", "ACHR/0:Editor ID/payload"));
    weap.push_back(custom(13, "WEAP/5:Custom"));
    std::vector<SchemaRecord> records;
    records.push_back(record("WEAP", seq(0, "WEAP", std::move(weap))));
    records.push_back(record("ACHR", subrecord(20, "ACHR", "EDID", leaf(21, "ACHR/0:Editor ID/payload"))));
    return SchemaPackage::from_payload(payload_of(std::move(records)), {});
}

TEST(SchemaRegistry, FindsRecordsAndNodesByExactSignatureAndPath) {
    SchemaRegistry reg(package());
    ASSERT_NE(reg.record("WEAP"), nullptr);
    EXPECT_EQ(reg.record_index("ACHR"), 1u);
    EXPECT_EQ(reg.record("ARMO"), nullptr);
    EXPECT_EQ(reg.get_node("ARMO", "WEAP"), nullptr);

    EXPECT_EQ(reg.get_node("WEAP", "WEAP"), &reg.package().records()[0].root);
    for (std::string_view path : {"WEAP/0:Choice/1:B", "WEAP/1:Union/0:V", "WEAP/2:Array/element/0:X",
                                  "WEAP/3:Z/child/child", "WEAP/4:Ref", "WEAP/5:Custom"}) {
        const SchemaNode* n = reg.get_node("WEAP", path);
        ASSERT_NE(n, nullptr) << path;
        EXPECT_EQ(n->path, path);
    }
    EXPECT_EQ(reg.get_node("ACHR", "ACHR/0:Editor ID/payload")->id, 21u);

    // Case, a trailing space, another record's path and a reference target find nothing.
    EXPECT_EQ(reg.get_node("WEAP", "weap/0:Choice"), nullptr);
    EXPECT_EQ(reg.get_node("WEAP", "WEAP/0:Choice "), nullptr);
    EXPECT_EQ(reg.get_node("WEAP", "ACHR/0:Editor ID/payload"), nullptr);
    EXPECT_EQ(reg.get_node("ACHR", "WEAP"), nullptr);
}

TEST(SchemaRegistry, FindNodeOnALeafFindsOnlyItself) {
    SchemaRegistry reg(package());
    const SchemaNode& custom_leaf = *reg.get_node("WEAP", "WEAP/5:Custom");
    EXPECT_EQ(find_node(custom_leaf, "WEAP/5:Custom"), &custom_leaf);
    EXPECT_EQ(find_node(custom_leaf, "WEAP"), nullptr);
    const SchemaNode& ref = *reg.get_node("WEAP", "WEAP/4:Ref");
    EXPECT_EQ(find_node(ref, "ACHR/0:Editor ID/payload"), nullptr);
}

TEST(SchemaRegistry, IndexIsBigEndianOrderedAndKeepsTheLastOfEqualSignatures) {
    std::vector<SchemaRecord> records;
    records.push_back(record(SchemaSignature(std::array<std::uint8_t, 4>{0x80, 0, 0, 0}), leaf(0, "hi")));
    records.push_back(record("AAAB", leaf(1, "first")));
    records.push_back(record("AAAA", leaf(2, "a")));
    records.push_back(record("AAAB", leaf(3, "second")));
    SchemaRegistry reg(SchemaPackage::from_payload(payload_of(std::move(records)), {}));
    ASSERT_EQ(reg.index().size(), 3u);
    EXPECT_EQ(reg.index()[0].first, SchemaSignature("AAAA"));
    EXPECT_EQ(reg.index()[1].first, SchemaSignature("AAAB"));
    EXPECT_EQ(reg.index()[2].second, 0u);
    EXPECT_EQ(reg.record("AAAB")->root.path, "second");
}

TEST(SchemaRegistry, KeepsThePackageAlive) {
    const SchemaNode* node = nullptr;
    std::weak_ptr<const SchemaPackage> weak;
    {
        auto pkg = package();
        weak = pkg;
        SchemaRegistry reg(std::move(pkg));
        node = reg.get_node("ACHR", "ACHR");
        ASSERT_NE(node, nullptr);
        EXPECT_FALSE(weak.expired());
        EXPECT_EQ(node->id, 20u);
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace

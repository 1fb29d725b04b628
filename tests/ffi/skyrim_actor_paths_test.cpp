// Nodes of the built-in Skyrim SE package that handlers find by path in the actor and object
// records: each path names a node of the expected kind, signature and value type.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "ffi/builtin_package.hpp"
#include "schema/catalog.hpp"

using namespace orvex;

namespace {

const schema::SchemaNode* find_path(const schema::SchemaNode& n, const std::string& path) {
    if (n.path == path) return &n;
    if (path.compare(0, n.path.size(), n.path) != 0) return nullptr;
    const schema::SchemaNode* found = nullptr;
    auto in = [&](const schema::SchemaNode& c) {
        if (!found) found = find_path(c, path);
    };
    using NodeKind = schema::SchemaNodeKind;
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, NodeKind::Sequence> || std::is_same_v<T, NodeKind::Unordered>) {
                for (const auto& c : k.children) in(c);
            } else if constexpr (std::is_same_v<T, NodeKind::Choice> || std::is_same_v<T, NodeKind::SelectedChoice>) {
                for (const auto& c : k.alternatives) in(c);
            } else if constexpr (std::is_same_v<T, NodeKind::Struct> || std::is_same_v<T, NodeKind::OptionalStruct>) {
                for (const auto& c : k.fields) in(c);
            } else if constexpr (std::is_same_v<T, NodeKind::Union>) {
                for (const auto& c : k.variants) in(c);
            } else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) {
                in(*k.payload);
            } else if constexpr (std::is_same_v<T, NodeKind::Array>) {
                in(*k.element);
            } else if constexpr (std::is_same_v<T, NodeKind::Repeat>) {
                in(*k.child);
            }
        },
        n.kind.value);
    return found;
}

// "kind", "kind SIG" for a subrecord, "primitive type" for a primitive.
std::string describe(const schema::SchemaNode& n) {
    std::string out(n.kind.name());
    if (const auto* s = n.kind.get_if<schema::SchemaNodeKind::Subrecord>())
        out += " " + std::string(reinterpret_cast<const char*>(s->signature.bytes.data()), 4);
    if (const auto* p = n.kind.get_if<schema::SchemaNodeKind::Primitive>())
        out += " " + std::string(p->primitive.name());
    return out;
}

TEST(SkyrimActorPaths, HandlerPathsNameNodesOfTheStatedShape) {
    auto catalog = schema::catalog_from_package(ffi::builtin_package_bytes());
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    const auto& package = catalog->find(schema::SchemaGame::SkyrimSe);
    ASSERT_TRUE(package);

    const std::string tint = "NPC_/51:Tint Layers/repeat/0:Layer/0:Tint Index";
    const std::string relation = "FACT/2:Relations/repeat/0:Relation";
    const std::string cont_item = "CONT/6:Items/repeat/0:Item/0:Item/payload";
    const std::string npc_item = "NPC_/23:Items/repeat/0:Item/0:Item/payload";
    struct Case {
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"ACTI", "sequence"},
        {"ACTI/0:Editor ID", "subrecord EDID"},
        {"ACTI/4:Model", "sequence"},
        {"ACTI/4:Model/2:Alternate Textures/payload/element/2:3D Index", "primitive integer"},
        {"ACTI/6:Keyword Count", "subrecord KSIZ"},
        {"ACTI/6:Keyword Count/payload", "primitive integer"},
        {"ACTI/7:Keywords", "subrecord KWDA"},
        {"ACTI/7:Keywords/payload", "array"},
        {"ACTI/7:Keywords/payload/element", "primitive form_id"},
        {"CONT/5:Count", "subrecord COCT"},
        {"CONT/5:Count/payload", "primitive integer"},
        {"CONT/6:Items", "repeat"},
        {cont_item, "struct"},
        {cont_item + "/0:Item", "primitive form_id"},
        {cont_item + "/1:Count", "primitive integer"},
        {npc_item, "struct"},
        {npc_item + "/0:Item", "primitive form_id"},
        {npc_item + "/1:Count", "primitive integer"},
        {"NPC_/27:Keywords", "subrecord KWDA"},
        {tint, "subrecord TINI"},
        {tint + "/payload", "primitive integer"},
        {relation, "subrecord XNAM"},
        {relation + "/payload", "struct"},
        {relation + "/payload/0:Faction", "primitive form_id"},
        {relation + "/payload/1:Modifier", "primitive integer"},
        {relation + "/payload/2:Group Combat Reaction", "primitive enumeration"},
        {"RACE", "sequence"},
        {"RACE/6:Body Template", "choice"},
    };
    for (const auto& c : cases) {
        const schema::SchemaNode* node = nullptr;
        const std::string sig = c.path.substr(0, 4);
        for (const auto& r : package->records())
            if (std::string(reinterpret_cast<const char*>(r.signature.bytes.data()), 4) == sig)
                node = find_path(r.root, c.path);
        ASSERT_NE(node, nullptr) << c.path;
        EXPECT_EQ(describe(*node), c.want) << c.path;
    }
}

}  // namespace

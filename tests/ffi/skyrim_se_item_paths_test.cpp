// The built-in Skyrim SE package: the node paths of the item, magic and data records that
// handlers and the editor reach by path, with their kind, signature and type, and the selector
// bindings of their unions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ffi/builtin_package.hpp"
#include "schema/catalog.hpp"

using namespace orvex;

namespace {

using NodeKind = schema::SchemaNodeKind;

// Checks the node paths of the built-in Skyrim SE package by walking each record's schema tree.
// The catalog is parsed once per suite into a static pointer. node() picks the record whose root
// path prefixes the wanted path, and find() descends from that root to the node whose path equals
// the wanted one. describe() renders a node as its kind name, plus a subrecord signature or a
// primitive type. The tests compare those renderings with a table, check the order of union
// variants by name, and read which union.select bindings sit on selector unions.
const schema::SchemaNode* find(const schema::SchemaNode& n, std::string_view path) {
    if (n.path == path) return &n;
    // Child paths extend their parent's path, so a node whose path is not a prefix of the target
    // cannot contain it, and its subtree is skipped.
    if (!path.starts_with(n.path)) return nullptr;
    const schema::SchemaNode* hit = nullptr;
    // Stops at the first hit among siblings; the siblings after it are not searched.
    auto each = [&](const std::vector<schema::SchemaNode>& v) {
        for (const auto& c : v)
            if (!hit) hit = find(c, path);
    };
    // Each kind's children are reached through its own member: children, alternatives, fields,
    // variants, a subrecord's payload, an array's element, or any other kind's child; kinds
    // without any leave hit null.
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, NodeKind::Sequence> || std::is_same_v<T, NodeKind::Unordered>) each(k.children);
            else if constexpr (std::is_same_v<T, NodeKind::Choice> || std::is_same_v<T, NodeKind::SelectedChoice>) each(k.alternatives);
            else if constexpr (std::is_same_v<T, NodeKind::Struct> || std::is_same_v<T, NodeKind::OptionalStruct>) each(k.fields);
            else if constexpr (std::is_same_v<T, NodeKind::Union>) each(k.variants);
            else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) hit = find(*k.payload, path);
            else if constexpr (std::is_same_v<T, NodeKind::Array>) hit = find(*k.element, path);
            else if constexpr (requires { k.child; }) hit = find(*k.child, path);
        },
        n.kind.value);
    return hit;
}

struct SkyrimSeItemPaths : ::testing::Test {
    // The catalog is built once for all tests of the suite and freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        auto c = schema::catalog_from_package(ffi::builtin_package_bytes());
        ASSERT_TRUE(c) << c.error().to_string();
        catalog = new schema::SchemaCatalog(std::move(*c));
    }
    static void TearDownTestSuite() {
        delete catalog;
        catalog = nullptr;
    }
    // The trailing slash is required, so a bare record path such as "ALCH" finds nothing, and a
    // record whose root path prefixes another record's name cannot claim that record's paths.
    static const schema::SchemaNode* node(std::string_view path) {
        const auto& package = catalog->find(schema::SchemaGame::SkyrimSe);
        for (const auto& r : package->records())
            if (path.starts_with(r.root.path + "/")) return find(r.root, path);
        return nullptr;
    }
    // "kind", "subrecord SIG" or "primitive TYPE".
    static std::string describe(const schema::SchemaNode& n) {
        // For example, "subrecord KWDA" for a keywords subrecord, "primitive float" for a float
        // field, or "repeat" for a repeat.
        std::string s(n.kind.name());
        if (const auto* sub = n.kind.get_if<NodeKind::Subrecord>()) {
            s += " ";
            // The signature bytes are appended one character each.
            for (auto b : sub->signature.bytes) s += char(b);
        }
        if (const auto* p = n.kind.get_if<NodeKind::Primitive>()) s += " " + std::string(p->primitive.name());
        return s;
    }
    static inline schema::SchemaCatalog* catalog = nullptr;
};

TEST_F(SkyrimSeItemPaths, StatedPathsNameNodesOfTheStatedKind) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"ALCH/4:Keywords", "subrecord KWDA"},
        {"ALCH/14:Effects", "repeat"},
        {"ALCH/14:Effects/repeat/0:Effect/1:EFIT", "subrecord EFIT"},
        {"ENCH/4:Effects/repeat/0:Effect/1:EFIT", "subrecord EFIT"},
        {"SPEL/9:Effects/repeat/0:Effect/1:EFIT", "subrecord EFIT"},
        {"AMMO/10:Keywords", "subrecord KWDA"},
        {"ARMO/20:Keywords", "subrecord KWDA"},
        {"MISC/10:Keywords", "subrecord KWDA"},
        {"BOOK/12:Data", "subrecord DATA"},
        {"BOOK/12:Data/payload/0:Flags", "primitive flags"},
        {"BOOK/12:Data/payload/3:Teaches", "union"},
        {"DOBJ/1:Objects", "subrecord DNAM"},
        {"DOBJ/1:Objects/payload", "array"},
        {"FLST/0:Editor ID", "subrecord EDID"},
        {"FLST/1:FormIDs/repeat/0:FormID", "subrecord LNAM"},
        {"GMST/0:Editor ID", "subrecord EDID"},
        {"GMST/1:Value", "subrecord DATA"},
        {"GMST/1:Value/payload", "union"},
        {"LIGH/7:DATA", "subrecord DATA"},
        {"LIGH/7:DATA/payload/4:Falloff Exponent", "primitive float"},
        {"LIGH/7:DATA/payload/5:FOV", "primitive float"},
        {"LIGH/8:Fade value", "subrecord FNAM"},
        {"LIGH/8:Fade value/payload", "primitive float"},
        {"MGEF/6:Magic Effect Data/0:Data", "subrecord DATA"},
        {"MGEF/6:Magic Effect Data/0:Data/payload", "struct"},
        {"MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item", "union"},
        {"MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item/variants/0:None", "primitive form_id"},
        {"MGEF/6:Magic Effect Data/0:Data/payload/15:Second AV Weight", "primitive float"},
        {"MGEF/6:Magic Effect Data/0:Data/payload/16:Archtype", "primitive enumeration"},
        {"MGEF/6:Magic Effect Data/0:Data/payload/17:Actor Value", "primitive enumeration"},
        {"MGEF/6:Magic Effect Data/0:Data/payload/22:Second Actor Value", "primitive enumeration"},
        {"PERK/8:Effects/repeat/0:Effect/0:Header/payload/0:Type", "primitive enumeration"},
        {"PERK/8:Effects/repeat/0:Effect/1:Effect Data", "subrecord DATA"},
        {"PERK/8:Effects/repeat/0:Effect/1:Effect Data/payload", "union"},
        {"PERK/8:Effects/repeat/0:Effect/1:Effect Data/payload/variants/2:Entry Point/1:Function",
         "primitive enumeration"},
        {"PERK/8:Effects/repeat/0:Effect/2:Perk Conditions", "repeat"},
        {"PERK/8:Effects/repeat/0:Effect/3:Function Parameters", "sequence"},
        {"PERK/8:Effects/repeat/0:Effect/3:Function Parameters/0:Type", "subrecord EPFT"},
        {"PERK/8:Effects/repeat/0:Effect/3:Function Parameters/3:Data/payload", "union"},
        {"WEAP/29:Data", "subrecord DNAM"},
        {"WEAP/29:Data/payload/5:Flags", "primitive flags"},
        {"WEAP/29:Data/payload/16:Flags 2", "primitive flags"},
        {"COBJ/2:Items/repeat/0:Item/0:Item/payload/0:Item", "primitive form_id"},
        {"COBJ/2:Items/repeat/0:Item/0:Item/payload/1:Count", "primitive integer"},
        {"COBJ/2:Items/repeat/0:Item/1:Extra Data/payload/0:Owner Data", "union"},
        {"LVLI/6:Leveled List Entries/repeat/0:Leveled List Entry/1:Extra Data/payload/0:Owner Data", "union"},
    };
    // A missing node is recorded as a failure and the loop moves on, so one bad path does not hide
    // the others.
    for (const auto& [path, want] : table) {
        const schema::SchemaNode* n = node(path);
        if (!n) {
            ADD_FAILURE() << "no node " << path;
            continue;
        }
        EXPECT_EQ(describe(*n), want) << path;
    }
}

TEST_F(SkyrimSeItemPaths, UnionVariantsStandInTheStatedOrder) {
    // Renders each variant as the text after the last colon of its path plus its description; for
    // example, the variant at .../2:Assoc. Item/variants/0:None gives "None primitive form_id". A
    // missing or non-union node gives an empty list.
    auto names = [](const char* path) {
        std::vector<std::string> out;
        if (const schema::SchemaNode* n = node(path))
            if (const auto* u = n->kind.get_if<NodeKind::Union>())
                for (const auto& v : u->variants) out.push_back(v.path.substr(v.path.rfind(':') + 1) + " " + describe(v));
        return out;
    };
    EXPECT_EQ(names("GMST/1:Value/payload"),
              (std::vector<std::string>{"Name primitive string", "Int primitive integer", "Float primitive float",
                                        "Bool primitive enumeration", "Unsigned primitive integer"}));
    const auto perk = names("PERK/8:Effects/repeat/0:Effect/1:Effect Data/payload");
    // ASSERT rather than EXPECT, since the index below would read past the end of a shorter list.
    ASSERT_EQ(perk.size(), 3u);
    EXPECT_EQ(perk[2], "Entry Point struct");
    // Entry-point parameters: the EPFT codes 0 to 7, then the actor-value form of the two floats.
    const auto epfd = names("PERK/8:Effects/repeat/0:Effect/3:Function Parameters/3:Data/payload");
    // ASSERT for the same reason, since indices 1 and 8 are read below.
    ASSERT_EQ(epfd.size(), 9u);
    EXPECT_EQ(epfd[1], "Float primitive float");
    EXPECT_EQ(epfd[8], "Actor Value, Float struct");
    // Every associated-item variant is a FormID.
    for (const auto& v : names("MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item"))
        EXPECT_TRUE(v.ends_with("primitive form_id")) << v;
}

TEST_F(SkyrimSeItemPaths, SelectorUnionsAreBoundToTheirHandlers) {
    const auto& package = catalog->find(schema::SchemaGame::SkyrimSe);
    // Returns the first union.select built-in binding at the path as its handler id plus a compact
    // dump of its configuration, or an empty string when there is none.
    auto handler_at = [&](std::string_view path) -> std::string {
        for (const auto& b : package->callback_bindings())
            if (b.path == path && b.callback_id == "union.select")
                if (const auto* bi = std::get_if<schema::CallbackImplementation::BuiltIn>(&b.implementation.value))
                    return bi->operation.id + " " + bi->operation.configuration.dump();
        return "";
    };
    EXPECT_EQ(handler_at("GMST/1:Value/payload"), "select.game_setting_value {}");
    EXPECT_EQ(handler_at("PERK/8:Effects/repeat/0:Effect/1:Effect Data/payload"), "select.perk_effect_data {}");
    EXPECT_EQ(handler_at("PERK/8:Effects/repeat/0:Effect/3:Function Parameters/3:Data/payload"),
              "select.perk_entry_point_data {}");
    // dump() without indentation writes no spaces, hence {"owner_offset":0}.
    EXPECT_EQ(handler_at("COBJ/2:Items/repeat/0:Item/1:Extra Data/payload/0:Owner Data"),
              "select.coed_owner {\"owner_offset\":0}");
}

}  // namespace

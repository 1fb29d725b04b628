// The built-in Skyrim SE package, item, magic, actor, object and data records: the node paths that
// handlers and bindings name exist with the stated kind, subrecord signature or value type; the
// members that handlers read by byte offset sit at those offsets; the unions keep their variant
// order and the enumerations the names handlers show.
#include <gtest/gtest.h>

#include "schema/registry.hpp"

#include <optional>
#include <string>
#include <vector>

#include "built_package.hpp"

using namespace orvex;
using namespace orvex::tools;

namespace {

using NodeKind = schema::SchemaNodeKind;

using package_paths::describe;
using package_paths::node;
using package_paths::package;

// Each variant becomes its name, a space, then the description of its path. For example, a GMST
// variant named Int that describes as an integer yields "Int integer". The result is empty when
// the path resolves to no node or to a node that is not a union, so a caller's expected list then
// fails to match instead of crashing.
std::vector<std::string> variant_names(const std::string& path) {
    std::vector<std::string> out;
    if (const schema::SchemaNode* n = node(path))
        if (const auto* u = std::get_if<NodeKind::Union>(&n->kind.value))
            for (const auto& v : u->variants) out.push_back(v.name + " " + describe(v.path));
    return out;
}

// The byte width of a node whose size does not depend on the data.
std::optional<std::size_t> width(const schema::SchemaNode& n) {
    // Integer, enumeration and flags primitives take the width of their backing integer, and a
    // FormID is always 4 bytes. Unused padding counts its stated length.
    if (const auto* p = std::get_if<NodeKind::Primitive>(&n.kind.value)) {
        namespace prim = schema::primitive;
        const auto& v = p->primitive.value;
        if (const auto* i = std::get_if<prim::Integer>(&v)) return i->integer.width;
        if (const auto* e = std::get_if<prim::Enumeration>(&v)) return e->integer.width;
        if (const auto* f = std::get_if<prim::Flags>(&v)) return f->integer.width;
        if (const auto* f = std::get_if<prim::Float>(&v)) return f->width;
        if (std::get_if<prim::FormId>(&v)) return 4;
        if (const auto* u = std::get_if<prim::Unused>(&v)) return u->length;
        // A byte run is sized only when it declares a length; without one its width depends on the
        // data, so nothing is returned.
        if (const auto* b = std::get_if<prim::Bytes>(&v)) return b->length ? std::optional<std::size_t>(*b->length) : std::nullopt;
        // Any other primitive kind reports no fixed width.
        return std::nullopt;
    }
    // A struct's width is the sum of its field widths, so fields of 4, 4 and 2 bytes give 10. A
    // single field of unknown width makes the whole struct unsized.
    if (const auto* s = std::get_if<NodeKind::Struct>(&n.kind.value)) {
        std::size_t total = 0;
        for (const auto& f : s->fields) {
            const auto w = width(f);
            if (!w) return std::nullopt;
            total += *w;
        }
        return total;
    }
    // A union is fixed only when every variant has the same width: variants of 4 and 4 give 4,
    // while 4 and 8 give nothing. A union with no variants leaves common empty and so is unsized
    // too.
    if (const auto* u = std::get_if<NodeKind::Union>(&n.kind.value)) {
        std::optional<std::size_t> common;
        for (const auto& v : u->variants) {
            const auto w = width(v);
            if (!w || (common && *common != *w)) return std::nullopt;
            common = w;
        }
        return common;
    }
    // Any other node kind is reported as unsized.
    return std::nullopt;
}

// The offset of a struct member from the start of its struct, or -1.
long offset_of(const std::string& path) {
    // A path with no slash makes cut npos, so the whole path is then looked up as its own parent.
    const auto cut = path.rfind('/');
    const schema::SchemaNode* parent = node(path.substr(0, cut));
    const auto* s = parent ? std::get_if<NodeKind::Struct>(&parent->kind.value) : nullptr;
    if (!s) return -1;
    // The offset accumulates the widths of the fields before the member. For example, Assoc. Item
    // at 8 means the MGEF fields ahead of it add up to 8 bytes.
    long at = 0;
    for (const auto& f : s->fields) {
        // The match is checked before measuring, so the member itself may be unsized; only the
        // fields ahead of it need fixed widths.
        if (f.path == path) return at;
        const auto w = width(f);
        // An unsized earlier field makes every later offset unknowable, so the search gives up
        // with -1.
        if (!w) return -1;
        at += long(*w);
    }
    // Reached when the path names no field of its parent struct.
    return -1;
}

// The distinct fallback strings make a failed expectation show whether the node was missing or not
// an enumeration, or whether the value simply had no name.
std::string value_name(const std::string& path, std::int64_t value) {
    const schema::SchemaNode* n = node(path);
    const auto* p = n ? std::get_if<NodeKind::Primitive>(&n->kind.value) : nullptr;
    const auto* e = p ? std::get_if<schema::primitive::Enumeration>(&p->primitive.value) : nullptr;
    if (!e) return "not an enumeration";
    // This is a linear search in declaration order, so the first entry with a matching value
    // supplies the name.
    for (const auto [v, name] : e->values)
        if (v == value) return std::string(name);
    return "unnamed";
}

TEST(SkyrimSePackageItems, StatedPathsHaveTheirKindAndType) {
    const std::string alch_effect = "ALCH/14:Effects/repeat/0:Effect";
    const std::string mgef = "MGEF/6:Magic Effect Data/0:Data/payload";
    const std::string perk = "PERK/8:Effects/repeat/0:Effect";
    // The entry-point member lies inside the third variant, index 2, of the perk effect data
    // union.
    const std::string entry = perk + "/1:Effect Data/payload/variants/2:Entry Point";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"ACTI/0:Editor ID", "subrecord EDID"},
        {"ACTI/4:Model", "sequence"},
        {"ACTI/4:Model/2:Alternate Textures", "subrecord MODS"},
        {"ACTI/4:Model/2:Alternate Textures/payload/element/2:3D Index", "integer"},
        {"ACTI/6:Keyword Count", "subrecord KSIZ"},
        {"ACTI/6:Keyword Count/payload", "integer"},
        {"ACTI/7:Keywords", "subrecord KWDA"},
        {"ACTI/7:Keywords/payload", "array"},
        {"ACTI/7:Keywords/payload/element", "form_id"},
        {"ALCH/4:Keywords", "subrecord KWDA"},
        {"ALCH/14:Effects", "repeat"},
        {alch_effect, "sequence"},
        {alch_effect + "/1:EFIT", "subrecord EFIT"},
        {"AMMO/10:Keywords", "subrecord KWDA"},
        {"ARMO/20:Keywords", "subrecord KWDA"},
        {"MISC/10:Keywords", "subrecord KWDA"},
        {"NPC_/27:Keywords", "subrecord KWDA"},
        {"BOOK/12:Data", "subrecord DATA"},
        {"BOOK/12:Data/payload/0:Flags", "flags"},
        {"CONT/5:Count", "subrecord COCT"},
        {"CONT/5:Count/payload", "integer"},
        {"CONT/6:Items", "repeat"},
        {"DOBJ/1:Objects", "subrecord DNAM"},
        {"DOBJ/1:Objects/payload", "array"},
        {"FLST/0:Editor ID", "subrecord EDID"},
        {"FLST/0:Editor ID/payload", "string"},
        {"FLST/1:FormIDs", "repeat"},
        {"FLST/1:FormIDs/repeat/0:FormID", "subrecord LNAM"},
        {"GMST/0:Editor ID", "subrecord EDID"},
        {"GMST/0:Editor ID/payload", "string"},
        {"GMST/1:Value", "subrecord DATA"},
        {"GMST/1:Value/payload", "union"},
        {"LIGH/7:DATA", "subrecord DATA"},
        {"LIGH/8:Fade value", "subrecord FNAM"},
        {"LIGH/8:Fade value/payload", "float"},
        {"MGEF/6:Magic Effect Data", "sequence"},
        {"MGEF/6:Magic Effect Data/0:Data", "subrecord DATA"},
        {mgef + "/2:Assoc. Item", "union"},
        {mgef + "/16:Archtype", "enumeration"},
        {mgef + "/15:Second AV Weight", "float"},
        {mgef + "/17:Actor Value", "enumeration"},
        {mgef + "/22:Second Actor Value", "enumeration"},
        {"PERK/8:Effects", "repeat"},
        {perk + "/0:Header", "subrecord PRKE"},
        {perk + "/0:Header/payload/0:Type", "enumeration"},
        {perk + "/1:Effect Data", "subrecord DATA"},
        {perk + "/1:Effect Data/payload", "union"},
        {entry + "/1:Function", "enumeration"},
        {perk + "/2:Perk Conditions", "repeat"},
        {perk + "/3:Function Parameters", "sequence"},
        {perk + "/3:Function Parameters/0:Type", "subrecord EPFT"},
        {"WEAP/29:Data", "subrecord DNAM"},
        {"WEAP/29:Data/payload/5:Flags", "flags"},
        {"FACT/2:Relations/repeat/0:Relation", "subrecord XNAM"},
        {"FACT/2:Relations/repeat/0:Relation/payload/0:Faction", "form_id"},
        {"FACT/2:Relations/repeat/0:Relation/payload/1:Modifier", "integer"},
        {"FACT/2:Relations/repeat/0:Relation/payload/2:Group Combat Reaction", "enumeration"},
        {"NPC_/51:Tint Layers/repeat/0:Layer/0:Tint Index", "subrecord TINI"},
        {"NPC_/51:Tint Layers/repeat/0:Layer/0:Tint Index/payload", "integer"},
    };
    // Each failure message carries the path, so the row that broke can be identified.
    for (const auto& [path, want] : rows) EXPECT_EQ(describe(path), want) << path;

    // Item entries: a struct of the item's FormID then its count.
    for (const std::string items : {"COBJ/2:Items", "CONT/6:Items", "NPC_/23:Items"}) {
        // The same CNTO item layout is expected under all three records, reached through the
        // repeat's first Item entry.
        const std::string cnto = items + "/repeat/0:Item/0:Item";
        EXPECT_EQ(describe(cnto), "subrecord CNTO") << items;
        EXPECT_EQ(describe(cnto + "/payload"), "struct") << items;
        EXPECT_EQ(describe(cnto + "/payload/0:Item"), "form_id") << items;
        EXPECT_EQ(describe(cnto + "/payload/1:Count"), "integer") << items;
    }
}

// Members that handlers read at fixed byte offsets, and payloads of a fixed size.
TEST(SkyrimSePackageItems, FixedLayoutsPutMembersWhereHandlersReadThem) {
    const std::string mgef = "MGEF/6:Magic Effect Data/0:Data/payload";
    const std::vector<std::pair<std::string, long>> offsets = {
        {mgef + "/2:Assoc. Item", 8},
        {mgef + "/15:Second AV Weight", 0x3C},
        {mgef + "/16:Archtype", 0x40},
        {mgef + "/17:Actor Value", 0x44},
        {mgef + "/22:Second Actor Value", 0x58},
        {"LIGH/7:DATA/payload/4:Falloff Exponent", 16},
        {"LIGH/7:DATA/payload/5:FOV", 20},
        {"WEAP/29:Data/payload/5:Flags", 12},
        {"WEAP/29:Data/payload/16:Flags 2", 40},
    };
    // A result of -1 from offset_of means the member was not found or an earlier field was
    // unsized; either way it fails against these expected offsets.
    for (const auto& [path, want] : offsets) EXPECT_EQ(offset_of(path), want) << path;

    // Each payload must be fully fixed-size all the way down; one unsized member anywhere makes
    // width() empty and the check fails.
    const std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"MGEF/6:Magic Effect Data/0:Data/payload", 152},
        {"LIGH/7:DATA/payload", 48},
        {"WEAP/29:Data/payload", 100},
        {"ALCH/14:Effects/repeat/0:Effect/1:EFIT/payload", 12},
    };
    for (const auto& [path, want] : sizes) {
        const schema::SchemaNode* n = node(path);
        // ASSERT ends this test on a missing node, before it would be dereferenced.
        ASSERT_NE(n, nullptr) << path;
        EXPECT_EQ(width(*n), std::optional<std::size_t>(want)) << path;
    }
}

TEST(SkyrimSePackageItems, UnionsKeepTheirVariantOrder) {
    // The vectors are compared in order, so reordering variants fails even when the set of names
    // is unchanged.
    EXPECT_EQ(variant_names("GMST/1:Value/payload"),
              (std::vector<std::string>{"Name string", "Int integer", "Float float", "Bool enumeration", "Unsigned integer"}));
    EXPECT_EQ(variant_names("BOOK/12:Data/payload/3:Teaches"),
              (std::vector<std::string>{"Skill enumeration", "Spell form_id"}));
    const auto perk_data = variant_names("PERK/8:Effects/repeat/0:Effect/1:Effect Data/payload");
    EXPECT_EQ(perk_data, (std::vector<std::string>{"Quest + Stage struct", "Ability form_id", "Entry Point struct"}));
    const auto parameters = variant_names("PERK/8:Effects/repeat/0:Effect/3:Function Parameters/3:Data/payload");
    // The size is asserted first so that indexing 1, 2 and 8 cannot run out of range.
    ASSERT_EQ(parameters.size(), 9u);
    EXPECT_EQ(parameters[1], "Float float");
    EXPECT_EQ(parameters[2], "Float, Float struct");
    EXPECT_EQ(parameters[8], "Actor Value, Float struct");
    const auto assoc = variant_names("MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item");
    ASSERT_EQ(assoc.size(), 9u);
    // All nine variants are form IDs, so width() gives this union a common 4-byte width. That
    // keeps the MGEF members after it at fixed offsets.
    for (const auto& v : assoc) EXPECT_TRUE(v.ends_with(" form_id")) << v;
}

TEST(SkyrimSePackageItems, MagicEffectEnumerationsNameTheValuesHandlersShow) {
    const std::string data = "MGEF/6:Magic Effect Data/0:Data/payload";
    const std::vector<std::tuple<std::string, std::int64_t, std::string>> rows = {
        {"/16:Archtype", 6, "Calm"},          {"/16:Archtype", 7, "Demoralize"},  {"/16:Archtype", 8, "Frenzy"},
        {"/16:Archtype", 11, "Invisibility"}, {"/16:Archtype", 21, "Paralysis"},  {"/16:Archtype", 24, "Turn Undead"},
        {"/16:Archtype", 38, "Rally"},        {"/16:Archtype", 42, "Banish"},     {"/17:Actor Value", 0, "Aggression"},
        {"/17:Actor Value", 1, "Confidence"}, {"/17:Actor Value", 53, "Paralysis"}, {"/17:Actor Value", 54, "Invisibility"},
    };
    // Each member suffix is appended to the shared payload path before the value is looked up.
    for (const auto& [member, value, name] : rows) EXPECT_EQ(value_name(data + member, value), name) << member << " " << value;
}

// The selector bindings of these records sit at their unions with the handler that answers them.
TEST(SkyrimSePackageItems, SelectorBindingsSitAtTheirUnions) {
    // The lambda returns the first binding at that exact path for the union.select callback that
    // has a built-in implementation. Bindings with any other implementation are skipped, and
    // "none" signals that nothing matched.
    auto handler_at = [](const std::string& path) -> std::string {
        for (const auto& b : package().callback_bindings)
            if (b.path == path && b.callback_id == "union.select")
                if (const auto* op = std::get_if<schema::CallbackImplementation::BuiltIn>(&b.implementation.value))
                    return op->operation.id + " " + op->operation.configuration.dump();
        return "none";
    };
    EXPECT_EQ(handler_at("GMST/1:Value/payload"), "select.game_setting_value {}");
    EXPECT_EQ(handler_at("PERK/8:Effects/repeat/0:Effect/1:Effect Data/payload"), "select.perk_effect_data {}");
    EXPECT_EQ(handler_at("PERK/8:Effects/repeat/0:Effect/3:Function Parameters/3:Data/payload"),
              "select.perk_entry_point_data {}");
    // The CONT owner selector is the only one here that carries configuration; its owner_offset of
    // 0 is part of the expected text.
    EXPECT_EQ(handler_at("CONT/6:Items/repeat/0:Item/1:Extra Data/payload/0:Owner Data"),
              R"(select.coed_owner {"owner_offset":0})");
}

}  // namespace

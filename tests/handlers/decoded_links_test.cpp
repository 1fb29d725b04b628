// The navmesh and link handlers over values the decoder made from small records, so that they meet
// the decoder's shapes (member paths, element values, scopes).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compile.hpp"
#include "handler_call.hpp"
#include "handlers/present/links.hpp"
#include "navmesh_fixture.hpp"
#include "semantic/context.hpp"
#include "semantic/view.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace decoded_links_cases {

using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::LinkTarget;
using Call = semantic::InvocationKind;
using test::Bytes;

// One record decoded under a package compiled from source, with the built-in handlers.
struct Decoded {
    // The members are initialised in declaration order, and the record is built from data, so data
    // must stay declared before record.
    semantic::SemanticContext context;
    std::vector<std::pair<std::string, Bytes>> data;
    core::Record record;
    semantic::FieldList fields;

    // Compiles the schema source, wraps it as a package with an all-zero digest, and pairs it with
    // the built-in decoders and handlers. Any failure throws its message so the test stops with
    // it.
    static semantic::SemanticContext make_context(const std::string& source) {
        auto payload = tools::compile_sources({tools::SourceFile{"test.schema", source}});
        auto ctx = semantic::SemanticContext::new_with_handlers(
            schema::SchemaPackage::from_payload(std::move(payload), schema::Sha256Digest{}), semantic::DecoderRegistry::builtin(),
            handlers::builtin_registry());
        if (!ctx) throw std::runtime_error(ctx.error().to_string());
        return std::move(*ctx);
    }
    // Builds the record with flags 0 and form version 44 from the subrecord list, in list order.
    static core::Record make_record(const char (&sig)[5], std::uint32_t form_id,
                                    const std::vector<std::pair<std::string, Bytes>>& subs) {
        std::vector<core::SubRecordData> list;
        for (const auto& [s, b] : subs) list.push_back({testing::sig(s), b});
        return core::Record::from_subrecords(core::Signature(sig), 0, core::FormId(form_id), 44, list);
    }

    // Decodes every field of the record up front, so tests can look up values by path; a decoding
    // error throws rather than leaving fields empty.
    Decoded(const std::string& source, const char (&sig)[5], std::uint32_t form_id, std::vector<std::pair<std::string, Bytes>> subs)
        : context(make_context(source)), data(std::move(subs)), record(make_record(sig, form_id, data)) {
        auto view = semantic::RecordView::create(context, record, false);
        if (!view) throw std::runtime_error(view.error().to_string());
        auto f = view->fields();
        if (!f) throw std::runtime_error(f.error().to_string());
        fields = std::move(*f);
    }

    // The decoded value of the subrecord at `path`.
    const FieldValue& field(std::string_view path) const {
        for (const auto& f : fields)
            if (f.path.text() == path) return f.value;
        throw std::runtime_error("no field " + std::string(path));
    }
    // The binding at a path is picked by callback id, because one member can carry both a links_to
    // and a value_transform binding.
    const schema::CallbackBinding& binding(std::string_view path, std::string_view callback) const {
        for (const auto* b : context.index().bindings_at(path))
            if (b->callback_id == callback) return *b;
        throw std::runtime_error("no binding at " + std::string(path));
    }
    // Form version and game come from the record and the package manifest, matching what a
    // decoder-driven call would see.
    semantic::RecordIdentity identity() const {
        return {record.signature().as_u32(), record.form_id().value, record.form_version(),
                static_cast<std::uint8_t>(context.package().manifest().game), 0};
    }
    // The registry's answer for the binding at `path`.
    semantic::SemanticResult<HandlerOutput> call(std::string_view path, std::string_view callback, Call kind,
                                                 std::vector<std::uint64_t> index_path, const FieldValue& value,
                                                 const FieldValue* scope) const {
        // Goes through the registry, so the built-in handler and configuration named by the schema
        // binding are the ones used.
        return context.handlers().invoke_with_records(binding(path, callback), identity(), std::nullopt,
                                                      semantic::InvocationRecord{&record, nullptr}, index_path, scope, kind,
                                                      &value, nullptr);
    }
    // The same binding answered by a handler the test made (one holding a resolver).
    semantic::SemanticResult<HandlerOutput> call_with(const semantic::SemanticHandler& handler, std::string_view path,
                                                      std::string_view callback, Call kind, std::vector<std::uint64_t> index_path,
                                                      const FieldValue& value, const FieldValue* scope) const {
        // Reuses the configuration compiled into the schema binding and the same identity, so only
        // the handler object differs from call().
        const auto& b = binding(path, callback);
        const auto* built_in = b.implementation.get_if<schema::CallbackImplementation::BuiltIn>();
        semantic::HandlerInvocation inv;
        inv.binding = &b;
        inv.configuration = &built_in->operation.configuration;
        inv.identity = identity();
        inv.index_path = index_path;
        inv.value = &value;
        inv.scope = scope;
        inv.record = &record;
        inv.kind = kind;
        return handler.invoke(inv);
    }
};

// A struct member by display name; an array element by position.
const FieldValue& at(const FieldValue& v, std::string_view name) {
    // Struct members are found by display name, and a missing name throws; array elements use
    // at(), which throws when the index is out of range.
    for (const auto& m : v.get_if<semantic::StructValue>()->members)
        if (m.name.text() == name) return m.value;
    throw std::runtime_error("no member " + std::string(name));
}
const FieldValue& at(const FieldValue& v, std::size_t i) { return v.get_if<semantic::ArrayValue>()->elements.at(i); }

// Renders link targets as kind, path, comma-separated indices and an eight-digit hex FormID, for
// example "element:X[5]@00000ABC". Every other output or failure goes to testing::describe.
std::string show(const semantic::SemanticResult<HandlerOutput>& r) {
    if (r) {
        if (const auto* l = r->get_if<HandlerOutput::Link>()) {
            const auto& t = l->target.value;
            auto list = [](const std::vector<std::uint64_t>& v) {
                std::string out;
                for (auto x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
                return "[" + out + "]";
            };
            if (const auto* x = std::get_if<LinkTarget::LocalElement>(&t)) return "local:" + x->path + list(x->indices);
            if (const auto* x = std::get_if<LinkTarget::RecordElement>(&t))
                return fmt::format("element:{}{}@{:08X}", x->path, list(x->indices), x->form_id);
            if (const auto* x = std::get_if<LinkTarget::Record>(&t)) return fmt::format("record:{:08X}", x->form_id);
            if (const auto* x = std::get_if<LinkTarget::QuestAlias>(&t))
                return fmt::format("alias:{}@{:08X}", x->alias_index, x->quest_form_id);
        }
    }
    return testing::describe(r);
}

TEST(DecodedNavmesh, EdgesAndVerticesThroughTheRegistry) {
    const Decoded navm(test::navmesh_package_source(), "NAVM", 0x800,
                       {{"EDID", test::zstr("Mesh")}, {"NVNM", test::navmesh_geometry()}});
    // The decoder's element member paths carry no index; the element's position is passed
    // separately as the index path {2}.
    const std::string tri = "NAVM/1:Geometry/payload/3:Triangles";
    const FieldValue& geometry = navm.field("NAVM/1:Geometry");
    const FieldValue& edge01 = at(at(at(geometry, "Triangles"), 2), "Edge 0-1");
    // Triangle 2's Edge 0-1 holds 7, a triangle in the same mesh, so the link is local to element
    // 7 of the Triangles array.
    ASSERT_EQ(show(navm.call(tri + "/element/3:Edge 0-1", "value.links_to", Call::LinksTo, {2}, edge01, &geometry)),
              "local:" + tri + "/element[7]");
    const FieldValue& triangle2 = at(at(geometry, "Triangles"), 2);
    // Each row calls one member of triangle 2 through one binding, with the whole geometry passed
    // as scope, because vertices and neighbours are looked up there.
    const struct {
        std::string member;
        std::string path;
        std::string callback;
        Call kind;
        std::string expected;
    } cases[] = {
        {"Edge 0-1", "3:Edge 0-1", "integer.formatter", Call::DisplayText, "text:7"},
        {"Edge 0-1", "3:Edge 0-1", "integer.formatter", Call::SortKey, "text:000000000007"},
        // The external edge: no resolver in the built-in registry, so the value alone and no link.
        {"Edge 1-2", "4:Edge 1-2", "integer.formatter", Call::DisplayText, "text:0"},
        {"Edge 1-2", "4:Edge 1-2", "value.links_to", Call::LinksTo, "none"},
        {"Edge 2-0", "5:Edge 2-0", "integer.formatter", Call::DisplayText, "text:None"},
        {"Edge 2-0", "5:Edge 2-0", "integer.formatter", Call::EditText, "text:"},
        {"Vertex 0", "0:Vertex 0", "integer.formatter", Call::DisplayText, "text:3 (1.500000, -2.000000, 0.000000)"},
        {"Vertex 0", "0:Vertex 0", "value.links_to", Call::LinksTo, "local:NAVM/1:Geometry/payload/2:Vertices/element[3]"},
        {"Vertex 1", "1:Vertex 1", "integer.formatter", Call::DisplayText, "text:1 (1.000000, 0.000000, 0.000000)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(navm.call(tri + "/element/" + c.path, c.callback, c.kind, {2}, at(triangle2, c.member), &geometry)), c.expected)
            << c.path << " kind " << int(c.kind);

    // Vertex sort keys are the three coordinates, each signed and padded with 31 zeros before its
    // digits, joined by '|', so 1.5 becomes "+" plus 31 zeros plus "1.500000".
    auto key = navm.call(tri + "/element/0:Vertex 0", "integer.formatter", Call::SortKey, {2}, at(triangle2, "Vertex 0"), &geometry);
    ASSERT_TRUE(key);
    const std::string zeros(31, '0');
    EXPECT_EQ(key->get_if<HandlerOutput::Text>()->text, "+" + zeros + "1.500000|-" + zeros + "2.000000|+" + zeros + "0.000000");

    // The same external edge with a resolver that knows the other navmesh.
    auto resolver = std::make_shared<testing::FakeResolver>();
    // Edge 1-2 holds 0, which the resolver maps into navmesh 0xABC; the link becomes element 5 of
    // that mesh's triangles, and the display names the other mesh.
    resolver->navmeshes[0xABC] = semantic::ResolvedNavmeshInfo{"Next", tri, 8, 0xABC, 0x10};
    EXPECT_EQ(show(navm.call_with(ResolveNavmeshEdge(resolver), tri + "/element/4:Edge 1-2", "value.links_to", Call::LinksTo, {2},
                                  at(triangle2, "Edge 1-2"), &geometry)),
              "element:" + tri + "/element[5]@00000ABC");
    EXPECT_EQ(show(navm.call_with(FormatNavmeshEdge(resolver), tri + "/element/4:Edge 1-2", "integer.formatter", Call::DisplayText, {2},
                                  at(triangle2, "Edge 1-2"), &geometry)),
              "text:0 (#5 in Next)");
}

// A REFR door link's triangle is shown as its raw value without a resolver. With one that knows
// navmesh 0x800, Validate warns, naming the mesh by its resolved name.
TEST(DecodedNavmesh, DoorLinkTriangle) {
    const Decoded refr(test::navmesh_package_source(), "REFR", 0x801, {{"EDID", test::zstr("Door")}, {"XNDP", test::door_link()}});
    const std::string path = "REFR/39:Navmesh Door Link/payload/1:Teleport Marker Triangle";
    const FieldValue& link = refr.field("REFR/39:Navmesh Door Link");
    EXPECT_EQ(show(refr.call(path, "integer.formatter", Call::DisplayText, {}, at(link, "Teleport Marker Triangle"), &link)), "text:3");
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x800, "NAVM", "Mesh");
    resolver->navmeshes[0x800] = semantic::ResolvedNavmeshInfo{"Mesh", "NAVM/1:Geometry/payload/3:Triangles", 3, 0x800, 0};
    EXPECT_EQ(show(refr.call_with(FormatNavmeshTriangleReference(resolver), path, "integer.formatter", Call::Validate, {},
                                  at(link, "Teleport Marker Triangle"), &link)),
              "text:<Warning: Navmesh triangle not found in \"Mesh\">");
}

}  // namespace decoded_links_cases
}  // namespace
}  // namespace orvex::handlers

namespace orvex::handlers {
namespace {
namespace decoded_links_cases {

// Starfield-shaped records: snap links of references and cells, a ship blueprint, legendary
// filters and an AVMD entry, each bound where the link handlers expect them.
std::string starfield_source() {
    // The manifest declares the seven handlers the bindings below use.
    std::string s = test::manifest_source("starfield",
                                          "  requires handler \"resolve.snap_node\" 1\n"
                                          "  requires handler \"format.snap_node_summary\" 1\n"
                                          "  requires handler \"resolve.blueprint_component\" 1\n"
                                          "  requires handler \"format.blueprint_component_summary\" 1\n"
                                          "  requires handler \"resolve.legendary_filter_mod\" 1\n"
                                          "  requires handler \"resolve.avmd_entry_reference\" 1\n"
                                          "  requires handler \"format.avmd_entry_reference\" 1\n");
    // Filler uint8 subrecords after EDID move the real subrecords to the indexes the paths expect:
    // XSL1 after 24 fillers is 25, and XBSL and XBPC after 16 fillers are 17 and 18.
    auto fillers = [&](int last) {
        for (int i = 1; i <= last; ++i) s += fmt::format("  subrecord Z{:03} \"Filler {}\": uint8\n", i, i);
    };
    // Adds the snap link and summary bindings under the node member just written, indented one
    // step deeper.
    auto snap = [&](std::string_view indent) {
        s += fmt::format("{0}  bind \"value.links_to\" built_in \"resolve.snap_node\" 1\n"
                         "{0}  bind \"def.value_transform\" built_in \"format.snap_node_summary\" 1\n",
                         indent);
    };
    s += "record REFR \"Reference\"\n  subrecord EDID \"Editor ID\": zstring\n";
    fillers(24);
    // Each snap link holds a Linked Reference and a uint32-prefixed list of node pairs, both nodes
    // bound to the snap handlers.
    s += "  subrecord XSL1 \"Snap Links\"\n"
         "    array count=remainder\n"
         "      struct \"Snap Link\"\n"
         "        formid(REFR) \"Linked Reference\"\n"
         "        array \"Links\" count=prefix(uint32)\n"
         "          struct \"Link\"\n"
         "            int32 \"Parent Node\"\n";
    snap("            ");
    s += "            int32 \"Linked Node\"\n";
    snap("            ");

    s += "record CELL \"Cell\"\n  subrecord EDID \"Editor ID\": zstring\n";
    fillers(16);
    // Cell snap links carry their own Parent and Linked References beside each node, giving
    // members 0 to 3.
    s += "  subrecord XBSL \"Ship Blueprint Snap Links\"\n"
         "    array count=remainder\n"
         "      struct \"Snap Link\"\n"
         "        formid(REFR) \"Parent Reference\"\n"
         "        formid(REFR) \"Linked Reference\"\n"
         "        int32 \"Parent Node\"\n";
    snap("        ");
    s += "        int32 \"Linked Node\"\n";
    snap("        ");
    // Selected Part is bound both to link to a component and to summarise it; the component layout
    // matches the bytes built in BlueprintComponents.
    s += "  subrecord XBPC \"Blueprint\"\n"
         "    struct\n"
         "      uint32 \"Selected Part\"\n"
         "        bind \"value.links_to\" built_in \"resolve.blueprint_component\" 1\n"
         "        bind \"def.value_transform\" built_in \"format.blueprint_component_summary\" 1\n"
         "      array \"Components\" count=prefix(uint32)\n"
         "        struct \"Component\"\n"
         "          uint32 \"Part ID\"\n"
         "          formid(STMP) \"Base Item\"\n"
         "          struct \"Position/Rotation\"\n"
         "            struct \"Position\"\n"
         "              float32 \"X\"\n              float32 \"Y\"\n              float32 \"Z\"\n"
         "            struct \"Rotation\"\n"
         "              float32 \"X\"\n              float32 \"Y\"\n              float32 \"Z\"\n"
         "          formid(COBJ) \"Construction Object\"\n";

    s += "record LGDI \"Legendary Item\"\n"
         "  subrecord EDID \"Editor ID\": zstring\n"
         "  subrecord DATA \"Data\"\n"
         "    struct\n";
    // Seven bytes come before Include Filters, so the filter array is member 7, as the Mod Offset
    // path expects.
    for (int i = 0; i < 7; ++i) s += fmt::format("      uint8 \"Before {}\"\n", i);
    s += "      array \"Include Filters\" count=prefix(uint32)\n"
         "        struct \"Filter\"\n"
         "          uint8 \"Star Slot\"\n"
         "          uint8 \"Mod Offset\"\n"
         "            bind \"value.links_to\" built_in \"resolve.legendary_filter_mod\" 1\n";
    // Three bytes come between the arrays, so Legendary Mods follows as member 11.
    for (int i = 8; i < 11; ++i) s += fmt::format("      uint8 \"Between {}\"\n", i);
    s += "      array \"Legendary Mods\" count=prefix(uint32)\n"
         "        struct \"Mod\"\n"
         "          uint8 \"Star Slot\"\n"
         "          formid(OMOD) \"Legendary Modifier\"\n";

    // A json object left open, so each binding can append its "mode" key and the closing brace.
    const std::string avmd = "{\"type_path\": \"AVMD/1:Entry/payload/0:Type\", \"value_path\": \"AVMD/2:Value\"";
    // Name and Reference each read the entry Type and the VALU path from the shared configuration.
    // Name is resolved in "name" mode, and Reference in "value" mode for both link and display.
    s += "record AVMD \"Avatar Modulation\"\n"
         "  subrecord EDID \"Editor ID\": zstring\n"
         "  subrecord ENTR \"Entry\"\n"
         "    struct\n"
         "      enum(uint32) \"Type\"\n"
         "        1 \"Simple Group\"\n"
         "        2 \"Complex Group\"\n"
         "        3 \"Modulation\"\n"
         "      zstring \"Name\"\n"
         "        bind \"value.links_to\" built_in \"resolve.avmd_entry_reference\" 1 " + avmd + ", \"mode\": \"name\"}\n"
         "      zstring \"Reference\"\n"
         "        bind \"value.links_to\" built_in \"resolve.avmd_entry_reference\" 1 " + avmd + ", \"mode\": \"value\"}\n"
         "        bind \"def.value_transform\" built_in \"format.avmd_entry_reference\" 1 " + avmd + ", \"mode\": \"value\"}\n"
         "  subrecord VALU \"Value\": float32\n";
    return s;
}

// Every query is appended to asked, captured by reference, so asked must outlive the resolver. The
// answer points at snap node element N. When no reference is passed, its FormID is 0x999, which
// shows which node was asked without one.
std::shared_ptr<testing::FakeResolver> snap_resolver(std::vector<std::tuple<bool, std::uint32_t, std::int64_t>>& asked) {
    auto r = std::make_shared<testing::FakeResolver>();
    r->snap_nodes = [&asked](bool given, std::uint32_t id, std::int64_t node) -> std::optional<semantic::ResolvedElementInfo> {
        asked.emplace_back(given, id, node);
        return semantic::ResolvedElementInfo{"STMP/3:Snap Nodes/payload/element", {std::uint64_t(node)}, fmt::format("Node {}", node),
                                             "Hab", given ? id : 0x999};
    };
    return r;
}

TEST(DecodedStarfield, ReferenceAndCellSnapLinks) {
    std::vector<std::tuple<bool, std::uint32_t, std::int64_t>> asked;
    auto resolver = snap_resolver(asked);
    const ResolveSnapNode link(resolver);
    const FormatSnapNodeSummary summary(resolver);

    // One snap link: Linked Reference 0x123, one pair, Parent Node 4, Linked Node 6.
    const Decoded refr(starfield_source(), "REFR", 0x800,
                       {{"XSL1", test::cat({test::le32(0x123), test::le32(1), test::le32(4), test::le32(6)})}});
    const FieldValue& links = refr.field("REFR/25:Snap Links");
    const FieldValue& link0 = at(at(at(links, 0), "Links"), 0);
    const std::string refr_link = "REFR/25:Snap Links/payload/element/1:Links/element/";
    // The Parent Node is resolved without a reference (false, 0), so the answer carries the
    // fallback FormID 0x999 and element index 4.
    EXPECT_EQ(show(refr.call_with(link, refr_link + "0:Parent Node", "value.links_to", Call::LinksTo, {0, 0}, at(link0, "Parent Node"), &links)),
              "element:STMP/3:Snap Nodes/payload/element[4]@00000999");
    // The Linked Node is asked with the Linked Reference 0x123, and its summary is the node name
    // and its owner.
    EXPECT_EQ(show(refr.call_with(summary, refr_link + "1:Linked Node", "def.value_transform", Call::DisplayText, {0, 0},
                                  at(link0, "Linked Node"), &links)),
              "text:Node 6 on Hab");
    // The built-in registry holds no resolver: the same links answer none.
    EXPECT_EQ(show(refr.call(refr_link + "1:Linked Node", "value.links_to", Call::LinksTo, {0, 0}, at(link0, "Linked Node"), &links)), "none");

    // A cell snap link: Parent Reference 0x201, Linked Reference 0x202, nodes 1 and 2. Here each
    // node is asked with its own reference.
    const Decoded cell(starfield_source(), "CELL", 0x900,
                       {{"XBSL", test::cat({test::le32(0x201), test::le32(0x202), test::le32(1), test::le32(2)})}});
    const FieldValue& snaps = cell.field("CELL/17:Ship Blueprint Snap Links");
    const std::string cell_link = "CELL/17:Ship Blueprint Snap Links/payload/element/";
    EXPECT_EQ(show(cell.call_with(link, cell_link + "2:Parent Node", "value.links_to", Call::LinksTo, {0}, at(at(snaps, 0), "Parent Node"), &snaps)),
              "element:STMP/3:Snap Nodes/payload/element[1]@00000201");
    EXPECT_EQ(show(cell.call_with(summary, cell_link + "3:Linked Node", "def.value_transform", Call::DisplayText, {0},
                                  at(at(snaps, 0), "Linked Node"), &snaps)),
              "text:Node 2 on Hab");
    using Asked = std::tuple<bool, std::uint32_t, std::int64_t>;
    // Exactly four queries; the registry call without a resolver added none.
    EXPECT_EQ(asked, (std::vector<Asked>{{false, 0, 4}, {true, 0x123, 6}, {true, 0x201, 1}, {true, 0x202, 2}}));
}

TEST(DecodedStarfield, BlueprintComponents) {
    // A component is Part ID, Base Item, Position (x, 2, 3), Rotation (0, 0, rz) and Construction
    // Object.
    auto component = [](std::uint32_t part, std::uint32_t base, float x, float rz, std::uint32_t construction) {
        return test::cat({test::le32(part), test::le32(base), test::lef32(x), test::lef32(2), test::lef32(3), test::lef32(0),
                          test::lef32(0), test::lef32(rz), test::le32(construction)});
    };
    // Selected Part is 3, followed by two components with Part IDs 1 and 3.
    const Decoded cell(starfield_source(), "CELL", 0x900,
                       {{"XBPC", test::cat({test::le32(3), test::le32(2), component(1, 0x10, 9, 0, 0), component(3, 0x12345, 1, 90, 0)})}});
    const FieldValue& blueprint = cell.field("CELL/18:Blueprint");
    const std::string part = "CELL/18:Blueprint/payload/0:Selected Part";
    const FieldValue& selected = at(blueprint, "Selected Part");
    // The link goes to the component whose Part ID equals 3, element 1, not to array position 3.
    EXPECT_EQ(show(cell.call(part, "value.links_to", Call::LinksTo, {}, selected, &blueprint)),
              "local:CELL/18:Blueprint/payload/1:Components/element[1]");
    // Without a resolver the Base Item prints as eight-digit hex; with one that knows 0x12345, its
    // name replaces it.
    EXPECT_EQ(show(cell.call(part, "def.value_transform", Call::DisplayText, {}, selected, &blueprint)),
              "text:[3] 00012345 Pos:(1, 2, 3) Rot:(0, 0, 90)");
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x12345, "STMP", "Cockpit");
    EXPECT_EQ(show(cell.call_with(FormatBlueprintComponentSummary(resolver), part, "def.value_transform", Call::DisplayText, {}, selected,
                                  &blueprint)),
              "text:[3] Cockpit Pos:(1, 2, 3) Rot:(0, 0, 90)");
}

TEST(DecodedStarfield, LegendaryFilters) {
    auto mod = [](std::uint8_t slot, std::uint32_t form) { return test::cat({test::u8s({slot}), test::le32(form)}); };
    // Two filters, (slot 0, offset 0) and (slot 2, offset 1), then four mods in slots 1, 2, 2 and
    // 3 with FormIDs 0x51 to 0x54.
    const Decoded lgdi(starfield_source(), "LGDI", 0x900,
                       {{"DATA", test::cat({test::u8s({0, 0, 0, 0, 0, 0, 0}), test::le32(2), test::u8s({0, 0, 2, 1}),
                                            test::u8s({0, 0, 0}), test::le32(4), mod(1, 0x51), mod(2, 0x52), mod(2, 0x53),
                                            mod(3, 0x54)})}});
    const FieldValue& data = lgdi.field("LGDI/1:Data");
    const std::string path = "LGDI/1:Data/payload/7:Include Filters/element/1:Mod Offset";
    const FieldValue& offset = at(at(at(data, "Include Filters"), 1), "Mod Offset");
    auto resolver = std::make_shared<testing::FakeResolver>();
    for (std::uint32_t id = 0x51; id <= 0x54; ++id) resolver->form(id, "OMOD", "Mod");
    // Filter 1 asks for offset 1 among the slot-2 mods, 0x52 then 0x53, which gives 0x53.
    EXPECT_EQ(show(lgdi.call_with(ResolveLegendaryFilterMod(resolver), path, "value.links_to", Call::LinksTo, {1}, offset, &data)),
              "record:00000053");
    EXPECT_EQ(show(lgdi.call(path, "value.links_to", Call::LinksTo, {1}, offset, &data)), "none");
}

TEST(DecodedStarfield, ComplexGroupEntryPassesItsCandidates) {
    // Entry Type 2 is Complex Group, with Name "Tree" and Reference "SimpleGroup_Grass".
    const Decoded avmd(starfield_source(), "AVMD", 0x900,
                       {{"ENTR", test::cat({test::le32(2), test::zstr("Tree"), test::zstr("SimpleGroup_Grass")})}});
    const FieldValue& entry = avmd.field("AVMD/1:Entry");
    auto resolver = std::make_shared<testing::FakeResolver>();
    std::vector<std::string> asked;
    // Logs each lookup. Only simple_group "Tree" is missing; every other key is found, as 0xC0 in
    // complex_group and 0x50 elsewhere.
    resolver->indexed = [&](std::string_view index, const semantic::IndexedRecordKey& key) -> std::optional<semantic::IndexedRecordInfo> {
        asked.push_back(std::string(index) + ":" + std::get<std::string>(key));
        if (index == "simple_group" && std::get<std::string>(key) == "Tree") return std::nullopt;
        semantic::IndexedRecordInfo info;
        info.form_id = index == "complex_group" ? 0xC0 : 0x50;
        info.info.name = "Entry " + std::get<std::string>(key);
        return info;
    };
    const std::string name = "AVMD/1:Entry/payload/1:Name";
    const std::string reference = "AVMD/1:Entry/payload/2:Reference";
    // Name is tried as a simple group first, then as a complex group, which answers with 0xC0.
    EXPECT_EQ(show(avmd.call_with(ResolveAvmdEntryReference(resolver), name, "value.links_to", Call::LinksTo, {}, at(entry, "Name"), &entry)),
              "record:000000C0");
    // The Reference's "SimpleGroup_" prefix is dropped before the lookup, so simple_group is asked
    // for "Grass".
    EXPECT_EQ(show(avmd.call_with(FormatAvmdEntryReference(resolver), reference, "def.value_transform", Call::DisplayText, {},
                                  at(entry, "Reference"), &entry)),
              "text:Entry Grass");
    EXPECT_EQ(asked, (std::vector<std::string>{"simple_group:Tree", "complex_group:Tree", "simple_group:Grass"}));
    // Without a resolver the entry is checked and answers none.
    EXPECT_EQ(show(avmd.call(name, "value.links_to", Call::LinksTo, {}, at(entry, "Name"), &entry)), "none");
}

}  // namespace decoded_links_cases
}  // namespace
}  // namespace orvex::handlers

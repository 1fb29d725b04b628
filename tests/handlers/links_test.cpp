/*
 * Tests the semantic handlers that resolve links and format texts for navmesh edges, triangles and
 * vertices, local array elements, snap nodes, blueprint components, NPC face entries, legendary
 * filters, quest aliases, indexed records and AVMD entries, along with the schema path helpers
 * they rely on. Values and record scopes are built by hand from small constructors. Each handler
 * is driven through HandlerCall with a binding path, indices, configuration, scope, value and
 * invocation kind, and show() turns each answer into one comparable string. Most tests are case
 * tables run in a loop against a FakeResolver, whose maps and callbacks supply navmesh, form, snap
 * node and index answers and often record what was asked. A last test checks that the built-in
 * registry holds each of the listed handler ids at version 1.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "handler_call.hpp"
#include "handlers/present/links.hpp"
#include "handlers/present/schema_path.hpp"
#include "handlers/support/number_text.hpp"
#include "semantic/handler.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace links_cases {

using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::LinkTarget;
using semantic::NamedValue;
using semantic::SharedBytes;
using testing::HandlerCall;
using Call = InvocationKind;

// ---- hand-made values ----

FieldValue i(std::int64_t v) { return FieldValue::from_int(v); }
FieldValue u(std::uint64_t v) { return FieldValue::from_uint(v); }
FieldValue f(double v) { return FieldValue::from_float(v); }
FieldValue s(std::string_view t) { return FieldValue::from_string(SharedBytes::copy_of(t)); }
// A FormID value whose optional signatures become the value's accepted signatures; FormIdText and
// VmadObjectAlias show those signatures deciding whether the resolver answers.
FieldValue form(std::uint32_t id, std::vector<core::Signature> sigs = {}) {
    return FieldValue(semantic::FormIdValue{id, semantic::SharedList<core::Signature>::adopt(std::move(sigs))});
}
// An enum value with its number and name; the AVMD tests use 2 named Complex Group as an entry
// type, and IndexedRecord uses one to show that enums are refused as keys.
FieldValue enm(std::int64_t v, std::string_view name) {
    return FieldValue(semantic::EnumValue{v, SharedBytes::copy_of(name)});
}
// A flags value with only the bits set; flags(2) sets bit 1, which the edge cases show marking
// edge 1-2 (edge index 1) external while edge 0-1 stays local.
FieldValue flags(std::uint64_t bits) { return FieldValue(semantic::FlagsValue{bits, {}}); }
// A named member: the full schema path first, then the bare member name; the remaining fields are
// left empty or zero.
NamedValue m(std::string_view path, std::string_view name, FieldValue v) {
    return NamedValue{SharedBytes::copy_of(path), SharedBytes::copy_of(name), std::nullopt, std::move(v), 0, 0, 0};
}
// st and ar wrap member and element lists as struct and array values; every scope in these tests
// is a nested tree of the two.
FieldValue st(semantic::MemberList members) { return FieldValue(semantic::StructValue{std::move(members)}); }
FieldValue ar(semantic::ElementList elements) { return FieldValue(semantic::ArrayValue{std::move(elements)}); }

// An answer as text: links spelled out, values with their kind, the rest as describe() has them.
std::string show(const semantic::SemanticResult<HandlerOutput>& r) {
    // Only successful Link answers and integer Value answers get a custom spelling. A link becomes
    // its kind, its path, bracketed indices and, where it has one, an eight-digit uppercase hex
    // FormID, so a RecordElement at path P with indices {5} and form 0x1234 gives
    // element:P[5]@00001234.
    if (r) {
        if (const auto* l = r->get_if<HandlerOutput::Link>()) {
            // Joins indices with commas and no spaces, so {1, 1} gives [1,1] and an empty list
            // gives [].
            auto list = [](const std::vector<std::uint64_t>& v) {
                std::string out;
                for (auto x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
                return "[" + out + "]";
            };
            const auto& t = l->target.value;
            if (const auto* x = std::get_if<LinkTarget::LocalElement>(&t)) return "local:" + x->path + list(x->indices);
            // Record elements put the FormID after the indices, while aliases put the alias index
            // before the quest FormID, as in alias:3@00000800.
            if (const auto* x = std::get_if<LinkTarget::RecordElement>(&t))
                return fmt::format("element:{}{}@{:08X}", x->path, list(x->indices), x->form_id);
            if (const auto* x = std::get_if<LinkTarget::Record>(&t)) return fmt::format("record:{:08X}", x->form_id);
            if (const auto* x = std::get_if<LinkTarget::QuestAlias>(&t))
                return fmt::format("alias:{}@{:08X}", x->alias_index, x->quest_form_id);
        }
        if (const auto* v = r->get_if<HandlerOutput::Value>()) {
            // Signed and unsigned integers are spelled differently, so a case expecting int:-1
            // also checks that the handler returned a signed value.
            if (const auto* n = v->value.get_if<std::int64_t>()) return "int:" + std::to_string(*n);
            if (const auto* n = v->value.get_if<std::uint64_t>()) return "uint:" + std::to_string(*n);
        }
    }
    // Failures, empty answers, texts and all other value kinds fall back to describe(), whose
    // spellings none, text:... and failed:... the expectations use.
    return testing::describe(r);
}

// Builds the failed: spelling of a handler error; because the id is part of the text, each failure
// case also checks which handler reported it.
std::string failed(std::string_view id, std::string_view message) {
    return fmt::format("failed:semantic handler {} failed: {}", id, message);
}

// ---- a navmesh laid out as the built-in NAVM decodes it ----

const std::string kGeo = "NAVM/1:Geometry/payload";
// Binding paths are chains of index:name segments; kEdge01 and kEdge12 are edge members of a
// Triangles element, the edge paths the navmesh edge handlers accept.
const std::string kTriangles = kGeo + "/3:Triangles";
const std::string kEdge01 = kTriangles + "/element/3:Edge 0-1";
const std::string kEdge12 = kTriangles + "/element/4:Edge 1-2";

// X is taken as a FieldValue so the failure tests can put a non-float there, while Y and Z are
// always floats. Every vertex member uses the shared element path rather than an indexed one.
FieldValue vertex(FieldValue x, double y, double z) {
    const std::string e = kGeo + "/2:Vertices/element";
    return st({m(e + "/0:X", "X", std::move(x)), m(e + "/1:Y", "Y", f(y)), m(e + "/2:Z", "Z", f(z))});
}
// Each triangle names vertices 0, 1 and 2, three edge values and a Flags member; an edge value of
// -1 is what the formatter shows as None.
FieldValue triangle(std::int64_t e01, std::int64_t e12, std::int64_t e20, FieldValue link_flags) {
    const std::string e = kTriangles + "/element";
    return st({m(e + "/0:Vertex 0", "Vertex 0", i(0)), m(e + "/1:Vertex 1", "Vertex 1", i(1)),
               m(e + "/2:Vertex 2", "Vertex 2", i(2)), m(e + "/3:Edge 0-1", "Edge 0-1", i(e01)),
               m(e + "/4:Edge 1-2", "Edge 1-2", i(e12)), m(e + "/5:Edge 2-0", "Edge 2-0", i(e20)),
               m(e + "/6:Flags", "Flags", std::move(link_flags))});
}
// An Edge Links element holding a type, the other navmesh's FormID and a triangle in it; the value
// of an external edge selects element n of this array.
FieldValue edge_link(std::uint32_t navmesh, std::int64_t tri) {
    const std::string e = kGeo + "/4:Edge Links/element";
    return st({m(e + "/0:Type", "Type", u(0)), m(e + "/1:Navmesh", "Navmesh", form(navmesh)),
               m(e + "/2:Triangle", "Triangle", i(tri))});
}
// Ten triangles; the third has a local edge 0-1 and an external edge 1-2 (link bit 1).
FieldValue navmesh(FieldValue third_flags = flags(2)) {
    semantic::ElementList triangles;
    // Triangle 2 gets edge 0-1 = 7, edge 1-2 = 0 and edge 2-0 = -1, and every other triangle gets
    // -1 edges and no link bits; the edge tests pass indices {2} to select it.
    for (int t = 0; t < 10; ++t) triangles.push_back(t == 2 ? triangle(7, 0, -1, std::move(third_flags)) : triangle(-1, -1, -1, flags(0)));
    semantic::ElementList vertices;
    for (int v = 0; v < 5; ++v) vertices.push_back(vertex(f(v), 0, 0));
    // Five vertices at (v, 0, 0), except vertex 3 at (1.5, -2, 0), whose coordinates appear in the
    // vertex texts and sort keys.
    vertices[3] = vertex(f(1.5), -2, 0);
    // Edge Links has two entries: [0] points to triangle 5 of 0x1234, which the resolver knows,
    // and [1] points to triangle 3 of 0x9999, which it does not.
    return st({m(kGeo + "/2:Vertices", "Vertices", ar(std::move(vertices))),
               m(kTriangles, "Triangles", ar(std::move(triangles))),
               m(kGeo + "/4:Edge Links", "Edge Links", ar({edge_link(0x1234, 5), edge_link(0x9999, 3)}))});
}

// A resolver shared by several tests, so a test that changes it must build its own.
std::shared_ptr<testing::FakeResolver> navmesh_resolver() {
    auto r = std::make_shared<testing::FakeResolver>();
    // Only navmesh 0x1234 is known, named Other, with a triangle count of 6 that
    // EdgesByKindAndResolver later lowers to 5; its last field, 0xABCD, gives the first eight hex
    // digits of external edge sort keys.
    r->navmeshes[0x1234] = semantic::ResolvedNavmeshInfo{"Other", kTriangles, 6, 0x1234, 0xABCD};
    // With a resolver present, sort_id 0x42 becomes the prefix of local edge sort keys, as in
    // 000000420007.
    r->sort_id = 0x42;
    return r;
}

// find_member finds the segment whose text after the first colon equals a name. through gives the
// path up to and including that segment, and replace_from gives the path before it followed by a
// new segment, with the rest dropped.
TEST(SchemaPath, SegmentsByName) {
    namespace sp = schema_path;
    const std::string_view path = "NAVM/1:Geometry/payload/3:Triangles/element/3:Edge 0-1";
    auto tri = sp::find_member(path, "Triangles");
    ASSERT_TRUE(tri);
    EXPECT_EQ(sp::through(path, *tri), "NAVM/1:Geometry/payload/3:Triangles");
    // Worked: the Triangles segment and everything after it are swapped for 4:Edge Links, giving
    // the Edge Links array path of the same geometry.
    EXPECT_EQ(sp::replace_from(path, *tri, "4:Edge Links"), "NAVM/1:Geometry/payload/4:Edge Links");
    EXPECT_EQ(sp::last_segment(path), "3:Edge 0-1");
    EXPECT_EQ(sp::member_name("3:Edge 0-1"), "Edge 0-1");
    // A segment without a colon has no member name at all.
    EXPECT_EQ(sp::member_name("Edge 0-1"), std::nullopt);
    EXPECT_EQ(sp::member_name("1:a:b"), "a:b");  // the text after the first ":"
    // A segment without ":" never matches, even when it is the name; a first segment is replaced whole.
    EXPECT_FALSE(sp::find_member("Triangles/x", "Triangles"));
    auto first = sp::find_member("0:Triangles/element", "Triangles");
    ASSERT_TRUE(first);
    // Because the match is the first segment, nothing of the old path is kept in front of the new
    // segment.
    EXPECT_EQ(sp::replace_from("0:Triangles/element", *first, "2:Vertices"), "2:Vertices");
    // find_member also accepts several names and matches whichever is present; here it is Include
    // Filters, so replace_from reaches the sibling Legendary Mods array.
    auto filter = sp::find_member("X/7:Include Filters/element/0:Mod", {"Include Filters", "Exclude Filters"});
    ASSERT_TRUE(filter);
    EXPECT_EQ(sp::replace_from("X/7:Include Filters/element/0:Mod", *filter, "11:Legendary Mods"), "X/11:Legendary Mods");
    // parent drops the last segment, and a path without a slash comes back unchanged.
    EXPECT_EQ(sp::parent("A/B/0:Part ID"), "A/B");
    EXPECT_EQ(sp::parent("Part"), "Part");
}

// ---- navmesh edges ----

TEST(NavmeshEdge, EdgesByKindAndResolver) {
    // Handlers built without an argument have no resolver; the _with pair share
    // navmesh_resolver(), which the end of this test changes.
    const ResolveNavmeshEdge resolve;
    const FormatNavmeshEdge format;
    auto resolver = navmesh_resolver();
    const ResolveNavmeshEdge resolve_with(resolver);
    const FormatNavmeshEdge format_with(resolver);
    // Local links point at the Triangles element path with the triangle number as index, for
    // example local:...Triangles/element[7].
    const std::string local = "local:" + kTriangles + "/element";
    struct Case {
        const semantic::SemanticHandler* handler;
        std::string path;
        // Unscoped rows run without navmesh(), so the formatter has no Flags to read.
        bool scoped;
        FieldValue value;
        Call kind;
        std::string expected;
    };
    // Sort keys are eight hex digits of a prefix followed by at least four of the triangle. With
    // no scope or no resolver the prefix is 0, so 7 gives 000000000007 and -1 gives
    // 00000000FFFFFFFF. With the resolver, local edges take sort_id 0x42 (000000420007) and
    // external edges take the known navmesh's 0xABCD together with the linked triangle 5
    // (0000ABCD0005).
    const std::vector<Case> cases{
        // Without scope there is no state.
        {&format, kEdge01, false, i(7), Call::DisplayText, "text:7"},
        {&format, kEdge01, false, i(7), Call::SortKey, "text:000000000007"},
        {&resolve, kEdge01, false, i(7), Call::LinksTo, "none"},
        // A local edge links into the own Triangles array while the triangle exists.
        {&resolve, kEdge01, true, i(7), Call::LinksTo, local + "[7]"},
        {&resolve, kEdge01, true, u(12), Call::LinksTo, "none"},
        {&resolve, kEdge01, true, i(-1), Call::LinksTo, "none"},
        {&resolve, kEdge01, true, i(7), Call::DisplayText, "none"},
        {&format, kEdge01, true, i(7), Call::SummaryText, "text:7"},
        {&format, kEdge01, true, i(7), Call::EditText, "text:7"},
        {&format, kEdge01, true, i(-1), Call::DisplayText, "text:None"},
        {&format, kEdge01, true, i(-1), Call::EditText, "text:"},
        {&format, kEdge01, true, i(-1), Call::SortKey, "text:00000000FFFFFFFF"},
        {&format, kEdge01, true, i(7), Call::Validate, "none"},
        {&format, kEdge01, true, i(7), Call::AlternateText, "none"},
        {&format_with, kEdge01, true, i(7), Call::SortKey, "text:000000420007"},
        // An external edge without resolver: the value alone, no link.
        {&format, kEdge12, true, i(0), Call::DisplayText, "text:0"},
        {&format, kEdge12, true, i(0), Call::SortKey, "text:000000000000"},
        {&resolve, kEdge12, true, i(0), Call::LinksTo, "none"},
        // With a resolver that knows the other navmesh: "(#7 in X)" and a link into it.
        {&format_with, kEdge12, true, i(0), Call::DisplayText, "text:0 (#5 in Other)"},
        {&format_with, kEdge12, true, i(0), Call::SortKey, "text:0000ABCD0005"},
        {&resolve_with, kEdge12, true, i(0), Call::LinksTo, "element:" + kTriangles + "/element[5]@00001234"},
        // The second edge link names a navmesh the resolver does not know; a third does not exist.
        {&format_with, kEdge12, true, i(1), Call::DisplayText, "text:1"},
        {&format_with, kEdge12, true, i(1), Call::SortKey, "text:000000000001"},
        {&resolve_with, kEdge12, true, i(1), Call::LinksTo, "none"},
        {&format_with, kEdge12, true, i(9), Call::DisplayText, "text:9"},
        {&resolve_with, kEdge12, true, i(9), Call::LinksTo, "none"},
    };
    // For an external edge the value is an Edge Links index: 0 reaches triangle 5 of 0x1234 and
    // links into that record, 1 reaches the unknown 0x9999, and 9 reaches no entry; the last two
    // fall back to the plain value.
    for (const auto& c : cases) {
        HandlerCall call("NAVM");
        // indices {2} selects the third triangle, whose Flags decide whether the edge at the path
        // is local or external.
        call.at(c.path).indices({2}).with_value(c.value).as(c.kind);
        if (c.scoped) call.with_scope(navmesh());
        // The message adds the path, kind and handler id so a failing row can be identified.
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.path << " kind " << int(c.kind) << " " << c.handler->id();
    }
    // A triangle beyond the array (or not a struct) gives no state either.
    EXPECT_EQ(show(HandlerCall("NAVM").at(kEdge01).indices({10}).with_scope(navmesh()).with_value(i(7)).as(Call::LinksTo).run(resolve)), "none");
    // The other navmesh's triangle must lie below its triangle count.
    resolver->navmeshes[0x1234].triangle_count = 5;
    EXPECT_EQ(show(HandlerCall("NAVM").at(kEdge12).indices({2}).with_scope(navmesh()).with_value(i(0)).as(Call::LinksTo).run(resolve_with)), "none");
}

TEST(NavmeshEdge, Failures) {
    const ResolveNavmeshEdge resolve;
    const FormatNavmeshEdge format;
    // Edge 3-0 is not among the three edge members of a triangle, so each kind that needs the edge
    // fails, while ParseEditText still parses the text.
    const std::string bad_edge = kTriangles + "/element/6:Edge 3-0";
    // The unsupported-path failure is always reported under the formatter's id, including when the
    // resolve handler runs.
    const std::string unsupported = failed("format.navmesh_edge", fmt::format("unsupported NAVM edge binding path \"{}\"", bad_edge));
    // Here 3:Tris takes the place of 3:Triangles; find_member matches by name, so this path has no
    // Triangles container.
    const std::string no_triangles_path = kGeo + "/3:Tris/element/3:Edge 0-1";
    struct Case {
        const semantic::SemanticHandler* handler;
        std::string path;
        std::optional<FieldValue> value;
        FieldValue scope;
        Call kind;
        std::string expected;
    };
    // Scopes are given per case so that malformed records, such as a float Flags or a Triangles
    // member that is not an array, can be tested. A missing value and a non-integer value fail
    // with different messages.
    const std::vector<Case> cases{
        {&format, bad_edge, i(1), navmesh(), Call::Validate, unsupported},
        {&format, bad_edge, i(1), navmesh(), Call::DisplayText, unsupported},
        {&resolve, bad_edge, i(1), navmesh(), Call::LinksTo, unsupported},
        {&format, bad_edge, s("4"), navmesh(), Call::ParseEditText, "int:4"},
        {&format, no_triangles_path, i(1), navmesh(), Call::Validate,
         failed("format.navmesh_edge", fmt::format("NAVM edge binding path has no Triangles array: \"{}\"", no_triangles_path))},
        {&format, kEdge01, std::nullopt, navmesh(), Call::AfterLoad, failed("format.navmesh_edge", "edge requires an integer")},
        {&resolve, kEdge01, std::nullopt, navmesh(), Call::LinksTo, failed("resolve.navmesh_edge", "edge requires an integer")},
        {&resolve, kEdge01, f(1), navmesh(), Call::LinksTo, failed("resolve.navmesh_edge", "callback requires an integer value")},
        // A Flags member that is not an integer fails for both handlers, naming the formatter.
        {&format, kEdge01, i(1), navmesh(f(2)), Call::DisplayText, failed("format.navmesh_edge", "callback requires an integer value")},
        {&resolve, kEdge01, i(1), navmesh(f(2)), Call::LinksTo, failed("format.navmesh_edge", "callback requires an integer value")},
        {&format, kEdge01, i(1), st({m(kTriangles, "Triangles", u(3))}), Call::SortKey,
         failed("format.navmesh_edge", "Triangles target is not an array")},
    };
    for (const auto& c : cases) {
        HandlerCall call("NAVM");
        // The value is set only when present, so the nullopt rows run with no value at all.
        call.at(c.path).indices({2}).with_scope(c.scope).as(c.kind);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.path << " kind " << int(c.kind);
    }
}

// Edit text rules: surrounding white space is trimmed, empty text or none in any letter case means
// -1, a leading $ reads hex, and text that is not a number gives 0 instead of a failure.
TEST(NavmeshEdge, EditTexts) {
    const FormatNavmeshEdge format;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  NONE \t", "int:-1"}, {"", "int:-1"}, {"nOnE", "int:-1"}, {"abc", "int:0"}, {" $1F ", "int:31"},
        {"5", "int:5"},          {"-3", "int:-3"}, {"\xE2\x80\x83" "12", "int:12"},  // an em space is white space
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(show(HandlerCall("NAVM").at(kEdge01).with_value(s(text)).as(Call::ParseEditText).run(format)), expected) << text;
    EXPECT_EQ(show(HandlerCall("NAVM").at(kEdge01).with_value(i(3)).as(Call::ParseEditText).run(format)),
              failed("format.navmesh_edge", "edge edit parsing requires text"));
    EXPECT_EQ(show(HandlerCall("NAVM").at(kEdge01).as(Call::ParseEditText).run(format)),
              failed("format.navmesh_edge", "edge edit parsing requires text"));
}

// ---- edges of the older layout ----

const nlohmann::json kLegacyConfig = {{"triangles_path", "NAVM/T"},
                                      {"flags_path", "NAVM/T/element/1:Flags"},
                                      {"connections_path", "NAVM/C"},
                                      {"connection_navmesh_path", "NAVM/C/element/0:Mesh"},
                                      {"connection_triangle_path", "NAVM/C/element/1:Triangle"}};

// Two triangles; the second's edge 1 is external. One connection, to triangle 4 of navmesh 0x1234.
FieldValue legacy_navmesh() {
    // Each legacy triangle has an Edges array [1, 12, -1] and a Flags value. Indices {t, e} select
    // triangle t and edge e, and flags(2) on triangle 1 makes its edge 1 external.
    auto tri = [](std::uint64_t link_bits) {
        return st({m("NAVM/T/element/0:Edges", "Edges", ar({i(1), i(12), i(-1)})), m("NAVM/T/element/1:Flags", "Flags", flags(link_bits))});
    };
    // With a single Connections entry, an external edge value of 0 finds it, while any other
    // value, such as 5 or -1, reports the connection missing.
    return st({m("NAVM/T", "Triangles", ar({tri(0), tri(2)})),
               m("NAVM/C", "Connections", ar({st({m("NAVM/C/element/0:Mesh", "Mesh", form(0x1234)),
                                                  m("NAVM/C/element/1:Triangle", "Triangle", i(4))})}))});
}

TEST(LegacyNavmeshEdge, LocalAndExternalEdges) {
    const FormatLegacyNavmeshEdge plain;
    const FormatLegacyNavmeshEdge resolved(navmesh_resolver());
    struct Case {
        const FormatLegacyNavmeshEdge* handler;
        // The first index chooses the triangle and the second chooses the edge within its Edges
        // array.
        std::vector<std::uint64_t> indices;
        FieldValue value;
        Call kind;
        std::string expected;
    };
    // The missing-connection text follows the value inside <Error: ...> for DisplayText, stands
    // alone for Validate and is left out of SummaryText.
    const std::string missing = "NVEX\\Connection #5 is missing";
    // Worked sort key with a resolver: 0xABCD of navmesh 0x1234 as eight hex digits, a bar, then
    // triangle 4 as four digits, giving 0000ABCD|0004. Without a resolver, a found connection
    // gives only the value and empty keys.
    const std::vector<Case> cases{
        // Too short an index path, or a fourth edge: an empty text, even for kinds without an answer.
        {&plain, {0}, i(12), Call::UnionSelect, "text:"},
        {&plain, {0, 3}, i(12), Call::DisplayText, "text:"},
        // A local edge: the value for display, empty texts for sorting, editing and checking.
        {&plain, {0, 1}, i(12), Call::DisplayText, "text:12"},
        {&plain, {0, 1}, i(12), Call::SummaryText, "text:12"},
        {&plain, {0, 1}, i(12), Call::SortKey, "text:"},
        {&plain, {0, 1}, i(12), Call::EditText, "text:"},
        {&plain, {0, 1}, i(12), Call::Validate, "text:"},
        {&plain, {0, 1}, i(12), Call::UnionSelect, "none"},
        // An external edge whose connection is missing.
        {&plain, {1, 1}, i(5), Call::DisplayText, "text:5 <Error: " + missing + ">"},
        {&plain, {1, 1}, i(5), Call::SummaryText, "text:5"},
        {&plain, {1, 1}, i(5), Call::Validate, "text:" + missing},
        {&plain, {1, 1}, i(-1), Call::Validate, "text:NVEX\\Connection #-1 is missing"},
        // Found, but no resolver to name the navmesh.
        {&plain, {1, 1}, i(0), Call::DisplayText, "text:0"},
        {&plain, {1, 1}, i(0), Call::SortKey, "text:"},
        {&plain, {1, 1}, i(0), Call::Validate, "text:"},
        {&resolved, {1, 1}, i(0), Call::DisplayText, "text:0 (Triangle #4 in Other)"},
        {&resolved, {1, 1}, i(0), Call::SummaryText, "text:0 (Triangle #4 in Other)"},
        {&resolved, {1, 1}, i(0), Call::SortKey, "text:0000ABCD|0004"},
        {&resolved, {1, 1}, i(0), Call::EditText, "text:"},
    };
    for (const auto& c : cases) {
        HandlerCall call("NAVM");
        // Every row uses kLegacyConfig and the same legacy scope, with no binding path; only the
        // indices, value and kind change.
        call.config(kLegacyConfig).indices(c.indices).with_scope(legacy_navmesh()).with_value(c.value).as(c.kind);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.indices.size() << " kind " << int(c.kind);
    }
}

TEST(LegacyNavmeshEdge, Failures) {
    const FormatLegacyNavmeshEdge format;
    // Every failure in this test is reported under this one id.
    constexpr std::string_view id = "format.legacy_navmesh_edge";
    // The value is read before anything else; a fourth edge reads no configuration.
    EXPECT_EQ(show(HandlerCall("NAVM").indices({0}).as(Call::UnionSelect).run(format)),
              failed(id, "legacy navmesh edge requires an integer"));
    // No configuration is passed here, yet edge index 3 still answers an empty text, so the edge
    // index is checked before any configuration is read.
    EXPECT_EQ(show(HandlerCall("NAVM").indices({0, 3}).with_scope(legacy_navmesh()).with_value(i(1)).run(format)), "text:");
    // Dropping one key shows that connections_path is required once an in-range edge is looked at.
    auto partial = kLegacyConfig;
    partial.erase("connections_path");
    // Edge {0, 1} is local under triangle 0's Flags, yet the missing key still fails, so
    // configuration is read before the local or external decision.
    EXPECT_EQ(show(HandlerCall("NAVM").config(partial).indices({0, 1}).with_scope(legacy_navmesh()).with_value(i(1)).run(format)),
              failed(id, "record metadata callback requires string configuration `connections_path`"));
    // A scope whose configured triangles path holds an integer fails as not an array.
    EXPECT_EQ(show(HandlerCall("NAVM").config(kLegacyConfig).indices({0, 1}).with_scope(st({m("NAVM/T", "T", i(0))})).with_value(i(1)).run(format)),
              failed(id, "legacy Triangles target is not an array"));
    // The edit text abc fails with the parser's message here (the triangle reference gives 0).
    EXPECT_EQ(show(HandlerCall("NAVM").with_value(s("abc")).as(Call::ParseEditText).run(format)),
              "failed:" + parse_delphi_integer("abc", id).error().to_string());
    // Text is trimmed before parsing, giving -7.
    EXPECT_EQ(show(HandlerCall("NAVM").with_value(s(" -7 ")).as(Call::ParseEditText).run(format)), "int:-7");
    EXPECT_EQ(show(HandlerCall("NAVM").with_value(i(7)).as(Call::ParseEditText).run(format)),
              failed(id, "legacy navmesh edge edit parsing requires text"));
}

// ---- triangle references ----

TEST(NavmeshTriangleReference, WithAndWithoutResolver) {
    // The REFR door link payload holds a Navmesh FormID beside the triangle; navmesh_path says
    // where to read it and target_signature the record type it must be.
    const std::string door = "REFR/39:Navmesh Door Link/payload";
    const nlohmann::json config = {{"navmesh_path", door + "/0:Navmesh"}, {"target_signature", "NAVM"}};
    auto resolver = navmesh_resolver();
    // 0x1234 is both a known navmesh with a count of 6 and a NAVM form named Other; 0x2000 is a
    // REFR whose short name Door is the name used in the warning.
    resolver->form(0x1234, "NAVM", "Other");
    resolver->form(0x2000, "REFR", "A door");
    resolver->forms[0x2000].short_name = "Door";
    const FormatNavmeshTriangleReference plain;
    const FormatNavmeshTriangleReference resolved(resolver);
    // Builds the scope for a given Navmesh FormID; the handler's own value is passed separately
    // from the Teleport Marker Triangle member.
    auto scope = [&](std::uint32_t navmesh) {
        return st({m(door + "/0:Navmesh", "Navmesh", form(navmesh)), m(door + "/1:Teleport Marker Triangle", "Teleport Marker Triangle", i(0))});
    };
    struct Case {
        const FormatNavmeshTriangleReference* handler;
        std::uint32_t navmesh;
        FieldValue value;
        Call kind;
        std::string expected;
    };
    // The warning quotes the short name, not the full form name.
    const std::string not_navmesh = "<Warning: \"Door\" is not a Navmesh record>";
    // Without a resolver, Validate is empty and each text is the value; the sort key is eight hex
    // digits for 10 but sixteen F for -1. With the resolver, Validate warns when the triangle is
    // not below the count of 6, skips -1, and warns when the FormID is not a NAVM record.
    const std::vector<Case> cases{
        {&plain, 0x1234, i(10), Call::DisplayText, "text:10"},
        {&plain, 0x1234, i(10), Call::SummaryText, "text:10"},
        {&plain, 0x1234, i(10), Call::EditText, "text:10"},
        {&plain, 0x1234, i(10), Call::Validate, "text:"},
        {&plain, 0x1234, i(10), Call::SortKey, "text:0000000A"},
        {&plain, 0x1234, i(-1), Call::SortKey, "text:FFFFFFFFFFFFFFFF"},
        {&plain, 0x1234, i(10), Call::AlternateText, "none"},
        {&resolved, 0x1234, i(3), Call::Validate, "text:"},
        {&resolved, 0x1234, i(6), Call::Validate, "text:<Warning: Navmesh triangle not found in \"Other\">"},
        {&resolved, 0x1234, i(-1), Call::Validate, "text:"},
        {&resolved, 0x1234, i(6), Call::DisplayText, "text:6"},
        {&resolved, 0x2000, i(3), Call::DisplayText, "text:3 " + not_navmesh},
        {&resolved, 0x2000, i(3), Call::SummaryText, "text:3"},
        {&resolved, 0x2000, i(3), Call::Validate, "text:" + not_navmesh},
        {&resolved, 0x5555, i(9), Call::Validate, "text:"},  // unknown to the resolver
    };
    for (const auto& c : cases) {
        HandlerCall call("REFR");
        call.config(config).with_scope(scope(c.navmesh)).with_value(c.value).as(c.kind);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.navmesh << " kind " << int(c.kind);
    }
    constexpr std::string_view id = "format.navmesh_triangle_reference";
    // Text that is not a number gives 0 and a leading $ reads hex, unlike the legacy edge handler,
    // which fails on abc.
    EXPECT_EQ(show(HandlerCall("REFR").with_value(s("abc")).as(Call::ParseEditText).run(plain)), "int:0");
    EXPECT_EQ(show(HandlerCall("REFR").with_value(s("$1F")).as(Call::ParseEditText).run(plain)), "int:31");
    // A missing value fails with one message for ParseEditText and another for Validate.
    EXPECT_EQ(show(HandlerCall("REFR").as(Call::ParseEditText).run(plain)), failed(id, "navmesh triangle edit parsing requires text"));
    EXPECT_EQ(show(HandlerCall("REFR").as(Call::Validate).run(plain)), failed(id, "navmesh triangle requires an integer"));
    // The configuration is read only with a resolver and a scope.
    EXPECT_EQ(show(HandlerCall("REFR").config({{"navmesh_path", door + "/0:Navmesh"}, {"target_signature", "NAV"}})
                       .with_scope(scope(0x1234)).with_value(i(1)).as(Call::Validate).run(resolved)),
              failed(id, "callback configuration `target_signature` must be four ASCII bytes"));
}

// ---- vertices ----

TEST(NavmeshVertex, TextsAndSortKeys) {
    const FormatNavmeshVertex format;
    // A Vertex member of a triangle; the vertex it names is looked up in the Vertices array beside
    // Triangles.
    const std::string vertex1 = kTriangles + "/element/1:Vertex 1";
    // Each coordinate of the key is a sign plus 39 characters: for vertex 3's X, 31 zeros followed
    // by 1.500000 fill those 39.
    const std::string zeros(31, '0');
    const std::string key = "+" + zeros + "1.500000|-" + zeros + "2.000000|+" + zeros + "0.000000";
    // Three 40-character coordinates joined by two bars give 3 × 40 + 2 = 122 characters.
    ASSERT_EQ(key.size(), 122u);
    struct Case {
        // A game number handed to the call; in the cases, 1 and 2 use the coordinate key and 5
        // gives an empty key.
        std::uint8_t game;
        bool scoped;
        FieldValue value;
        Call kind;
        std::string expected;
    };
    // With no scope or an out-of-range index the key is the index as four hex digits, and -1 gives
    // FFFFFFFF. Texts add the coordinates only when the vertex is found, and Validate gives none.
    const std::vector<Case> cases{
        {1, true, i(3), Call::DisplayText, "text:3 (1.500000, -2.000000, 0.000000)"},
        {1, true, u(3), Call::SummaryText, "text:3 (1.500000, -2.000000, 0.000000)"},
        {1, true, i(3), Call::SortKey, "text:" + key},
        {2, true, i(3), Call::SortKey, "text:" + key},
        {5, true, i(3), Call::SortKey, "text:"},  // fallout_4
        {1, false, i(3), Call::SortKey, "text:0003"},
        {1, false, i(3), Call::DisplayText, "text:3"},
        {1, true, i(-1), Call::DisplayText, "text:-1"},
        {1, true, i(-1), Call::SortKey, "text:FFFFFFFF"},
        {1, true, i(5), Call::SortKey, "text:0005"},  // beyond the five vertices
        {1, true, i(3), Call::EditText, "text:3"},
        {1, true, i(3), Call::Validate, "none"},
    };
    for (const auto& c : cases) {
        HandlerCall call("NAVM");
        // The path is Vertex 1 of a triangle; the value 3 picks vertex 3 of navmesh().
        call.at(vertex1).for_game(c.game).with_value(c.value).as(c.kind);
        if (c.scoped) call.with_scope(navmesh());
        EXPECT_EQ(show(call.run(format)), c.expected) << int(c.game) << " kind " << int(c.kind);
    }
}

TEST(NavmeshVertex, CoordinateTexts) {
    // kMax and its negation show as Default and Min with all-nine keys, while NaN and the
    // infinities get keys of 40 spaces or 40 sign characters.
    constexpr double kMax = 3.4028234663852886e38;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string zeros(31, '0');
    struct Case {
        double x;
        std::string text;
        std::string key;
    };
    // Key signs: -0.0 and -1e-46 get +, while -2e-7 keeps -, though all three print as -0.000000.
    // A value wider than 39 characters, such as 1e40, is neither cut nor padded.
    const std::vector<Case> cases{
        {nan, "NaN", std::string(40, ' ')},
        {inf, "Inf", std::string(40, '+')},
        {-inf, "-Inf", std::string(40, '-')},
        {kMax, "Default", "+" + std::string(39, '9')},
        {-kMax, "Min", "-" + std::string(39, '9')},
        {1.5, "1.500000", "+" + zeros + "1.500000"},
        {-0.25, "-0.250000", "-" + zeros + "0.250000"},
        {-0.0, "-0.000000", "+" + zeros + "0.000000"},
        {-1e-46, "-0.000000", "+" + zeros + "0.000000"},  // below the smallest float32: zero
        {-2e-7, "-0.000000", "-" + zeros + "0.000000"},
        {0.0000005, "0.000000", "+" + zeros + "0.000000"},  // the double lies just below the midpoint
        {123456.0000005, "123456.000001", "+" + std::string(26, '0') + "123456.000001"},
        {1e40, "10000000000000000303786028427003666890752.000000", "+10000000000000000303786028427003666890752.000000"},
    };
    // Text and key are checked separately for each input, so a case can match one and fail the
    // other.
    for (const auto& c : cases) {
        EXPECT_EQ(format_navmesh_vertex_float(c.x), c.text) << c.x;
        EXPECT_EQ(format_navmesh_vertex_sort_key(c.x), c.key) << c.x;
    }
}

TEST(NavmeshVertex, Failures) {
    const FormatNavmeshVertex format;
    constexpr std::string_view id = "format.navmesh_vertex";
    const std::string vertex0 = kTriangles + "/element/0:Vertex 0";
    // 3:Faces takes the place of Triangles, so this path has no Triangles container and every kind
    // except ParseEditText fails.
    const std::string no_triangles = kGeo + "/3:Faces/element/0:Vertex 0";
    // A scope with a single vertex, used to put a malformed vertex at index 0.
    auto with_vertex = [](FieldValue v) { return st({m(kGeo + "/2:Vertices", "Vertices", ar({std::move(v)}))}); };
    struct Case {
        std::string path;
        std::optional<FieldValue> value;
        FieldValue scope;
        Call kind;
        std::string expected;
    };
    // ParseEditText needs only text and neither the path nor the scope. Validate checks the value
    // without reading coordinates, while DisplayText and SortKey read the selected vertex and fail
    // on the coordinate that is missing or not a float.
    const std::vector<Case> cases{
        {no_triangles, i(0), navmesh(), Call::Validate,
         failed(id, fmt::format("NAVM vertex binding path has no Triangles array: \"{}\"", no_triangles))},
        {no_triangles, i(0), navmesh(), Call::DisplayText,
         failed(id, fmt::format("NAVM vertex binding path has no Triangles array: \"{}\"", no_triangles))},
        {no_triangles, s("7"), navmesh(), Call::ParseEditText, "int:7"},
        {vertex0, s("x"), navmesh(), Call::ParseEditText, "int:0"},
        {vertex0, i(1), navmesh(), Call::ParseEditText, failed(id, "vertex edit parsing requires text")},
        {vertex0, std::nullopt, navmesh(), Call::Validate, failed(id, "vertex requires an integer")},
        {vertex0, s("1"), navmesh(), Call::Validate, failed(id, "callback requires an integer value")},
        {vertex0, i(0), st({m(kGeo + "/2:Vertices", "Vertices", i(1))}), Call::Validate, failed(id, "Vertices target is not an array")},
        {vertex0, i(0), with_vertex(i(4)), Call::DisplayText, failed(id, "selected Vertex is not a struct")},
        // The first member named X decides, even when a later one holds a float.
        {vertex0, i(0), with_vertex(st({m("V/0:X", "X", i(1)), m("V/1:X", "X", f(1)), m("V/2:Y", "Y", f(1)), m("V/3:Z", "Z", f(1))})),
         Call::DisplayText, failed(id, "selected Vertex has no floating-point X coordinate")},
        {vertex0, i(0), with_vertex(st({m("V/0:X", "X", f(1)), m("V/2:Y", "Y", f(1))})), Call::SortKey,
         failed(id, "selected Vertex has no floating-point Z coordinate")},
        // Checking the value does not read the coordinates.
        {vertex0, i(0), with_vertex(i(4)), Call::Validate, "none"},
    };
    for (const auto& c : cases) {
        HandlerCall call("NAVM");
        call.at(c.path).with_scope(c.scope).as(c.kind);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(format)), c.expected) << c.path << " kind " << int(c.kind);
    }
}

// ---- array elements of the asking record ----

TEST(LocalArrayElement, TargetsAndFailures) {
    const ResolveLocalArrayElement resolve;
    constexpr std::string_view id = "resolve.local_array_element";
    // Vertex 1 of a triangle is the binding path that the Triangles-to-Vertices swap is applied
    // to.
    const std::string vertex1 = kTriangles + "/element/1:Vertex 1";
    // source_container names the segment to find in the binding path, and target_segment replaces
    // it together with everything after it, so Triangles/element/1:Vertex 1 turns into
    // 2:Vertices/element.
    const nlohmann::json by_container = {{"source_container", "Triangles"}, {"target_segment", "2:Vertices"}};
    const std::string vertices = "local:" + kGeo + "/2:Vertices/element";
    struct Case {
        nlohmann::json config;
        std::optional<FieldValue> value;
        bool scoped;
        std::string expected;
    };
    // The index must lie within the target array: 4 is the last of five vertices, while 5 and -1
    // give none. A flags value counts as an integer and links to [0]. A target_path link goes
    // straight to that array; a missing target gives none and one that is not an array fails.
    const std::vector<Case> cases{
        {by_container, i(4), true, vertices + "[4]"},
        {by_container, u(5), true, "none"},
        {by_container, i(-1), true, "none"},
        {by_container, flags(0), true, vertices + "[0]"},
        // A target path reads no further keys.
        {{{"target_path", kTriangles}}, i(9), true, "local:" + kTriangles + "/element[9]"},
        {{{"target_path", kGeo + "/9:Missing"}}, i(0), true, "none"},
        {{{"target_path", kEdge01}}, i(0), true, failed(id, fmt::format("configured target \"{}\" is not an array", kEdge01))},
        {{{"target_path", 3}}, i(0), true, failed(id, "callback configuration `target_path` must be a string")},
        {{{"source_container", "Triangles"}}, i(0), true, failed(id, "record metadata callback requires string configuration `target_segment`")},
        // A segment without ":" never matches, though it is the name asked for.
        {{{"source_container", "NAVM"}, {"target_segment", "2:Vertices"}}, i(0), true,
         failed(id, fmt::format("binding path \"{}\" has no \"NAVM\" container", vertex1))},
        {by_container, i(0), false, failed(id, "array element link requires record scope")},
        {by_container, std::nullopt, true, failed(id, "array element link requires an integer")},
        {by_container, s("1"), true, failed(id, "callback requires an integer value")},
    };
    for (const auto& c : cases) {
        HandlerCall call("NAVM");
        call.at(vertex1).config(c.config).as(Call::LinksTo);
        if (c.value) call.with_value(*c.value);
        if (c.scoped) call.with_scope(navmesh());
        EXPECT_EQ(show(call.run(resolve)), c.expected) << c.config.dump();
    }
    // Only LinksTo is answered; DisplayText gives none even with a valid value and scope.
    EXPECT_EQ(show(HandlerCall("NAVM").at(vertex1).config(by_container).with_value(i(4)).with_scope(navmesh()).as(Call::DisplayText).run(resolve)), "none");
}

// ---- snap nodes ----

const std::string kRefrSnap = "REFR/25:Snap Links/payload/element";
// Ship blueprint snap links of a CELL, where the node members sit directly on the element beside
// their references.
const std::string kCellSnap = "CELL/17:Ship Blueprint Snap Links/payload/element";

TEST(SnapNode, FourBindingPaths) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    // Each lookup is recorded as whether a reference FormID was given, that FormID and the node,
    // so each run can be checked for exactly one call with the expected arguments.
    std::vector<std::tuple<bool, std::uint32_t, std::int64_t>> asked;
    // Node 99 is not found, node 7 has an empty first text, FormID 0x222 has an empty second text,
    // and the element's record is the given FormID, or 0x100 when none was given.
    resolver->snap_nodes = [&](bool given, std::uint32_t id, std::int64_t node) -> std::optional<semantic::ResolvedElementInfo> {
        asked.emplace_back(given, id, node);
        if (node == 99) return std::nullopt;
        return semantic::ResolvedElementInfo{"STMP/1:Nodes/element", {std::uint64_t(node)}, node == 7 ? "" : "Port",
                                             id == 0x222 ? "" : "Ship", given ? id : 0x100};
    };
    const ResolveSnapNode link(resolver);
    const FormatSnapNodeSummary summary(resolver);
    // REFR scope: Linked Reference sits on the Snap Links element beside the Links array whose
    // Linked Node uses it.
    const FieldValue refr_scope = st({m(kRefrSnap + "/0:Linked Reference", "Linked Reference", form(0x111)),
                                      m(kRefrSnap + "/1:Links", "Links", ar({}))});
    // CELL scope: the Parent Node and Linked Node members are siblings of the Parent Reference and
    // Linked Reference they use.
    const FieldValue cell_scope = st({m(kCellSnap + "/0:Parent Reference", "Parent Reference", form(0x222)),
                                      m(kCellSnap + "/1:Linked Reference", "Linked Reference", form(0x333))});
    struct Case {
        std::string path;
        const FieldValue* scope;
        std::string link;
        std::string summary;
        // The exact arguments the single resolver call must receive.
        std::tuple<bool, std::uint32_t, std::int64_t> asked;
    };
    // A REFR Parent Node asks without a FormID, so its link falls back to 0x100, while the other
    // three read their reference from scope. The summary is Port on Ship, or just Port when the
    // second text is empty, as with 0x222.
    const std::vector<Case> cases{
        {kRefrSnap + "/1:Links/element/0:Parent Node", nullptr, "element:STMP/1:Nodes/element[5]@00000100", "text:Port on Ship", {false, 0, 5}},
        {kRefrSnap + "/1:Links/element/1:Linked Node", &refr_scope, "element:STMP/1:Nodes/element[5]@00000111", "text:Port on Ship", {true, 0x111, 5}},
        {kCellSnap + "/2:Parent Node", &cell_scope, "element:STMP/1:Nodes/element[5]@00000222", "text:Port", {true, 0x222, 5}},
        {kCellSnap + "/3:Linked Node", &cell_scope, "element:STMP/1:Nodes/element[5]@00000333", "text:Port on Ship", {true, 0x333, 5}},
    };
    // Each path is run through both handlers, and each run must ask the resolver exactly once with
    // the same arguments.
    for (const auto& c : cases) {
        for (const auto& [handler, kind, expected] : {std::tuple{static_cast<const semantic::SemanticHandler*>(&link), Call::LinksTo, c.link},
                                                      std::tuple{static_cast<const semantic::SemanticHandler*>(&summary), Call::DisplayText, c.summary}}) {
            // asked is cleared for each run so that the size check counts only this call.
            asked.clear();
            // The CELL paths are also run with a REFR call, since only the path and scope decide
            // the case.
            HandlerCall call("REFR");
            call.at(c.path).with_value(i(5)).as(kind);
            if (c.scope) call.with_scope(*c.scope);
            EXPECT_EQ(show(call.run(*handler)), expected) << c.path;
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0], c.asked) << c.path;
        }
    }
    const std::string parent = kRefrSnap + "/1:Links/element/0:Parent Node";
    EXPECT_EQ(show(HandlerCall("REFR").at(parent).with_value(i(7)).as(Call::DisplayText).run(summary)), "none");  // empty label
    // A node the resolver does not find gives none for the link.
    EXPECT_EQ(show(HandlerCall("REFR").at(parent).with_value(i(99)).as(Call::LinksTo).run(link)), "none");
    // The summary handler answers DisplayText only, so SummaryText gives none.
    EXPECT_EQ(show(HandlerCall("REFR").at(parent).with_value(i(5)).as(Call::SummaryText).run(summary)), "none");
    // A linked node whose sibling is not in the scope asks nothing.
    asked.clear();
    // The cell Linked Node needs 1:Linked Reference under the CELL element; the REFR scope does
    // not have it, so no lookup happens and the answer is none.
    EXPECT_EQ(show(HandlerCall("REFR").at(kCellSnap + "/3:Linked Node").with_scope(refr_scope).with_value(i(5)).as(Call::LinksTo).run(link)), "none");
    EXPECT_TRUE(asked.empty());
}

TEST(SnapNode, WithoutResolverAndFailures) {
    const ResolveSnapNode link;
    const FormatSnapNodeSummary summary;
    const std::string parent = kRefrSnap + "/1:Links/element/0:Parent Node";
    const std::string linked = kRefrSnap + "/1:Links/element/1:Linked Node";
    // A Parent Node never reads scope, so even without a resolver the answer is none rather than a
    // failure.
    EXPECT_EQ(show(HandlerCall("REFR").at(parent).with_value(i(5)).as(Call::LinksTo).run(link)), "none");  // no scope needed
    EXPECT_EQ(show(HandlerCall("REFR").at(linked).with_value(i(5)).as(Call::LinksTo).run(link)),
              failed("resolve.snap_node", "linked snap node requires sibling scope"));
    EXPECT_EQ(show(HandlerCall("REFR").at(linked).with_value(i(5)).as(Call::DisplayText).run(summary)),
              failed("format.snap_node_summary", "linked snap node requires sibling scope"));
    // An unsigned value of 2^63 is above the largest i64 and fails instead of wrapping to a
    // negative number.
    EXPECT_EQ(show(HandlerCall("REFR").at(parent).with_value(u(1ull << 63)).as(Call::LinksTo).run(link)),
              failed("resolve.snap_node", "snap node identifier exceeds i64"));
    EXPECT_EQ(show(HandlerCall("REFR").at(parent).as(Call::DisplayText).run(summary)),
              failed("format.snap_node_summary", "snap node requires an integer"));
    // Under Links, only the Parent Node and Linked Node names are accepted.
    EXPECT_EQ(show(HandlerCall("REFR").at("REFR/25:Snap Links/payload/element/1:Links/element/2:Other").with_value(i(5)).as(Call::LinksTo).run(link)),
              failed("resolve.snap_node", "unsupported snap node binding path \"REFR/25:Snap Links/payload/element/1:Links/element/2:Other\""));
}

// ---- blueprint components ----

const std::string kBlueprint = "CELL/20:Blueprint/payload";

// A blueprint component with Part ID, Base Item and, when positioned, a Position/Rotation struct
// holding Position (1, 2, 3) and Rotation (0, 0, 90).
FieldValue component(std::string_view at, std::int64_t part, FieldValue base, bool positioned = true) {
    const std::string e(at);
    semantic::MemberList members{m(e + "/0:Part ID", "Part ID", i(part)), m(e + "/1:Base Item", "Base Item", std::move(base))};
    // Without positioned the component has only two members, which makes find_blueprint_component
    // pass over it.
    if (positioned)
        members.push_back(m(e + "/2:Position/Rotation", "Position/Rotation",
                            st({m(e + "/2:Position/Rotation/0:Position", "Position", st({m("x", "X", f(1)), m("y", "Y", f(2)), m("z", "Z", f(3))})),
                                m(e + "/2:Position/Rotation/1:Rotation", "Rotation", st({m("x", "X", f(0)), m("y", "Y", f(0)), m("z", "Z", f(90))}))})));
    return st(std::move(members));
}

// Groups of components: the component with Part ID 3 sits at [1, 1].
FieldValue blueprint() {
    // Group 0 holds component 1; group 1 holds an unpositioned component 3 and then a positioned
    // one with Base Item 0x12345.
    const std::string e = kBlueprint + "/0:Groups/element/1:Items/element";
    return st({m(kBlueprint + "/0:Groups", "Groups",
                 ar({st({m(kBlueprint + "/0:Groups/element/1:Items", "Items", ar({component(e, 1, form(0x10))}))}),
                     st({m(kBlueprint + "/0:Groups/element/1:Items", "Items",
                           ar({component(e, 3, form(0x11), false), component(e, 3, form(0x12345))}))})}))});
}

TEST(BlueprintComponent, FoundNested) {
    const auto scope = blueprint();
    // The search returns the element path, the [group, item] indices and the member list of the
    // matching component.
    auto found = find_blueprint_component(scope, 3);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->indices, (std::vector<std::uint64_t>{1, 1}));  // the first Part ID 3 lacks Position/Rotation
    EXPECT_EQ(found->path, kBlueprint + "/0:Groups/element/1:Items/element");
    // Three members: Part ID, Base Item and Position/Rotation.
    EXPECT_EQ(found->members.size(), 3u);
    EXPECT_FALSE(find_blueprint_component(scope, 2));

    const ResolveBlueprintComponent resolve;
    constexpr std::string_view id = "resolve.blueprint_component";
    struct Case {
        std::optional<FieldValue> value;
        bool scoped;
        Call kind;
        std::string expected;
    };
    // Negative Part IDs answer none even without a scope, while 3 without a scope fails, so the
    // negative check comes first. Unsigned 1 finds [0,0], and DisplayText is not answered.
    const std::vector<Case> cases{
        {i(3), true, Call::LinksTo, "local:" + kBlueprint + "/0:Groups/element/1:Items/element[1,1]"},
        {u(1), true, Call::LinksTo, "local:" + kBlueprint + "/0:Groups/element/1:Items/element[0,0]"},
        {i(2), true, Call::LinksTo, "none"},
        {i(-3), false, Call::LinksTo, "none"},
        {i(3), true, Call::DisplayText, "none"},
        {i(3), false, Call::LinksTo, failed(id, "component resolution requires the decoded record scope")},
        {std::nullopt, true, Call::LinksTo, failed(id, "component resolution requires an integer")},
    };
    for (const auto& c : cases) {
        HandlerCall call("CELL");
        call.as(c.kind);
        if (c.value) call.with_value(*c.value);
        if (c.scoped) call.with_scope(blueprint());
        EXPECT_EQ(show(call.run(resolve)), c.expected);
    }
}

TEST(BlueprintComponent, FormIdText) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x12345, "STMP", "Hull");
    const semantic::RecordIdentity who{};
    // Without a resolver the FormID is printed as eight uppercase hex digits.
    EXPECT_EQ(*format_blueprint_form_id(form(0x12345), nullptr, who), "00012345");
    // With a resolver and a matching signature, the record's name replaces the hex digits.
    EXPECT_EQ(*format_blueprint_form_id(form(0x12345, {testing::sig("STMP")}), resolver.get(), who), "Hull");
    // The value's accepted signatures go to the resolver, which refuses the record here.
    EXPECT_EQ(*format_blueprint_form_id(form(0x12345, {testing::sig("WEAP")}), resolver.get(), who), "00012345");
    // A value that is not a FormID fails, with the error reported under the summary handler's id.
    EXPECT_EQ(format_blueprint_form_id(i(5), nullptr, who).error().to_string(),
              "semantic handler format.blueprint_component_summary failed: blueprint item link is not a FormID");
}

TEST(BlueprintComponent, Summaries) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x12345, "STMP", "Hull");
    resolver->form(0x77, "COBJ", "");  // a name that is empty adds nothing
    const FormatBlueprintComponentSummary plain;
    const FormatBlueprintComponentSummary named(resolver);
    constexpr std::string_view id = "format.blueprint_component_summary";
    const std::string e = kBlueprint + "/0:Items/element";
    // with() builds an Items array holding one component with Part ID 3 and Base Item 0x12345.
    // Passing a placement replaces the standard Position/Rotation, and extra members are appended
    // after it.
    auto with = [&](semantic::MemberList extra, FieldValue placement = FieldValue()) {
        // is_absent() holds for the default FieldValue(), so the standard placement is added only
        // when no placement is passed.
        FieldValue c = component(e, 3, form(0x12345), placement.is_absent());
        auto& members = c.get_if<semantic::StructValue>()->members;
        if (!placement.is_absent()) members.push_back(m(e + "/2:Position/Rotation", "Position/Rotation", std::move(placement)));
        for (auto& x : extra) members.push_back(std::move(x));
        return st({m(kBlueprint + "/0:Items", "Items", ar({std::move(c)}))});
    };
    // Position and Rotation as the summary prints them, from the (1, 2, 3) and (0, 0, 90) set by
    // component().
    const std::string placed = "Pos:(1, 2, 3) Rot:(0, 0, 90)";
    struct Case {
        const FormatBlueprintComponentSummary* handler;
        FieldValue scope;
        std::string expected;
    };
    // Summary layout: [Part ID], the Base Item as name or hex, the placement, then a nonzero
    // Construction Object in hex. The last row prints Position with up to six decimals and
    // Rotation with up to four, dropping trailing zeros and showing tiny values as 0: 0.12346
    // gives 0.1235 and -0.00001 gives 0.
    const std::vector<Case> cases{
        {&plain, with({}), "text:[3] 00012345 " + placed},
        {&named, with({}), "text:[3] Hull " + placed},
        {&plain, with({m(e + "/3:Construction Object", "Construction Object", form(0))}), "text:[3] 00012345 " + placed},
        {&plain, with({m(e + "/3:Construction Object", "Construction Object", form(0x77))}), "text:[3] 00012345 " + placed + " 00000077"},
        {&named, with({m(e + "/3:Construction Object", "Construction Object", form(0x77))}), "text:[3] Hull " + placed},
        {&plain, with({m(e + "/3:Construction Object", "Construction Object", i(0))}), failed(id, "blueprint item link is not a FormID")},
        {&plain, with({}, i(1)), failed(id, "summary requires a struct value")},
        {&plain, with({}, st({m("p", "Rotation", st({}))})), failed(id, "blueprint item has no Position field")},
        {&plain, with({}, st({m("p", "Position", st({}))})), failed(id, "blueprint item has no Rotation field")},
        {&plain, with({}, st({m("p", "Position", st({m("x", "X", f(1))})), m("r", "Rotation", st({}))})),
         "failed:semantic handler format.vec3 failed: Vec3 formatter requires three components, got 1"},
        {&plain, with({}, st({m("p", "Position", st({m("x", "X", f(0.1234567)), m("y", "Y", i(-2)), m("z", "Z", f(1e-7))})),
                              m("r", "Rotation", st({m("x", "X", f(0.12346)), m("y", "Y", f(0.5)), m("z", "Z", f(-0.00001))}))})),
         "text:[3] 00012345 Pos:(0.123457, -2, 0) Rot:(0.1235, 0.5, 0)"},
    };
    for (const auto& c : cases) {
        HandlerCall call("CELL");
        call.with_scope(c.scope).with_value(i(3)).as(Call::DisplayText);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected);
    }
    // Part IDs 4 and -3 match no component and give none.
    EXPECT_EQ(show(HandlerCall("CELL").with_scope(with({})).with_value(i(4)).as(Call::DisplayText).run(plain)), "none");
    EXPECT_EQ(show(HandlerCall("CELL").with_scope(with({})).with_value(i(-3)).as(Call::DisplayText).run(plain)), "none");
    // Only DisplayText is answered; SummaryText gives none.
    EXPECT_EQ(show(HandlerCall("CELL").with_scope(with({})).with_value(i(3)).as(Call::SummaryText).run(plain)), "none");
    EXPECT_EQ(show(HandlerCall("CELL").with_value(i(3)).as(Call::DisplayText).run(plain)),
              failed(id, "component formatting requires the decoded record scope"));
    // A missing scope and a missing value fail with different messages.
    EXPECT_EQ(show(HandlerCall("CELL").with_scope(with({})).as(Call::DisplayText).run(plain)), failed(id, "component formatting requires an integer"));
}

// ---- NPC face entries ----

TEST(NpcFaceEntry, KindsAndResolver) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    // The fake builds the path RACE/<kind>:Entries/element with index + 10 and record 0x77, and
    // index 9 is not found; the expected links show face_dial as kind 3 and face_morph_phenotype
    // as kind 4.
    resolver->appearance_entries = [](std::uint8_t kind, std::int64_t index) -> std::optional<semantic::ResolvedElementInfo> {
        if (index == 9) return std::nullopt;
        return semantic::ResolvedElementInfo{fmt::format("RACE/{}:Entries/element", kind), {std::uint64_t(index + 10)}, "", "", 0x77};
    };
    const ResolveNpcFaceEntry plain;
    const ResolveNpcFaceEntry resolved(resolver);
    constexpr std::string_view id = "resolve.npc_face_entry";
    struct Case {
        const ResolveNpcFaceEntry* handler;
        nlohmann::json config;
        std::optional<FieldValue> value;
        std::string expected;
    };
    const nlohmann::json dial = {{"entry_kind", "face_dial"}};
    const nlohmann::json morph = {{"entry_kind", "face_morph_phenotype"}};
    // Without a resolver a valid kind answers none. An unknown kind, a missing entry_kind, a
    // missing value and values above i64 fail. Worked: -2 + 10 = 8.
    const std::vector<Case> cases{
        {&plain, dial, i(1), "none"},
        {&resolved, dial, i(1), "element:RACE/3:Entries/element[11]@00000077"},
        {&resolved, morph, i(-2), "element:RACE/4:Entries/element[8]@00000077"},  // negative indexes are passed on
        {&resolved, morph, i(9), "none"},
        {&plain, {{"entry_kind", "face_morph"}}, i(1), failed(id, "unknown NPC face entry kind \"face_morph\"")},
        {&plain, nullptr, i(1), failed(id, "record metadata callback requires string configuration `entry_kind`")},
        {&plain, dial, std::nullopt, failed(id, "NPC face entry requires an integer")},
        {&plain, dial, u(1ull << 63), failed(id, "NPC face entry index exceeds i64")},
    };
    for (const auto& c : cases) {
        HandlerCall call("NPC_");
        call.config(c.config).as(Call::LinksTo);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.config.dump();
    }
}

// ---- legendary filters ----

TEST(LegendaryFilterMod, SlotAndOffset) {
    const std::string base = "LGDI/5:Data/payload";
    // The Mod Offset member of an Include Filters element; the filter is picked by the call's
    // indices.
    const std::string path = base + "/7:Include Filters/element/2:Mod Offset";
    // A Legendary Mods element holding a Star Slot and the modifier FormID.
    auto mod = [&](FieldValue slot, std::uint32_t modifier) {
        return st({m(base + "/11:Legendary Mods/element/0:Star Slot", "Star Slot", std::move(slot)),
                   m(base + "/11:Legendary Mods/element/1:Legendary Modifier", "Legendary Modifier", form(modifier))});
    };
    // Include Filters [0] is slot 0 and [1] is slot 2; the Legendary Mods slots run x, 1, 2, 2, 3
    // with modifiers 0x50 to 0x54.
    const FieldValue scope = st({m(base + "/7:Include Filters", "Include Filters",
                                   ar({st({m(base + "/7:Include Filters/element/0:Star Slot", "Star Slot", i(0))}),
                                       st({m(base + "/7:Include Filters/element/0:Star Slot", "Star Slot", i(2))})})),
                                 m(base + "/11:Legendary Mods", "Legendary Mods",
                                   ar({mod(s("x"), 0x50), mod(i(1), 0x51), mod(i(2), 0x52), mod(i(2), 0x53), mod(i(3), 0x54)}))});
    // Every modifier is a known OMOD, so only the computed position decides the result.
    auto resolver = std::make_shared<testing::FakeResolver>();
    for (std::uint32_t id = 0x50; id <= 0x54; ++id) resolver->form(id, "OMOD", "Mod");
    const ResolveLegendaryFilterMod plain;
    const ResolveLegendaryFilterMod resolved(resolver);
    constexpr std::string_view id = "resolve.legendary_filter_mod";
    struct Case {
        const ResolveLegendaryFilterMod* handler;
        std::string path;
        // The first index picks the filter, and an empty list answers none.
        std::vector<std::uint64_t> indices;
        std::optional<FieldValue> value;
        std::string expected;
    };
    // Worked: position 2 + offset 1 = 3 holds 0x53, and 2 + 0 holds 0x52; the plain handler has no
    // resolver and answers none.
    const std::vector<Case> cases{
        // Slot 2 starts at position 2 (a slot that is not an integer never matches); plus the offset 1.
        {&resolved, path, {1}, i(1), "record:00000053"},
        {&resolved, path, {1}, i(0), "record:00000052"},
        {&plain, path, {1}, i(1), "none"},
        {&resolved, path, {1}, i(3), "none"},  // 2 + 3 lies beyond the five modifiers
        {&resolved, path, {1}, i(-1), "none"},
        {&resolved, path, {0}, i(0), "none"},  // no modifier of slot 0
        {&resolved, path, {2}, i(0), "none"},  // no third filter
        {&resolved, path, {}, i(0), "none"},
        {&resolved, path, {1}, std::nullopt, failed(id, "legendary filter link requires an integer")},
        {&resolved, base + "/8:Filters/element/0:X", {1}, i(0),
         failed(id, fmt::format("legendary filter path has no filter array: \"{}/8:Filters/element/0:X\"", base))},
        // An exclude filter array stands in the same place; here it is absent from the scope.
        {&resolved, base + "/7:Exclude Filters/element/2:Mod Offset", {1}, i(0), "none"},
    };
    for (const auto& c : cases) {
        HandlerCall call("LGDI");
        call.at(c.path).indices(c.indices).with_scope(scope).as(Call::LinksTo);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.path << " " << c.indices.size();
    }
    // A scope whose Legendary Mods member is an integer: a valid filter with slot 2 reaches it and
    // fails.
    const FieldValue not_array = st({m(base + "/7:Include Filters", "Include Filters",
                                       ar({st({m(base + "/7:Include Filters/element/0:Star Slot", "Star Slot", i(2))})})),
                                     m(base + "/11:Legendary Mods", "Legendary Mods", i(0))});
    EXPECT_EQ(show(HandlerCall("LGDI").at(path).indices({0}).with_scope(not_array).with_value(i(0)).as(Call::LinksTo).run(resolved)),
              failed(id, "Legendary Mods target is not an array"));
}

// ---- quest aliases ----

TEST(QuestAlias, SourcesAndAliases) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x800, "QUST", "Own quest");
    // The fake quests are 0x800 with aliases 0 and 3 and 0x900 with alias 4, plus an NPC_ record
    // 0xA00 whose alias list must be ignored.
    resolver->forms[0x800].aliases = std::vector<semantic::QuestAliasInfo>{{0, "Player"}, {3, "Guard"}};
    resolver->form(0x900, "QUST", "Other quest");
    resolver->forms[0x900].aliases = std::vector<semantic::QuestAliasInfo>{{4, "Thief"}};
    resolver->form(0xA00, "NPC_", "Not a quest");
    resolver->forms[0xA00].aliases = std::vector<semantic::QuestAliasInfo>{{4, "Thief"}};
    const ResolveQuestAliasLink plain;
    const ResolveQuestAliasLink resolved(resolver);
    constexpr std::string_view id = "resolve.quest_alias";
    // With source_record the cases expect quest 0x800 without any scope; sibling_quest reads a
    // Quest FormID from the scope.
    const nlohmann::json own = {{"quest_source", "source_record"}};
    const nlohmann::json sibling = {{"quest_source", "sibling_quest"}};
    // The Quest FormID sits inside a Target struct, after an unrelated member.
    auto quest_scope = [](FieldValue quest) {
        return st({m("PACK/3:Data/payload/0:Unrelated", "Unrelated", i(1)),
                   m("PACK/3:Data/payload/1:Target", "Target", st({m("PACK/3:Data/payload/1:Target/0:Quest", "Quest", std::move(quest))}))});
    };
    struct Case {
        const ResolveQuestAliasLink* handler;
        nlohmann::json config;
        std::optional<FieldValue> scope;
        std::optional<FieldValue> value;
        std::string expected;
    };
    // An alias index must be in the quest's alias list, so 1 is not found. An unsigned 0x900
    // counts as a FormID here, while a text Quest fails as not an integer.
    const std::vector<Case> cases{
        {&resolved, own, std::nullopt, i(3), "alias:3@00000800"},
        {&resolved, own, std::nullopt, i(1), "none"},
        {&resolved, own, std::nullopt, i(-1), "none"},
        {&plain, own, std::nullopt, i(3), "none"},
        {&resolved, sibling, std::nullopt, i(4), "none"},
        {&resolved, sibling, quest_scope(form(0x900)), i(4), "alias:4@00000900"},
        {&resolved, sibling, quest_scope(u(0x900)), i(4), "alias:4@00000900"},
        {&resolved, sibling, quest_scope(form(0xA00)), i(4), "none"},  // only QUST records are asked for
        {&resolved, sibling, quest_scope(s("x")), i(4), failed(id, "callback requires an integer value")},
        {&plain, {{"quest_source", "parent"}}, std::nullopt, i(4), failed(id, "unknown quest source \"parent\"")},
        {&plain, own, std::nullopt, std::nullopt, failed(id, "quest alias link requires an integer")},
        {&plain, own, std::nullopt, u(1ull << 63), failed(id, "quest alias index exceeds i64")},
    };
    for (const auto& c : cases) {
        HandlerCall call("PACK");
        call.config(c.config).as(Call::LinksTo);
        if (c.scope) call.with_scope(*c.scope);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.config.dump();
    }
}

TEST(VmadObjectAlias, QuestFromScope) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x900, "QUST", "Quest");
    resolver->forms[0x900].aliases = std::vector<semantic::QuestAliasInfo>{{2, "Item"}};
    const ResolveVmadObjectAliasLink plain;
    const ResolveVmadObjectAliasLink resolved(resolver);
    constexpr std::string_view id = "resolve.vmad_object_alias";
    const std::string at = "QUST/2:Scripts/payload/0:Object/0:Quest";
    // form_id_path names the scope member that holds the quest FormID.
    const nlohmann::json config = {{"form_id_path", at}};
    auto scope = [&](FieldValue v) { return st({m(at, "Quest", std::move(v)), m("QUST/2:Scripts/payload/0:Object/1:Alias", "Alias", i(2))}); };
    EXPECT_EQ(show(HandlerCall("QUST").config(config).with_scope(scope(form(0x900, {testing::sig("QUST")}))).with_value(i(2)).as(Call::LinksTo).run(resolved)),
              "alias:2@00000900");
    // The FormID's own accepted signatures go to the resolver.
    EXPECT_EQ(show(HandlerCall("QUST").config(config).with_scope(scope(form(0x900, {testing::sig("NPC_")}))).with_value(i(2)).as(Call::LinksTo).run(resolved)), "none");
    // A signed integer in place of the FormID gives none, not a link.
    EXPECT_EQ(show(HandlerCall("QUST").config(config).with_scope(scope(i(0x900))).with_value(i(2)).as(Call::LinksTo).run(resolved)), "none");
    EXPECT_EQ(show(HandlerCall("QUST").config(config).with_scope(scope(form(0x900))).with_value(i(2)).as(Call::LinksTo).run(plain)), "none");
    // Without a scope the link is none rather than a failure.
    EXPECT_EQ(show(HandlerCall("QUST").config(config).with_value(i(2)).as(Call::LinksTo).run(resolved)), "none");
    EXPECT_EQ(show(HandlerCall("QUST").config(config).as(Call::LinksTo).run(plain)),
              failed(id, "VMAD object-alias link resolution requires an integer"));
    // ~0 is above i64 and fails.
    EXPECT_EQ(show(HandlerCall("QUST").config(config).with_value(u(~0ull)).as(Call::LinksTo).run(plain)), failed(id, "VMAD object alias exceeds i64"));
    // Without configuration, form_id_path is reported missing before the value is used.
    EXPECT_EQ(show(HandlerCall("QUST").with_value(i(1)).as(Call::LinksTo).run(plain)),
              failed(id, "record metadata callback requires string configuration `form_id_path`"));
}

// ---- indexed records ----

TEST(IndexedRecord, KeysAndLookups) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    std::vector<std::string> asked;
    // The fake spells the key as text or int, records index:key, returns nothing for int 404, and
    // otherwise returns FormID 0xBEEF with a name that quotes the key.
    resolver->indexed = [&](std::string_view index, const semantic::IndexedRecordKey& key) -> std::optional<semantic::IndexedRecordInfo> {
        const std::string k = std::holds_alternative<std::string>(key) ? "text " + std::get<std::string>(key)
                                                                          : "int " + std::to_string(std::get<std::int64_t>(key));
        asked.push_back(std::string(index) + ":" + k);
        if (k == "int 404") return std::nullopt;
        semantic::IndexedRecordInfo info;
        info.form_id = 0xBEEF;
        info.info.name = "Found " + k;
        return info;
    };
    const ResolveIndexedRecord resolve(resolver);
    const FormatIndexedRecordName name(resolver);
    const ResolveIndexedRecord plain;
    // The index name is passed through unchanged to the resolver, as biomes in each recorded
    // lookup.
    const nlohmann::json config = {{"index", "biomes"}};
    struct Case {
        const semantic::SemanticHandler* handler;
        nlohmann::json config;
        std::optional<FieldValue> value;
        Call kind;
        std::string expected;
    };
    // Strings keep their case, and unsigned 7 is passed as an integer key. The resolve handler
    // answers only LinksTo and the name handler only DisplayText.
    const std::vector<Case> cases{
        {&resolve, config, i(-5), Call::LinksTo, "record:0000BEEF"},
        {&name, config, s("MixedCase Key"), Call::DisplayText, "text:Found text MixedCase Key"},
        {&name, config, u(7), Call::DisplayText, "text:Found int 7"},
        {&resolve, config, i(404), Call::LinksTo, "none"},
        {&plain, config, i(1), Call::LinksTo, "none"},
        {&resolve, config, i(1), Call::DisplayText, "none"},
        {&name, config, i(1), Call::LinksTo, "none"},
        // The index name is read before the value is looked at.
        {&resolve, nullptr, std::nullopt, Call::LinksTo, failed("resolve.indexed_record", "record metadata callback requires string configuration `index`")},
        {&resolve, config, std::nullopt, Call::LinksTo, failed("resolve.indexed_record", "index lookup requires a scalar value")},
        {&name, config, f(1.5), Call::DisplayText, failed("format.indexed_record_name", "index key is not a string or integer")},
        {&name, config, enm(1, "One"), Call::DisplayText, failed("format.indexed_record_name", "index key is not a string or integer")},
        {&plain, config, u(1ull << 63), Call::LinksTo, failed("resolve.indexed_record", "index key exceeds i64")},
    };
    for (const auto& c : cases) {
        HandlerCall call("BIOM");
        call.config(c.config).as(c.kind);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.handler->id() << " " << c.config.dump();
    }
    // Only four lookups happen: plain has no resolver, wrong kinds answer none without asking, and
    // the failing rows stop before any lookup.
    EXPECT_EQ(asked, (std::vector<std::string>{"biomes:int -5", "biomes:text MixedCase Key", "biomes:int 7", "biomes:int 404"}));
    // The largest unsigned value that fits converts exactly to the i64 maximum, while 2^63 itself
    // fails, as shown above.
    EXPECT_EQ(std::get<std::int64_t>(*record_index_key(u((1ull << 63) - 1), "x")), std::numeric_limits<std::int64_t>::max());
}

// ---- AVMD entries ----

const std::string kAvmd = "AVMD/4:Entries/payload";
// Name-mode configuration: where to read the entry's Type and Value in the scope.
const nlohmann::json kAvmdName = {{"mode", "name"}, {"type_path", kAvmd + "/0:Type"}, {"value_path", kAvmd + "/2:Value"}};

// An AVMD entry with a Type, a Name and, optionally, a float Value; Type 2 named Complex Group is
// the type these tests look up under.
FieldValue avmd_entry(FieldValue type, bool with_value = false) {
    semantic::MemberList members{m(kAvmd + "/0:Type", "Type", std::move(type)), m(kAvmd + "/1:Name", "Name", s("Grass"))};
    if (with_value) members.push_back(m(kAvmd + "/2:Value", "Value", f(1)));
    return st(std::move(members));
}

TEST(AvmdEntryReference, CandidatesByMode) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    std::vector<std::string> asked;
    // Records index:key and answers only modulation, with FormID 0x30, and simple_group, with
    // 0x10.
    resolver->indexed = [&](std::string_view index, const semantic::IndexedRecordKey& key) -> std::optional<semantic::IndexedRecordInfo> {
        asked.push_back(std::string(index) + ":" + std::get<std::string>(key));
        if (index != "modulation" && index != "simple_group") return std::nullopt;
        semantic::IndexedRecordInfo info;
        info.form_id = index == "modulation" ? 0x30 : 0x10;
        info.info.name = std::string(index) + " entry";
        return info;
    };
    const ResolveAvmdEntryReference link(resolver);
    const FormatAvmdEntryReference name(resolver);
    // Value mode takes a prefixed value such as SimpleGroup_Grass and asks the matching index with
    // the text after the underscore.
    auto value_mode = kAvmdName;
    value_mode["mode"] = "value";
    const FieldValue complex = avmd_entry(enm(2, "Complex Group"));
    struct Case {
        const semantic::SemanticHandler* handler;
        nlohmann::json config;
        FieldValue scope;
        std::optional<FieldValue> value;
        Call kind;
        std::string expected;
        std::vector<std::string> asked;
    };
    // Prefixes are case-sensitive, so Simplegroup_ asks nothing, and they need text after the
    // underscore. ComplexGroup_ asks complex_group, which this fake does not answer.
    const std::vector<Case> cases{
        // A Complex Group entry passes its candidates on, in order, until one answers.
        {&link, kAvmdName, complex, s("Tree_01"), Call::LinksTo, "record:00000010", {"simple_group:Tree_01"}},
        {&name, kAvmdName, complex, s("Tree_01"), Call::DisplayText, "text:simple_group entry", {"simple_group:Tree_01"}},
        // An entry with its own value is not a reference by name.
        {&link, kAvmdName, avmd_entry(enm(2, "Complex Group"), true), s("Tree_01"), Call::LinksTo, "none", {}},
        {&link, value_mode, complex, s("SimpleGroup_Grass"), Call::LinksTo, "record:00000010", {"simple_group:Grass"}},
        {&name, value_mode, complex, s("Modulation_Wind_2"), Call::DisplayText, "text:modulation entry", {"modulation:Wind_2"}},
        {&link, value_mode, complex, s("ComplexGroup_Rocks"), Call::LinksTo, "none", {"complex_group:Rocks"}},
        {&link, value_mode, complex, s("Simplegroup_Grass"), Call::LinksTo, "none", {}},
        {&link, value_mode, complex, s("SimpleGroup_"), Call::LinksTo, "none", {}},
        {&link, value_mode, complex, s("SimpleGroup"), Call::LinksTo, "none", {}},
        // Other entry types answer none in every mode, without reading the value.
        {&link, kAvmdName, avmd_entry(enm(1, "Simple Group")), std::nullopt, Call::LinksTo, "none", {}},
        {&link, {{"mode", "other"}, {"type_path", kAvmd + "/0:Type"}, {"value_path", ""}}, avmd_entry(i(2)), std::nullopt, Call::LinksTo, "none", {}},
        {&link, kAvmdName, complex, s("x"), Call::DisplayText, "none", {}},
    };
    for (const auto& c : cases) {
        asked.clear();
        HandlerCall call("AVMD");
        call.config(c.config).with_scope(c.scope).as(c.kind);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.config.dump();
        // asked is compared too, so each row also proves which lookups happened and in what order.
        EXPECT_EQ(asked, c.asked) << c.config.dump();
    }
    // The name mode asks the three groups in order.
    asked.clear();
    // A callback that never answers makes every candidate be asked, showing the whole order.
    resolver->indexed = [&](std::string_view index, const semantic::IndexedRecordKey& key) -> std::optional<semantic::IndexedRecordInfo> {
        asked.push_back(std::string(index) + ":" + std::get<std::string>(key));
        return std::nullopt;
    };
    EXPECT_EQ(show(HandlerCall("AVMD").config(kAvmdName).with_scope(complex).with_value(s("Tree")).as(Call::LinksTo).run(link)), "none");
    EXPECT_EQ(asked, (std::vector<std::string>{"simple_group:Tree", "complex_group:Tree", "modulation:Tree"}));
}

TEST(AvmdEntryReference, Failures) {
    const ResolveAvmdEntryReference link;
    const FormatAvmdEntryReference name;
    const FieldValue complex = avmd_entry(enm(2, "Complex Group"));
    auto bad_mode = kAvmdName;
    // The mode value is case-sensitive, so Name is rejected.
    bad_mode["mode"] = "Name";
    // Without value_path, the configuration check fails even for a Complex Group entry.
    auto no_value_path = kAvmdName;
    no_value_path.erase("value_path");
    struct Case {
        const semantic::SemanticHandler* handler;
        nlohmann::json config;
        std::optional<FieldValue> scope;
        std::optional<FieldValue> value;
        Call kind;
        std::string expected;
    };
    const std::string r = "resolve.avmd_entry_reference";
    const std::string n = "format.avmd_entry_reference";
    // Each row breaks a single input: the configuration, the scope, the Type field, the value or
    // the mode.
    const std::vector<Case> cases{
        {&link, no_value_path, complex, s("x"), Call::LinksTo, failed(r, "record metadata callback requires string configuration `value_path`")},
        {&link, kAvmdName, std::nullopt, s("x"), Call::LinksTo, failed(r, "AVMD lookup requires record scope")},
        {&name, kAvmdName, std::nullopt, s("x"), Call::DisplayText, failed(n, "AVMD lookup requires record scope")},
        {&link, kAvmdName, st({}), s("x"), Call::LinksTo, failed(r, "AVMD Type field is missing")},
        {&link, kAvmdName, complex, std::nullopt, Call::LinksTo, failed(r, "AVMD lookup requires a string value")},
        {&name, kAvmdName, complex, i(3), Call::DisplayText, failed(n, "AVMD lookup value is not a string")},
        {&link, bad_mode, complex, s("x"), Call::LinksTo, failed(r, "unknown AVMD entry mode \"Name\"")},
    };
    for (const auto& c : cases) {
        HandlerCall call("AVMD");
        call.config(c.config).as(c.kind);
        if (c.scope) call.with_scope(*c.scope);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.config.dump();
    }
}

}  // namespace links_cases
}  // namespace
}  // namespace orvex::handlers

namespace orvex::handlers {
namespace {
namespace links_cases {

// The built-in registry holds the built handlers under these ids, not their stand-ins.
TEST(LinkHandlers, BuiltInRegistryHoldsThem) {
    // Each id must be found, report version 1 and answer a Metadata call without the not built yet
    // text.
    const auto registry = handlers::builtin_registry();
    for (std::string_view id : {"resolve.navmesh_edge", "format.navmesh_edge", "resolve.local_array_element",
                                "format.navmesh_triangle_reference", "format.navmesh_vertex", "format.legacy_navmesh_edge",
                                "resolve.snap_node", "format.snap_node_summary", "resolve.blueprint_component",
                                "format.blueprint_component_summary", "resolve.npc_face_entry", "resolve.legendary_filter_mod",
                                "resolve.quest_alias", "resolve.vmad_object_alias", "resolve.indexed_record",
                                "format.indexed_record_name", "resolve.avmd_entry_reference", "format.avmd_entry_reference"}) {
        const auto* handler = registry.find(id);
        ASSERT_NE(handler, nullptr) << id;
        EXPECT_EQ(handler->version(), 1u);
        // Metadata is run with a NAVM call and an integer value for every id, whatever record the
        // handler serves.
        const auto answer = show(HandlerCall("NAVM").with_value(i(1)).as(Call::Metadata).run(*handler));
        EXPECT_EQ(answer.find("not built yet"), std::string::npos) << id << ": " << answer;
    }
}

}  // namespace links_cases
}  // namespace
}  // namespace orvex::handlers

// The world records of the built-in Skyrim SE package: the node paths, kinds, signatures and types
// that handlers and the library read by path (cells, climates, landscape, navmeshes, placed
// objects, regions, worldspaces), and the quoted signatures of the image space adapter.
#include <gtest/gtest.h>

#include "schema/registry.hpp"

#include <string>
#include <vector>

#include "built_package.hpp"
#include "compile.hpp"
#include "source.hpp"

using namespace orvex;
using namespace orvex::tools;

namespace {

using NodeKind = schema::SchemaNodeKind;

using package_paths::describe;
using package_paths::node;
using package_paths::package;
using package_paths::record;

}  // namespace

// The expected texts name subrecords with their signature and other nodes by kind or primitive
// type alone, such as "float" or "form_id".
TEST(WorldRecords, FixedPathsHaveTheirKindsAndTypes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ACHR/0:Editor ID", "subrecord EDID"},
        {"ACHR/1:Virtual Machine Adapter", "subrecord VMAD"},
        {"ACHR/1:Virtual Machine Adapter/payload/2:Scripts/element/2:Properties/element/1:Type", "enumeration"},
        {"ACHR/1:Virtual Machine Adapter/payload/2:Scripts/element/2:Properties/element/3:Value", "union"},
        {"CELL/2:Flags", "subrecord DATA"},
        {"CELL/2:Flags/payload/0:Flags", "flags"},
        {"CELL/9:Water Height", "subrecord XCLW"},
        {"CELL/9:Water Height/payload", "float"},
        {"CLMT/5:Timing", "subrecord TNAM"},
        {"CLMT/5:Timing/payload/0:Sunrise/0:Begin", "integer"},
        {"CLMT/5:Timing/payload/3:Moons and Phase Length", "integer"},
        {"LAND/4:Layers/repeat/0:Quadrant Layers/1:Alpha Layers/repeat/0:Alpha Layer/1:Alpha Layer Data/payload/element/0:Position",
         "integer"},
        {"NAVM/1:Geometry", "subrecord NVNM"},
        {"NAVM/1:Geometry/payload/2:Vertices", "array"},
        {"NAVM/1:Geometry/payload/2:Vertices/element/0:X", "float"},
        {"NAVM/1:Geometry/payload/2:Vertices/element/1:Y", "float"},
        {"NAVM/1:Geometry/payload/2:Vertices/element/2:Z", "float"},
        {"NAVM/1:Geometry/payload/3:Triangles", "array"},
        {"NAVM/1:Geometry/payload/3:Triangles/element/0:Vertex 0", "integer"},
        {"NAVM/1:Geometry/payload/3:Triangles/element/1:Vertex 1", "integer"},
        {"NAVM/1:Geometry/payload/3:Triangles/element/2:Vertex 2", "integer"},
        {"NAVM/1:Geometry/payload/3:Triangles/element/3:Edge 0-1", "integer"},
        {"NAVM/1:Geometry/payload/3:Triangles/element/4:Edge 1-2", "integer"},
        {"NAVM/1:Geometry/payload/3:Triangles/element/5:Edge 2-0", "integer"},
        {"NAVM/1:Geometry/payload/3:Triangles/element/6:Flags", "flags"},
        {"NAVM/1:Geometry/payload/4:Edge Links", "array"},
        {"NAVM/1:Geometry/payload/4:Edge Links/element/0:Type", "integer"},
        {"NAVM/1:Geometry/payload/4:Edge Links/element/1:Navmesh", "form_id"},
        {"NAVM/1:Geometry/payload/4:Edge Links/element/2:Triangle", "integer"},
        {"NAVM/1:Geometry/payload/5:Door Triangles", "array"},
        {"NAVM/1:Geometry/payload/6:Cover Triangles", "array"},
        {"NAVM/1:Geometry/payload/7:NavMeshGrid", "struct"},
        {"REFR/8:Room Portal (unused)", "subrecord XPTL"},
        {"REFR/37:Lock Data", "subrecord XLOC"},
        {"REFR/37:Lock Data/payload/0:Level", "integer"},
        {"REFR/39:Navmesh Door Link", "subrecord XNDP"},
        {"REFR/39:Navmesh Door Link/payload/0:Navmesh", "form_id"},
        {"REFR/39:Navmesh Door Link/payload/1:Teleport Marker Triangle", "integer"},
        {"REGN/3:Region Areas/repeat/0:Region Area/1:Region Point List Data", "subrecord RPLD"},
        {"WRLD/0:Editor ID", "subrecord EDID"},
        {"WRLD/1:Worldspace Data/18:Object Bounds Min/payload/0:X", "float"},
        {"WRLD/1:Worldspace Data/19:Object Bounds Max/payload/0:X", "float"},
        {"CLMT/5:Timing/payload/0:Sunrise/1:End", "integer"},
        {"CLMT/5:Timing/payload/1:Sunset/0:Begin", "integer"},
        {"CLMT/5:Timing/payload/1:Sunset/1:End", "integer"},
        {"WRLD/2:Offset Data/payload/element", "array"},
    };
    // EXPECT rather than ASSERT reports every mismatching path in one run, each tagged with its
    // path.
    for (const auto& [path, expected] : cases) EXPECT_EQ(describe(path), expected) << path;

    // The record is looked up by signature, and the ASSERT guards the dereference on the next
    // line.
    const auto* achr = record("ACHR");
    ASSERT_NE(achr, nullptr);
    EXPECT_EQ(achr->name, "Placed NPC");

    // The triangle flags name the three edge links; the three edge members are signed 16-bit.
    const auto& flags = std::get<NodeKind::Primitive>(node("NAVM/1:Geometry/payload/3:Triangles/element/6:Flags")->kind.value);
    // The flag bits are copied into plain pairs so they compare as a vector. Only the first three
    // entries are checked, so further bits may follow them.
    const auto& bits = std::get<schema::primitive::Flags>(flags.primitive.value).bits;
    std::vector<std::pair<int, std::string>> named;
    for (const auto& [bit, name] : bits) named.emplace_back(bit, std::string(name));
    EXPECT_EQ(std::vector(named.begin(), named.begin() + 3),
              (std::vector<std::pair<int, std::string>>{{0, "Edge 0-1 link"}, {1, "Edge 1-2 link"}, {2, "Edge 2-0 link"}}));
    // Vertex indexes, edges and the edge link's triangle are signed 16-bit; the flags 16 bits.
    const std::string triangle = "NAVM/1:Geometry/payload/3:Triangles/element/";
    // std::get throws if a member is not an integer primitive, which also fails the test. Each of
    // the six members must be two bytes wide and signed.
    for (const std::string member : {"0:Vertex 0", "1:Vertex 1", "2:Vertex 2", "3:Edge 0-1", "4:Edge 1-2", "5:Edge 2-0"}) {
        const auto& p = std::get<NodeKind::Primitive>(node(triangle + member)->kind.value);
        const auto& type = std::get<schema::primitive::Integer>(p.primitive.value).integer;
        EXPECT_EQ(type.width, 2) << member;
        EXPECT_TRUE(type.is_signed) << member;
    }
    // The edge link's triangle index is a signed two-byte integer, like the triangle's own vertex
    // and edge members.
    const auto& link = std::get<NodeKind::Primitive>(node("NAVM/1:Geometry/payload/4:Edge Links/element/2:Triangle")->kind.value);
    EXPECT_EQ(std::get<schema::primitive::Integer>(link.primitive.value).integer.width, 2);
    EXPECT_TRUE(std::get<schema::primitive::Integer>(link.primitive.value).integer.is_signed);
    // The flags' underlying integer is also two bytes wide.
    EXPECT_EQ(std::get<schema::primitive::Flags>(flags.primitive.value).integer.width, 2);
}

// The offset columns' count must be a callback count. Every binding at that path must be a
// built-in "array.count" answered by the worldspace offset-columns operation.
TEST(WorldRecords, OffsetColumnsAreCountedByTheWorldspaceHandler) {
    const std::string columns = "WRLD/2:Offset Data/payload/element";
    const auto& count = std::get<NodeKind::Array>(node(columns)->kind.value).count;
    EXPECT_TRUE(std::holds_alternative<schema::count::Callback>(count.value));
    bool bound = false;
    for (const auto& b : package().callback_bindings) {
        // Bindings at other paths are skipped. `bound` then shows that at least one binding
        // matched.
        if (b.path != columns) continue;
        const auto* built_in = std::get_if<schema::CallbackImplementation::BuiltIn>(&b.implementation.value);
        // ASSERT_NE inside the loop returns from the test at the first non-built-in binding at
        // this path.
        ASSERT_NE(built_in, nullptr);
        EXPECT_EQ(b.callback_id, "array.count");
        EXPECT_EQ(built_in->operation.id, "array.worldspace_offset_columns");
        bound = true;
    }
    EXPECT_TRUE(bound);
}

TEST(WorldRecords, ImageSpaceAdapterSignaturesHoldRawBytes) {
    // Parameter N: the "multiply" keys under the byte N then "IAD", the "add" keys under 0x40 + N.
    const auto& root = std::get<NodeKind::Sequence>(record("IMAD")->root.kind.value);
    std::vector<std::string> iad;
    for (const auto& c : root.children)
        if (const auto* s = std::get_if<NodeKind::Subrecord>(&c.kind.value)) {
            // The string is built from the byte range rather than a C string, so a leading zero
            // byte (parameter 0) is kept.
            const std::string raw(s->signature.bytes.begin(), s->signature.bytes.end());
            if (raw.ends_with("IAD")) iad.push_back(raw);
        }
    // There are 21 parameters, each with a multiply and an add signature, giving 42. The ASSERT
    // keeps the indexing below in range.
    ASSERT_EQ(iad.size(), 42u);
    // The signatures must alternate. For n = 3, entry 6 must be byte 3 then "IAD", and entry 7
    // byte 0x43 then "IAD".
    for (std::size_t n = 0; n < 21; ++n) {
        EXPECT_EQ(iad[2 * n], std::string(1, char(n)) + "IAD");
        EXPECT_EQ(iad[2 * n + 1], std::string(1, char(0x40 + n)) + "IAD");
    }
}

TEST(WorldRecords, QuotedSignaturesMustBeFourBytes) {
    // The manifest of the real package, then one record written with a quoted signature.
    const SourceSet set = read_source_directory(ORVEX_SCHEMA_SOURCE_DIR);
    const SourceFile* manifest = nullptr;
    for (const auto& s : set.sources)
        if (s.name.ends_with("package.schema")) manifest = &s;
    ASSERT_NE(manifest, nullptr);
    // Compiles the manifest with a one-record file whose second line is the given subrecord line.
    // It returns that subrecord's raw signature bytes, or the SourceError message when compiling
    // fails.
    auto compile = [&](const std::string& line) -> std::string {
        try {
            const auto payload = compile_sources({*manifest, {"bad.schema", "record IMAD \"X\"\n" + line + "\n"}});
            const auto& sub = std::get<NodeKind::Subrecord>(std::get<NodeKind::Sequence>(payload.records[0].root.kind.value).children[0].kind.value);
            return std::string(sub.signature.bytes.begin(), sub.signature.bytes.end());
        } catch (const SourceError& e) {
            return e.what();
        }
    };
    // The C++ escape "\\x05" puts the four characters \x05 into the schema text. The expected
    // value is built with an explicit length of four, so the escape must come out as a single
    // byte.
    EXPECT_EQ(compile("  subrecord signature=\"\\x05IAD\" \"A\": uint8"), std::string("\x05IAD", 4));
    EXPECT_EQ(compile("  subrecord signature=\"\\x05IA\" \"A\": uint8"), "bad.schema:2: a quoted signature is four bytes");
    // With a quoted signature the line may hold no signature word. A word as well fails the
    // positional count with the generic shape message.
    EXPECT_EQ(compile("  subrecord EIAD signature=\"\\x05IAD\" \"A\": uint8"), "bad.schema:2: expected `subrecord SIG \"Name\"`");
}

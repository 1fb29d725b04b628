#pragma once
// A small package laid out as the built-in NAVM and REFR door link, with the navmesh handlers
// bound where the built-in package binds them, and the subrecords of one navmesh and one door:
//
//   std::string source = navmesh_package_source();          // manifest and records
//   Bytes plugin = navmesh_plugin();                        // NAVM 0x800, REFR 0x801
//
// The navmesh has five vertices (vertex 3 at 1.5, -2, 0) and ten triangles; triangle 2 uses
// vertices 3, 1, 0, its edge 0-1 leads to triangle 7 and its edge 1-2 is external (link bit 1)
// through edge link 0, to triangle 5 of navmesh 0xABC. The door links to triangle 3 of 0x800.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "package_source.hpp"
#include "plugin_builder.hpp"

namespace orvex::test {

// `third_edge` names the third edge field ("Edge 2-0" as the built-in package has it).
inline std::string navmesh_package_source(std::string_view third_edge = "Edge 2-0") {
    const std::string door = "REFR/39:Navmesh Door Link/payload";
    std::string s = manifest_source("skyrim_se",
                                    "  requires handler \"format.navmesh_vertex\" 1\n"
                                    "  requires handler \"resolve.local_array_element\" 1\n"
                                    "  requires handler \"resolve.navmesh_edge\" 1\n"
                                    "  requires handler \"format.navmesh_edge\" 1\n"
                                    "  requires handler \"format.navmesh_triangle_reference\" 1\n");
    s += "record NAVM \"Navigation Mesh\"\n"
         "  subrecord EDID \"Editor ID\": zstring\n"
         "  subrecord NVNM \"Geometry\" required\n"
         "    struct\n"
         "      struct \"Header\"\n"
         "        uint32 \"Version\"\n"
         "        uint32 \"Magic\"\n"
         "      formid(CELL) \"Parent\"\n"
         "      array \"Vertices\" count=prefix(uint32)\n"
         "        struct \"Vertex\"\n"
         "          float32 \"X\"\n"
         "          float32 \"Y\"\n"
         "          float32 \"Z\"\n"
         "      array \"Triangles\" count=prefix(uint32)\n"
         "        struct \"Triangle\"\n";
    for (int v = 0; v < 3; ++v)
        s += fmt::format("          int16 \"Vertex {}\"\n"
                         "            bind \"integer.formatter\" built_in \"format.navmesh_vertex\" 1\n"
                         "            bind \"value.links_to\" built_in \"resolve.local_array_element\" 1 "
                         "{{\"source_container\": \"Triangles\", \"target_segment\": \"2:Vertices\"}}\n",
                         v);
    for (std::string_view edge : {std::string_view("Edge 0-1"), std::string_view("Edge 1-2"), third_edge})
        s += fmt::format("          int16 \"{}\"\n"
                         "            bind \"value.links_to\" built_in \"resolve.navmesh_edge\" 1\n"
                         "            bind \"integer.formatter\" built_in \"format.navmesh_edge\" 1\n",
                         edge);
    s += "          flags(uint16) \"Flags\"\n"
         "            0 \"Edge 0-1 link\"\n"
         "            1 \"Edge 1-2 link\"\n"
         "            2 \"Edge 2-0 link\"\n"
         "      array \"Edge Links\" count=prefix(uint32)\n"
         "        struct \"Edge Link\"\n"
         "          uint32 \"Type\"\n"
         "          formid(NAVM) \"Navmesh\"\n"
         "          int16 \"Triangle\"\n"
         "record REFR \"Reference\"\n"
         "  subrecord EDID \"Editor ID\": zstring\n";
    for (int i = 1; i < 39; ++i) s += fmt::format("  subrecord Z{:03} \"Filler {}\": uint8\n", i, i);
    s += "  subrecord XNDP \"Navmesh Door Link\"\n"
         "    struct\n"
         "      formid(NAVM) \"Navmesh\"\n"
         "      int16 \"Teleport Marker Triangle\"\n";
    s += fmt::format("        bind \"integer.formatter\" built_in \"format.navmesh_triangle_reference\" 1 "
                     "{{\"navmesh_path\": \"{}/0:Navmesh\", \"target_signature\": \"NAVM\"}}\n",
                     door);
    s += "      unused 2 \"Unused\"\n";
    return s;
}

inline Bytes le16s(std::int16_t v) { return le16(static_cast<std::uint16_t>(v)); }

// The NVNM payload of the navmesh.
inline Bytes navmesh_geometry() {
    Bytes b = cat({le32(12), le32(0xA5E9A03C), le32(0)});
    const float vertices[5][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1.5f, -2, 0}, {4, 0, 0}};
    b = cat({b, le32(5)});
    for (const auto& v : vertices) b = cat({b, lef32(v[0]), lef32(v[1]), lef32(v[2])});
    b = cat({b, le32(10)});
    for (int t = 0; t < 10; ++t) {
        if (t == 2) {
            b = cat({b, le16s(3), le16s(1), le16s(0), le16s(7), le16s(0), le16s(-1), le16(2)});
        } else {
            b = cat({b, le16s(0), le16s(1), le16s(2), le16s(-1), le16s(-1), le16s(-1), le16(0)});
        }
    }
    return cat({b, le32(1), le32(0), le32(0xABC), le16s(5)});
}

inline Bytes door_link() { return cat({le32(0x800), le16s(3), le16(0)}); }

inline Bytes navmesh_plugin() {
    return cat({tes4_header(),
                group_top("NAVM", {record("NAVM", {subrecord("EDID", zstr("Mesh")), subrecord("NVNM", navmesh_geometry())},
                                          {.form_id = 0x800})}),
                group_top("REFR", {record("REFR", {subrecord("EDID", zstr("Door")), subrecord("XNDP", door_link())},
                                          {.form_id = 0x801})})});
}

}  // namespace orvex::test

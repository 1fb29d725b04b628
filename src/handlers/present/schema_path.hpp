#pragma once
// Schema paths as the presentation handlers derive them: segments joined by "/", the record
// signature first, then per struct member its position, ":" and its name ("3:Triangles"),
// "payload" for a subrecord's payload and "element" for an array element.
//
//   auto tri = schema_path::find_member(path, "Triangles");          // "3:Triangles" in path
//   std::string links = schema_path::replace_from(path, *tri, "4:Edge Links");
//
// Every function reads the text it is given and keeps nothing; results that are views point
// into the path passed in.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::handlers::schema_path {

// One segment of a path: its text and the offset where it starts.
struct Segment {
    std::string_view text;
    std::size_t begin = 0;
};

// A member segment's name: the text after its first ":"; none when the segment has no ":".
std::optional<std::string_view> member_name(std::string_view segment) noexcept;

// The text after the last "/" (the whole path when it has none).
std::string_view last_segment(std::string_view path) noexcept;

// The first segment that holds ":" and whose name equals one of `names`.
std::optional<Segment> find_member(std::string_view path, std::initializer_list<std::string_view> names) noexcept;
inline std::optional<Segment> find_member(std::string_view path, std::string_view name) noexcept {
    return find_member(path, {name});
}

// The path up to and including the segment.
std::string_view through(std::string_view path, const Segment& segment) noexcept;

// The segments before `segment`, then `replacement` in its place (and nothing after it):
// "A/B/3:Triangles/element/3:Edge 0-1" with the segment "3:Triangles" and "4:Edge Links"
// gives "A/B/4:Edge Links"; a first segment is replaced by `replacement` alone.
std::string replace_from(std::string_view path, const Segment& segment, std::string_view replacement);

// The path followed by "/" and the segment.
std::string append(std::string_view path, std::string_view segment);

// The path without its last segment and the "/" before it; the whole path when it has no "/".
std::string_view parent(std::string_view path) noexcept;

}  // namespace orvex::handlers::schema_path

#include "handlers/present/schema_path.hpp"

namespace orvex::handlers::schema_path {

std::optional<std::string_view> member_name(std::string_view segment) noexcept {
    const auto colon = segment.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return segment.substr(colon + 1);
}

std::string_view last_segment(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<Segment> find_member(std::string_view path, std::initializer_list<std::string_view> names) noexcept {
    std::size_t begin = 0;
    while (true) {
        const auto slash = path.find('/', begin);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const auto segment = path.substr(begin, end - begin);
        if (const auto name = member_name(segment)) {
            for (const auto wanted : names)
                if (*name == wanted) return Segment{segment, begin};
        }
        if (slash == std::string_view::npos) return std::nullopt;
        begin = slash + 1;
    }
}

std::string_view through(std::string_view path, const Segment& segment) noexcept {
    return path.substr(0, segment.begin + segment.text.size());
}

std::string replace_from(std::string_view path, const Segment& segment, std::string_view replacement) {
    std::string out;
    out.reserve(segment.begin + replacement.size());
    out.append(path.substr(0, segment.begin));  // ends with "/" unless the segment is the first
    out.append(replacement);
    return out;
}

std::string append(std::string_view path, std::string_view segment) {
    std::string out;
    out.reserve(path.size() + 1 + segment.size());
    out.append(path);
    out.push_back('/');
    out.append(segment);
    return out;
}

std::string_view parent(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(0, slash);
}

}  // namespace orvex::handlers::schema_path

#pragma once
// The key form of archive paths: what entries are listed under and looked up by.
#include <string>
#include <string_view>

namespace orvex::bsa {

// ASCII 'A'..'Z' become 'a'..'z' and '\' becomes '/'; every other byte stays as it is, so
// UTF-8 text stays the same UTF-8 text (non-ASCII letters keep their case). Nothing is trimmed
// or collapsed.
std::string normalise_path(std::string_view path);

// The same mapping into `out` (cleared first), reusing its storage.
void normalise_path_into(std::string_view path, std::string& out);

// The mapping of one byte.
constexpr char normalise_path_char(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c + ('a' - 'A'));
    return c == '\\' ? '/' : c;
}

// The mapping written to `out`, which holds at least path.size() bytes.
inline void normalise_path_to(std::string_view path, char* out) noexcept {
    for (std::size_t i = 0; i < path.size(); ++i) out[i] = normalise_path_char(path[i]);
}

}  // namespace orvex::bsa

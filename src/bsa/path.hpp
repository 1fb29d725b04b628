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

}  // namespace orvex::bsa

#include "bsa/path.hpp"

namespace orvex::bsa {

void normalise_path_into(std::string_view path, std::string& out) {
    out.resize(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        } else if (c == '\\') {
            c = '/';
        }
        out[i] = c;
    }
}

std::string normalise_path(std::string_view path) {
    std::string out;
    normalise_path_into(path, out);
    return out;
}

}  // namespace orvex::bsa

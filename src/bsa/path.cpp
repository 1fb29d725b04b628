#include "bsa/path.hpp"

namespace orvex::bsa {

void normalise_path_into(std::string_view path, std::string& out) {
    out.resize(path.size());
    normalise_path_to(path, out.data());
}

std::string normalise_path(std::string_view path) {
    std::string out;
    normalise_path_into(path, out);
    return out;
}

}  // namespace orvex::bsa

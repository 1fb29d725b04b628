#include "ffi/json.hpp"

#include <string>

#include "ffi/frame.hpp"

namespace orvex::ffi {

char* owned_json(const nlohmann::json& value) {
    std::string text;
    try {
        // Strict error handling: a string that is not UTF-8 is refused, never altered.
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        report(FfiError::json(e.what()));
        return nullptr;
    }
    return to_c_string_strict(text);
}

char* owned_json(semantic::JsonText text) {
    if (const std::string* refused = text.error()) {
        report(FfiError::json(*refused));
        return nullptr;
    }
    return text.release();
}

}  // namespace orvex::ffi

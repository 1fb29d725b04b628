#pragma once
// Typed readers of a binding's JSON configuration, shared by every built-in handler. Each turns a
// problem into HandlerFailed with the calling handler's id and a fixed message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types.hpp"
#include "semantic/error.hpp"

namespace orvex::handlers {

using semantic::SemanticError;
using semantic::SemanticResult;
using Json = nlohmann::json;

// JSON number kinds as configurations hold them: an integer of 0 or more is unsigned whichever
// way the JSON value stores it, a negative integer is negative, every other number (5.0, -0,
// 1e3) is a float.
std::optional<std::uint64_t> json_unsigned(const Json& v) noexcept;
std::optional<std::int64_t> json_negative(const Json& v) noexcept;

// The value under `key` when the configuration is an object holding it, else null.
const Json* configured_value(const Json& configuration, std::string_view key) noexcept;
// A binding's configuration (`configuration`, null when it has none), or a null value.
const Json& configuration_or_null(const Json* configuration) noexcept;

[[nodiscard]] SemanticResult<std::string_view> configured_text(std::string_view handler, const Json& configuration,
                                                 std::string_view key);
[[nodiscard]] SemanticResult<std::string_view> configuration_string(std::string_view handler, const Json& configuration,
                                                      std::string_view key);
[[nodiscard]] SemanticResult<std::optional<std::string_view>> configured_optional_text(std::string_view handler,
                                                                         const Json& configuration,
                                                                         std::string_view key);
[[nodiscard]] SemanticResult<core::Signature> parse_configured_signature(std::string_view handler, std::string_view name,
                                                           std::string_view text);
[[nodiscard]] SemanticResult<core::Signature> configured_signature(std::string_view handler, const Json& configuration,
                                                     std::string_view key);
[[nodiscard]] SemanticResult<std::uint8_t> configured_byte(std::string_view handler, const Json& configuration, std::string_view key);
[[nodiscard]] SemanticResult<std::uint64_t> configured_u64(std::string_view handler, const Json& configuration, std::string_view key);
[[nodiscard]] SemanticResult<std::int64_t> configured_i64(std::string_view handler, const Json& configuration, std::string_view key);
[[nodiscard]] SemanticResult<bool> configured_bool(std::string_view handler, const Json& configuration, std::string_view key);
[[nodiscard]] SemanticResult<std::optional<bool>> configured_optional_bool(std::string_view handler, const Json& configuration,
                                                             std::string_view key);
[[nodiscard]] SemanticResult<std::vector<std::uint8_t>> configured_u8_array(std::string_view handler, const Json& configuration,
                                                              std::string_view key);
[[nodiscard]] SemanticResult<std::vector<std::string_view>> configured_text_array(std::string_view handler,
                                                                    const Json& configuration, std::string_view key);
[[nodiscard]] SemanticResult<std::vector<std::vector<std::string_view>>> configured_text_matrix(std::string_view handler,
                                                                                  const Json& configuration,
                                                                                  std::string_view key,
                                                                                  std::size_t width);
[[nodiscard]] SemanticResult<std::vector<std::vector<std::uint8_t>>> configured_u8_matrix(std::string_view handler,
                                                                            const Json& configuration,
                                                                            std::string_view key, std::size_t width);
[[nodiscard]] SemanticResult<std::vector<std::pair<std::uint64_t, std::uint64_t>>> configured_u64_pairs(
    std::string_view handler, const Json& configuration, std::string_view key);
[[nodiscard]] SemanticResult<std::vector<core::Signature>> configured_signature_list(std::string_view handler,
                                                                       const Json& configuration,
                                                                       std::string_view key);
[[nodiscard]] SemanticResult<std::vector<std::pair<std::string, core::Signature>>> configured_subrecord_paths(
    std::string_view handler, const Json& configuration, std::string_view key);

// An integer read from `payload` at the place the configuration describes under
// "{name}_offset", "{name}_width", "{name}_signed" and "{name}_byte_order".
[[nodiscard]] SemanticResult<std::int64_t> read_configured_integer(std::string_view handler, const Json& configuration,
                                                     std::string_view name, std::span<const std::uint8_t> payload);
// HandlerFailed "{name} integer {problem}".
SemanticError configured_integer_error(std::string_view handler, std::string_view name, std::string_view problem);

// HandlerFailed with a copy of the handler id and the message.
SemanticError handler_error(std::string_view handler, std::string message);

// Short forms the families bring in with a using-declaration (`using failures::fail;`).
namespace failures {
// handler_error as the unexpected value of a result.
[[nodiscard]] inline std::unexpected<SemanticError> fail(std::string_view handler, std::string_view message) {
    return std::unexpected(handler_error(handler, std::string(message)));
}
}  // namespace failures

}  // namespace orvex::handlers

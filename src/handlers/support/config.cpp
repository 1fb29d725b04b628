/*
 * Typed readers over a binding's JSON configuration. Each reader first finds its key through
 * configured_value, which gives null for a missing key or a configuration that is not an object.
 * It then checks the JSON kind and turns any mismatch into a HandlerFailed result with the handler
 * id and a fixed message. Array, matrix and pair readers first get the array through
 * configured_array, then check each element and report the first bad index. Text and text-list
 * readers return views into the JSON's own strings, so the configuration must stay alive and
 * unchanged while they are used. read_configured_integer builds four keys from one name and uses
 * them to pull a sized, ordered, optionally signed integer out of a payload.
 */
#include "handlers/support/config.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace orvex::handlers {

namespace {

using failures::fail;

// What a binding without a configuration reads as: made when the library loads.
const Json kNoConfiguration;

std::string not_array(std::string_view key) { return fmt::format("callback configuration `{}` must be an array", key); }

// The array under `key`, or the reader's array failure.
[[nodiscard]] SemanticResult<const Json*> configured_array(std::string_view handler, const Json& configuration,
                                             std::string_view key) {
    const Json* v = configured_value(configuration, key);
    // A missing key and a present non-array value give the same failure, so callers cannot tell
    // them apart from the message.
    if (v == nullptr || !v->is_array()) return fail(handler, not_array(key));
    return v;
}

// Only integers from 0 to 255 pass, because json_unsigned already drops negatives and floats. For
// example, 255 gives 0xFF, while 256, -1 and 5.0 all give nullopt.
std::optional<std::uint8_t> json_byte(const Json& v) noexcept {
    auto u = json_unsigned(v);
    if (!u || *u > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*u);
}

}  // namespace

SemanticError handler_error(std::string_view handler, std::string message) {
    return SemanticError::handler_failed(std::string(handler), std::move(message));
}

// The unsigned check comes first because is_number_integer is also true for unsigned values. A
// value stored as a signed integer counts only when it is 0 or more. A float such as 5.0 passes
// neither check and gives nullopt.
std::optional<std::uint64_t> json_unsigned(const Json& v) noexcept {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// Unsigned storage is excluded, and only values below zero pass, so zero is never read here. This
// keeps the range disjoint from json_unsigned, and configured_i64 can try both without overlap.
std::optional<std::int64_t> json_negative(const Json& v) noexcept {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return i;
    }
    return std::nullopt;
}

// The returned pointer points into `configuration` and stays valid only while that value is alive
// and unchanged.
const Json* configured_value(const Json& configuration, std::string_view key) noexcept {
    if (!configuration.is_object()) return nullptr;
    auto it = configuration.find(key);
    return it == configuration.end() ? nullptr : &*it;
}

// kNoConfiguration is a default-constructed, null Json. Every configured_value lookup on it gives
// null, so each reader reports its missing-key failure instead of needing a null check.
const Json& configuration_or_null(const Json* configuration) noexcept {
    return configuration != nullptr ? *configuration : kNoConfiguration;
}

SemanticResult<std::string_view> configured_text(std::string_view handler, const Json& configuration,
                                                 std::string_view key) {
    // Same check as configuration_string, but with a different failure message. The returned view
    // points into the JSON string.
    const Json* v = configured_value(configuration, key);
    if (v == nullptr || !v->is_string())
        return fail(handler, fmt::format("record metadata callback requires string configuration `{}`", key));
    return std::string_view(v->get_ref<const std::string&>());
}

SemanticResult<std::string_view> configuration_string(std::string_view handler, const Json& configuration,
                                                      std::string_view key) {
    // Same lookup as configured_text. Only the message differs, and it names the key without
    // backquotes.
    const Json* v = configured_value(configuration, key);
    if (v == nullptr || !v->is_string()) return fail(handler, fmt::format("integer lookup requires {}", key));
    return std::string_view(v->get_ref<const std::string&>());
}

SemanticResult<std::optional<std::string_view>> configured_optional_text(std::string_view handler,
                                                                         const Json& configuration,
                                                                         std::string_view key) {
    // An absent key succeeds with an empty optional, while a present value that is not a string
    // fails. This lets a caller tell "left out" from "wrong kind".
    const Json* v = configured_value(configuration, key);
    if (v == nullptr) return std::optional<std::string_view>{};
    if (!v->is_string()) return fail(handler, fmt::format("callback configuration `{}` must be a string", key));
    return std::optional<std::string_view>(v->get_ref<const std::string&>());
}

SemanticResult<core::Signature> parse_configured_signature(std::string_view handler, std::string_view name,
                                                           std::string_view text) {
    // Seeding `ascii` with the size check makes any text that is not exactly four bytes fail, even
    // though the loop finds no byte at 0x80 or above in it. from_bytes then reads exactly those
    // four bytes from text.data().
    bool ascii = text.size() == 4;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return fail(handler, fmt::format("callback configuration `{}` must be four ASCII bytes", name));
    return core::Signature::from_bytes(reinterpret_cast<const std::uint8_t*>(text.data()));
}

SemanticResult<core::Signature> configured_signature(std::string_view handler, const Json& configuration,
                                                     std::string_view key) {
    // A missing or non-string key fails with configured_text's message before the signature form
    // is checked.
    auto text = configured_text(handler, configuration, key);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_configured_signature(handler, key, *text);
}

SemanticResult<std::uint8_t> configured_byte(std::string_view handler, const Json& configuration, std::string_view key) {
    const Json* v = configured_value(configuration, key);
    // A missing key, a negative value, a float and a value above 255 all fall through to the one
    // failure below.
    if (auto b = v ? json_byte(*v) : std::nullopt) return *b;
    return fail(handler, fmt::format("record metadata callback requires byte configuration `{}`", key));
}

SemanticResult<std::uint64_t> configured_u64(std::string_view handler, const Json& configuration, std::string_view key) {
    const Json* v = configured_value(configuration, key);
    if (auto u = v ? json_unsigned(*v) : std::nullopt) return *u;
    return fail(handler, fmt::format("configuration key {} is not an unsigned integer", key));
}

SemanticResult<std::int64_t> configured_i64(std::string_view handler, const Json& configuration, std::string_view key) {
    const Json* v = configured_value(configuration, key);
    if (v != nullptr) {
        // An unsigned value is taken only when it is at most INT64_MAX. For example, 2^63 fails
        // this test, and json_negative then rejects it too because it is not below zero, so it
        // fails.
        if (auto u = json_unsigned(*v); u && *u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        if (auto n = json_negative(*v)) return *n;
    }
    return fail(handler, fmt::format("configuration key {} is not a signed integer", key));
}

SemanticResult<bool> configured_bool(std::string_view handler, const Json& configuration, std::string_view key) {
    const Json* v = configured_value(configuration, key);
    // A JSON 0 or 1 is not a boolean here. Only true and false pass.
    if (v == nullptr || !v->is_boolean()) return fail(handler, fmt::format("configuration key {} is not a boolean", key));
    return v->get<bool>();
}

SemanticResult<std::optional<bool>> configured_optional_bool(std::string_view handler, const Json& configuration,
                                                             std::string_view key) {
    const Json* v = configured_value(configuration, key);
    // An absent key gives an empty optional, and only a present non-boolean fails, the same
    // pattern as configured_optional_text.
    if (v == nullptr) return std::optional<bool>{};
    if (!v->is_boolean()) return fail(handler, fmt::format("callback configuration `{}` must be a boolean", key));
    return std::optional<bool>(v->get<bool>());
}

SemanticResult<std::vector<std::uint8_t>> configured_u8_array(std::string_view handler, const Json& configuration,
                                                              std::string_view key) {
    // Errors from configured_array are passed on unchanged, so the message names the whole key,
    // not an index.
    auto arr = configured_array(handler, configuration, key);
    if (!arr) return std::unexpected(std::move(arr.error()));
    std::vector<std::uint8_t> out;
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
        // Each element goes through json_byte. For example, [1, 300] fails naming `key[1]`, and
        // nothing collected so far is returned.
        auto b = json_byte((**arr)[i]);
        if (!b) return fail(handler, fmt::format("callback configuration `{}[{}]` must be a byte", key, i));
        out.push_back(*b);
    }
    return out;
}

SemanticResult<std::vector<std::string_view>> configured_text_array(std::string_view handler,
                                                                    const Json& configuration, std::string_view key) {
    auto arr = configured_array(handler, configuration, key);
    if (!arr) return std::unexpected(std::move(arr.error()));
    std::vector<std::string_view> out;
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
        const Json& e = (**arr)[i];
        // The check needs every element to be a string, and each kept view points into the
        // configuration's own string.
        if (!e.is_string()) return fail(handler, fmt::format("callback configuration `{}[{}]` must be text", key, i));
        out.emplace_back(e.get_ref<const std::string&>());
    }
    return out;
}

SemanticResult<std::vector<std::vector<std::string_view>>> configured_text_matrix(std::string_view handler,
                                                                                  const Json& configuration,
                                                                                  std::string_view key,
                                                                                  std::size_t width) {
    auto arr = configured_array(handler, configuration, key);
    if (!arr) return std::unexpected(std::move(arr.error()));
    std::vector<std::vector<std::string_view>> out;
    out.reserve((*arr)->size());
    for (std::size_t r = 0; r < (*arr)->size(); ++r) {
        const Json& row = (**arr)[r];
        // Each row must be an array of exactly `width` entries. With width 2, [["a","b"],["c"]]
        // fails at `key[1]` before any cell of that row is read.
        if (!row.is_array() || row.size() != width)
            return fail(handler, fmt::format("callback configuration `{}[{}]` must contain {} strings", key, r, width));
        auto& cells = out.emplace_back();
        cells.reserve(width);
        for (std::size_t c = 0; c < width; ++c) {
            // The row size is checked first and then the cells, so an index like `key[0][1]` only
            // ever names a cell in a row of the right size.
            if (!row[c].is_string())
                return fail(handler, fmt::format("callback configuration `{}[{}][{}]` must be text", key, r, c));
            cells.emplace_back(row[c].get_ref<const std::string&>());
        }
    }
    return out;
}

SemanticResult<std::vector<std::vector<std::uint8_t>>> configured_u8_matrix(std::string_view handler,
                                                                            const Json& configuration,
                                                                            std::string_view key, std::size_t width) {
    auto arr = configured_array(handler, configuration, key);
    if (!arr) return std::unexpected(std::move(arr.error()));
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve((*arr)->size());
    for (std::size_t r = 0; r < (*arr)->size(); ++r) {
        const Json& row = (**arr)[r];
        // Same row rule as configured_text_matrix, with each cell checked by json_byte. With width
        // 3, [[1,2,256]] fails at `key[0][2]`.
        if (!row.is_array() || row.size() != width)
            return fail(handler, fmt::format("callback configuration `{}[{}]` must contain {} bytes", key, r, width));
        auto& cells = out.emplace_back();
        cells.reserve(width);
        for (std::size_t c = 0; c < width; ++c) {
            auto b = json_byte(row[c]);
            if (!b) return fail(handler, fmt::format("callback configuration `{}[{}][{}]` must be a byte", key, r, c));
            cells.push_back(*b);
        }
    }
    return out;
}

SemanticResult<std::vector<std::pair<std::uint64_t, std::uint64_t>>> configured_u64_pairs(
    std::string_view handler, const Json& configuration, std::string_view key) {
    auto arr = configured_array(handler, configuration, key);
    if (!arr) return std::unexpected(std::move(arr.error()));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
        const Json& e = (**arr)[i];
        // Each element must be a two-item array of unsigned integers. For example, [[1,2],[3,-1]]
        // fails at `key[1][1]`.
        if (!e.is_array() || e.size() != 2)
            return fail(handler, fmt::format("callback configuration `{}[{}]` must be a pair", key, i));
        auto a = json_unsigned(e[0]);
        if (!a) return fail(handler, fmt::format("callback configuration `{}[{}][0]` must be unsigned", key, i));
        auto b = json_unsigned(e[1]);
        if (!b) return fail(handler, fmt::format("callback configuration `{}[{}][1]` must be unsigned", key, i));
        out.emplace_back(*a, *b);
    }
    return out;
}

SemanticResult<std::vector<core::Signature>> configured_signature_list(std::string_view handler,
                                                                       const Json& configuration,
                                                                       std::string_view key) {
    auto arr = configured_array(handler, configuration, key);
    if (!arr) return std::unexpected(std::move(arr.error()));
    std::vector<core::Signature> out;
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
        const Json& e = (**arr)[i];
        if (!e.is_string()) return fail(handler, fmt::format("callback configuration `{}[{}]` must be a string", key, i));
        // The indexed name is built so that a bad signature's message points to the exact element,
        // such as `key[2]`.
        auto sig = parse_configured_signature(handler, fmt::format("{}[{}]", key, i), e.get_ref<const std::string&>());
        if (!sig) return std::unexpected(std::move(sig.error()));
        out.push_back(*sig);
    }
    return out;
}

SemanticResult<std::vector<std::pair<std::string, core::Signature>>> configured_subrecord_paths(
    std::string_view handler, const Json& configuration, std::string_view key) {
    auto arr = configured_array(handler, configuration, key);
    if (!arr) return std::unexpected(std::move(arr.error()));
    std::vector<std::pair<std::string, core::Signature>> out;
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
        const Json& e = (**arr)[i];
        // configured_value gives null for an element that is not an object, so such an element is
        // reported as a missing path.
        const Json* path = configured_value(e, "path");
        if (path == nullptr || !path->is_string())
            return fail(handler, fmt::format("callback configuration `{}[{}].path` is missing", key, i));
        const Json* sig_text = configured_value(e, "signature");
        if (sig_text == nullptr || !sig_text->is_string())
            return fail(handler, fmt::format("callback configuration `{}[{}].signature` is missing", key, i));
        auto sig = parse_configured_signature(handler, fmt::format("{}[{}].signature", key, i),
                                              sig_text->get_ref<const std::string&>());
        if (!sig) return std::unexpected(std::move(sig.error()));
        // The path is copied into a std::string, unlike the text readers, so the result does not
        // depend on the configuration staying alive.
        out.emplace_back(path->get<std::string>(), *sig);
    }
    return out;
}

SemanticError configured_integer_error(std::string_view handler, std::string_view name, std::string_view problem) {
    return handler_error(handler, fmt::format("{} integer {}", name, problem));
}

SemanticResult<std::int64_t> read_configured_integer(std::string_view handler, const Json& configuration,
                                                     std::string_view name, std::span<const std::uint8_t> payload) {
    // Every failure below becomes HandlerFailed "{name} integer {problem}" through
    // configured_integer_error.
    auto problem = [&](std::string_view p) { return std::unexpected(configured_integer_error(handler, name, p)); };
    // The four keys are built on the stack: this runs for every condition a record holds.
    char key_buffer[96];
    // Each call overwrites key_buffer, so a returned key is valid only until the next call. Every
    // key is therefore used right away in configured_value. A name too long for the buffer gives
    // an empty key instead of overflowing the buffer.
    const auto key = [&](std::string_view suffix) -> std::string_view {
        const std::size_t n = name.size() + 1 + suffix.size();
        if (n > sizeof key_buffer) return {};
        std::memcpy(key_buffer, name.data(), name.size());
        key_buffer[name.size()] = '_';
        std::memcpy(key_buffer + name.size() + 1, suffix.data(), suffix.size());
        return {key_buffer, n};
    };
    const Json* off = configured_value(configuration, key("offset"));
    auto offset = off ? json_unsigned(*off) : std::nullopt;
    if (!offset) return problem("offset is missing");
    const Json* wid = configured_value(configuration, key("width"));
    auto width = wid ? json_unsigned(*wid) : std::nullopt;
    if (!width || *width == 0 || *width > 8) return problem("width is invalid");
    const Json* sgn = configured_value(configuration, key("signed"));
    if (sgn == nullptr || !sgn->is_boolean()) return problem("signed flag is missing");
    const Json* order = configured_value(configuration, key("byte_order"));
    if (order == nullptr || !order->is_string()) return problem("byte order is missing");
    // This is checked before the sum below, because offset + width could wrap around and pass the
    // payload bounds check.
    if (*offset > std::numeric_limits<std::uint64_t>::max() - *width) return problem("range overflowed");
    // The bytes at offset through offset + width - 1 must lie inside the payload. For example,
    // offset 3 and width 2 need at least 5 bytes.
    if (*offset + *width > payload.size()) return problem("range exceeds the callback payload");
    const auto& order_text = order->get_ref<const std::string&>();
    const bool little = order_text == "little";
    if (!little && order_text != "big") return problem("byte order is invalid");

    std::uint64_t value = 0;
    // Bytes are gathered most significant first. Little-endian reads from the top byte of the
    // range downward. For payload 01 02 at offset 0 and width 2, little gives 0x0201 = 513 and big
    // gives 0x0102 = 258.
    for (std::uint64_t k = 0; k < *width; ++k) {
        const std::uint64_t byte = payload[*offset + (little ? *width - 1 - k : k)];
        value = (value << 8) | byte;
    }
    if (sgn->get<bool>()) {
        // A width of 8 already fills all 64 bits, so the cast alone gives the sign. For narrower
        // widths, the bits above the top bit are filled in. For example, width 2 gives top 0x8000,
        // and 0xFFFE becomes -2.
        if (*width < 8) {
            const std::uint64_t top = 1ull << (8 * *width - 1);
            if (value & top) value |= ~((top << 1) - 1);
        }
        return static_cast<std::int64_t>(value);
    }
    // Only unsigned 8-byte values can exceed INT64_MAX. For example, eight 0xFF bytes read as
    // unsigned fail here instead of turning negative.
    if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return problem("value exceeds i64");
    return static_cast<std::int64_t>(value);
}

}  // namespace orvex::handlers

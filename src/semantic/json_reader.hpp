#pragma once
// A streaming JSON reader over UTF-8 text with line and column positions, for the JSON texts
// callers hand in (field addresses, values). Numbers keep their kind: unsigned integers up to
// 2^64 - 1, negative integers down to -2^63, and floats for everything else ("-0", fractions,
// exponents, integers out of range). Nesting is limited; the reader never recurses without bound.
//
// Errors read "{message} at line {line} column {column}": the line counts from 1, the column is
// the number of bytes of that line read when reading stopped.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::semantic::json {

struct JsonError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
    std::string to_string() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

struct Number {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative
    double f = 0;         // Float
};

class Reader {
public:
    // `max_depth`: the deepest nesting of arrays and objects allowed, the outermost being 1.
    Reader(std::string_view text, std::size_t max_depth) noexcept : text_(text), max_depth_(max_depth) {}

    // The first byte of the next value after white space, or 0 at the end of the text.
    char peek() noexcept;
    // An error at the current position.
    JsonError error(std::string message) const;

    // Scalars (white space before them skipped).
    [[nodiscard]] JsonResult<Number> read_number();
    [[nodiscard]] JsonResult<std::string> read_string();
    [[nodiscard]] JsonResult<bool> read_bool();
    [[nodiscard]] JsonResult<void> read_null();

    // Containers: begin_* consumes the opening bracket (counting one nesting level);
    // next_element / next_key consume the separator or the closing bracket and say whether
    // another element or key follows; after a key, colon() reads the colon before its value.
    [[nodiscard]] JsonResult<void> begin_array();
    [[nodiscard]] JsonResult<bool> next_element(bool first);
    [[nodiscard]] JsonResult<void> begin_object();
    [[nodiscard]] JsonResult<std::optional<std::string>> next_key(bool first);
    [[nodiscard]] JsonResult<void> colon();

    // Reads and discards one value of any kind (nesting limit included).
    [[nodiscard]] JsonResult<void> skip_value();
    // Reads one value into a JSON value; a repeated key keeps the later value.
    [[nodiscard]] JsonResult<nlohmann::json> read_value();
    // Only white space may remain.
    [[nodiscard]] JsonResult<void> finish();

    // "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "unit value",
    // "sequence", "map": what the next value is, for invalid-type messages. Reads a scalar whole
    // (so that the error's position follows it); for a container it reads nothing.
    [[nodiscard]] JsonResult<std::string> describe_next();

    std::size_t depth() const noexcept { return depth_; }

private:
    void skip_ws() noexcept;
    [[nodiscard]] JsonResult<void> expect_literal(std::string_view word);
    [[nodiscard]] JsonResult<void> enter();
    void advance(std::size_t n = 1) noexcept;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
};

// nlohmann's destructor moves the children of a non-empty array or object into a vector it
// allocates, and cannot report running out of memory. A value read for a call is emptied bottom-up
// instead, so that destroying it allocates nothing: release_tree now, or ReleaseOnExit when the
// scope ends, also by an exception. The recursion is as deep as the value, which the reader bounds.
void release_tree(nlohmann::json& value) noexcept;

class ReleaseOnExit {
public:
    explicit ReleaseOnExit(nlohmann::json& value) noexcept : value_(value) {}
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
    ~ReleaseOnExit() { release_tree(value_); }

private:
    nlohmann::json& value_;
};

}  // namespace orvex::semantic::json

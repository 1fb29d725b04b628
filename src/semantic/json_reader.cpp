/*
 * Reads JSON text one token at a time through Reader, which keeps a byte position plus a line and
 * line start so that every failure can carry a line and column. Callers walk an array by calling
 * begin_array, then next_element(true), then next_element(false) after each element. They walk an
 * object by calling begin_object, then next_key, colon and a value for each member. The closing
 * bracket is consumed by next_element or next_key, which also lowers the depth that enter raised.
 * read_value builds a whole nlohmann::json tree from these calls, skip_value consumes a value
 * without keeping it, describe_next names the next value for messages, and finish checks that only
 * whitespace is left.
 */
#include "semantic/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "schema/typed_reader.hpp"

namespace orvex::semantic::json {

std::string JsonError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace {
// Only the four JSON whitespace bytes count; form feed and vertical tab do not, so they reach the
// token readers and fail there.
bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Writes one code point as 1 to 4 UTF-8 bytes, chosen by its range. For example, 0xE9 is below
// 0x800, so it becomes 0xC0|3 = C3 followed by 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}
}  // namespace

// Moves at most n bytes and never past the end, so error paths may ask for more than remains. Each
// newline passed bumps line_ and moves line_start_ just after it, which keeps pos_ - line_start_ a
// byte column within the line.
void Reader::advance(std::size_t n) noexcept {
    for (std::size_t k = 0; k < n && pos_ < text_.size(); ++k) {
        if (text_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
        }
        ++pos_;
    }
}

void Reader::skip_ws() noexcept {
    while (pos_ < text_.size() && is_ws(text_[pos_])) advance();
}

// Skips whitespace first, so pos_ then sits on the token. It answers '\0' at the end of the text,
// and every caller takes that to mean EOF.
char Reader::peek() noexcept {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Errors are usually made after the offending byte has been consumed. For "x" at the start of a
// line, pos_ is 1 and the column is 1, so the column counts the bad byte from 1.
JsonError Reader::error(std::string message) const { return JsonError{std::move(message), line_, pos_ - line_start_}; }

// Each byte is consumed before it is compared, so a mismatch reports the column just past the
// wrong byte. A text that ends mid-word reports EOF instead.
JsonResult<void> Reader::expect_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        const char got = text_[pos_];
        advance();
        if (got != c) return std::unexpected(error("expected ident"));
    }
    return {};
}

// Scans the lexeme with the index i and leaves pos_ alone until the whole token is known. On a bad
// byte it advances through that byte so the column points at it, and at the end of the text it
// reports EOF. For example, "-x" advances 2 and reports "invalid number".
JsonResult<Number> Reader::read_number() {
    skip_ws();
    const std::size_t start = pos_;
    auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
    std::size_t i = pos_;
    const bool negative = at(i) == '-';
    if (negative) ++i;
    if (!is_digit(at(i))) {
        advance(i - pos_ + (i < text_.size() ? 1 : 0));
        return std::unexpected(error(i < text_.size() ? "invalid number" : "EOF while parsing a value"));
    }
    // A leading 0 takes no further digits, so "012" reads as 0 and the caller then fails on the
    // '1', either as trailing characters or as a missing `,`.
    if (at(i) == '0') {
        ++i;
    } else {
        while (is_digit(at(i))) ++i;
    }
    bool is_float = false;
    if (at(i) == '.') {
        is_float = true;
        ++i;
        if (!is_digit(at(i))) {
            advance(i - pos_ + (i < text_.size() ? 1 : 0));
            return std::unexpected(error(i < text_.size() ? "invalid number" : "EOF while parsing a value"));
        }
        while (is_digit(at(i))) ++i;
    }
    bool negative_exponent = false;
    if (at(i) == 'e' || at(i) == 'E') {
        is_float = true;
        ++i;
        if (at(i) == '+' || at(i) == '-') negative_exponent = at(i++) == '-';
        if (!is_digit(at(i))) {
            advance(i - pos_ + (i < text_.size() ? 1 : 0));
            return std::unexpected(error(i < text_.size() ? "invalid number" : "EOF while parsing a value"));
        }
        while (is_digit(at(i))) ++i;
    }
    // The lexeme keeps its '-' sign, because the float path parses it whole.
    const std::string_view lexeme = text_.substr(start, i - start);
    advance(i - pos_);

    Number n;
    if (!is_float) {
        // Integers: unsigned up to 2^64 - 1, negative down to -2^63; "-0" and anything out of
        // range are floats.
        std::uint64_t magnitude = 0;
        // A magnitude too large for 64 bits makes from_chars fail, and the number falls through to
        // the float parse. For example, "18446744073709551616" becomes the double
        // 1.8446744073709552e19.
        const std::string_view digits = lexeme.substr(negative ? 1 : 0);
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (r.ec == std::errc{}) {
            if (!negative) {
                n.kind = Number::Kind::Unsigned;
                n.u = magnitude;
                return n;
            }
            // Exactly 2^63 is kept apart because negating it as int64 would overflow; it maps
            // straight to INT64_MIN. A magnitude of 0 ("-0") is left to the float path, where it
            // becomes -0.0.
            if (magnitude != 0 && magnitude <= 0x8000'0000'0000'0000ull) {
                n.kind = Number::Kind::Negative;
                n.i = magnitude == 0x8000'0000'0000'0000ull ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
    }
    n.kind = Number::Kind::Float;
    // On out of range, from_chars leaves n.f untouched, so the branch below has to set the value
    // itself.
    auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n.f);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small to represent reads as zero; too large is an error.
        const bool tiny = negative_exponent || lexeme.substr(negative ? 1 : 0).starts_with("0");
        if (!tiny) return std::unexpected(error("number out of range"));
        n.f = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{}) {
        return std::unexpected(error("invalid number"));
    }
    return n;
}

JsonResult<std::string> Reader::read_string() {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    // A byte that is not a quote is consumed so that the error column points at it.
    if (text_[pos_] != '"') {
        advance();
        return std::unexpected(error("invalid type: expected a string"));
    }
    advance();
    std::string out;
    while (true) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char c = text_[pos_];
        advance();
        if (c == '"') return out;
        if (static_cast<unsigned char>(c) < 0x20)
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char e = text_[pos_];
        advance();
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Reads exactly four hex digits, in either case, into a 16-bit unit, and consumes
                // each digit before it checks it.
                auto hex4 = [&]() -> JsonResult<char32_t> {
                    char32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
                        const char h = text_[pos_];
                        advance();
                        int d = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                        if (d < 0) return std::unexpected(error("invalid escape"));
                        v = (v << 4) | char32_t(d);
                    }
                    return v;
                };
                auto first = hex4();
                if (!first) return std::unexpected(std::move(first.error()));
                char32_t cp = *first;
                // A low surrogate cannot open a pair.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        // Consumes up to the two bytes it looked at, so the error column lands
                        // after them.
                        advance(std::min<std::size_t>(2, text_.size() - pos_));
                        return std::unexpected(error("unexpected end of hex escape"));
                    }
                    advance(2);
                    auto second = hex4();
                    if (!second) return std::unexpected(std::move(second.error()));
                    if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
}

// A byte other than 't', 'f' or the end is consumed and reported as "expected value"; a word such
// as "tru" fails inside expect_literal.
JsonResult<bool> Reader::read_bool() {
    const char c = peek();
    if (c == 't') {
        if (auto r = expect_literal("true"); !r) return std::unexpected(std::move(r.error()));
        return true;
    }
    if (c == 'f') {
        if (auto r = expect_literal("false"); !r) return std::unexpected(std::move(r.error()));
        return false;
    }
    if (c == '\0') return std::unexpected(error("EOF while parsing a value"));
    advance();
    return std::unexpected(error("expected value"));
}

JsonResult<void> Reader::read_null() {
    // The word is matched directly, so a non-'n' byte fails as "expected ident" at the column
    // after it.
    if (peek() == '\0') return std::unexpected(error("EOF while parsing a value"));
    return expect_literal("null");
}

JsonResult<void> Reader::enter() {
    // Checked after the opening bracket is consumed, so depth_ counts open containers, and at most
    // max_depth_ of them can be nested.
    if (depth_ >= max_depth_) return std::unexpected(error("recursion limit exceeded"));
    ++depth_;
    return {};
}

JsonResult<void> Reader::begin_array() {
    const char c = peek();
    if (c == '\0') return std::unexpected(error("EOF while parsing a value"));
    advance();
    if (c != '[') return std::unexpected(error("expected value"));
    return enter();
}

// With first set, any byte other than ']' or the end returns true without being consumed, and the
// element reader judges it. Later calls require ',' and reject "[1,]" as a trailing comma.
// Answering false means the ']' was consumed and the depth lowered.
JsonResult<bool> Reader::next_element(bool first) {
    char c = peek();
    if (c == ']') {
        advance();
        --depth_;
        return false;
    }
    if (c == '\0') return std::unexpected(error("EOF while parsing a list"));
    if (first) return true;
    advance();
    if (c != ',') return std::unexpected(error("expected `,` or `]`"));
    c = peek();
    if (c == ']') {
        advance();
        return std::unexpected(error("trailing comma"));
    }
    if (c == '\0') return std::unexpected(error("EOF while parsing a value"));
    return true;
}

JsonResult<void> Reader::begin_object() {
    const char c = peek();
    if (c == '\0') return std::unexpected(error("EOF while parsing a value"));
    advance();
    if (c != '{') return std::unexpected(error("expected value"));
    return enter();
}

// Returns an empty optional once '}' has been consumed and the depth lowered. Otherwise it returns
// the key, and the caller must then call colon() and read exactly one value.
JsonResult<std::optional<std::string>> Reader::next_key(bool first) {
    char c = peek();
    if (c == '}') {
        advance();
        --depth_;
        return std::optional<std::string>{};
    }
    if (c == '\0') return std::unexpected(error("EOF while parsing an object"));
    if (!first) {
        advance();
        if (c != ',') return std::unexpected(error("expected `,` or `}`"));
        c = peek();
        if (c == '}') {
            advance();
            return std::unexpected(error("trailing comma"));
        }
        if (c == '\0') return std::unexpected(error("EOF while parsing a value"));
    }
    if (c != '"') {
        advance();
        return std::unexpected(error("key must be a string"));
    }
    auto key = read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string>(std::move(*key));
}

JsonResult<void> Reader::colon() {
    const char c = peek();
    if (c == '\0') return std::unexpected(error("EOF while parsing an object"));
    advance();
    if (c != ':') return std::unexpected(error("expected `:`"));
    return {};
}

// Recursion follows the nesting and is bounded by the depth check in enter. Scalars are checked by
// reading them through describe_next, and the description is thrown away. Containers are walked
// here because describe_next does not consume them.
JsonResult<void> Reader::skip_value() {
    switch (peek()) {
        case '[': {
            if (auto r = begin_array(); !r) return r;
            for (bool first = true;; first = false) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
        case '{': {
            if (auto r = begin_object(); !r) return r;
            for (bool first = true;; first = false) {
                auto key = next_key(first);
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return {};
                if (auto r = colon(); !r) return r;
                if (auto r = skip_value(); !r) return r;
            }
        }
        default: {
            auto d = describe_next();
            if (!d) return std::unexpected(std::move(d.error()));
            return {};
        }
    }
}

// Empties each nested array and object from the leaves upward, leaving value as an empty container
// of its own type; scalars stay as they are. The recursion is as deep as the tree.
void release_tree(nlohmann::json& value) noexcept {
    if (value.is_array()) {
        for (nlohmann::json& element : value) release_tree(element);
        value.get_ref<nlohmann::json::array_t&>().clear();
    } else if (value.is_object()) {
        for (auto& member : value.get_ref<nlohmann::json::object_t&>()) release_tree(member.second);
        value.get_ref<nlohmann::json::object_t&>().clear();
    }
}

// A container read in part is released when reading stops (a returned one has been moved out).
JsonResult<nlohmann::json> Reader::read_value() {
    // Each case hands off on the byte under the cursor without consuming it, so the reader it
    // calls sees the whole token.
    switch (peek()) {
        case '[': {
            if (auto r = begin_array(); !r) return std::unexpected(std::move(r.error()));
            nlohmann::json out = nlohmann::json::array();
            const ReleaseOnExit release_out(out);
            for (bool first = true;; first = false) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return out;
                auto v = read_value();
                if (!v) return v;
                const ReleaseOnExit release_v(*v);
                // The element is moved into out, so the guard on v is left holding only the
                // moved-from value.
                out.push_back(std::move(*v));
            }
        }
        case '{': {
            if (auto r = begin_object(); !r) return std::unexpected(std::move(r.error()));
            nlohmann::json out = nlohmann::json::object();
            const ReleaseOnExit release_out(out);
            for (bool first = true;; first = false) {
                auto key = next_key(first);
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return out;
                if (auto c = colon(); !c) return std::unexpected(std::move(c.error()));
                auto v = read_value();
                if (!v) return v;
                const ReleaseOnExit release_v(*v);
                // operator[] overwrites an existing entry, so for a duplicated key the last value
                // wins.
                out[std::move(**key)] = std::move(*v);
            }
        }
        case '"': {
            auto s = read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return nlohmann::json(std::move(*s));
        }
        case 't':
        case 'f': {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            return nlohmann::json(*b);
        }
        case 'n': {
            if (auto r = read_null(); !r) return std::unexpected(std::move(r.error()));
            return nlohmann::json(nullptr);
        }
        case '\0': return std::unexpected(error("EOF while parsing a value"));
        default: {
            // Numbers have no single start byte, so they land in this default case. Unsigned maps
            // to an unsigned number, Negative to a signed one and Float to a double, keeping
            // read_number's split.
            const char c = peek();
            if (c == '-' || is_digit(c)) {
                auto n = read_number();
                if (!n) return std::unexpected(std::move(n.error()));
                switch (n->kind) {
                    case Number::Kind::Unsigned: return nlohmann::json(n->u);
                    case Number::Kind::Negative: return nlohmann::json(n->i);
                    case Number::Kind::Float: return nlohmann::json(n->f);
                }
            }
            advance();
            return std::unexpected(error("expected value"));
        }
    }
}

// Call this after the top-level value. Anything but whitespace after it is consumed by one byte
// and reported.
JsonResult<void> Reader::finish() {
    if (peek() != '\0') {
        advance();
        return std::unexpected(error("trailing characters"));
    }
    return {};
}

// Consumes a scalar and returns its description for type-mismatch messages. "[" and "{" are named
// without being consumed, so the caller still reads or skips the container.
JsonResult<std::string> Reader::describe_next() {
    const char c = peek();
    switch (c) {
        // The cursor stays on the bracket.
        case '[': return std::string("sequence");
        case '{': return std::string("map");
        case '"': {
            auto s = read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            // String, number and boolean texts come from the schema::typed describe helpers, so
            // these messages match that reader's own.
            return schema::typed::describe_string(*s);
        }
        case 't':
        case 'f': {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            return std::string(*b ? "boolean `true`" : "boolean `false`");
        }
        case 'n': {
            if (auto r = read_null(); !r) return std::unexpected(std::move(r.error()));
            return std::string("unit value");
        }
        case '\0': return std::unexpected(error("EOF while parsing a value"));
        default:
            if (c == '-' || is_digit(c)) {
                auto n = read_number();
                if (!n) return std::unexpected(std::move(n.error()));
                switch (n->kind) {
                    case Number::Kind::Unsigned: return schema::typed::describe_unsigned(n->u);
                    case Number::Kind::Negative: return schema::typed::describe_signed(n->i);
                    case Number::Kind::Float: return schema::typed::describe_float(n->f);
                }
            }
            advance();
            return std::unexpected(error("expected value"));
    }
}

}  // namespace orvex::semantic::json

#include "source.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace orvex::tools {

SourceError::SourceError(const std::string& file, std::size_t line, const std::string& message)
    : std::runtime_error(fmt::format("{}:{}: {}", file, line, message)) {}

std::string describe(const Token& t) {
    switch (t.kind) {
        case Token::Kind::Word: return fmt::format("`{}`", t.text);
        case Token::Kind::String: return "a string";
        case Token::Kind::Group: return "a parenthesised group";
        case Token::Kind::Json: return "a JSON object";
        case Token::Kind::Equals: return "`=`";
        case Token::Kind::Colon: return "`:`";
    }
    return "a token";
}

namespace {

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '+' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Lexer {
public:
    Lexer(const Where& where, const std::string& text) : where_(where), s_(text) {}

    // Tokens up to the end of the line's text, or up to the `)` that closes a group.
    std::vector<Token> tokens(bool in_group) {
        std::vector<Token> out;
        bool space = true;
        while (true) {
            if (i_ >= s_.size()) {
                if (in_group) where_.fail("unclosed `(`");
                return out;
            }
            const char c = s_[i_];
            if (c == ' ') {
                ++i_;
                space = true;
                continue;
            }
            if (c == '\t') where_.fail("tab character (use spaces)");
            if (c == '#') {
                if (in_group) where_.fail("unclosed `(`");
                i_ = s_.size();
                return out;
            }
            Token t;
            t.glued = !space;
            space = false;
            if (c == ')') {
                if (!in_group) where_.fail("unexpected `)`");
                ++i_;
                return out;
            }
            if (c == '(') {
                ++i_;
                t.kind = Token::Kind::Group;
                t.items = tokens(true);
            } else if (c == '"') {
                t.kind = Token::Kind::String;
                t.text = string();
            } else if (c == '{') {
                t.kind = Token::Kind::Json;
                t.text = json();
            } else if (c == '=') {
                ++i_;
                t.kind = Token::Kind::Equals;
            } else if (c == ':') {
                ++i_;
                t.kind = Token::Kind::Colon;
            } else if (word_char(c)) {
                const std::size_t start = i_;
                while (i_ < s_.size() && word_char(s_[i_])) ++i_;
                t.text = s_.substr(start, i_ - start);
            } else {
                where_.fail(fmt::format("unexpected character `{}`", c));
            }
            out.push_back(std::move(t));
        }
    }

private:
    std::string string() {
        ++i_;  // opening quote
        std::string out;
        while (true) {
            if (i_ >= s_.size()) where_.fail("unterminated string");
            const char c = s_[i_++];
            if (c == '"') break;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) where_.fail("unterminated string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'x': {
                    const int hi = i_ < s_.size() ? hex_value(s_[i_]) : -1;
                    const int lo = i_ + 1 < s_.size() ? hex_value(s_[i_ + 1]) : -1;
                    if (hi < 0 || lo < 0) where_.fail("`\\x` needs two hexadecimal digits");
                    out.push_back(char(hi * 16 + lo));
                    i_ += 2;
                    break;
                }
                default: where_.fail(fmt::format("unknown escape `\\{}` in string", e));
            }
        }
        if (auto err = text::validate_utf8(out)) where_.fail("string is not UTF-8: " + err->to_string());
        return out;
    }

    // Raw JSON text from `{` to its matching `}`, strings skipped whole.
    std::string json() {
        const std::size_t start = i_;
        int depth = 0;
        bool in_string = false, escaped = false;
        for (; i_ < s_.size(); ++i_) {
            const char c = s_[i_];
            if (in_string) {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    ++i_;
                    return s_.substr(start, i_ - start);
                }
            }
        }
        where_.fail("unclosed `{`");
    }

    const Where& where_;
    const std::string& s_;
    std::size_t i_ = 0;
};

}  // namespace

std::vector<Line> parse_source(const std::string& file, const std::string& text) {
    // Flat list of non-blank lines with their indentation.
    std::vector<Line> flat;
    std::size_t number = 0, pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(pos, end - pos);
        ++number;
        pos = end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        Line line;
        line.where = {file, number};
        while (line.indent < raw.size() && raw[line.indent] == ' ') ++line.indent;
        line.tokens = Lexer(line.where, raw.substr(line.indent)).tokens(false);
        if (!line.tokens.empty()) flat.push_back(std::move(line));
        if (end == text.size()) break;
    }

    // Nest by indentation: a stack of open lines, innermost last.
    std::vector<Line> top;
    std::vector<Line*> open;
    for (Line& line : flat) {
        while (!open.empty() && open.back()->indent >= line.indent) open.pop_back();
        std::vector<Line>& siblings = open.empty() ? top : open.back()->children;
        const std::size_t expected = siblings.empty() ? (open.empty() ? 0 : line.indent) : siblings.front().indent;
        if (line.indent != expected) line.where.fail("indentation does not match the lines above");
        siblings.push_back(std::move(line));
        open.push_back(&siblings.back());
    }
    return top;
}

}  // namespace orvex::tools

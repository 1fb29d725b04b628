#pragma once
// Reading package sources: files of indented lines, each line a list of tokens.
//
// A line's children are the lines below it that are indented further (spaces only); siblings
// share one indentation. '#' starts a comment outside strings. Tokens:
//   word     letters, digits and _ . + - (keywords, signatures, numbers, attribute names)
//   string   "..." with the escapes \" \\ \n \t \r and \xHH; must be UTF-8
//   group    ( ... ): a list of tokens (expressions, type arguments, lists)
//   json     { ... }: raw JSON text, read by the JSON parser
//   =  :     attribute assignment; the start of an inline child
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex::tools {

// A malformed source: the message names the file and line ("file:line: message").
class SourceError : public std::runtime_error {
public:
    SourceError(const std::string& file, std::size_t line, const std::string& message);
};

struct Where {
    std::string file;
    std::size_t line = 0;
    [[noreturn]] void fail(const std::string& message) const { throw SourceError(file, line, message); }
};

struct Token {
    enum class Kind { Word, String, Group, Json, Equals, Colon };
    Kind kind = Kind::Word;
    std::string text;            // word, string (unescaped) or JSON text
    std::vector<Token> items;    // group
    bool glued = false;          // no white space before it (a group right after a word)
};

struct Line {
    Where where;
    std::size_t indent = 0;
    std::vector<Token> tokens;
    std::vector<Line> children;
};

// The top-level lines of one source text, with their children.
std::vector<Line> parse_source(const std::string& file, const std::string& text);

// Describes a token for messages ("word `x`", "string", "group", ...).
std::string describe(const Token& t);

}  // namespace orvex::tools

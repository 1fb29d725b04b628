#include <gtest/gtest.h>

#include "text/utf8.hpp"
#include "text/windows1252.hpp"

using orvex::text::validate_utf8;

namespace {

std::string msg(std::string_view bytes) {
    auto e = validate_utf8(bytes);
    return e ? e->to_string() : "ok";
}

TEST(Utf8, ErrorTextsFollowTheMaximalSubpartRule) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"plain ascii text, longer than eight bytes", "ok"},
        {"caf\xC3\xA9", "ok"},
        {"\xF0\x9F\x98\x80", "ok"},
        {"f\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"f\xC3", "incomplete utf-8 byte sequence from index 1"},
        {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"0123456789abcdef\xC3(", "invalid utf-8 sequence of 1 bytes from index 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(msg(c.bytes), c.want) << c.want;
}

TEST(Windows1252, DecodesTheWhatwgTable) {
    const std::uint8_t bytes[] = {'A', 0x80, 0x81, 0x8D, 0x9F, 0xE9, 0xFF};
    EXPECT_EQ(orvex::text::decode_windows_1252(bytes), "A\u20AC\u0081\u008D\u0178\u00E9\u00FF");
}

TEST(Windows1252, EncodesBackAndRefusesUnmappable) {
    EXPECT_EQ(orvex::text::encode_windows_1252("\u20AC\u00E9x"), std::string("\x80\xE9x"));
    EXPECT_FALSE(orvex::text::encode_windows_1252("\u4E2D").has_value());
    EXPECT_FALSE(orvex::text::encode_windows_1252("\xFF").has_value());
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "semantic/primitive.hpp"
#include "text/windows1252.hpp"

namespace orvex::semantic {
namespace {

namespace prim = schema::primitive;
using Bytes = std::vector<std::uint8_t>;

schema::PrimitiveType string_type(schema::StringType s) { return schema::PrimitiveType{prim::String{std::move(s)}}; }

struct Outcome {
    std::string text;  // the value as text, or the error message
    std::optional<InlineEncoding> chosen;
};

std::string show(const FieldValue& v) {
    switch (v.kind()) {
        case FieldValue::Kind::Int:
            return "int " + std::to_string(*v.get_if<std::int64_t>());
        case FieldValue::Kind::Uint:
            return "uint " + std::to_string(*v.get_if<std::uint64_t>());
        case FieldValue::Kind::String:
            return "text " + std::string(v.get_if<StringValue>()->text.text());
        case FieldValue::Kind::Bytes:
            return "bytes " + std::to_string(v.get_if<BytesValue>()->bytes.size());
        case FieldValue::Kind::Enum: {
            const auto& e = *v.get_if<EnumValue>();
            return "enum " + std::to_string(e.value) + (e.name ? " " + std::string(e.name->text()) : "");
        }
        case FieldValue::Kind::Flags: {
            std::string s = "flags " + std::to_string(v.get_if<FlagsValue>()->bits);
            for (const auto& n : v.get_if<FlagsValue>()->names) s += " " + std::string(n.text());
            return s;
        }
        case FieldValue::Kind::FormId:
            return "form_id " + std::to_string(v.get_if<FormIdValue>()->form_id);
        default:
            return std::string(v.kind_name());
    }
}

Outcome decode(const schema::PrimitiveType& t, const Bytes& data, bool localized = false,
               std::optional<InlineEncoding> forced = std::nullopt) {
    std::optional<InlineEncoding> chosen;
    auto v = decode_primitive(t, data, localized, forced, chosen, "P");
    if (!v) return {v.error().message, chosen};
    return {show(*v), chosen};
}

TEST(Primitive, IntegersAndPackedIntegers) {
    const auto integer = [](std::uint8_t w, bool s, schema::ByteOrder o = schema::ByteOrder::LittleEndian) {
        return schema::PrimitiveType{prim::Integer{{w, s, o}}};
    };
    struct Case {
        schema::PrimitiveType type;
        Bytes data;
        std::string expected;
    };
    prim::Enumeration e{{8, false, schema::ByteOrder::LittleEndian}, {{1, "One"}, {1, "Again"}}};
    prim::Flags f{{8, false, schema::ByteOrder::LittleEndian}, {{0, "Low"}, {63, "High"}, {64, "Beyond"}, {0, "Low2"}}};
    const std::vector<Case> cases = {
        {integer(2, true), {0xFE, 0xFF}, "int -2"},
        {integer(2, false, schema::ByteOrder::BigEndian), {0x01, 0x02}, "uint 258"},
        {integer(4, false), {1, 0, 0}, "expected 4 bytes, got 3"},
        {integer(3, false), {1, 0, 0}, "unsupported integer width 3"},
        {schema::PrimitiveType{e}, {1, 0, 0, 0, 0, 0, 0, 0}, "enum 1 One"},
        {schema::PrimitiveType{e}, {0, 0, 0, 0, 0, 0, 0, 0x80}, "unsigned integer exceeds i64"},
        {schema::PrimitiveType{f}, {1, 0, 0, 0, 0, 0, 0, 0x80}, "flags 9223372036854775809 Low High Low2"},
        {schema::PrimitiveType{prim::PackedUnsigned{}}, {0x05, 0x00}, "uint 1"},
        {schema::PrimitiveType{prim::PackedUnsigned{}}, {0x05, 0x00, 0x00}, "expected 2 bytes, got 3"},
        {schema::PrimitiveType{prim::PackedUnsigned{}}, {}, "expected 1 bytes, got 0"},
        {schema::PrimitiveType{prim::FormId{{core::Signature("NPC_")}}}, {1, 2, 0, 0}, "form_id 513"},
        {schema::PrimitiveType{prim::Unused{2}}, {0}, "expected 2 bytes, got 1"},
        {schema::PrimitiveType{prim::Bytes{3}}, {1, 2, 3}, "bytes 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.type, c.data).text, c.expected) << c.type.name();
}

TEST(Primitive, FloatsScaleAndRoundHalvesToEven) {
    struct Case {
        double stored;
        double scale;
        std::int32_t digits;
        double expected;
    };
    const std::vector<Case> cases = {
        {1.23456, 1.0, 2, 1.23},  {0.125, 1.0, 2, 0.12},          {0.375, 1.0, 2, 0.38},
        {2.5, 1.0, 0, 2.0},       {3.5, 1.0, 0, 4.0},             {-2.5, 1.0, 0, -2.0},
        {1.5, 2.0, prim::kNoRounding, 3.0},                       {123.456, 1.0, 400, 123.456},
        {123.456, 1.0, 2147483647, 123.456},                      {1e300, 1.0, 6, 1e300},
        {1234.5, 1.0, -2, 1200.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scale_and_round(c.stored, c.scale, c.digits), c.expected)
            << c.stored << " x" << c.scale << " digits " << c.digits;
    }
    EXPECT_TRUE(std::isnan(scale_and_round(std::nan(""), 1.0, 2)));
    EXPECT_TRUE(std::isinf(scale_and_round(1e308, 10.0, 2)));

    // Rounding follows ties-to-even whatever the current rounding mode.
    EXPECT_EQ(round_half_even(0.5), 0.0);
    EXPECT_EQ(round_half_even(1.5), 2.0);
    EXPECT_EQ(round_half_even(-1.5), -2.0);
    EXPECT_EQ(round_half_even(-0.4), -0.0);

    // A 4-byte float widens exactly.
    const float f = 0.1f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const Bytes data{std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16), std::uint8_t(bits >> 24)};
    std::optional<InlineEncoding> chosen;
    auto v = decode_primitive(schema::PrimitiveType{prim::Float{4, schema::ByteOrder::LittleEndian, 1.0, 6}}, data,
                              false, std::nullopt, chosen, "P");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->get_if<double>(), 0.10000000149011612);
    EXPECT_EQ(decode(schema::PrimitiveType{prim::Float{2, schema::ByteOrder::LittleEndian, 1.0, 6}}, {0, 0}).text,
              "unsupported float width 2");
}

TEST(Primitive, StringLayouts) {
    schema::StringType z{"windows_1252", false, true, {}, {}, {}, {}};
    schema::StringType prefixed{"utf8", false, false, {}, schema::StringLengthPrefix{2, 2}, {}, {}};
    schema::StringType trailing{"utf8", false, false, 3u, {}, std::uint8_t(0x7C), {}};
    schema::StringType localized{"windows_1252", true, true, {}, {}, {}, {}};
    schema::StringType odd{"ebcdic", false, false, {}, {}, {}, {}};
    struct Case {
        schema::StringType type;
        Bytes data;
        bool localized_view;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {z, {'I', 'r', 'o', 'n', 0, 'x', 'y'}, false, "text Iron"},
        {prefixed, {3, 0, 'a', 'b', 'c'}, false, "text abc"},
        {prefixed, {4, 0, 'a', 'b', 'c'}, false, "expected 6 bytes, got 5"},
        {prefixed, {4}, false, "expected 2 bytes, got 1"},
        {trailing, {'a', 'b', 'c', 0x7C}, false, "text abc"},
        {trailing, {'a', 'b', 'c', 0x7D}, false, "expected structural terminator 0x7C, got 0x7D"},
        {trailing, {}, false, "string is missing its structural terminator"},
        {trailing, {'a', 'b', 0x7C}, false, "expected 3 bytes, got 2"},
        {localized, {0x2A, 0, 0, 0}, true, "uint 42"},
        {localized, {0x2A, 0, 0}, true, "expected 4 bytes, got 3"},
        {localized, {0x2A, 0, 0}, false, "text *"},
        {odd, {'a'}, false, "string encoding ebcdic requires a custom decoder"},
        {schema::StringType{"utf8", false, false, {}, {}, {}, {}}, {'a', 0xC3}, false,
         "incomplete utf-8 byte sequence from index 1"},
        {schema::StringType{"utf8", false, false, {}, {}, {}, {}}, {'a', 0xFF, 'b'}, false,
         "invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(string_type(c.type), c.data, c.localized_view).text, c.expected);
    }
}

TEST(Primitive, ForcedEncodingsOfLocalizableStrings) {
    const auto lstring = [](std::string encoding) {
        return string_type(schema::StringType{std::move(encoding), true, false, {}, {}, {}, {}});
    };
    const auto plain = string_type(schema::StringType{"windows_1252", false, false, {}, {}, {}, {}});
    const Bytes cafe{'c', 'a', 'f', 0xC3, 0xA9};
    struct Case {
        schema::PrimitiveType type;
        Bytes data;
        InlineEncoding forced;
        std::string expected;
        std::optional<InlineEncoding> chosen;
    };
    const std::vector<Case> cases = {
        {lstring("windows_1252"), cafe, InlineEncoding::PreferUtf8, "text caf\xC3\xA9", InlineEncoding::Utf8},
        {lstring("windows_1252"), {'c', 'a', 'f', 'e'}, InlineEncoding::PreferUtf8, "text cafe", std::nullopt},
        {lstring("windows_1252"), {0xE9}, InlineEncoding::PreferUtf8, "text \xC3\xA9", std::nullopt},
        {lstring("utf8"), cafe, InlineEncoding::Utf8, "text caf\xC3\xA9", std::nullopt},
        {lstring("windows_1252"), cafe, InlineEncoding::Utf8, "text caf\xC3\xA9", InlineEncoding::Utf8},
        {lstring("windows_1252"), {0xE9}, InlineEncoding::Utf8, "incomplete utf-8 byte sequence from index 0",
         InlineEncoding::Utf8},
        {lstring("localized"), {0xE9}, InlineEncoding::Windows1252, "text \xC3\xA9", std::nullopt},
        {lstring("utf8"), {0xE9}, InlineEncoding::Windows1252, "text \xC3\xA9", InlineEncoding::Windows1252},
        {plain, cafe, InlineEncoding::Utf8, "text caf\xC3\x83\xC2\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = decode(c.type, c.data, false, c.forced);
        EXPECT_EQ(out.text, c.expected);
        EXPECT_EQ(out.chosen, c.chosen) << c.expected;
    }
}

TEST(Primitive, EveryWindows1252Byte) {
    const auto type = string_type(schema::StringType{"windows_1252", false, false, {}, {}, {}, {}});
    for (int b = 0; b < 256; ++b) {
        std::string expected;
        text::append_utf8(expected, text::windows_1252_code_point(std::uint8_t(b)));
        EXPECT_EQ(decode(type, {std::uint8_t(b)}).text, "text " + expected) << b;
    }
    // Spot checks against the WHATWG table.
    EXPECT_EQ(decode(type, {0x80}).text, "text \xE2\x82\xAC");  // euro sign
    EXPECT_EQ(decode(type, {0x81}).text, "text \xC2\x81");      // unassigned: C1 control of the same value
    EXPECT_EQ(decode(type, {0x9F}).text, "text \xC5\xB8");      // Y with diaeresis
    EXPECT_EQ(decode(type, {0xFF}).text, "text \xC3\xBF");
}

// Texts are checked for high bytes several at a time: one high byte anywhere in texts of many
// lengths still decodes, and a text without one borrows its bytes.
TEST(Primitive, Windows1252HighByteAtEveryPosition) {
    const auto type = string_type(schema::StringType{"windows_1252", false, false, {}, {}, {}, {}});
    for (std::size_t len = 0; len <= 19; ++len) {
        Bytes ascii(len, 'a');
        std::optional<InlineEncoding> chosen;
        auto plain = decode_primitive(type, ascii, false, std::nullopt, chosen, "P");
        ASSERT_TRUE(plain);
        EXPECT_TRUE(plain->get_if<StringValue>()->text.is_borrowed() || len == 0) << len;
        EXPECT_EQ(plain->get_if<StringValue>()->text.text(), std::string(len, 'a'));
        for (std::size_t at = 0; at < len; ++at) {
            Bytes data = ascii;
            data[at] = 0xE9;
            std::string expected(len, 'a');
            expected.replace(at, 1, "\xC3\xA9");
            EXPECT_EQ(decode(type, data).text, "text " + expected) << len << " " << at;
        }
    }
}

TEST(Primitive, Sizes) {
    const auto node_of = [](schema::SchemaNodeKind::Value kind) {
        schema::SchemaNode n;
        n.path = "N";
        n.kind.value = std::move(kind);
        return n;
    };
    const auto primitive = [&](schema::PrimitiveType t) { return node_of(schema::SchemaNodeKind::Primitive{std::move(t)}); };
    const auto f32 = schema::PrimitiveType{prim::Float{4, schema::ByteOrder::LittleEndian, 1.0, 6}};

    schema::SchemaNodeKind::Array arr;
    arr.element = schema::Box<schema::SchemaNode>(primitive(f32));
    arr.count.value = schema::count::Fixed{3};
    schema::SchemaNodeKind::Struct st;
    st.fields.push_back(primitive(schema::PrimitiveType{prim::Integer{{4, false, schema::ByteOrder::LittleEndian}}}));
    st.fields.push_back(node_of(arr));
    EXPECT_EQ(fixed_node_size(node_of(st)), 16u);
    schema::SchemaNodeKind::OptionalStruct opt;
    opt.fields = st.fields;
    EXPECT_EQ(fixed_node_size(node_of(opt)), std::nullopt);

    const auto z = primitive(string_type(schema::StringType{"utf8", false, true, {}, {}, {}, {}}));
    const auto zt = primitive(string_type(schema::StringType{"utf8", false, true, {}, {}, std::uint8_t(0x42), {}}));
    const auto l = primitive(string_type(schema::StringType{"utf8", true, true, 9u, {}, {}, {}}));
    const Bytes in{0x41, 0x00, 0x42};
    EXPECT_EQ(node_data_size_with_resolver(z, in, false).value(), 2u);
    EXPECT_EQ(node_data_size_with_resolver(zt, in, false).value(), 3u);
    EXPECT_EQ(node_data_size_with_resolver(l, in, true).value(), 4u);
    EXPECT_EQ(node_data_size_with_resolver(l, in, false).value(), 9u);
    EXPECT_EQ(fixed_node_size(l), std::nullopt);

    // Count prefixes.
    const schema::IntegerType u16{2, false, schema::ByteOrder::LittleEndian};
    EXPECT_EQ(decode_unsigned_integer(u16, Bytes{3, 0, 0}, "A").value(), 3u);
    EXPECT_EQ(array_prefix_size(2, 0, Bytes{3, 0, 0}, "A").value(), 3u);
    EXPECT_EQ(array_prefix_size(2, 0, Bytes{3, 0, 7}, "A").error().message, "expected array prefix terminator 0x00, got 0x07");
    EXPECT_EQ(array_prefix_size(2, 0, Bytes{3, 0}, "A").error().message, "array count prefix is missing its terminator");
    EXPECT_EQ(decode_unsigned_integer({2, true, schema::ByteOrder::LittleEndian}, Bytes{3, 0}, "A").error().message,
              "array count prefix must be unsigned");
    EXPECT_EQ(decode_unsigned_integer({3, false, schema::ByteOrder::LittleEndian}, Bytes{3, 0, 0}, "A").error().message,
              "unsupported integer width 3");
    EXPECT_EQ(decode_packed_unsigned(Bytes{0x10}, "A")->value, 4u);
    EXPECT_EQ(read_string_length(3, Bytes{1, 0, 0}, "A").error().message, "unsupported string length prefix width 3");

    // The shared writer is the reader's inverse.
    std::uint8_t out[8] = {};
    store_unsigned(out, 0x0102030405060708ULL, 8, schema::ByteOrder::BigEndian);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(load_unsigned(out, 8, schema::ByteOrder::BigEndian), 0x0102030405060708ULL);
    EXPECT_EQ(sign_extend(0xFF, 1), -1);
}

}  // namespace
}  // namespace orvex::semantic

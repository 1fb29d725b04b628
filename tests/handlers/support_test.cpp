/*
 * Exercises the handler support helpers in three groups. Configuration readers turn JSON keys into
 * typed values and report the exact failing key or element. Value readers narrow semantic
 * FieldValues to integers, u32 and form ids, and search nested structs and arrays by path or name.
 * The number-text helpers format doubles in a general style with a given precision and parse
 * integers with signs, hex prefixes and whitespace. Every expected failure is built by failed(),
 * so whole error strings are compared, including the handler id taken from kId.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "handlers/support/config.hpp"
#include "handlers/support/number_text.hpp"
#include "handlers/support/values.hpp"

namespace orvex::handlers {
namespace {
namespace support_cases {

using semantic::FieldValue;
using semantic::NamedValue;
using semantic::SharedBytes;

// Must match the id inside failed()'s prefix, or every error comparison fails.
constexpr std::string_view kId = "test.handler";

template <class T>
std::string error_of(const semantic::SemanticResult<T>& r) {
    // Returns an empty string on success, so a mismatch prints the actual error text.
    return r ? std::string() : r.error().to_string();
}
std::string failed(std::string_view message) { return "semantic handler test.handler failed: " + std::string(message); }

TEST(ConfigReaders, NullConfigurationFailsRequiredReadersAndEmptiesOptionalOnes) {
    // A default Json is null. Required readers fail, each with its own message, while the optional
    // readers succeed and hold nullopt.
    const Json null;
    EXPECT_EQ(error_of(configured_text(kId, null, "k")), failed("record metadata callback requires string configuration `k`"));
    EXPECT_EQ(error_of(configuration_string(kId, null, "k")), failed("integer lookup requires k"));
    EXPECT_EQ(error_of(configured_byte(kId, null, "k")), failed("record metadata callback requires byte configuration `k`"));
    EXPECT_EQ(error_of(configured_u64(kId, null, "k")), failed("configuration key k is not an unsigned integer"));
    EXPECT_EQ(error_of(configured_i64(kId, null, "k")), failed("configuration key k is not a signed integer"));
    EXPECT_EQ(error_of(configured_bool(kId, null, "k")), failed("configuration key k is not a boolean"));
    EXPECT_EQ(error_of(configured_u8_array(kId, null, "k")), failed("callback configuration `k` must be an array"));
    EXPECT_EQ(error_of(configured_signature(kId, null, "k")),
              failed("record metadata callback requires string configuration `k`"));
    EXPECT_EQ(*configured_optional_text(kId, null, "k"), std::nullopt);
    EXPECT_EQ(*configured_optional_bool(kId, null, "k"), std::nullopt);

    // A key that is present but null is an error for optional readers, unlike an absent key.
    const Json present_null = Json::parse(R"({"k": null})");
    EXPECT_EQ(error_of(configured_optional_text(kId, present_null, "k")), failed("callback configuration `k` must be a string"));
    EXPECT_EQ(error_of(configured_optional_bool(kId, present_null, "k")), failed("callback configuration `k` must be a boolean"));
}

TEST(ConfigReaders, NumberKinds) {
    struct Case {
        const char* json;
        bool byte_ok, u64_ok, i64_ok;
    };
    // Byte accepts 0 to 255, u64 any nonnegative integer, and i64 the signed range. Any number
    // written with a decimal point or an exponent is rejected by all three, even when its value is
    // integral. For example, 9223372036854775808 passes only u64.
    const std::vector<Case> cases{
        {"255", true, true, true},     {"256", false, true, true},    {"-1", false, false, true},
        {"1.0", false, false, false},  {"-0.0", false, false, false},
        {"5e0", false, false, false},  {"0", true, true, true},
        {"9223372036854775807", false, true, true},
        {"9223372036854775808", false, true, false},
        {"-9223372036854775808", false, false, true},
    };
    for (const auto& c : cases) {
        const Json cfg = Json::parse(std::string(R"({"k": )") + c.json + "}");
        EXPECT_EQ(bool(configured_byte(kId, cfg, "k")), c.byte_ok) << c.json;
        EXPECT_EQ(bool(configured_u64(kId, cfg, "k")), c.u64_ok) << c.json;
        EXPECT_EQ(bool(configured_i64(kId, cfg, "k")), c.i64_ok) << c.json;
    }
    // Integers written by C++ code count by their value, not by how nlohmann stores them.
    Json cfg;
    cfg["k"] = std::int64_t{7};
    EXPECT_EQ(*configured_byte(kId, cfg, "k"), 7);
}

TEST(ConfigReaders, SignaturesArraysAndMatrices) {
    EXPECT_EQ(*parse_configured_signature(kId, "n", "NPC_"), core::Signature("NPC_"));
    // "NP\xC3\xA9" is four bytes long but fails because two of them are at or above 0x80.
    for (std::string_view bad : {"NPC", "NPC__", "NP\xC3\xA9"})
        EXPECT_EQ(error_of(parse_configured_signature(kId, "n", bad)), failed("callback configuration `n` must be four ASCII bytes"));
    // NUL and control bytes are accepted as long as each is below 0x80.
    EXPECT_TRUE(parse_configured_signature(kId, "n", std::string_view("\0\x01\x02\x7F", 4)));

    // One configuration serves every array reader. Each error names the first bad element by its
    // index path.
    const Json cfg = Json::parse(R"({
        "bytes": [1, 2, 300], "rows": [["a","b","c"],["d","e"]], "empty_rows": [[], []],
        "sigs": ["EDID", "MODL", "TOOLONG"], "paths": [{"path":"A","signature":"MODL"}, "x"],
        "pairs": [[1, 2], [3, -1]], "bytes3": [[1,2,3],[4,5,256]]})");
    EXPECT_EQ(error_of(configured_u8_array(kId, cfg, "bytes")), failed("callback configuration `bytes[2]` must be a byte"));
    EXPECT_EQ(error_of(configured_text_matrix(kId, cfg, "rows", 3)), failed("callback configuration `rows[1]` must contain 3 strings"));
    // A width of 0 accepts empty rows and still reports both of them.
    EXPECT_EQ(configured_text_matrix(kId, cfg, "empty_rows", 0)->size(), 2u);
    EXPECT_EQ(error_of(configured_signature_list(kId, cfg, "sigs")),
              failed("callback configuration `sigs[2]` must be four ASCII bytes"));
    // The first element is a valid object, and the string "x" fails as having no path.
    EXPECT_EQ(error_of(configured_subrecord_paths(kId, cfg, "paths")), failed("callback configuration `paths[1].path` is missing"));
    EXPECT_EQ(error_of(configured_u64_pairs(kId, cfg, "pairs")), failed("callback configuration `pairs[1][1]` must be unsigned"));
    EXPECT_EQ(error_of(configured_u8_matrix(kId, cfg, "bytes3", 3)), failed("callback configuration `bytes3[1][2]` must be a byte"));
    // Reading numbers as text fails at index 0, the first element checked.
    EXPECT_EQ(error_of(configured_text_array(kId, cfg, "bytes")), failed("callback configuration `bytes[0]` must be text"));
}

TEST(ConfigReaders, ReadConfiguredInteger) {
    auto read = [](std::vector<std::uint8_t> payload, const char* json) {
        return read_configured_integer(kId, Json::parse(json), "function", payload);
    };
    // Offset 1 and width 2 take bytes 02 03. Little-endian gives 0x0302 = 770, and big-endian
    // (next line) gives 0x0203 = 515.
    EXPECT_EQ(*read({1, 2, 3}, R"({"function_offset":1,"function_width":2,"function_signed":false,"function_byte_order":"little"})"), 770);
    EXPECT_EQ(*read({1, 2, 3}, R"({"function_offset":1,"function_width":2,"function_signed":false,"function_byte_order":"big"})"), 515);
    // Three FF bytes sign-extend to -1 when signed and give 16777215 when unsigned.
    EXPECT_EQ(*read({0xFF, 0xFF, 0xFF}, R"({"function_offset":0,"function_width":3,"function_signed":true,"function_byte_order":"little"})"), -1);
    EXPECT_EQ(*read({0xFF, 0xFF, 0xFF}, R"({"function_offset":0,"function_width":3,"function_signed":false,"function_byte_order":"little"})"), 16777215);
    const std::vector<std::uint8_t> ff8(8, 0xFF);
    EXPECT_EQ(*read(ff8, R"({"function_offset":0,"function_width":8,"function_signed":true,"function_byte_order":"big"})"), -1);
    struct Case {
        std::vector<std::uint8_t> payload;
        const char* json;
        const char* problem;
    };
    // All eight FF bytes unsigned exceed i64. Width must be at most 8, and a numeric signed flag
    // counts as missing. The byte order is case-sensitive, but a range that does not fit is
    // reported before a bad byte order. An offset of u64 max plus width 1 reports an overflow
    // rather than an out-of-range payload.
    const std::vector<Case> cases{
        {ff8, R"({"function_offset":0,"function_width":8,"function_signed":false,"function_byte_order":"big"})", "value exceeds i64"},
        {{1, 2, 3}, R"({"function_offset":2,"function_width":2,"function_signed":false,"function_byte_order":"little"})", "range exceeds the callback payload"},
        {{1, 2, 3}, R"({"function_offset":0,"function_width":2,"function_signed":false,"function_byte_order":"Little"})", "byte order is invalid"},
        {{1, 2, 3}, R"({"function_offset":2,"function_width":2,"function_signed":false,"function_byte_order":"Little"})", "range exceeds the callback payload"},
        {{1}, R"({"function_offset":18446744073709551615,"function_width":1,"function_signed":false,"function_byte_order":"big"})", "range overflowed"},
        {{1}, R"({"function_width":1})", "offset is missing"},
        {{1}, R"({"function_offset":0,"function_width":9})", "width is invalid"},
        {{1}, R"({"function_offset":0,"function_width":1,"function_signed":1})", "signed flag is missing"},
        {{1}, R"({"function_offset":0,"function_width":1,"function_signed":true})", "byte order is missing"},
    };
    // Every problem text is prefixed with the "function" key prefix and the word "integer".
    for (const auto& c : cases) EXPECT_EQ(error_of(read(c.payload, c.json)), failed(std::string("function integer ") + c.problem)) << c.json;
}

NamedValue member(std::string_view path, std::string_view name, FieldValue v) {
    // Path and name are borrowed views of string literals.
    return NamedValue{SharedBytes::borrowed(path), SharedBytes::borrowed(name), std::nullopt, std::move(v), 0, 0, 0};
}

TEST(ValueReaders, IntegersAndNarrowing) {
    EXPECT_EQ(*callback_integer(FieldValue(semantic::EnumValue{-5, std::nullopt}), kId), -5);
    // Flags values count as integers, and ~0 survives as CallbackInteger(~0ull).
    EXPECT_EQ(*callback_integer(FieldValue(semantic::FlagsValue{~0ull, {}}), kId), CallbackInteger(~0ull));
    // Every non-integer kind is rejected with the same message, including a float and an absent
    // value.
    for (const FieldValue& v : {FieldValue::from_float(1), FieldValue::from_string({}), FieldValue::from_bytes({}),
                                FieldValue(semantic::FormIdValue{}), FieldValue(semantic::StructValue{}),
                                FieldValue(semantic::ArrayValue{}), FieldValue::absent()})
        EXPECT_EQ(error_of(callback_integer(v, kId)), failed("callback requires an integer value"));

    // callback_u32 accepts the range from -2147483648 to 4294967295. The lowest value maps to
    // 0x80000000 and one step past either end fails.
    EXPECT_EQ(*callback_u32(-CallbackInteger(2147483648), kId), 0x80000000u);
    EXPECT_EQ(*callback_u32(4294967295, kId), 4294967295u);
    for (CallbackInteger bad : {-CallbackInteger(2147483649), CallbackInteger(4294967296)})
        EXPECT_EQ(error_of(callback_u32(bad, kId)), failed("callback value exceeds 32 bits"));

    EXPECT_EQ(*callback_form_id(FieldValue(semantic::FormIdValue{0xFF000001u, {}}), kId), 0xFF000001u);
    // Plain integers are accepted as form ids, and -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(*callback_form_id(FieldValue::from_int(-1), kId), 4294967295u);
    EXPECT_EQ(error_of(callback_form_id(FieldValue::from_uint(4294967296), kId)), failed("callback value exceeds 32 bits"));
    EXPECT_EQ(error_of(callback_form_id(FieldValue::from_string({}), kId)), failed("callback requires an integer value"));
}

TEST(ValueReaders, ScopedSearches) {
    // [ {X: int 1, Y: {X: ...}} , {X: form 7} ] inside a struct.
    semantic::StructValue first;
    first.members.push_back(member("P/X", "Ex", FieldValue::from_int(1)));
    first.members.push_back(member("P/X", "Ex2", FieldValue(semantic::FormIdValue{5, {}})));
    semantic::StructValue second;
    second.members.push_back(member("P/X", "Ex", FieldValue(semantic::FormIdValue{7, {}})));
    second.members.push_back(member("P/S", "Es", FieldValue::from_string(SharedBytes::borrowed(std::string_view("txt")))));
    semantic::ArrayValue arr;
    arr.elements.emplace_back(std::move(first));
    arr.elements.emplace_back(std::move(second));
    semantic::StructValue outer;
    outer.members.push_back(member("P", "List", FieldValue(std::move(arr))));
    const FieldValue root(std::move(outer));

    // The search walks members in order and descends into arrays, so the int member Ex in the
    // first struct is found before any form id.
    const auto* m = scoped_named_value(root, "P/X");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name.text(), "Ex");
    EXPECT_EQ(scoped_named_value(root, "P")->name.text(), "List");  // a member before its contents
    EXPECT_EQ(scoped_named_value_by_name(root, "Es")->path.text(), "P/S");
    ASSERT_NE(scoped_form_id(root, "P/X"), nullptr);
    EXPECT_EQ(scoped_form_id(root, "P/X")->form_id, 7u);  // the first struct gives none
    EXPECT_EQ(scoped_string(root, "P/S"), "txt");
    // P/X members exist, but none holds a string, so the search gives nothing.
    EXPECT_EQ(scoped_string(root, "P/X"), std::nullopt);
    // A non-struct root or a struct with no members yields nullptr.
    EXPECT_EQ(scoped_named_value(FieldValue::from_int(1), "P"), nullptr);
    EXPECT_EQ(scoped_named_value(FieldValue(semantic::StructValue{}), "P"), nullptr);
}

TEST(NumberText, FormatDelphiGeneralWorkedTable) {
    struct Case {
        double x;
        const char* p6;
        const char* p5;
    };
    // Ties on exact values round to even: 1234565 gives 1.23456E006 and 1234575 gives 1.23458E006.
    // The exponent has at least three digits and a sign only when negative. Output switches to
    // exponent form below 0.0001 or when more digits than the precision are needed, as 123456 at
    // precision 5 shows. NaN prints as NAN whatever its sign.
    const std::vector<Case> cases{
        {0, "0", "0"},
        {-0.0, "-0", "-0"},
        {1, "1", "1"},
        {-2.5, "-2.5", "-2.5"},
        {100, "100", "100"},
        {123456, "123456", "1.2346E005"},
        {1234567, "1.23457E006", "1.2346E006"},
        {1234565, "1.23456E006", "1.2346E006"},
        {1234575, "1.23458E006", "1.2346E006"},
        {999999.5, "1E006", "1E006"},
        {12345.678, "12345.7", "12346"},
        {3.14159265, "3.14159", "3.1416"},
        {2.0 / 3.0, "0.666667", "0.66667"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "1E-005", "1E-005"},
        {-0.000123456789, "-0.000123457", "-0.00012346"},
        {1e21, "1E021", "1E021"},
        {5e-324, "4.94066E-324", "4.9407E-324"},
        {std::numeric_limits<double>::max(), "1.79769E308", "1.7977E308"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN", "NAN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NAN", "NAN"},
        {std::numeric_limits<double>::infinity(), "INF", "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF", "-INF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_delphi_general(6, c.x), c.p6) << c.x;
        EXPECT_EQ(format_delphi_general(5, c.x), c.p5) << c.x;
    }
    // Precision must lie between 1 and 17; 0 and 18 throw.
    EXPECT_THROW(format_delphi_general(0, 1.0), std::out_of_range);
    EXPECT_THROW(format_delphi_general(18, 1.0), std::out_of_range);
}

// The digits and exponent agree with the C library's "%.*e" for any double and precision.
TEST(NumberText, FormatDelphiGeneralAgreesWithPrintf) {
    // The C locale makes snprintf use '.' as the decimal point, which the digit extraction below
    // relies on.
    std::setlocale(LC_NUMERIC, "C");
    // A fixed seed keeps the 20000 random bit patterns, subnormals included, the same on every
    // run.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        double x = std::bit_cast<double>(rng());
        if (!std::isfinite(x)) continue;
        const int p = 1 + int(rng() % 17);
        char buf[64];
        // Precision p-1 after the point gives p significant digits. The magnitude is used because
        // the sign is checked separately at the end.
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, std::fabs(x));
        std::string ref(buf);
        const auto epos = ref.find('e');
        std::string digits;
        for (char c : ref.substr(0, epos))
            if (c != '.') digits.push_back(c);
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        const int e = std::stoi(ref.substr(epos + 1));
        const std::string got = format_delphi_general(p, x);
        // Rebuild the same digits from our text.
        std::string g = got;
        if (!g.empty() && g[0] == '-') g.erase(0, 1);
        int ge = 0;
        std::string gd;
        if (auto E = g.find('E'); E != std::string::npos) {
            ge = std::stoi(g.substr(E + 1));
            for (char c : g.substr(0, E))
                if (c != '.') gd.push_back(c);
        } else {
            const auto dot = g.find('.');
            const std::string intpart = g.substr(0, dot);
            const std::string frac = dot == std::string::npos ? "" : g.substr(dot + 1);
            std::string all = intpart + frac;
            const auto first = all.find_first_not_of('0');
            gd = first == std::string::npos ? "0" : all.substr(first);
            // In fixed notation, the exponent is found from the first nonzero digit. For example,
            // "0.000123457" gives intpart "0" and first = 4, so ge = 1 - 4 - 1 = -4.
            ge = first == std::string::npos ? 0 : int(intpart.size()) - int(first) - 1;
            while (gd.size() > 1 && gd.back() == '0') gd.pop_back();
        }
        ASSERT_EQ(gd, digits) << ref << " vs " << got;
        ASSERT_EQ(ge, e) << ref << " vs " << got;
        // The leading minus must match the sign bit, so -0.0 must print with its sign.
        ASSERT_EQ(got[0] == '-', std::signbit(x)) << got;
    }
}

TEST(NumberText, ParseDelphiInteger) {
    struct Ok {
        const char* text;
        std::int64_t value;
    };
    const std::vector<Ok> ok{
        {"42", 42}, {"+42", 42}, {" \t42\u2003", 42}, {"-42", -42}, {"-+5", -5}, {"++5", 5}, {"$FF", 255},
        {"$ff", 255}, {"0x1F", 31}, {"0X1f", 31}, {"-$10", -16}, {"$+10", 16}, {"0", 0}, {"0x0", 0}, {"-0", 0},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"-$8000000000000000", INT64_MIN},
    };
    for (const auto& c : ok) EXPECT_EQ(*parse_delphi_integer(c.text, kId), c.value) << c.text;

    struct Bad {
        const char* text;
        const char* message;
    };
    // Values that fit in u64 but not i64 report exceeds or below. Anything larger fails in the
    // digit parser. The quoted text is what remains after trimming and removing the first sign, as
    // "--5" quoted as "-5" shows, and control and non-ASCII characters are escaped.
    const std::vector<Bad> bad{
        {"9223372036854775808", "integer edit value 9223372036854775808 exceeds i64"},
        {"$FFFFFFFFFFFFFFFF", "integer edit value $FFFFFFFFFFFFFFFF exceeds i64"},
        {"-9223372036854775809", "integer edit value -9223372036854775809 is below i64"},
        {"18446744073709551616", "invalid integer edit value \"18446744073709551616\": number too large to fit in target type"},
        {"", "invalid integer edit value \"\": cannot parse integer from empty string"},
        {"   ", "invalid integer edit value \"\": cannot parse integer from empty string"},
        {"+", "invalid integer edit value \"\": cannot parse integer from empty string"},
        {"-", "invalid integer edit value \"\": cannot parse integer from empty string"},
        {"$", "invalid integer edit value \"$\": cannot parse integer from empty string"},
        {"0x", "invalid integer edit value \"0x\": cannot parse integer from empty string"},
        {"--5", "invalid integer edit value \"-5\": invalid digit found in string"},
        {"$+", "invalid integer edit value \"$+\": invalid digit found in string"},
        {"$-10", "invalid integer edit value \"$-10\": invalid digit found in string"},
        {"1 2", "invalid integer edit value \"1 2\": invalid digit found in string"},
        {"0b101", "invalid integer edit value \"0b101\": invalid digit found in string"},
        {"x1", "invalid integer edit value \"x1\": invalid digit found in string"},
        {"1.5", "invalid integer edit value \"1.5\": invalid digit found in string"},
        {"1\"\\\x01\u00a0x", "invalid integer edit value \"1\\\"\\\\\\u{1}\\u{a0}x\": invalid digit found in string"},
    };
    for (const auto& c : bad) EXPECT_EQ(error_of(parse_delphi_integer(c.text, kId)), failed(c.message)) << c.text;
}

}  // namespace support_cases
}  // namespace
}  // namespace orvex::handlers

// The formatter frame and the number texts: integer frame messages and answers, the float edit
// grammar, sort keys, rounding, numeric components, vectors, colours and digit counts.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <random>

#include "handler_call.hpp"
#include "handlers/present/formatter.hpp"
#include "handlers/present/number_format.hpp"
#include "semantic/handler.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace formatter_frame_cases {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SharedBytes;
using testing::describe;
using testing::HandlerCall;

FieldValue text(std::string_view s) { return FieldValue::from_string(SharedBytes::copy_of(s)); }

// An answer as text, with a parsed value written as "uint:N", "int:N", "float:X" or "bytes:..".
std::string show(const semantic::SemanticResult<HandlerOutput>& r) {
    if (r) {
        if (const auto* v = r->get_if<HandlerOutput::Value>()) {
            if (const auto* u = v->value.get_if<std::uint64_t>()) return "uint:" + std::to_string(*u);
            if (const auto* i = v->value.get_if<std::int64_t>()) return "int:" + std::to_string(*i);
            if (const auto* f = v->value.get_if<double>()) return "float:" + shortest_positional(*f);
        }
    }
    return describe(r);
}

// A formatter on the bare integer frame: display is the decimal, sort key 4 hex digits, kind 11 empty.
constexpr char kProbeId[] = "format.probe";
Answer probe(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kProbeId, "probe"};
    return integer_frame(inv, kFrame, [](InvocationKind kind, std::int64_t v) -> Answer {
        switch (kind) {
            case InvocationKind::DisplayText: return text_output(decimal_text(v));
            case InvocationKind::SortKey: return text_output(sort_key_hex(v, 4));
            case InvocationKind::Validate: return text_output(v == 7 ? unknown_value_text(v) : std::string());
            default: return HandlerOutput{};
        }
    });
}
using Probe = StatelessHandler<kProbeId, probe>;

TEST(FormatterFrame, IntegerFrameKindsAndMessages) {
    const Probe handler;
    const std::string fail = "failed:semantic handler format.probe failed: ";
    struct Case {
        InvocationKind kind;
        std::optional<FieldValue> value;
        std::string expected;
    };
    const Case cases[] = {
        {InvocationKind::ParseEditText, std::nullopt, fail + "probe edit parsing requires text"},
        {InvocationKind::ParseEditText, FieldValue::from_int(5), fail + "probe edit parsing requires text"},
        {InvocationKind::ParseEditText, text(" $1F\t"), "uint:31"},
        {InvocationKind::ParseEditText, text("-5"), "int:-5"},
        {InvocationKind::ParseEditText, text("0"), "uint:0"},
        {InvocationKind::ParseEditText, text("x"), fail + "invalid integer edit value \"x\": invalid digit found in string"},
        {InvocationKind::UnionSelect, std::nullopt, fail + "probe formatting requires an integer"},
        {InvocationKind::DisplayText, text("1"), fail + "callback requires an integer value"},
        {InvocationKind::DisplayText, FieldValue::from_uint(~0ull), fail + "probe value exceeds i64"},
        {InvocationKind::DisplayText, FieldValue::from_int(-1), "text:-1"},
        {InvocationKind::SortKey, FieldValue::from_int(-1), "text:FFFFFFFFFFFFFFFF"},
        {InvocationKind::SortKey, FieldValue(semantic::EnumValue{0x1F, std::nullopt}), "text:001F"},
        {InvocationKind::Validate, FieldValue::from_uint(7), "text:<Unknown: 7>"},
        {InvocationKind::UnionSelect, FieldValue::from_uint(7), "none"},
    };
    for (const auto& c : cases) {
        HandlerCall call;
        call.as(c.kind);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(handler)), c.expected) << int(c.kind);
    }
}

TEST(FormatterFrame, FloatEditGrammar) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view text;
        double value;
    };
    const Case accepted[] = {
        {"1.5", 1.5},     {"+2", 2},          {"-0.25", -0.25},       {".5", 0.5},      {"7.", 7},
        {"1e3", 1000},    {"2.5E-1", 0.25},   {"1e+2", 100},          {"inf", inf},     {"-Infinity", -inf},
        {"INF", inf},     {"\t 3 \n", 3},     {"\u3000 4\u00a0", 4},  {"1e400", inf},   {"-1e400", -inf},
        {"1e-400", 0},    {"0e999999", 0},    {"1e-310", 1e-310},     {"4.9e-324", 5e-324},    {"0.000001e7", 10},     {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& c : accepted) {
        auto v = parse_edit_float(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    for (std::string_view nan : {"nan", "NaN", "-nAn"}) EXPECT_TRUE(std::isnan(parse_edit_float(nan).value_or(0))) << nan;

    const std::string_view refused[] = {"nan(1)", "0x1p3", "0x10", "1e", "1e+", ".", "+", "-", "1.2.3", "infinit",
                                        "1_0", "1,5", "e5", "--1", "1 2", "infinityx"};
    for (auto t : refused) EXPECT_EQ(parse_edit_float(t).error(), "invalid float literal") << t;
    for (std::string_view t : {"", "  ", "\u2003"})
        EXPECT_EQ(parse_edit_float(t).error(), "cannot parse float from empty string") << t;

    auto bad = parse_float_edit("format.scaled_int4", "scaled integer", " 1,5\t");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "semantic handler format.scaled_int4 failed: invalid scaled integer edit value \" 1,5\\t\": invalid float literal");
}

TEST(FormatterFrame, RoundingTiesToEvenAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, std::int64_t> cases[] = {
        {0.5, 0},   {1.5, 2},    {2.5, 2},     {-0.5, 0},   {-1.5, -2}, {-2.5, -2}, {2.4999, 2},
        {12345.6, 12346}, {1e19, INT64_MAX}, {-1e19, INT64_MIN}, {9223372036854775807.0, INT64_MAX},
        {-9223372036854775808.0, INT64_MIN}, {nan, 0}, {std::numeric_limits<double>::infinity(), INT64_MAX},
        {4503599627370497.0, 4503599627370497},
    };
    for (auto [x, expected] : cases) EXPECT_EQ(round_half_even_i64(x), expected) << x;
}

// ---- number text ----

std::string component(const FieldValue& v, DigitCount digits) {
    auto r = format_numeric_component("format.vec3", v, digits);
    return r ? *r : "failed:" + r.error().to_string();
}

TEST(NumberFormat, NumericComponents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        DigitCount digits;
        std::string expected;
    };
    const Case cases[] = {
        {0.125, 2, "0.12"},  {0.375, 2, "0.38"},  {1.5, 3, "1.5"},       {2.0, 3, "2"},      {10.0, 0, "10"},
        {-0.0004, 3, "0"},   {-0.3, 0, "0"},      {0.5, 0, "0"},         {1.5, 0, "2"},      {2.5, 0, "2"},
        {2.675, 2, "2.67"},  {-0.0, 5, "0"},      {-0.0, {}, "0"},       {0.0, {}, "0"},     {nan, 3, "NaN"},
        {inf, 3, "+Inf"},    {-inf, {}, "-Inf"},  {0.1, {}, "0.1"},      {100.0, {}, "100"}, {-2.5e-7, {}, "-0.00000025"},
        {1e21, {}, "1000000000000000000000"},      {1e23, {}, "1" + std::string(23, '0')},
        {-1.5e300, {}, "-15" + std::string(299, '0')}, {123.456, {}, "123.456"}, {0.001, {}, "0.001"},      {-1.25, 19, "-1.25"},  {1e23, 0, "99999999999999991611392"},
        {5e-324, {}, "0." + std::string(323, '0') + "5"},
        {0.1, 19, "0.1000000000000000056"},
    };
    for (const auto& c : cases) EXPECT_EQ(component(FieldValue::from_float(c.x), c.digits), c.expected) << c.x;
    EXPECT_EQ(component(FieldValue::from_int(-7), 3), "-7");
    EXPECT_EQ(component(FieldValue::from_uint(~0ull), 0), "18446744073709551615");
    EXPECT_EQ(component(text("1"), {}), "failed:semantic handler format.vec3 failed: formatter components must be numeric values");
    EXPECT_EQ(fixed_decimals(-5 / 10000.0, 4), "-0.0005");
    EXPECT_EQ(fixed_decimals(1.5, 6), "1.500000");
    EXPECT_EQ(fixed_decimals(0.00005, 4), "0.0001");  // the binary value lies above the midpoint
}

// Random finite doubles: the shortest text reads back exactly, has no exponent, and has as few
// significant digits as the shortest scientific text.
TEST(NumberFormat, ShortestTextRoundTrips) {
    std::mt19937_64 rng(20261214);
    auto significant = [](std::string_view s) {
        std::string d;
        for (char c : s) {
            if (c == 'e') break;
            if (c >= '0' && c <= '9') d.push_back(c);
        }
        const auto first = d.find_first_not_of('0');
        d = first == std::string::npos ? "" : d.substr(first);
        while (!d.empty() && d.back() == '0') d.pop_back();
        return d.size();
    };
    for (int i = 0; i < 20000; ++i) {
        const double x = std::bit_cast<double>(rng());
        if (!std::isfinite(x) || x == 0) continue;
        const std::string s = shortest_positional(x);
        ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
        double back = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << s;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << s;
        char sci[64];
        const auto e = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
        ASSERT_EQ(significant(s), significant(std::string_view(sci, e.ptr))) << s;
    }
}

// The texts do not follow the host's decimal separator.
TEST(NumberFormat, IndependentOfLocale) {
    struct CommaPoint : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    const char* c_locale = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
        if ((c_locale = std::setlocale(LC_NUMERIC, name)) != nullptr) break;
    if (c_locale == nullptr) {
        std::printf("no decimal-comma C locale installed: only the C++ global locale is changed\n");
    } else {
        char printed[16];
        std::snprintf(printed, sizeof printed, "%.1f", 1.5);
        EXPECT_STREQ(printed, "1,5");  // the host's separator is in force
    }

    EXPECT_EQ(component(FieldValue::from_float(1.5), {}), "1.5");
    EXPECT_EQ(component(FieldValue::from_float(2.25), 1), "2.2");
    EXPECT_EQ(fixed_decimals(0.1, 4), "0.1000");
    EXPECT_EQ(format_delphi_general(5, 12.5), "12.5");
    EXPECT_EQ(parse_edit_float("1.5").value_or(0), 1.5);

    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(previous);
}

FieldValue members(std::vector<FieldValue> values) {
    semantic::StructValue s;
    for (auto& v : values) {
        semantic::NamedValue m;
        m.value = std::move(v);
        s.members.push_back(std::move(m));
    }
    return FieldValue(std::move(s));
}

std::string vec3(const FieldValue& v, DigitCount d) {
    auto r = format_vec3(v, d);
    return r ? *r : "failed:" + r.error().to_string();
}
std::string rgb(const FieldValue& v, bool alpha, DigitCount d, DigitCount ad) {
    auto r = format_rgb(v, alpha, d, ad);
    return r ? *r : "failed:" + r.error().to_string();
}

TEST(NumberFormat, VectorsAndColours) {
    const auto f = FieldValue::from_float;
    EXPECT_EQ(vec3(members({f(1.5), f(2), f(0), f(9)}), {}), "(1.5, 2, 0)");
    EXPECT_EQ(vec3(members({FieldValue::from_int(1), FieldValue::from_int(-2), FieldValue::from_uint(3)}), 6), "(1, -2, 3)");
    EXPECT_EQ(vec3(members({f(1), f(2)}), {}), "failed:semantic handler format.vec3 failed: Vec3 formatter requires three components, got 2");
    EXPECT_EQ(vec3(members({f(1), text("x"), f(3)}), {}),
              "failed:semantic handler format.vec3 failed: formatter components must be numeric values");
    EXPECT_EQ(vec3(f(1), {}), "failed:semantic handler format.vec3 failed: Vec3 formatter requires a struct value");

    EXPECT_EQ(rgb(members({f(255), f(128), f(0), f(1)}), false, {}, {}), "RGB(255, 128, 0)");
    EXPECT_EQ(rgb(members({f(0.5), f(0.25), f(1)}), true, {}, {}),
              "failed:semantic handler format.rgb failed: RGB formatter requires 4 components, got 3");
    EXPECT_EQ(rgb(members({f(0.123456), f(0.25), f(1), f(0.33333)}), true, {}, 2), "RGBA(0.123456, 0.25, 1, 0.33)");
    EXPECT_EQ(rgb(members({f(0.126), f(0.25), f(1), f(0.33333)}), true, 2, {}), "RGBA(0.13, 0.25, 1, 0.33)");
    EXPECT_EQ(rgb(members({f(1), text("x"), f(3)}), false, {}, {}),
              "failed:semantic handler format.rgb failed: formatter components must be numeric values");
}

TEST(NumberFormat, DigitCountConfiguration) {
    using nlohmann::json;
    auto digits = [](const json& c) -> std::string {
        auto r = configured_optional_digits("format.vec3", c, "digits");
        if (!r) return r.error().to_string();
        return *r ? std::to_string(**r) : "none";
    };
    const std::string bad = "semantic handler format.vec3 failed: callback configuration `digits` must be between 0 and 19";
    EXPECT_EQ(digits(json()), "none");
    EXPECT_EQ(digits(json::array({1})), "none");
    EXPECT_EQ(digits(json::object()), "none");
    EXPECT_EQ(digits(json{{"digits", 0}}), "0");
    EXPECT_EQ(digits(json{{"digits", 19}}), "19");
    for (const json& v : {json(20), json(-1), json(6.0), json("6"), json(nullptr), json(true), json::array()})
        EXPECT_EQ(digits(json{{"digits", v}}), bad) << v.dump();
}

TEST(NumberFormat, Vec3AndRgbHandlers) {
    const auto reg = handlers::builtin_registry();
    const auto& vec = *reg.find("format.vec3");
    const auto& col = *reg.find("format.rgb");
    const auto f = FieldValue::from_float;
    using nlohmann::json;
    struct Case {
        const semantic::SemanticHandler* handler;
        json config;
        InvocationKind kind;
        std::optional<FieldValue> value;
        std::string expected;
    };
    const std::string vfail = "failed:semantic handler format.vec3 failed: ";
    const std::string rfail = "failed:semantic handler format.rgb failed: ";
    const Case cases[] = {
        {&vec, json{{"digits", 6}}, InvocationKind::SummaryText, members({f(1.0000004), f(2), f(3)}), "text:(1, 2, 3)"},
        {&vec, json(), InvocationKind::SummaryText, members({f(0.1), f(2), f(3)}), "text:(0.1, 2, 3)"},
        {&vec, json{{"digits", 20}}, InvocationKind::DisplayText, std::nullopt, "none"},
        {&vec, json{{"digits", 20}}, InvocationKind::SummaryText, std::nullopt,
         vfail + "callback configuration `digits` must be between 0 and 19"},
        {&vec, json(), InvocationKind::SummaryText, std::nullopt, vfail + "Vec3 formatter requires a value"},
        {&col, json{{"include_alpha", true}, {"digits", 0}}, InvocationKind::SummaryText,
         members({f(255), f(127.5), f(0), f(1)}), "text:RGBA(255, 128, 0, 1)"},
        {&col, json{{"include_alpha", false}}, InvocationKind::SummaryText, members({f(1), f(2), f(3), f(4)}),
         "text:RGB(1, 2, 3)"},
        {&col, json(), InvocationKind::SummaryText, members({f(1), f(2), f(3)}),
         rfail + "RGB formatter requires a boolean include_alpha setting"},
        {&col, json{{"include_alpha", 1}}, InvocationKind::SummaryText, members({f(1), f(2), f(3)}),
         rfail + "RGB formatter requires a boolean include_alpha setting"},
        {&col, json{{"include_alpha", true}, {"alpha_digits", "2"}}, InvocationKind::SummaryText, std::nullopt,
         rfail + "callback configuration `alpha_digits` must be between 0 and 19"},
        {&col, json{{"include_alpha", true}}, InvocationKind::SummaryText, std::nullopt, rfail + "RGB formatter requires a value"},
        {&col, json(), InvocationKind::Validate, std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        HandlerCall call;
        call.config(c.config).as(c.kind);
        if (c.value) call.with_value(*c.value);
        EXPECT_EQ(show(call.run(*c.handler)), c.expected) << c.config.dump();
    }
}

}  // namespace formatter_frame_cases
}  // namespace
}  // namespace orvex::handlers

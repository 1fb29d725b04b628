// The CBOR pull decoder, the buffered item tree and the decoding frame's diagnostics.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "schema/cbor.hpp"
#include "schema/cbor_writer.hpp"
#include "schema/typed_reader.hpp"
#include "schema/error.hpp"
#include "schema_test_util.hpp"

namespace orvex::schema {
namespace {

using namespace orvex::test;
using testing::item_of;
using testing::message;
using testing::outcome;

// The diagnostic text of an unexpected-end error. Every case where the input runs short is
// expected to produce exactly this string.
constexpr const char* kEof = R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";

// A payload-map reader of the kind the package reader is: one known key "records" (an array whose
// elements are skipped), every other key skipped, keys read through the key buffer.
SchemaResult<std::size_t> decode_payload(const Bytes& payload) {
    // decode_map_payload opens the top-level map and runs this callback over it. The tests show
    // that any error coming back is wrapped as "invalid schema CBOR: " followed by the decoder's
    // diagnostic.
    return cbor::decode_map_payload(payload, [](cbor::Reader& r, cbor::Container& map) -> cbor::DecodeResult<std::size_t> {
        // Holds a value once "records" has been seen. This is what lets a second "records" key,
        // text or byte string, be reported as a duplicate.
        std::optional<std::size_t> records;
        for (;;) {
            // Reports false at the end of the map, for definite and indefinite maps alike, which
            // is the loop's only normal exit.
            auto more = r.next(map);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            // Keys go through the key buffer, so a key longer than 4096 bytes, or one in
            // indefinite chunks, fails here even when its entry would only be skipped.
            auto key = r.read_identifier();
            if (!key) return std::unexpected(key.error());
            if (key->name != "records") {
                if (auto s = r.skip(); !s) return std::unexpected(s.error());
                continue;
            }
            // The duplicate fails before its value is read.
            if (records) return std::unexpected(typed::duplicate_field("records"));
            auto seq = r.begin_seq();
            if (!seq) return std::unexpected(seq.error());
            std::size_t n = 0;
            // A byte string opens no array, so n stays 0. The empty byte-string case decodes as
            // "ok 0".
            if (!seq->is_bytes) {
                for (;;) {
                    auto next = r.next(seq->array);
                    if (!next) return std::unexpected(next.error());
                    if (!*next) break;
                    if (auto s = r.skip(); !s) return std::unexpected(s.error());
                    ++n;
                }
                // Closes the array that begin_seq opened, after next has reported its last
                // element.
                r.end();
            }
            records = n;
        }
        // Checked only after the whole map is read, so a key with the wrong case, such as
        // "Records", still ends in the missing-field error.
        if (!records) return std::unexpected(typed::missing_field("records"));
        return *records;
    });
}

// Turns the result into "ok N" (N being the number of records) or the error text, so that one
// string can be compared for both.
std::string decode_text(const Bytes& payload) {
    auto r = decode_payload(payload);
    return r ? "ok " + std::to_string(*r) : r.error().to_string();
}

// A valid two-element records entry plus one extra entry. An "ok 2" result means the extra entry
// was read past without error.
Cbor payload_with(Cbor key, Cbor value) { return Cbor::map({{"records", Cbor::array({1, 2})}, {std::move(key), std::move(value)}}); }

TEST(SchemaError, TextsOfEveryKind) {
    EXPECT_EQ(SchemaError::from_io(io::IoError::from_errno(2)).to_string(),
              "schema I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(SchemaError::invalid_cbor("Syntax(3)").to_string(), "invalid schema CBOR: Syntax(3)");
    EXPECT_EQ(SchemaError::invalid_magic().to_string(), "invalid schema magic header");
    EXPECT_EQ(SchemaError::unsupported_version(65535).to_string(), "unsupported schema format version 65535");
    EXPECT_EQ(SchemaError::limit_exceeded("schema depth exceeds 128").to_string(),
              "schema limit exceeded: schema depth exceeds 128");
    EXPECT_EQ(SchemaError::hash_mismatch().to_string(), "schema payload hash mismatch");
    EXPECT_EQ(SchemaError::invalid_graph("x").to_string(), "invalid schema graph: x");
    EXPECT_EQ(SchemaError::package_unavailable("SkyrimSe").to_string(), "schema package is unavailable for SkyrimSe");
    EXPECT_EQ(SchemaError::expression_failed("division by zero").to_string(), "schema expression failed: division by zero");

    // Pins the default limits. 67108864 bytes is 64 MiB and 65536 bytes is 64 KiB.
    const SchemaLimits limits;
    EXPECT_EQ(limits.max_package_bytes, 67108864u);
    EXPECT_EQ(limits.max_records, 4096u);
    EXPECT_EQ(limits.max_condition_functions, 4096u);
    EXPECT_EQ(limits.max_nodes, 1000000u);
    EXPECT_EQ(limits.max_depth, 128u);
    EXPECT_EQ(limits.max_string_bytes, 65536u);
}

TEST(DecodeError, DiagnosticForms) {
    EXPECT_EQ(cbor::DecodeError::unexpected_eof().diagnostic(), kEof);
    EXPECT_EQ(cbor::DecodeError::syntax(17).diagnostic(), "Syntax(17)");
    EXPECT_EQ(cbor::DecodeError::recursion_limit_exceeded().diagnostic(), "RecursionLimitExceeded");
    EXPECT_EQ(cbor::DecodeError::semantic("missing field `records`").diagnostic(),
              R"(Semantic(None, "missing field `records`"))");
    EXPECT_EQ(cbor::DecodeError::semantic_at(4, "expected bool").diagnostic(), R"(Semantic(Some(4), "expected bool"))");
    // Quotes, backslashes and control characters are escaped; other text stays as it is.
    EXPECT_EQ(cbor::DecodeError::semantic("a \"b\" \\ \n\t\r\x01\x7f \xC3\xA9").diagnostic(),
              "Semantic(None, \"a \\\"b\\\" \\\\ \\n\\t\\r\\u{1}\\u{7f} \xC3\xA9\")");
}

// Each case encodes a payload, decodes it and compares the "ok N" string or error text.
TEST(DecodeFrame, PayloadEdgeCases) {
    const Cbor records = Cbor::array({1, 2, 3});
    const Cbor good = Cbor::map({{"records", records}});
    Bytes trailing = good.encode();
    // These extra bytes would fail on their own: a stray break, and the reserved head used in a
    // case below. Decoding stops after the map, so they are never read.
    trailing.insert(trailing.end(), {0xFF, 0x1C, 0x00});

    struct Case {
        const char* name;
        Bytes payload;
        std::string expected;
    };
    // The top level must be a map, and every other item kind is named in the type error. Tags in
    // front of the map are passed over, and an indefinite map works like a definite one. A key may
    // have up to 4096 bytes. A longer key, or a key in indefinite chunks, fails with the
    // str-or-bytes message even when the key is unknown, while a value of 100000 bytes is fine. A
    // skipped value still fails on malformed text chunks and on an unknown simple value.
    const std::vector<Case> cases = {
        {"empty payload", {}, std::string("invalid schema CBOR: ") + kEof},
        {"top-level array", Cbor::array({1}).encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: sequence, expected map"))"},
        {"top-level integer", Cbor(5).encode(), R"(invalid schema CBOR: Semantic(None, "invalid type: integer `5`, expected map"))"},
        {"top-level negative", Cbor(-3).encode(), R"(invalid schema CBOR: Semantic(None, "invalid type: integer `-3`, expected map"))"},
        {"top-level float", Cbor(1.5).encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: floating point `1.5`, expected map"))"},
        {"top-level bool", Cbor(true).encode(), R"(invalid schema CBOR: Semantic(None, "invalid type: boolean `true`, expected map"))"},
        {"top-level null", Cbor::null().encode(), R"(invalid schema CBOR: Semantic(None, "invalid type: null, expected map"))"},
        {"top-level undefined", Cbor::undefined().encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: undefined, expected map"))"},
        {"top-level simple", Cbor::simple(16).encode(), R"(invalid schema CBOR: Semantic(None, "invalid type: simple, expected map"))"},
        {"top-level break", {0xFF}, R"(invalid schema CBOR: Semantic(None, "invalid type: break, expected map"))"},
        {"top-level bytes", Cbor::bytes("ab").encode(), R"(invalid schema CBOR: Semantic(None, "invalid type: bytes, expected map"))"},
        {"top-level text", Cbor("ab").encode(), R"(invalid schema CBOR: Semantic(None, "invalid type: string, expected map"))"},
        {"tagged map", Cbor::tag(55799, Cbor::tag(24, good)).encode(), "ok 3"},
        {"indefinite map", Cbor::map({{"records", records}}).indefinite().encode(), "ok 3"},
        {"trailing bytes ignored", trailing, "ok 3"},
        {"missing key", Cbor::map({{"Records", records}}).encode(),
         R"(invalid schema CBOR: Semantic(None, "missing field `records`"))"},
        {"duplicate key", Cbor::map({{"records", records}, {Cbor::bytes("records"), records}}).encode(),
         R"(invalid schema CBOR: Semantic(None, "duplicate field `records`"))"},
        {"integer key", Cbor::map({{0, 1}}).encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: integer `0`, expected str or bytes"))"},
        {"key of 4096 bytes", payload_with(std::string(4096, 'k'), 1).encode(), "ok 2"},
        {"unknown key of 4097 bytes", payload_with(std::string(4097, 'k'), 1).encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: string, expected str or bytes"))"},
        {"byte-string key of 4097 bytes", payload_with(Cbor::bytes(std::string(4097, 'k')), 1).encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: bytes, expected str or bytes"))"},
        {"indefinite key", payload_with(Cbor("key").indefinite(), 1).encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: string, expected str or bytes"))"},
        {"long text values pass", payload_with("x", std::string(100000, 'v')).encode(), "ok 2"},
        {"records as empty byte string", Cbor::map({{"records", Cbor::bytes("")}}).encode(), "ok 0"},
        {"truncated map", {0xA1}, std::string("invalid schema CBOR: ") + kEof},
        {"truncated text", {0xA1, 0x67, 'r', 'e'}, std::string("invalid schema CBOR: ") + kEof},
        {"reserved additional information", {0xA1, 0x1C}, "invalid schema CBOR: Syntax(1)"},
        {"invalid UTF-8 key", {0xA1, 0x62, 0xC3, 0x28, 0x00}, "invalid schema CBOR: Syntax(1)"},
        {"indefinite text with a byte-string chunk", payload_with("x", Cbor::raw({0x7F, 0x41, 'a', 0xFF})).encode(),
         "invalid schema CBOR: Syntax(15)"},
        {"unknown simple value skipped", payload_with("x", Cbor::simple(16)).encode(),
         R"(invalid schema CBOR: Semantic(None, "invalid type: simple, expected known simple value"))"},
    };
    // The case name is streamed with each failure, so a mismatch shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.payload), c.expected) << c.name;
}

TEST(DecodeFrame, NestingLimitCountsThePayloadMap) {
    // The payload map is level 1, so 255 arrays under a key fit and 256 do not, known key or not.
    auto under = [](const char* key, std::size_t depth) {
        // Encodes a one-entry map, then changes its head to declare two entries. The appended key
        // and nested arrays become the second entry, after an empty records array.
        Bytes b = Cbor::map({{"records", Cbor::array({})}}).encode();
        b[0] = 0xA2;
        append(b, Cbor(key).encode());
        append(b, nested_arrays(depth));
        return decode_text(b);
    };
    // "ok 0" because records is empty. Only the skipped entry carries the nesting.
    EXPECT_EQ(under("unknown", 255), "ok 0");
    EXPECT_EQ(under("unknown", 256), "invalid schema CBOR: RecursionLimitExceeded");
    auto records = [](std::size_t depth) {
        // A map head declaring a single entry, whose records value is the nested arrays
        // themselves.
        Bytes b = {0xA1};
        append(b, Cbor("records").encode());
        append(b, nested_arrays(depth));
        return decode_text(b);
    };
    // The outermost array holds one element, the rest of the nesting, so the count is 1. The skip
    // of that element still meets the same depth limit.
    EXPECT_EQ(records(255), "ok 1");
    EXPECT_EQ(records(256), "invalid schema CBOR: RecursionLimitExceeded");
}

TEST(DecodeFrame, HostileInputFailsFastWithoutLargeAllocations) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // Each of these three inputs declares a length of 2^64 − 1 with only one byte after it.
    // Reading must fail at the end of the input, not reserve space for the declared count.
    const Bytes huge_array = {0xA1, 0x61, 'x', 0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    const Bytes huge_text = {0xA1, 0x61, 'x', 0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'};
    const Bytes huge_map = {0xA1, 0x61, 'x', 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    const std::string eof = std::string("invalid schema CBOR: ") + kEof;
    EXPECT_EQ(decode_text(huge_array), eof);
    EXPECT_EQ(decode_text(huge_text), eof);
    EXPECT_EQ(decode_text(huge_map), eof);
    Bytes deep = {0xA1, 0x61, 'x'};
    // A million indefinite-array heads stop at the nesting limit, long before the end of the
    // input.
    append(deep, Bytes(1'000'000, 0x9F));
    EXPECT_EQ(decode_text(deep), "invalid schema CBOR: RecursionLimitExceeded");
    Bytes tags = {0xA1, 0x61, 'x'};
    for (int i = 0; i < 200'000; ++i) tags.push_back(0xC6);
    // A run of 200000 tags with no item under them ends in the end-of-input error, not the nesting
    // limit.
    EXPECT_EQ(decode_text(tags), eof);

    // Buffering trusts no declared count either.
    for (const Bytes& b : {Bytes{0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80},
                           Bytes{0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x80},
                           Bytes{0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}}) {
        cbor::Reader r(b);
        EXPECT_EQ(outcome(r.buffer()), kEof);
    }
    // Each of the 300 nested heads declares a huge array, but the nesting limit fails first. Depth
    // is checked as each head is read, not after its elements.
    Bytes nested_declared;
    for (int i = 0; i < 300; ++i) append(nested_declared, {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    cbor::Reader r(nested_declared);
    EXPECT_EQ(outcome(r.buffer()), "RecursionLimitExceeded");
    // The whole test must finish in five seconds, so the work must not grow with any declared
    // count.
    EXPECT_LT(clock::now() - start, std::chrono::seconds(5));
}

TEST(BufferedItem, KeepsKindsApart) {
    const Cbor c = Cbor::map({{"u", Cbor(std::uint64_t(18446744073709551615ull))},
                              {"n", Cbor(std::numeric_limits<std::int64_t>::min())},
                              {"h", Cbor::half(0x3E00)},
                              {"s", Cbor::single(0.25f)},
                              {"d", 0.1},
                              {"b", false},
                              {"z", Cbor::undefined()},
                              {Cbor::bytes("k"), Cbor::bytes(std::string("\0\1", 2))},
                              {-1, Cbor::array({Cbor("a").indefinite(), Cbor::map({}).indefinite()})}});
    const cbor::Item item = item_of(c);
    ASSERT_TRUE(item.is_map());
    ASSERT_EQ(item.map_size(), 9u);
    // The largest unsigned 64-bit value and the smallest signed one are both kept exactly, as
    // separate unsigned and negative kinds.
    EXPECT_EQ(item.value(0), cbor::Item::make_unsigned(18446744073709551615ull));
    EXPECT_EQ(item.value(1), cbor::Item::make_negative(std::numeric_limits<std::int64_t>::min()));
    // Half, single and double floats all buffer as one float kind. The half here reads as 1.5.
    EXPECT_EQ(item.value(2), cbor::Item::make_float(1.5));
    EXPECT_EQ(item.value(3), cbor::Item::make_float(0.25));
    EXPECT_EQ(item.value(4), cbor::Item::make_float(0.1));
    EXPECT_EQ(item.value(5), cbor::Item::make_bool(false));
    // Undefined is buffered as null.
    EXPECT_TRUE(item.value(6).is_null());
    // A byte-string key keeps the Bytes kind, but is_name still matches it against text.
    EXPECT_EQ(item.key(7).kind(), cbor::Item::Kind::Bytes);
    EXPECT_TRUE(item.key(7).is_name("k"));
    EXPECT_EQ(item.value(7).as_string(), std::string_view("\0\1", 2));
    EXPECT_EQ(item.key(8), cbor::Item::make_negative(-1));
    // Indefinite text and an indefinite map buffer as ordinary items, the same as their definite
    // forms.
    EXPECT_EQ(item.value(8), cbor::Item::make_array({cbor::Item::make_text("a"), cbor::Item::make_map({})}));

    // Half-precision specials.
    EXPECT_EQ(item_of(Cbor::half(0x0001)).as_float(), std::ldexp(1.0, -24));
    EXPECT_EQ(item_of(Cbor::half(0x7BFF)).as_float(), 65504.0);
    EXPECT_EQ(item_of(Cbor::half(0xFC00)).as_float(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(item_of(Cbor::half(0x7E00)).as_float()));
    EXPECT_TRUE(std::signbit(item_of(Cbor::half(0x8000)).as_float()));
}

TEST(BufferedItem, RefusesWhatNoItemHolds) {
    // Tag-2 and tag-3 byte strings hold big integers. 0x0100 is 256, and the negative form means
    // −1 − 256 = −257.
    const Bytes big_pos = Cbor::tag(2, Cbor::bytes(std::string("\x01\x00", 2))).encode();
    const Bytes big_neg = Cbor::tag(3, Cbor::bytes(std::string("\x01\x00", 2))).encode();
    const Bytes big_neg_huge = Cbor::tag(3, Cbor::bytes(std::string(16, '\xFF'))).encode();
    const Bytes big_17 = Cbor::tag(2, Cbor::bytes(std::string(17, '\x01'))).encode();
    struct Case {
        Bytes in;
        std::string expected;
    };
    // Buffering refuses any tag, at the top or inside an array, and a big integer over 16 bytes.
    // It also refuses a big integer outside the 64-bit ranges, such as 256 or −257 in big-integer
    // form, and a negative head of 2^63, since −1 − 2^63 is below i64. It refuses an unknown
    // simple value and a break where an element of a definite array is due. Malformed text and
    // invalid heads give Syntax errors.
    const std::vector<Case> cases = {
        {Cbor::tag(1, 5).encode(), R"(Semantic(None, "untagged and internally tagged enums do not support enum input"))"},
        {Cbor::array({1, Cbor::tag(32, "x")}).encode(),
         R"(Semantic(None, "untagged and internally tagged enums do not support enum input"))"},
        {big_17, R"(Semantic(None, "untagged and internally tagged enums do not support enum input"))"},
        {big_pos, R"(Semantic(None, "invalid type: integer `256` as u128, expected any value"))"},
        {big_neg, R"(Semantic(None, "invalid type: integer `-257` as i128, expected any value"))"},
        {big_neg_huge, R"(Semantic(None, "integer too large"))"},
        {Cbor::negative_raw(9223372036854775808ull).encode(),
         R"(Semantic(None, "invalid type: integer `-9223372036854775809` as i128, expected any value"))"},
        {Cbor::simple(99).encode(), R"(Semantic(None, "invalid type: simple, expected known simple value"))"},
        {Cbor::array({Cbor::raw({0xFF})}).declared(2).encode(), R"(Semantic(None, "invalid type: break, expected non-break"))"},
        {{0x62, 0xFF, 0xFE}, "Syntax(0)"},
        {{0x7F, 0x61, 'a', 0x61, 0xFF, 0xFF}, "Syntax(3)"},
        {{0x1F}, "Syntax(0)"},
        {{0xDF, 0x00}, "Syntax(0)"},
    };
    for (const auto& c : cases) {
        cbor::Reader r(c.in);
        EXPECT_EQ(outcome(r.buffer()), c.expected);
    }
}

TEST(Reader, TypedReadsUseTheDecoderMessages) {
    auto run = [](const Cbor& c, auto read) {
        const Bytes b = c.encode();
        cbor::Reader r(b);
        return outcome(read(r));
    };
    auto u32 = [](cbor::Reader& r) { return r.read_u32(); };
    auto u64 = [](cbor::Reader& r) { return r.read_u64(); };
    auto i64 = [](cbor::Reader& r) { return r.read_i64(); };
    // 4294967295 is the u32 maximum. One more gives an invalid-value error, not integer-too-large.
    EXPECT_EQ(run(Cbor(4294967295u), u32), "ok");
    EXPECT_EQ(run(Cbor(4294967296ull), u32), R"(Semantic(None, "invalid value: integer `4294967296`, expected u32"))");
    EXPECT_EQ(run(Cbor(-1), u32), R"(Semantic(None, "unexpected negative integer"))");
    EXPECT_EQ(run(Cbor("7"), u32), R"(Semantic(None, "invalid type: string, expected integer"))");
    // The big-integer bytes 00 00 01 00 make 256, which fits. Leading zero bytes do not count
    // against the width.
    EXPECT_EQ(run(Cbor::tag(2, Cbor::bytes(std::string("\x00\x00\x01\x00", 4))), u32), "ok");
    // Nine bytes are too wide for u64. Past 16 bytes the message changes to "bigint too large".
    EXPECT_EQ(run(Cbor::tag(2, Cbor::bytes(std::string(9, '\x01'))), u64), R"(Semantic(None, "integer too large"))");
    EXPECT_EQ(run(Cbor::tag(2, Cbor::bytes(std::string(17, '\x01'))), u64), R"(Semantic(None, "bigint too large"))");
    EXPECT_EQ(run(Cbor::tag(2, 5), u64), R"(Semantic(None, "invalid type: integer `5`, expected bytes"))");
    // A tag other than the big-integer tags is passed over, and the integer under it is read.
    EXPECT_EQ(run(Cbor::tag(9, 5), u64), "ok");
    EXPECT_EQ(run(Cbor(std::numeric_limits<std::int64_t>::min()), i64), "ok");
    EXPECT_EQ(run(Cbor::negative_raw(9223372036854775808ull), i64), R"(Semantic(None, "integer too large"))");

    // Tags are refused in buffered input but not in typed reads. After next moves to the array's
    // element, read_bool fails on a tag over an integer.
    const Bytes b = Cbor::array({Cbor::tag(1, 0)}).encode();
    cbor::Reader r(b);
    auto seq = r.begin_seq();
    ASSERT_TRUE(seq);
    ASSERT_TRUE(*r.next(seq->array));
    EXPECT_EQ(outcome(r.read_bool()), R"(Semantic(Some(1), "expected bool"))");

    // Floats are not read from integers, but half-precision input is accepted.
    EXPECT_EQ(run(Cbor(0), [](cbor::Reader& x) { return x.read_f64(); }),
              R"(Semantic(None, "invalid type: integer `0`, expected float"))");
    EXPECT_EQ(run(Cbor::half(0), [](cbor::Reader& x) { return x.read_f64(); }), "ok");
    // read_string accepts text in indefinite chunks and longer than 4096 bytes. read_enum_name
    // keeps the 4096-byte cap that keys have.
    EXPECT_EQ(run(Cbor(std::string(5000, 'a')).indefinite(7), [](cbor::Reader& x) { return x.read_string(); }), "ok");
    EXPECT_EQ(run(Cbor::bytes("a"), [](cbor::Reader& x) { return x.read_string(); }),
              R"(Semantic(None, "invalid type: bytes, expected string"))");
    EXPECT_EQ(run(Cbor(std::string(4097, 'a')), [](cbor::Reader& x) { return x.read_enum_name(); }),
              R"(Semantic(None, "invalid type: string, expected str or bytes"))");
    EXPECT_EQ(run(Cbor(3), [](cbor::Reader& x) { return x.read_enum_name(); }),
              R"(Semantic(None, "invalid type: integer `3`, expected enum"))");
    EXPECT_EQ(run(Cbor::map({}), [](cbor::Reader& x) { return x.begin_seq(); }),
              R"(Semantic(None, "invalid type: map, expected array"))");
    // A negative head beyond the i64 range is named as the decoder wraps it.
    EXPECT_EQ(run(Cbor::negative_raw(9223372036854775808ull), [](cbor::Reader& x) { return x.begin_map(); }),
              R"(Semantic(None, "invalid type: integer `9223372036854775807`, expected map"))");
}

// Floats are written in plain decimal with no exponent. Whole numbers get ".0", and the specials
// are NaN, inf and -inf.
TEST(Describe, FloatsInPlainDecimal) {
    const std::vector<std::pair<double, const char*>> cases = {
        {1.0, "floating point `1.0`"},
        {-0.0, "floating point `-0.0`"},
        {0.1, "floating point `0.1`"},
        {57.2957795130823, "floating point `57.2957795130823`"},
        {1e-7, "floating point `0.0000001`"},
        {1.5e20, "floating point `150000000000000000000.0`"},
        {std::numeric_limits<double>::quiet_NaN(), "floating point `NaN`"},
        {std::numeric_limits<double>::infinity(), "floating point `inf`"},
        {-std::numeric_limits<double>::infinity(), "floating point `-inf`"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(typed::describe_float(v), text);
    // 1e300 has 301 integer digits, then ".0" and the closing backtick after the prefix.
    EXPECT_EQ(typed::describe_float(1e300).size(), std::string("floating point `").size() + 301 + 2 + 1);
}

TEST(Writer, RoundTripsThroughTheReader) {
    cbor::Writer w;
    // The map has three pairs. "a" maps to -70000, the byte string "xy" maps to 1.5, and the
    // integer 1 maps to an indefinite array. float_shortest picks the narrowest width that keeps
    // the value exact: half for 1.5, single for the f32 maximum, double for 0.1.
    w.begin_map(3)
        .text("a")
        .integer(-70000)
        .bytes(std::string_view("xy"))
        .float_shortest(1.5)
        .unsigned_integer(1)
        .begin_array_indefinite()
        .float_shortest(0.1)
        .float_shortest(3.4028234663852886e38)
        .null()
        .boolean(true)
        .end_indefinite();
    const auto bytes = std::move(w).take();
    cbor::Reader r(bytes);
    auto item = r.buffer();
    ASSERT_TRUE(item);
    // Offset 11 comes from: map head 1 byte, "a" 2 bytes, -70000 5 bytes (head plus four), "xy" 3
    // bytes.
    EXPECT_EQ(bytes[11], 0xF9);  // 1.5 as a half float
    EXPECT_EQ(item->value(0), cbor::Item::make_integer(-70000));
    // The f32 maximum comes back exactly, so the narrower width lost nothing.
    EXPECT_EQ(item->value(2).elements()[1], cbor::Item::make_float(3.4028234663852886e38));
    const auto definite = cbor::encode(*item);  // the indefinite array comes back definite
    // The indefinite head and its break take two bytes. The definite head for four elements fits
    // in one, so the encoding is one byte shorter.
    EXPECT_EQ(definite.size(), bytes.size() - 1);
    cbor::Reader again(definite);
    EXPECT_EQ(*again.buffer(), *item);
}

}  // namespace
}  // namespace orvex::schema

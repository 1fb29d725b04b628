// Readers of primitive types, integer and string types, byte orders and signatures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "schema/typed_reader.hpp"
#include "schema/types.hpp"
#include "schema/types_reader.hpp"
#include "schema_test_util.hpp"

namespace orvex::schema {
namespace {

using namespace orvex::test;
using testing::item_of;
using testing::message;

// Returns the diagnostic text of a failed `read_primitive_type` through `message`. The failure
// table below compares this text exactly.
std::string primitive(const Cbor& c) { return message(read_primitive_type(item_of(c))); }
// Unwraps a successful read. A failing read throws with its diagnostic, so gtest reports the test
// as failed with the reader's own text instead of crashing on an empty result.
PrimitiveType primitive_value(const Cbor& c) {
    auto r = read_primitive_type(item_of(c));
    if (!r) throw std::runtime_error(r.error().diagnostic());
    return *r;
}

const char* const kNinePrimitives =
    "one of `integer`, `packed_unsigned`, `float`, `string`, `bytes`, `form_id`, `enumeration`, `flags`, `unused`";

// Baseline float in map form with only its three required members. `scale` and `digits` are left
// to their defaults so that the rows can add or override one member with `with`.
Cbor float_map() { return Cbor::map({{"type", "float"}, {"width", 4}, {"byte_order", "little_endian"}}); }
Cbor int_type() { return integer_type(4); }

// Reads every kind in map form, by numeric type index and in positional array form, and compares
// the forms against each other.
TEST(PrimitiveType, ReadsEveryKind) {
    const primitive::Float f = std::get<primitive::Float>(primitive_value(float_map()).value);
    EXPECT_EQ(f.width, 4);
    EXPECT_EQ(f.byte_order, ByteOrder::LittleEndian);
    EXPECT_EQ(f.scale, 1.0);
    EXPECT_EQ(f.digits, primitive::kNoRounding);
    // Writing `digits` as i32::MIN reads equal to omitting it, so `kNoRounding` must hold that
    // value; validation accepts only it or a non-negative count.
    EXPECT_EQ(primitive_value(float_map().with("digits", std::numeric_limits<std::int32_t>::min())), primitive_value(float_map()));
    EXPECT_EQ(primitive_value(Cbor::map({{"type", 2}, {"width", 4}, {"byte_order", "little_endian"}})), primitive_value(float_map()));
    // Array form: the tag, then members in declaration order. The defaulted `scale` and `digits`
    // may be left off the end.
    EXPECT_EQ(primitive_value(Cbor::array({"float", 4, "little_endian"})), primitive_value(float_map()));
    const auto scaled = std::get<primitive::Float>(
        primitive_value(Cbor::array({"float", 4, Cbor::map({{"big_endian", Cbor::map({})}}), 2, -3})).value);
    EXPECT_EQ(scaled.scale, 2.0);
    EXPECT_EQ(scaled.digits, -3);
    EXPECT_EQ(scaled.byte_order, ByteOrder::BigEndian);
    // A NaN half-precision scale is read without complaint here; only package validation rejects
    // non-finite scales.
    EXPECT_TRUE(std::isnan(std::get<primitive::Float>(primitive_value(float_map().with("scale", Cbor::half(0x7E00))).value).scale));

    // The integer variant keeps its whole `IntegerType` as a nested value under the `integer` key,
    // not as flattened members.
    EXPECT_EQ(primitive_value(Cbor::map({{"type", "integer"}, {"integer", integer_type(3, true, "big_endian")}})).value,
              PrimitiveType::Value(primitive::Integer{{3, true, ByteOrder::BigEndian}}));
    EXPECT_EQ(primitive_value(Cbor::map({{"type", "packed_unsigned"}, {"width", 4}})).kind(), PrimitiveType::Kind::PackedUnsigned);
    // `packed_unsigned` has no members, so every extra entry is skipped whatever its key type. The
    // float variant, by contrast, rejects a negative integer key (see the failure table).
    EXPECT_EQ(primitive_value(Cbor::map({{"type", "packed_unsigned"}, {-1, 4}, {false, 1}})).kind(),
              PrimitiveType::Kind::PackedUnsigned);
    EXPECT_EQ(primitive_value(Cbor::array({"packed_unsigned"})).kind(), PrimitiveType::Kind::PackedUnsigned);
    // An explicit null and an absent `length` both give no length; an integer gives a fixed byte
    // count.
    EXPECT_EQ(std::get<primitive::Bytes>(primitive_value(Cbor::map({{"type", "bytes"}, {"length", Cbor::null()}})).value).length,
              std::nullopt);
    EXPECT_EQ(std::get<primitive::Bytes>(primitive_value(Cbor::map({{"type", "bytes"}})).value).length, std::nullopt);
    EXPECT_EQ(std::get<primitive::Bytes>(primitive_value(Cbor::map({{"type", "bytes"}, {"length", 8}})).value).length, 8u);
    // `targets` keep their written order, and equality compares them in that order.
    EXPECT_EQ(std::get<primitive::FormId>(
                  primitive_value(Cbor::map({{"type", "form_id"}, {"targets", Cbor::array({sig("NPC_"), sig("ACHR")})}})).value)
                  .targets,
              (std::vector<SchemaSignature>{SchemaSignature("NPC_"), SchemaSignature("ACHR")}));
    // Enumeration values are `[value, name]` pairs and may be negative. The nested integer type is
    // compared in full, so a changed width would fail the test.
    EXPECT_EQ(primitive_value(Cbor::map({{"type", "enumeration"},
                                         {"integer", int_type()},
                                         {"values", Cbor::array({Cbor::array({-1, "None"}), Cbor::array({2, "Two"})})}}))
                  .value,
              PrimitiveType::Value(primitive::Enumeration{{4, false, ByteOrder::LittleEndian}, {{-1, "None"}, {2, "Two"}}}));
    // Flag bits are `[bit, name]` pairs. The bit number must fit in u8, so 64 passes here while
    // 256 fails in the table.
    EXPECT_EQ(primitive_value(Cbor::map({{"type", "flags"}, {"integer", int_type()}, {"bits", Cbor::array({Cbor::array({64, "High"})})}}))
                  .value,
              PrimitiveType::Value(primitive::Flags{{4, false, ByteOrder::LittleEndian}, {{64, "High"}}}));
    EXPECT_EQ(primitive_value(Cbor::map({{"type", "unused"}, {"length", 3}})).value, PrimitiveType::Value(primitive::Unused{3}));
    // An empty target list is accepted by the reader.
    EXPECT_EQ(primitive_value(Cbor::map({{"type", "form_id"}, {"targets", Cbor::array({})}})).kind(), PrimitiveType::Kind::FormId);
    // An unknown `comment` key is skipped together with its nested map. Integer key 0 names the
    // first member of `unused`, its length, so the member is read from the third entry.
    EXPECT_EQ(primitive_value(Cbor::map({{"comment", Cbor::map({{"x", 1}})}, {"type", "unused"}, {0, 9}})).value,
              PrimitiveType::Value(primitive::Unused{9}));
}

TEST(PrimitiveType, FailureMessages) {
    const std::string variants = kNinePrimitives;
    struct Case {
        Cbor in;
        std::string expected;
    };
    // Each row checks the exact error text. A byte-string key `type` counts as the same field as
    // the text key, so the pair reports a duplicate. An integer tag outside 0..8 is an invalid
    // value, while a negative one is the wrong type. An undecodable byte in a variant name is
    // shown replaced in the message rather than rejected.
    const std::vector<Case> cases = {
        {5, "invalid type: integer `5`, expected internally tagged enum PrimitiveType"},
        {"float", "invalid type: string \"float\", expected internally tagged enum PrimitiveType"},
        {Cbor::null(), "invalid type: Option value, expected internally tagged enum PrimitiveType"},
        {Cbor::map({{"width", 4}}), "missing field `type`"},
        {Cbor::array({}), "missing field `type`"},
        {Cbor::map({{"type", "unused"}, {Cbor::bytes("type"), "unused"}}), "duplicate field `type`"},
        {Cbor::map({{"type", 9}}), "invalid value: integer `9`, expected variant index 0 <= i < 9"},
        {Cbor::map({{"type", "Float"}}), "unknown variant `Float`, expected " + variants},
        {Cbor::map({{"type", Cbor::bytes("\xFF" "a")}}), "unknown variant `\xEF\xBF\xBD" "a`, expected " + variants},
        {Cbor::map({{"type", -1}}), "invalid type: integer `-1`, expected variant identifier"},
        {Cbor::map({{"type", "integer"}, {"integer", Cbor::map({{"width", 300}, {"signed", false}, {"byte_order", "little_endian"}})}}),
         "invalid value: integer `300`, expected u8"},
        {Cbor::map({{"type", "integer"}, {"integer", Cbor::map({{"signed", false}})}}), "missing field `width`"},
        {Cbor::map({{"type", "integer"}, {"integer", Cbor::map({{"width", 1}})}}), "missing field `signed`"},
        {Cbor::map({{"type", "integer"}, {"integer", Cbor::map({{"width", 1}, {"signed", 1}})}}),
         "invalid type: integer `1`, expected a boolean"},
        {Cbor::map({{"type", "integer"}, {"integer", 4}}), "invalid type: integer `4`, expected struct IntegerType"},
        {Cbor::map({{"type", "bytes"}, {"length", -1}}), "invalid value: integer `-1`, expected u32"},
        {float_map().with("scale", Cbor::null()), "invalid type: Option value, expected f64"},
        {float_map().with("scale", "x"), "invalid type: string \"x\", expected f64"},
        {float_map().with("comment", 1).with(-1, 2), "invalid type: integer `-1`, expected field identifier"},
        {float_map().with("width", 2), "duplicate field `width`"},
        {float_map().with(0, 2), "duplicate field `width`"},
        {float_map().with("digits", 2147483648ull), "invalid value: integer `2147483648`, expected i32"},
        {Cbor::map({{"type", "float"}, {"width", 4}}), "missing field `byte_order`"},
        {Cbor::array({"packed_unsigned", 4}), "invalid length 1, expected 0 elements in sequence"},
        {Cbor::array({"float", 4}), "invalid length 1, expected struct variant PrimitiveType::Float with 4 elements"},
        {Cbor::array({"float", 4, "little_endian", 1.0, 6, 0}), "invalid length 5, expected 4 elements in sequence"},
        {Cbor::array({"unused"}), "invalid length 0, expected struct variant PrimitiveType::Unused with 1 element"},
        {Cbor::array({"bytes"}), "invalid length 0, expected struct variant PrimitiveType::Bytes with 1 element"},
        {Cbor::map({{"type", "enumeration"}, {"integer", int_type()}, {"values", Cbor::array({Cbor::array({1})})}}),
         "invalid length 1, expected a tuple of size 2"},
        {Cbor::map({{"type", "enumeration"}, {"integer", int_type()}, {"values", Cbor::array({Cbor::array({1, "a", "b"})})}}),
         "invalid length 3, expected 2 elements in sequence"},
        {Cbor::map({{"type", "enumeration"}, {"integer", int_type()}, {"values", Cbor::array({Cbor::map({})})}}),
         "invalid type: map, expected a tuple of size 2"},
        {Cbor::map({{"type", "enumeration"}, {"integer", int_type()}, {"values", Cbor::map({})}}),
         "invalid type: map, expected a sequence"},
        {Cbor::map({{"type", "enumeration"}, {"integer", int_type()}}), "missing field `values`"},
        {Cbor::map({{"type", "flags"}, {"integer", int_type()}, {"bits", Cbor::array({Cbor::array({256, "x"})})}}),
         "invalid value: integer `256`, expected u8"},
        {Cbor::map({{"type", "form_id"}, {"targets", Cbor::array({sig("ABC")})}}),
         "invalid length 3, expected an array of length 4"},
        {Cbor::map({{"type", "form_id"}, {"targets", Cbor::array({Cbor::array({1, 2, 3, 4, 5})})}}),
         "invalid length 5, expected 4 elements in sequence"},
        {Cbor::map({{"type", "form_id"}, {"targets", Cbor::array({Cbor::array({1, 2, 256, 4})})}}),
         "invalid value: integer `256`, expected u8"},
        {Cbor::map({{"type", "form_id"}, {"targets", Cbor::array({Cbor::bytes("ACHR")})}}),
         "invalid type: byte array, expected an array of length 4"},
    };
    // Rows are not labelled, so a failure is identified only by the mismatching expected text.
    for (const auto& c : cases) EXPECT_EQ(primitive(c.in), c.expected);
}

// Covers required and defaulted `StringType` members, the map and array forms, and the error
// texts.
TEST(StringType, MembersDefaultsAndFailures) {
    auto string_type = [](const Cbor& s) { return read_string_type(item_of(s)); };
    // Only `encoding` and `zero_terminated` are required; `localized` defaults to false, the three
    // optionals to none and `allowed_values` to empty.
    auto plain = string_type(Cbor::map({{"encoding", "utf8"}, {"zero_terminated", true}}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (StringType{"utf8", false, true, std::nullopt, std::nullopt, std::nullopt, {}}));

    // `encoding` may be a valid UTF-8 byte string and `fixed_length` may be null for none.
    // `length_prefix` takes its compact two-element form, and `allowed_values` mixes text and byte
    // strings.
    auto full = string_type(Cbor::map({{"encoding", Cbor::bytes("windows_1252")},
                                       {"localized", true},
                                       {"zero_terminated", false},
                                       {"fixed_length", Cbor::null()},
                                       {"length_prefix", Cbor::array({2, 2})},
                                       {"trailing_terminator", 0},
                                       {"allowed_values", Cbor::array({"A", Cbor::bytes("B")})}}));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (StringType{"windows_1252", true, false, std::nullopt, StringLengthPrefix{2, 2}, 0, {"A", "B"}}));
    // In the array form an optional member needs its element (null for none); a defaulted one does not.
    EXPECT_EQ(message(string_type(Cbor::array({"utf8", false, true, 4}))),
              "invalid length 4, expected struct StringType with 7 elements");
    // Six elements suffice because only the defaulted last member, `allowed_values`, may be
    // dropped; `fixed_length` lands at position 3.
    auto by_position = string_type(Cbor::array({"utf8", false, true, 4, Cbor::null(), Cbor::null()}));
    ASSERT_TRUE(by_position);
    EXPECT_EQ(by_position->fixed_length, 4u);

    struct Case {
        Cbor in;
        std::string expected;
    };
    // Invalid UTF-8 bytes in `encoding` are an invalid value, while an integer is an invalid type.
    // A null `localized` or `allowed_values` is rejected, not treated as absent.
    const std::vector<Case> cases = {
        {Cbor::map({}), "missing field `encoding`"},
        {Cbor::map({{"encoding", "utf8"}}), "missing field `zero_terminated`"},
        {Cbor::map({{"encoding", Cbor::bytes("\xC3\x28")}, {"zero_terminated", true}}), "invalid value: byte array, expected a string"},
        {Cbor::map({{"encoding", 1}, {"zero_terminated", true}}), "invalid type: integer `1`, expected a string"},
        {Cbor::map({{"encoding", "utf8"}, {"zero_terminated", true}, {"localized", Cbor::null()}}),
         "invalid type: Option value, expected a boolean"},
        {Cbor::map({{"encoding", "utf8"}, {"zero_terminated", true}, {"length_prefix", Cbor::map({{"width", 2}})}}),
         "missing field `offset`"},
        {Cbor::map({{"encoding", "utf8"}, {"zero_terminated", true}, {"length_prefix", Cbor::array({2})}}),
         "invalid length 1, expected struct StringLengthPrefix with 2 elements"},
        {Cbor::map({{"encoding", "utf8"}, {"zero_terminated", true}, {"allowed_values", Cbor::null()}}),
         "invalid type: Option value, expected a sequence"},
        {Cbor::array({"utf8"}), "invalid length 2, expected struct StringType with 7 elements"},
        {Cbor::array({"utf8", false, true}), "invalid length 3, expected struct StringType with 7 elements"},
        {"utf8", "invalid type: string \"utf8\", expected struct StringType"},
    };
    // Same unlabelled loop as above; the expected text identifies the failing row.
    for (const auto& c : cases) EXPECT_EQ(message(string_type(c.in)), c.expected);
}

// Byte orders are read from a name or from a single-entry map whose value must be an empty map.
TEST(ByteOrder, NamesAndSingleEntryMaps) {
    auto order = [](const Cbor& c) { return read_byte_order(item_of(c)); };
    EXPECT_EQ(*order("big_endian"), ByteOrder::BigEndian);
    // A byte string is accepted as a name just like a text string.
    EXPECT_EQ(*order(Cbor::bytes("little_endian")), ByteOrder::LittleEndian);
    EXPECT_EQ(*order(Cbor::map({{"big_endian", Cbor::map({})}})), ByteOrder::BigEndian);
    // Integer key 1 selects `big_endian`, matching the index order `little_endian`, `big_endian`
    // shown in the unknown-variant message.
    EXPECT_EQ(*order(Cbor::map({{1, Cbor::map({})}})), ByteOrder::BigEndian);
    struct Case {
        Cbor in;
        std::string expected;
    };
    // The map form needs exactly one key. Its value must be an empty map; null and a non-empty map
    // are both rejected as not unit. Key 2 is past the two variants, and -1 is not an identifier
    // at all.
    const std::vector<Case> cases = {
        {0, "invalid type: integer `0`, expected string or map"},
        {"Big_endian", "unknown variant `Big_endian`, expected `little_endian` or `big_endian`"},
        {Cbor::map({{"big_endian", Cbor::null()}}), "invalid type: Option value, expected unit"},
        {Cbor::map({{"big_endian", Cbor::map({{"a", 1}})}}), "invalid type: map, expected unit"},
        {Cbor::map({{2, Cbor::map({})}}), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {Cbor::map({{-1, Cbor::map({})}}), "invalid type: integer `-1`, expected variant identifier"},
        {Cbor::map({}), "invalid value: map, expected map with a single key"},
        {Cbor::map({{"big_endian", Cbor::map({})}, {"little_endian", Cbor::map({})}}), "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(order(c.in)), c.expected);
}

// Reading a signature from the encoded byte stream, as opposed to the buffered item that `item_of`
// produces.
TEST(Signature, StreamFormAcceptsFourBytes) {
    // Encodes the value and reads it back through `cbor::Reader`, so definite, indefinite and
    // byte-string encodings all go through the stream path.
    auto stream = [](const Cbor& c) {
        const Bytes b = c.encode();
        cbor::Reader r(b);
        return read_signature(r);
    };
    EXPECT_EQ(*stream(sig("ACHR")), SchemaSignature("ACHR"));
    // The stream form accepts a 4-byte byte string as well as a four-element array, including an
    // indefinite-length array.
    EXPECT_EQ(*stream(Cbor::bytes("ACHR")), SchemaSignature("ACHR"));
    EXPECT_EQ(*stream(sig("ACHR").indefinite()), SchemaSignature("ACHR"));
    // Too few elements report "an array of length 4" while too many report "4 elements in
    // sequence"; both shapes hold for byte strings and arrays.
    EXPECT_EQ(message(stream(Cbor::bytes("ACH"))), "invalid length 3, expected an array of length 4");
    EXPECT_EQ(message(stream(Cbor::bytes("ACHRX"))), "invalid length 5, expected 4 elements in sequence");
    EXPECT_EQ(message(stream(Cbor::array({1, 2, 3}))), "invalid length 3, expected an array of length 4");
    EXPECT_EQ(message(stream(Cbor::array({1, 2, 3, 4, 5, 6}))), "invalid length 6, expected 4 elements in sequence");
    EXPECT_EQ(message(stream(Cbor::array({1, 2, 300, 4}))), "invalid value: integer `300`, expected u8");
    EXPECT_EQ(message(stream("ACHR")), "invalid type: string, expected array");
    // The buffered form takes the array only.
    EXPECT_EQ(message(read_signature(item_of(Cbor::bytes("ACHR")))), "invalid type: byte array, expected an array of length 4");
    // Signatures order byte by byte from the first byte. The last pair shows the bytes compare as
    // unsigned: 0x7F sorts before 0x80, which a signed comparison would reverse.
    EXPECT_EQ(SchemaSignature("AAAA") < SchemaSignature("AAAB"), true);
    EXPECT_EQ(SchemaSignature("AAAB") < SchemaSignature("BAAA"), true);
    EXPECT_EQ(SchemaSignature(std::array<std::uint8_t, 4>{0x7F, 0xFF, 0xFF, 0xFF}) <
                  SchemaSignature(std::array<std::uint8_t, 4>{0x80, 0, 0, 0}),
              true);
}

}  // namespace
}  // namespace orvex::schema

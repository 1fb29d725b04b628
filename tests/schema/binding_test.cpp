// Reading callback bindings.
#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "schema/binding.hpp"
#include "schema/binding_reader.hpp"

namespace orvex::schema {
namespace {

using namespace orvex::test;
using testing::Entries;
using testing::message;

// Every test below decodes a binding through this helper, which lets testing::read_stream_map
// supply the reader and open map container that read_callback_binding expects, so the messages
// compared are those read_callback_binding gives for a top-level map.
cbor::DecodeResult<CallbackBinding> decode_binding(const Cbor& c) {
    return testing::read_stream_map(c, [](cbor::Reader& r, cbor::Container& m) { return read_callback_binding(r, m); });
}

// Sixty-four 'a' characters. Reading does not check a fingerprint's form, so this value matters
// only to the field-equality checks.
const std::string kFingerprint(64, 'a');

// Builds the baseline five-key binding around the given implementation. Entries in extra are
// appended, not merged: passing {"path", "again"} leaves two "path" keys in the map, which is how
// the duplicate-field cases are made.
Cbor binding(Cbor implementation, Entries extra = {}) {
    Entries e = {{"path", "ACHR/0:Name"},
                 {"callback_id", "union.select"},
                 {"callback_slot", Cbor::null()},
                 {"implementation_fingerprint", kFingerprint},
                 {"implementation", std::move(implementation)}};
    // Appending after the baseline keys keeps map order. A repeated key therefore arrives second
    // and is the one reported as the duplicate.
    e.insert(e.end(), extra.begin(), extra.end());
    return Cbor::map(e);
}

// Returns the implementation's name on success or the error message on failure, so one string
// column in a row table can hold either outcome.
std::string read_implementation(const Cbor& implementation) {
    auto b = decode_binding(binding(implementation));
    if (!b) return message(b);
    return std::string(b->implementation.name());
}

TEST(CallbackBindingReader, FieldsAndKeys) {
    // The implementation here uses the map form, with a "kind" key naming the variant.
    auto b = decode_binding(binding(Cbor::map({{"kind", "user_interface_only"}})));
    ASSERT_TRUE(b) << message(b);
    EXPECT_EQ(b->path, "ACHR/0:Name");
    EXPECT_EQ(b->callback_id, "union.select");
    // A null callback_slot reads as an empty optional, not as slot zero.
    EXPECT_FALSE(b->callback_slot.has_value());
    EXPECT_EQ(b->implementation_fingerprint, kFingerprint);
    EXPECT_EQ(b->implementation.kind(), CallbackImplementation::Kind::UserInterfaceOnly);

    // Keys in any order, byte-string keys, tags on keys and texts, an unknown key with a nested map.
    auto same = decode_binding(Cbor::map({{"implementation", Cbor::map({{"kind", "user_interface_only"}})},
                                {Cbor::tag(7, Cbor::bytes("implementation_fingerprint")), Cbor::tag(32, kFingerprint)},
                                {"comment", Cbor::map({{"a", Cbor::array({1, 2})}})},
                                {"callback_id", "union.select"},
                                {"path", Cbor(std::string("ACHR/0:Name")).indefinite(3)}}));
    ASSERT_TRUE(same) << message(same);
    // The second map has no callback_slot key at all, yet it equals the first map, whose slot was
    // null. A missing slot and a null slot therefore read the same. The byte-string key, the tags
    // on the key and on the fingerprint text, the path split into indefinite chunks and the
    // unknown nested "comment" entry all leave the result unchanged.
    EXPECT_EQ(*same, *b);

    struct Row {
        Cbor slot;
        std::string want;  // the slot in decimal, "none" or the message
    };
    // The slot must fit in 32 bits. 4294967295 is the largest value accepted and one more fails.
    // Undefined counts as no slot, like null. A tag-2 byte string holding the single byte 1 reads
    // as the integer 1. A text "1" is refused, not parsed.
    const Row slots[] = {
        {Cbor::null(), "none"},
        {Cbor::undefined(), "none"},
        {4294967295ull, "4294967295"},
        {4294967296ull, "integer too large"},
        {-1, "unexpected negative integer"},
        {Cbor::tag(2, Cbor::bytes("\x01")), "1"},
        {"1", "invalid type: string, expected integer"},
    };
    for (const Row& row : slots) {
        // An empty fingerprint is enough here, because its form is not checked while reading.
        Entries e = {{"path", "P"},
                     {"callback_id", "c"},
                     {"callback_slot", row.slot},
                     {"implementation_fingerprint", ""},
                     {"implementation", Cbor::array({"user_interface_only"})}};
        auto r = decode_binding(Cbor::map(e));
        // Folds the three possible outcomes (an error, no slot, a slot value) into the one string
        // that the row's want column holds.
        std::string got = !r ? message(r) : r->callback_slot ? std::to_string(*r->callback_slot) : "none";
        EXPECT_EQ(got, row.want);
    }

    // callback_slot is absent here and no error names it, because the slot is optional. The
    // fingerprint is the first required field reported missing.
    EXPECT_EQ(message(decode_binding(Cbor::map(
                  {{"path", "P"}, {"callback_id", "c"}, {"implementation", Cbor::array({"user_interface_only"})}}))),
              "missing field `implementation_fingerprint`");
    // Several required fields are missing, but only `path` is named, so it is the first field
    // checked at the end of the map.
    EXPECT_EQ(message(decode_binding(Cbor::map({{"implementation_fingerprint", ""}}))), "missing field `path`");
    EXPECT_EQ(message(decode_binding(binding(Cbor::array({"user_interface_only"}), {{"path", "again"}}))),
              "duplicate field `path`");
    // This map has no path either, yet the duplicate is what gets reported. Duplicate keys fail as
    // soon as the second one is read, before the required-field check at the end of the map.
    EXPECT_EQ(message(decode_binding(Cbor::map({{"callback_slot", Cbor::null()}, {"callback_slot", Cbor::null()}}))),
              "duplicate field `callback_slot`");
    // Binding keys must be text or byte strings. An integer key fails at once, even though
    // implementation maps accept integer keys.
    EXPECT_EQ(message(decode_binding(binding(Cbor::array({"user_interface_only"}), {{1, 2}}))),
              "invalid type: integer `1`, expected str or bytes");
    // The second callback_id carries an integer, but the error names the duplicate, not the
    // integer. The repeated key is caught before its value's type is read.
    EXPECT_EQ(message(decode_binding(binding(Cbor::array({"user_interface_only"}), {{"callback_id", 5}}))),
              "duplicate field `callback_id`");
    // A value of the wrong type fails at once, before the missing fields are noticed.
    EXPECT_EQ(message(decode_binding(Cbor::map({{"path", 5}}))), "invalid type: integer `5`, expected string");
    // The fingerprint's form is not checked while reading.
    EXPECT_EQ(message(decode_binding(Cbor::map({{"path", "P"},
                                      {"callback_id", "c"},
                                      {"implementation_fingerprint", "XYZ"},
                                      {"implementation", Cbor::array({"user_interface_only"})}}))),
              "ok");
}

TEST(CallbackBindingReader, ImplementationForms) {
    // The five variant tags, in the order the unknown-variant message lists them.
    const std::string kinds =
        "one of `declarative`, `built_in`, `payload_decoder`, `custom_handler`, `user_interface_only`";
    // One implementation form and the result expected for it: the variant's name on success,
    // otherwise the full error text.
    struct Row {
        Cbor implementation;
        std::string want;  // the kind's tag or the message
    };
    // In the array form, the first element is the variant tag and the remaining elements are its
    // fields in order. Too few elements give the struct-variant length message, with the count not
    // including the tag. Too many give the "in sequence" message: payload_decoder takes two
    // fields, declarative and built_in one each, user_interface_only none. An empty array is
    // missing its kind. Built-in operations also accept a three-element array, a null
    // configuration among them.
    const Row rows[] = {
        {Cbor::array({"payload_decoder", "vevir.dtinteger", 1}), "payload_decoder"},
        {Cbor::array({"payload_decoder", "vevir.dtinteger"}),
         "invalid length 1, expected struct variant CallbackImplementation::PayloadDecoder with 2 elements"},
        {Cbor::array({"payload_decoder", "d", 1, 2}), "invalid length 3, expected 2 elements in sequence"},
        {Cbor::array({"declarative"}),
         "invalid length 0, expected struct variant CallbackImplementation::Declarative with 1 element"},
        {Cbor::array({"built_in"}),
         "invalid length 0, expected struct variant CallbackImplementation::BuiltIn with 1 element"},
        {Cbor::array({"custom_handler", "h"}),
         "invalid length 1, expected struct variant CallbackImplementation::CustomHandler with 2 elements"},
        {Cbor::array({"declarative", op("bool", {{"value", true}}), 1}),
         "invalid length 2, expected 1 element in sequence"},
        {Cbor::array({"user_interface_only"}), "user_interface_only"},
        {Cbor::array({"user_interface_only", 0}), "invalid length 1, expected 0 elements in sequence"},
        {Cbor::array({}), "missing field `kind`"},
        {Cbor::map({{"kind", "user_interface_only"}, {"note", 5}, {-3, Cbor::map({})}}), "user_interface_only"},
        {Cbor::map({{"kind", "payload_decoder"}, {0, "x"}, {1, 2}}), "payload_decoder"},
        {Cbor::map({{"decoder", "x"}, {"minimum_decoder_version", 2}, {"kind", "payload_decoder"}}), "payload_decoder"},
        {Cbor::map({{Cbor::bytes("kind"), Cbor::tag(9, Cbor::bytes("custom_handler"))},
                    {"handler", "h"},
                    {"minimum_handler_version", 1}}),
         "custom_handler"},
        {Cbor::map({}), "missing field `kind`"},
        {Cbor::map({{"decoder", "x"}}), "missing field `kind`"},
        {Cbor::map({{"kind", 1}}), "invalid type: integer `1`, expected str or bytes"},
        {Cbor::map({{"kind", "Built_in"}}), "unknown variant `Built_in`, expected " + kinds},
        {Cbor::map({{"kind", Cbor::bytes("x\xFF")}}), "unknown variant `x\xEF\xBF\xBD`, expected " + kinds},
        {Cbor::map({{"kind", "user_interface_only"}, {"kind", "user_interface_only"}}), "duplicate field `kind`"},
        {Cbor::map({{"kind", "payload_decoder"}, {"decoder", "x"}}), "missing field `minimum_decoder_version`"},
        {Cbor::map({{"kind", "payload_decoder"}, {"decoder", "x"}, {0, "y"}, {"minimum_decoder_version", 1}}),
         "duplicate field `decoder`"},
        {Cbor::map({{"kind", "payload_decoder"}, {"decoder", Cbor::bytes("\xFF")}, {"minimum_decoder_version", 1}}),
         "invalid value: byte array, expected a string"},
        {Cbor::map({{"kind", "payload_decoder"}, {"decoder", 1}, {"minimum_decoder_version", 1}}),
         "invalid type: integer `1`, expected a string"},
        {Cbor::map({{"kind", "custom_handler"}, {"handler", "h"}, {"minimum_handler_version", -1}}),
         "invalid value: integer `-1`, expected u32"},
        {Cbor::map({{"kind", "custom_handler"}, {"handler", "h"}, {"minimum_handler_version", "1"}}),
         "invalid type: string \"1\", expected u32"},
        {Cbor::map({{"kind", "custom_handler"}, {1.5, 0}}),
         "invalid type: floating point `1.5`, expected field identifier"},
        {"built_in", "invalid type: string, expected internally tagged enum CallbackImplementation"},
        {Cbor::tag(1, Cbor::map({{"kind", "user_interface_only"}})),
         "invalid type: enum, expected internally tagged enum CallbackImplementation"},
        // A tag inside the item, on a value or a key, fails while it is buffered.
        {Cbor::map({{"kind", "built_in"},
                    {"operation", Cbor::map({{"id", "h"},
                                             {"minimum_version", 1},
                                             {"configuration", Cbor::map({{"when", Cbor::tag(0, "2020-01-01")}})}})}}),
         "untagged and internally tagged enums do not support enum input"},
        {Cbor::map({{Cbor::tag(1, "note"), 1}, {"kind", "user_interface_only"}}),
         "untagged and internally tagged enums do not support enum input"},
        // Built-in operations: map or array of three.
        {Cbor::map({{"kind", "built_in"}, {"operation", Cbor::array({"h", 1, Cbor::null()})}}), "built_in"},
        {Cbor::map({{"kind", "built_in"}, {"operation", Cbor::array({"h", 1})}}),
         "invalid length 2, expected struct BuiltInOperation with 3 elements"},
        {Cbor::map({{"kind", "built_in"}, {"operation", Cbor::array({"h", 1, 2, 3})}}),
         "invalid length 4, expected 3 elements in sequence"},
        {Cbor::map({{"kind", "built_in"}, {"operation", Cbor::map({{"id", "h"}, {"minimum_version", 1}})}}),
         "missing field `configuration`"},
        {Cbor::map({{"kind", "built_in"}, {"operation", "h"}}),
         "invalid type: string \"h\", expected struct BuiltInOperation"},
        {Cbor::map(
             {{"kind", "built_in"},
              {"operation", Cbor::map({{"id", "h"}, {"minimum_version", 1}, {"configuration", Cbor::bytes("")}})}}),
         "invalid type: byte array, expected any valid JSON value"},
        {Cbor::map(
             {{"kind", "built_in"},
              {"operation", Cbor::map({{"id", "h"}, {"minimum_version", 1}, {"configuration", Cbor::map({{1, 0}})}})}}),
         "invalid type: integer `1`, expected a string key"},
        {Cbor::map({{"kind", "declarative"}, {"expression", Cbor::map({})}}), "missing field `op`"},
    };
    // In the map form, "kind" may appear anywhere, unknown keys are ignored and integer keys 0 and
    // 1 stand for the fields in order. A byte-string kind key with a tagged byte-string value is
    // accepted. Variant names match exactly: "Built_in" fails. Invalid UTF-8 in the kind shows as
    // U+FFFD in the message. A tag on the whole implementation, or on any key or value inside it,
    // is refused.
    for (const Row& row : rows) EXPECT_EQ(read_implementation(row.implementation), row.want);
}

TEST(CallbackBindingReader, ImplementationValues) {
    // A failed read records a failed expectation and returns a default implementation, so the
    // comparisons that follow still run instead of touching an empty result.
    auto impl = [](const Cbor& c) {
        auto b = decode_binding(binding(c));
        EXPECT_TRUE(b) << message(b);
        return b ? b->implementation : CallbackImplementation{};
    };
    // "kind" last reads the same as "kind" first.
    const auto first = impl(Cbor::map(
        {{"kind", "built_in"},
         {"operation", Cbor::map({{"id", "select.ctda_parameter"},
                                  {"minimum_version", 1},
                                  {"configuration", Cbor::map({{"b", 1}, {"a", Cbor::half(0x7E00)}, {"b", 2.0}})}})}}));
    // Here the operation is in array form and "kind" comes last. It must equal the map form above,
    // which shows that a buffered operation reads the same whichever place "kind" takes.
    const auto last = impl(Cbor::map(
        {{"operation", Cbor::array({"select.ctda_parameter", 1, Cbor::map({{"a", Cbor::null()}, {"b", 2.0}})})},
         {"kind", "built_in"}}));
    EXPECT_EQ(first, last);
    const auto* op = first.get_if<CallbackImplementation::BuiltIn>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->operation.id, "select.ctda_parameter");
    EXPECT_EQ(op->operation.minimum_version, 1u);
    // "a" is dumped before "b" even though "b" came first in the input map, and the duplicate key
    // leaves one "b".
    EXPECT_EQ(op->operation.configuration.dump(), R"({"a":null,"b":2.0})");

    // Integer key 0 fills decoder and key 1 fills minimum_decoder_version.
    const auto decoder = impl(Cbor::map({{"kind", "payload_decoder"}, {0, "x"}, {1, 2}}));
    ASSERT_NE(decoder.get_if<CallbackImplementation::PayloadDecoder>(), nullptr);
    EXPECT_EQ(decoder.get_if<CallbackImplementation::PayloadDecoder>()->decoder, "x");
    EXPECT_EQ(decoder.get_if<CallbackImplementation::PayloadDecoder>()->minimum_decoder_version, 2u);

    // The expression's array form is an op tag followed by operands. ["int", -4] reads as an Int
    // operation.
    const auto declarative = impl(Cbor::array({"declarative", Cbor::array({"int", -4})}));
    ASSERT_NE(declarative.get_if<CallbackImplementation::Declarative>(), nullptr);
    EXPECT_EQ(declarative.get_if<CallbackImplementation::Declarative>()->expression.op(), Expression::Op::Int);
}

}  // namespace
}  // namespace orvex::schema

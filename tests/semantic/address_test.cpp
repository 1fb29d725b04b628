#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "semantic/address.hpp"
#include "semantic/json_reader.hpp"

namespace orvex::semantic {
namespace {

FieldAddress sample() {
    FieldAddress a;
    a.schema_payload_sha256 = std::string(64, 'a');
    a.structure_hash = std::string(64, 'b');
    a.record_signature = {'W', 'E', 'A', 'P'};
    a.form_id = 0x00012EB7;
    a.subrecord_index = 3;
    a.subrecord_path = "WEAP/1:DATA";
    a.repeat_scopes = {AddressScope{"WEAP/2:List", 1}};
    a.value_steps = {ValueStep{ValueStep::Index{1}}, ValueStep{ValueStep::Field{2, "WEAP/1:DATA/payload/2:Speed"}}};
    return a;
}

std::string error_of(std::string_view text) {
    auto r = parse_field_address(text);
    return r ? std::string("ok") : r.error().to_string();
}

TEST(FieldAddress, RoundTripsThroughBothForms) {
    const FieldAddress a = sample();
    const std::string text = field_address_to_json(a).dump();
    EXPECT_EQ(text.find("\"form_id\":77495,\"record_signature\":[87,69,65,80]"), 1u) << text;
    auto back = parse_field_address(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, a);

    const std::string array_form = R"([")" + a.schema_payload_sha256 + R"(",")" + a.structure_hash +
        R"(",[87,69,65,80],77495,3,"WEAP/1:DATA",[["WEAP/2:List",1]],[["index",1],["field",2,"WEAP/1:DATA/payload/2:Speed"]]])";
    auto arr = parse_field_address(array_form);
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(*arr, a);

    // Keys in another order, an unknown key with a nested value, white space around.
    nlohmann::json j = field_address_to_json(a);
    std::string reordered = "\n { \"value_steps\": " + j["value_steps"].dump() + ", \"extra\": {\"x\": [1, {\"y\": null}]}";
    for (const char* k : {"subrecord_path", "form_id", "record_signature", "repeat_scopes", "schema_payload_sha256",
                          "structure_hash", "subrecord_index"})
        reordered += std::string(", \"") + k + "\": " + j[k].dump();
    reordered += "}\r\n";
    auto re = parse_field_address(reordered);
    ASSERT_TRUE(re) << re.error().to_string();
    EXPECT_EQ(*re, a);

    FieldAddress empty_steps = a;
    empty_steps.value_steps.clear();
    EXPECT_NE(field_address_to_json(empty_steps).dump().find("\"value_steps\":[]"), std::string::npos);
}

TEST(FieldAddress, ReaderMessages) {
    const std::string full = field_address_to_json(sample()).dump();
    auto without = [&](std::initializer_list<const char*> keys) {
        nlohmann::json j = nlohmann::json::parse(full);
        for (auto k : keys) j.erase(k);
        return j.dump();
    };
    auto with = [&](const char* key, const char* value) {
        nlohmann::json j = nlohmann::json::parse(full);
        j.erase(key);
        std::string s = j.dump();
        s.pop_back();
        return s + ",\"" + key + "\":" + value + "}";
    };
    struct Case {
        std::string text;
        std::string message;  // without its position
    };
    const std::vector<Case> cases{
        {without({"form_id", "subrecord_path"}), "missing field `form_id`"},
        {without({"repeat_scopes"}), "missing field `repeat_scopes`"},
        {R"(["a","b",[1,2,3,4],5,6,"p",[]])", "invalid length 7, expected struct FieldAddress with 8 elements"},
        {R"(["a","b",[1,2,3,4],5,6,"p",[],[],9])", "trailing characters"},
        {R"(["a","b",[1,2,3,4],5,6,"p",[],[],])", "trailing comma"},
        {"5", "invalid type: integer `5`, expected struct FieldAddress"},
        {"null", "invalid type: unit value, expected struct FieldAddress"},
        {with("record_signature", R"("WEAP")"), "invalid type: string \"WEAP\", expected an array of length 4"},
        {with("record_signature", "[1,2,3]"), "invalid length 3, expected an array of length 4"},
        {with("record_signature", "[1,2,3,256]"), "invalid value: integer `256`, expected u8"},
        {with("record_signature", "[1,2,3,4,5]"), "trailing characters"},
        {with("form_id", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with("form_id", "-1"), "invalid value: integer `-1`, expected u32"},
        {with("form_id", "1.0"), "invalid type: floating point `1.0`, expected u32"},
        {with("subrecord_index", "1e0"), "invalid type: floating point `1.0`, expected u64"},
        {with("repeat_scopes", "{}"), "invalid type: map, expected a sequence"},
        {with("repeat_scopes", R"([["p"]])"), "invalid length 1, expected struct RepeatScope with 2 elements"},
        {with("repeat_scopes", R"([["p",1,2]])"), "trailing characters"},
        {with("repeat_scopes", R"([{"path":"p"}])"), "missing field `occurrence`"},
        {with("repeat_scopes", "[7]"), "invalid type: integer `7`, expected struct RepeatScope"},
        {with("value_steps", R"([{"kind":"Field","index":1,"path":"p"}])"), "unknown variant `Field`, expected `field` or `index`"},
        {with("value_steps", R"([{"kind":1}])"), "invalid type: integer `1`, expected variant identifier"},
        {with("value_steps", R"([{"index":1}])"), "missing field `kind`"},
        {with("value_steps", R"([{"kind":"index","kind":"index"}])"), "duplicate field `kind`"},
        {with("value_steps", R"([{"kind":"field"}])"), "missing field `index`"},
        {with("value_steps", R"([{"kind":"field","index":1}])"), "missing field `path`"},
        {with("value_steps", R"([{"kind":"index","index":1,"index":2}])"), "duplicate field `index`"},
        {with("value_steps", "[[]]"), "missing field `kind`"},
        {with("value_steps", R"([["field",2]])"), "invalid length 1, expected struct variant ValueStep::Field with 2 elements"},
        {with("value_steps", R"([["index"]])"), "invalid length 0, expected struct variant ValueStep::Index with 1 element"},
        {with("value_steps", R"([["field",1,"p",3]])"), "invalid length 3, expected 2 elements in sequence"},
        {with("value_steps", R"([["index",1,2]])"), "invalid length 2, expected 1 element in sequence"},
        {with("value_steps", R"([["field","p",2]])"), "invalid type: string \"p\", expected u64"},
        {with("value_steps", "[true]"), "invalid type: boolean `true`, expected internally tagged enum ValueStep"},
        {full + " x", "trailing characters"},
        {full.substr(0, 20), "EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        const std::string got = error_of(c.text);
        EXPECT_EQ(got.substr(0, got.rfind(" at line ")), c.message) << c.text;
    }

    // Index steps ignore members they do not have; a field step array reads index then path.
    auto idx = parse_field_address(with("value_steps", R"([{"path":"p","kind":"index","index":3},["field",2,"q"]])"));
    ASSERT_TRUE(idx) << idx.error().to_string();
    EXPECT_EQ(idx->value_steps[0], (ValueStep{ValueStep::Index{3}}));
    EXPECT_EQ(idx->value_steps[1], (ValueStep{ValueStep::Field{2, "q"}}));
}

TEST(FieldAddress, PositionsCountLinesAndBytes) {
    EXPECT_EQ(error_of(R"({"form_id":1,"form_id":2})"), "duplicate field `form_id` at line 1 column 22");
    EXPECT_EQ(error_of("{\n  \"form_id\": 1,\n  \"form_id\": 2}"), "duplicate field `form_id` at line 3 column 11");
    EXPECT_EQ(error_of("[\"a\", 5]"), "invalid type: integer `5`, expected a string at line 1 column 7");
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct FieldAddress at line 1 column 1"},
        {"{}", "missing field `schema_payload_sha256` at line 1 column 2"},
        {R"(["a"])", "invalid length 1, expected struct FieldAddress with 8 elements at line 1 column 5"},
        {R"({"schema_payload_sha256":{})", "invalid type: map, expected a string at line 1 column 26"},
        {R"(["a","b",[1,2,3,256]])", "invalid value: integer `256`, expected u8 at line 1 column 19"},
        {R"(["a","b",[1,2,3,4],5,6,"p",[],[{"kind":"Field"}]])",
         "unknown variant `Field`, expected `field` or `index` at line 1 column 46"},
        {"{\n  \"form_id\": 1.5}", "invalid type: floating point `1.5`, expected u32 at line 2 column 16"},
        {R"({"x":)" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
        {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(FieldAddress, NestingLimitCountsSkippedValues) {
    const std::string full = field_address_to_json(sample()).dump();
    auto nested = [&](int depth) {
        // The address object is level 1; the unknown key's value adds depth - 1 levels.
        std::string v(depth - 1, '[');
        v += std::string(depth - 1, ']');
        std::string s = full;
        s.pop_back();
        return s + ",\"deep\":" + v + "}";
    };
    EXPECT_EQ(error_of(nested(127)), "ok");
    const std::string e = error_of(nested(128));
    EXPECT_EQ(e.substr(0, e.rfind(" at line ")), "recursion limit exceeded");
}

TEST(JsonReader, NumbersKeepTheirKinds) {
    struct Case {
        const char* text;
        json::Number::Kind kind;
    };
    for (const Case& c : {Case{"0", json::Number::Kind::Unsigned}, Case{"18446744073709551615", json::Number::Kind::Unsigned},
                          Case{"18446744073709551616", json::Number::Kind::Float}, Case{"-1", json::Number::Kind::Negative},
                          Case{"-9223372036854775808", json::Number::Kind::Negative},
                          Case{"-9223372036854775809", json::Number::Kind::Float}, Case{"-0", json::Number::Kind::Float},
                          Case{"1.5", json::Number::Kind::Float}, Case{"1e2", json::Number::Kind::Float}}) {
        json::Reader r(c.text, 8);
        auto n = r.read_number();
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->kind, c.kind) << c.text;
    }
    json::Reader neg0("-0", 8);
    EXPECT_TRUE(std::signbit(neg0.read_number()->f));
    json::Reader huge("1e400", 8);
    EXPECT_EQ(huge.read_number().error().message, "number out of range");

    json::Reader dup(R"({"a":1,"a":[2,-3,4.5,"\u00e9\ud83d\ude00"]})", 8);
    auto v = dup.read_value();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"a":[2,-3,4.5,"é😀"]})");
}

TEST(SchemaHashHex, LowerCaseHighNibbleFirst) {
    std::array<std::uint8_t, 32> d{};
    EXPECT_EQ(schema_hash_hex(d), std::string(64, '0'));
    d[0] = 0xAB;
    d[31] = 0x0F;
    const std::string h = schema_hash_hex(d);
    EXPECT_EQ(h.substr(0, 2), "ab");
    EXPECT_EQ(h.substr(62), "0f");
}

}  // namespace
}  // namespace orvex::semantic

namespace orvex::semantic {
namespace {

TEST(StructureHasher, EmptyListAndTheOneFieldExample) {
    {
        StructureHasher h;
        h.u64(0);
        EXPECT_EQ(h.finish(), "4f3d28549f31e8868047088c5d599e4a3989e0ec014a670ec079994e466e1d45");
    }
    // One field: index 0, path EDID, no effective path, node 5, signature EDID, no scopes, no
    // selections, a string value.
    StructureHasher h;
    h.u64(1);
    h.u64(0);
    h.text("EDID");
    h.text("");
    h.u32(5);
    h.bytes(std::array<std::uint8_t, 4>{'E', 'D', 'I', 'D'});
    h.u64(0);
    h.u64(0);
    h.value(FieldValue::from_string(SharedBytes::borrowed(std::string_view("Iron"))));
    EXPECT_EQ(h.finish(), "73731e8b32a29420492e25d27ffd4be36e61f29eec4cf1e706751be280d60d80");
}

// The digest depends on the bytes fed, not on how they were cut: small pieces that fill the
// hasher's staging block many times over, pieces that straddle it and pieces larger than it
// give the digest of the same bytes fed at once.
TEST(StructureHasher, PiecesGiveTheDigestOfTheWholeStream) {
    std::vector<std::uint8_t> stream;
    StructureHasher pieces;
    const auto feed = [&](std::span<const std::uint8_t> b) {
        pieces.bytes(b);
        stream.insert(stream.end(), b.begin(), b.end());
    };
    for (std::size_t n : {1u, 8u, 1000u, 30u, 1023u, 1024u, 1025u, 5000u, 3u, 700u, 700u, 4u}) {
        std::vector<std::uint8_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + n);
        feed(b);
    }
    StructureHasher whole;
    whole.bytes(stream);
    EXPECT_EQ(pieces.finish(), whole.finish());
}

// A thread remembers the digests of short streams: a stream seen before, and one of the same
// length that differs in a single byte, each keep their own digest however often they come, and
// a stream too long to remember is hashed as it comes. Every answer is SHA-256 of the domain
// text and the stream.
TEST(StructureHasher, RememberedDigestsAnswerOnlyTheirOwnStream) {
    const auto sha256_hex = [](std::span<const std::uint8_t> stream) {
        static constexpr std::string_view kDomain = "orvex-field-address-v1";
        std::vector<std::uint8_t> all(kDomain.begin(), kDomain.end());
        all.insert(all.end(), stream.begin(), stream.end());
        std::array<std::uint8_t, 32> d{};
        unsigned int len = 0;
        EVP_Digest(all.data(), all.size(), d.data(), &len, EVP_sha256(), nullptr);
        return schema_hash_hex(d);
    };
    // Fed in pieces of `piece` bytes.
    const auto hashed = [](std::span<const std::uint8_t> stream, std::size_t piece = 100) {
        StructureHasher h;
        for (std::size_t at = 0; at < stream.size(); at += piece) h.bytes(stream.subspan(at, std::min(piece, stream.size() - at)));
        return h.finish();
    };
    const auto stream = [](std::size_t n, std::uint8_t seed) {
        std::vector<std::uint8_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 13 + seed);
        return b;
    };
    std::vector<std::vector<std::uint8_t>> streams = {stream(3000, 1), stream(3000, 1), stream(40, 9),
                                                      stream(StructureHasher::kRememberUpTo + 5000, 3),
                                                      stream(3 * StructureHasher::kRememberUpTo + 77, 5)};
    streams[1][1234] ^= 0x40;  // same length and the same bytes at either end and in the middle
    for (int round = 0; round < 3; ++round) {
        for (const auto& s : streams) EXPECT_EQ(hashed(s), sha256_hex(s)) << round << " " << s.size();
        // A piece longer than the thread's buffer goes to the digest as it stands.
        EXPECT_EQ(hashed(streams.back(), 2 * StructureHasher::kRememberUpTo + 1), sha256_hex(streams.back()));
    }
}

}  // namespace
}  // namespace orvex::semantic

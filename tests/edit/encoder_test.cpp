/*
 * Tests how a record editor turns owned values back into subrecord payload bytes. Each case
 * encodes a value at a schema path and compares either the hex of the result or the full error
 * text. A schema source string is compiled into a context, and a record is built from tagged byte
 * payloads. An editor is opened over both, and encode_path, set, insert, default_value and the
 * handler-value walks are called on its open record. Later groups check several things: decoding
 * then re-encoding gives the stored bytes, conditions and union selectors are evaluated against
 * the bytes being produced, defaults come from the schema and bound handlers, and nested walks
 * count places depth first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "edit_fixtures.hpp"

namespace orvex::edit {
namespace {
namespace encoder_cases {

using namespace test;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::SemanticContext;

// Every schema source below starts with this header, so every path begins with TEST/ followed by
// the subrecord's index and name.
const std::string kHead = "record TEST \"Test\"\n";

// One subrecord per payload layout; `TEST/<n>:<Name>` is the path of the n-th.
const std::string kLayouts = kHead +
                             "  subrecord S16_ \"S16\": int16\n"                                        // 0
                             "  subrecord U8__ \"U8\": uint8\n"                                         // 1
                             "  subrecord U64_ \"U64\": uint64\n"                                       // 2
                             "  subrecord B32_ \"B32\": uint32 big_endian\n"                            // 3
                             "  subrecord PACK \"Packed\": packed_unsigned\n"                           // 4
                             "  subrecord F32_ \"F32\": float32 digits=none\n"                          // 5
                             "  subrecord F32B \"F32B\": float32 big_endian digits=none\n"              // 6
                             "  subrecord PRE2 \"Pre2\": string zero_terminated prefix=2\n"             // 7
                             "  subrecord PRE4 \"Pre4\": string zero_terminated prefix=2 prefix_offset=4\n"  // 8
                             "  subrecord TRAI \"Trail\": string zero_terminated prefix=2 trailing=0x7C\n"   // 9
                             "  subrecord FIX6 \"Fix6\": zstring fixed=6\n"                             // 10
                             "  subrecord W125 \"W1252\": zstring\n"                                    // 11
                             "  subrecord UTF8 \"Utf8\": zstring encoding=\"utf8\"\n"                   // 12
                             "  subrecord LSTR \"LStr\": lstring\n"                                     // 13
                             "  subrecord BYT4 \"Bytes4\": bytes 4\n"                                   // 14
                             "  subrecord UNU2 \"Unused2\": unused 2\n"                                 // 15
                             "  subrecord FORM \"Form\": formid\n"                                      // 16
                             "  subrecord ENUM \"Enum\"\n    enum(uint8)\n      1 \"One\"\n"            // 17
                             "  subrecord FLAG \"Flags\"\n    flags(uint16)\n      0 \"A\"\n"           // 18
                             "  subrecord ARRP \"ArrP\": array count=prefix(uint16): uint8\n"           // 19
                             "  subrecord ARRK \"ArrK\": array count=packed terminator=0: uint8\n"      // 20
                             "  subrecord ARRS \"ArrS\": array count=squared(uint8): uint8\n"           // 21
                             "  subrecord ARRF \"ArrF\": array count=3: uint8\n"                        // 22
                             "  subrecord ARRE \"ArrE\": array count=(add 1 1): uint8\n"                // 23
                             "  subrecord OPTS \"Opt\"\n    optional_struct from=1\n"                   // 24
                             "      uint8 \"X\"\n      uint8 \"Y\"\n      uint8 \"Z\"\n"
                             "  subrecord STR3 \"Str3\"\n    struct\n"                                  // 25
                             "      uint8 \"A\"\n      uint8 \"B\"\n      uint8 \"C\"\n"
                             "  subrecord TERM \"Term\": terminated terminator=0: uint8\n"               // 26
                             "  subrecord ARRI \"ArrI\": array count=prefix(int16): uint8\n"            // 27
                             "  subrecord CUST \"Cust\": custom decoder=\"vevir.dtinteger\"\n"          // 28
                             "  subrecord COMP \"Comp\": compressed algorithm=\"zlib\": bytes\n"        // 29
                             "  subrecord SCAL \"Scaled\"\n    struct\n"                                // 30
                             "      float32 \"Red\" scale=255.0 digits=0\n"
                             "      array \"Angles\" count=2: float32 scale=2.0 digits=none\n";

// Builds the path of layout n from the table below. The table must list the names in the same
// order as the subrecords in kLayouts, and n must lie within 0..30, the indexes it holds.
std::string name_of(int n) {
    static const char* names[] = {"S16",   "U8",   "U64",    "B32",     "Packed", "F32",  "F32B", "Pre2",
                                  "Pre4",  "Trail", "Fix6",  "W1252",   "Utf8",   "LStr", "Bytes4", "Unused2",
                                  "Form",  "Enum", "Flags",  "ArrP",    "ArrK",   "ArrS", "ArrF", "ArrE",
                                  "Opt",   "Str3", "Term",   "ArrI",    "Cust",   "Comp", "Scaled"};
    return "TEST/" + std::to_string(n) + ":" + names[n];
}

// The hex bytes of the value at layout n, or the error text.
std::string enc(const RecordEditor& editor, int n, const O& value) {
    // The record is opened afresh on each call. On success the second member of the result holds
    // the encoded payload bytes, which are returned as hex so that success and failure compare as
    // one string.
    auto r = editor.open_record().encode_path(name_of(n), value);
    if (!r) return r.error().to_string();
    return hex(r->second);
}

// Rebuilds the error text the encoder reports. inner is the path below the subrecord where
// encoding stopped, the payload itself by default, so err(0, width) reads "field
// TEST/0:S16/payload cannot be encoded: integer does not fit schema width".
std::string err(int n, std::string_view message, std::string_view inner = "/payload") {
    return "field " + name_of(n) + std::string(inner) + " cannot be encoded: " + std::string(message);
}

// A bytes value of length n with every byte 0xAB, so its content is easy to spot in the hex
// output.
O bytes(std::size_t n) { return O::from_bytes(io::Bytes(n, 0xAB)); }
// An array of n unsigned values counting up from 1. For n = 3 the uint8 layouts expect 01 02 03
// after whatever count or prefix the layout writes.
O u8s_of(std::size_t n) {
    std::vector<O> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(O::from_uint(i + 1));
    return arr(std::move(items));
}

TEST(Encoder, PrimitivesStringsArraysAndStructs) {
    auto ctx = make_context(kLayouts);
    auto record = make_record({});
    auto editor = open_editor(ctx, record);
    // The third argument opens the same record as from a localized plugin, which changes how the
    // lstring node is encoded.
    auto localized = open_editor(ctx, record, true);
    // expected holds either the hex of the encoded bytes or the full error text, because enc folds
    // both outcomes into one string.
    struct Case {
        int layout;
        O value;
        std::string expected;
    };
    // Integer traces: for S16, 40000 is 0x9C40 and is written little-endian as 40 9C, while -32769
    // lies below both the signed and unsigned ranges. U8 rejects 256 and -1 alike, but U64 takes
    // -2 as its two's complement, FE followed by seven FF.
    const std::string mismatch = "value type does not match schema type";
    // Float traces: F32 writes 0.1 as the single-precision bits 3DCCCCCD in little-endian order,
    // and F32B writes the same bits big-endian. In the NaN case the double's payload is 1 shifted
    // up 29 bits. The expected float keeps the sign and that payload shifted down to 1, with no
    // quiet bit added.
    const std::string width = "integer does not fit schema width";
    // The packed cases fit a two-bit size tag in the low bits of the value shifted left by two: 63
    // gives FC in one byte, 64 gives 0x0101 in two, 16383 gives 0xFFFD, and 16384 needs four bytes
    // as 0x00010002. 1 << 30 no longer fits. ARRK writes its packed count 3 as 0C, then the
    // terminator byte 00, then the items. ARRS writes the side 3 of a nine-item matrix, and 00 for
    // an empty one.
    const std::vector<Case> cases = {
        {0, O::from_int(-1), "FF FF"},
        {0, O::from_int(40000), "40 9C"},  // the unsigned range is accepted for signed types
        {0, O::from_int(-32769), err(0, width)},
        {0, O::from_string("1"), err(0, mismatch)},
        {1, O::from_uint(256), err(1, width)},
        {1, O::from_int(-1), err(1, width)},
        {2, O::from_uint(~0ull), "FF FF FF FF FF FF FF FF"},
        {2, O::from_int(-2), "FE FF FF FF FF FF FF FF"},
        {3, O::from_uint(1), "00 00 00 01"},
        {4, O::from_uint(63), "FC"},
        {4, O::from_uint(64), "01 01"},
        {4, O::from_uint(16383), "FD FF"},
        {4, O::from_uint(16384), "02 00 01 00"},
        {4, O::from_uint(1u << 30), err(4, "packed integer exceeds 30 bits")},
        {4, O::from_int(1), err(4, mismatch)},
        {5, O::from_float(0.1), "CD CC CC 3D"},
        {5, O::from_float(INFINITY), "00 00 80 7F"},
        {5, O::from_float(std::bit_cast<double>(0xFFF0000020000000ull)), "01 00 80 FF"},  // a NaN stays a NaN
        {6, O::from_float(0.1), "3D CC CC CD"},
        {5, O::from_int(1), err(5, mismatch)},
        {7, O::from_string("abc"), "04 00 61 62 63 00"},
        {8, O::from_string("abc"), "04 00 00 00 61 62 63 00"},
        {9, O::from_string("abc"), "04 00 61 62 63 00 7C"},
        {10, O::from_string("abc"), "61 62 63 00 00 00"},
        {10, O::from_string("abcdef"), err(10, "string exceeds fixed length")},
        {11, O::from_string("\xE2\x82\xAC"), "80 00"},
        {11, O::from_string("\xC4\x80"), err(11, "string contains characters that Windows-1252 cannot represent")},
        {12, O::from_string("\xE2\x82\xAC"), "E2 82 AC 00"},
        {13, O::from_uint(7), err(13, mismatch)},  // a string-table ID outside a localized plugin
        {13, O::from_string("t"), "74 00"},
        {14, bytes(4), "AB AB AB AB"},
        {14, bytes(3), err(14, "byte array has incorrect length")},
        {15, bytes(1), err(15, "unused bytes have incorrect length")},
        {16, O::from_form_id(0x01020304), "04 03 02 01"},
        {16, O::from_uint(1), err(16, mismatch)},
        {17, O::from_int(5), "05"},  // values outside the table are written too
        {17, O::from_uint(1), err(17, mismatch)},
        {18, O::from_uint(0x8001), "01 80"},
        {18, O::from_int(1), err(18, mismatch)},
        {19, u8s_of(3), "03 00 01 02 03"},
        {20, u8s_of(3), "0C 00 01 02 03"},
        {21, u8s_of(9), "03 01 02 03 04 05 06 07 08 09"},
        {21, u8s_of(8), err(21, "matrix array length is not a perfect square")},
        {21, u8s_of(0), "00"},
        {22, u8s_of(2), err(22, "array expects 3 elements, got 2")},
        {22, O::from_uint(1), err(22, "expected an array value")},
        {23, u8s_of(5), "01 02 03 04 05"},  // the count lives elsewhere
        {24, st({O::from_uint(5), O(), O()}), "05"},
        {24, st({O::from_uint(5), O(), O::from_uint(6)}), err(24, "optional struct fields must be absent as a trailing suffix")},
        {24, st({O(), O::from_uint(5), O::from_uint(6)}), err(24, mismatch, "/payload/0:X")},
        {25, st({O::from_uint(1), O::from_uint(2)}), err(25, "struct expects 3 fields, got 2")},
        {25, O::from_uint(1), err(25, "expected a struct value")},
        {26, O::from_uint(5), "05 00"},
        {27, u8s_of(1), err(27, "array count prefix must be unsigned")},
        {28, O::from_uint(0), ""},
        {28, O::from_uint(1), "custom decoder vevir.dtinteger failed: zero-width vEvir integer only accepts unsigned value 0"},
        {29, bytes(1), err(29, "this schema node requires a specialized encoder")},
        // Scaled floats are given in presented units, nested or not.
        {30, st({O::from_float(255.0), arr({O::from_float(1.0), O::from_float(-3.0)})}), "00 00 80 3F 00 00 00 3F 00 00 C0 BF"},
    };
    // In the scaled layout the stored float is the presented one divided by the scale. Red 255.0
    // over 255 is 1.0 (00 00 80 3F), and the angles 1.0 and -3.0 over 2 become 0.5 and -1.5. For
    // strings, Pre2's length 4 counts the terminator, Trail adds 7C after the terminator, and Fix6
    // pads with zeros, while six characters are already too long for fixed=6. A failure prints the
    // layout path and the value.
    for (const auto& c : cases) EXPECT_EQ(enc(editor, c.layout, c.value), c.expected) << name_of(c.layout) << " " << show(c.value);

    // In a localized plugin a localized string holds a string-table ID.
    EXPECT_EQ(enc(localized, 13, O::from_uint(7)), "07 00 00 00");
    // 2^32 is one past the largest u32, so the ID is refused instead of being written in four
    // bytes.
    EXPECT_EQ(enc(localized, 13, O::from_uint(1ull << 32)), err(13, "localized string ID exceeds u32"));
    EXPECT_EQ(enc(localized, 13, O::from_string("t")), err(13, "localized plugin string requires a string-table ID"));
    EXPECT_EQ(enc(localized, 11, O::from_string("t")), "74 00");  // not a localized node

    // Encoding needs a path that names a subrecord; a path one level down, at its payload, is
    // refused with the text checked below.
    auto missing = editor.open_record().encode_path("TEST/0:S16/payload", O::from_int(1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "field TEST/0:S16/payload cannot be encoded: handler mutation path is not a subrecord");
}

TEST(Encoder, DecodeThenEncodeGivesTheStoredBytes) {
    auto ctx = make_context(kLayouts);
    // Each stored payload is one that re-encoding could alter: 0x8001 decoded as a negative int16,
    // a signalling NaN, a big-endian negative zero, Windows-1252 bytes, the four-byte packed form
    // of 16384, an empty prefixed string, enum and flag values outside their tables, counts of
    // each kind, a two-of-three optional struct, and an empty custom payload.
    auto record = make_record({{"S16_", le16(0x8001)},
                               {"U64_", Bytes(8, 0xFE)},
                               {"B32_", {0, 1, 2, 3}},
                               {"PACK", {2, 0, 1, 0}},
                               {"F32_", {0x01, 0x00, 0xA0, 0x7F}},  // a signalling NaN
                               {"F32B", {0x80, 0x00, 0x00, 0x00}},
                               {"PRE2", {4, 0, 'a', 'b', 'c', 0}},
                               {"TRAI", {1, 0, 0, 0x7C}},
                               {"FIX6", {'a', 'b', 0, 0, 0, 0}},
                               {"W125", {0x80, 0xE9, 0}},
                               {"UTF8", {0xC3, 0xA9, 0}},
                               {"BYT4", {1, 2, 3, 4}},
                               {"UNU2", {9, 9}},
                               {"FORM", le32(0x00012345)},
                               {"ENUM", {7}},
                               {"FLAG", {3, 0x80}},
                               {"ARRP", {2, 0, 5, 6}},
                               {"ARRK", {8, 0, 5, 6}},
                               {"ARRS", {2, 1, 2, 3, 4}},
                               {"ARRF", {1, 2, 3}},
                               {"ARRE", {1, 2}},
                               {"OPTS", {1, 2}},
                               {"STR3", {1, 2, 3}},
                               {"TERM", {4, 0}},
                               {"CUST", {}},
                               {"SCAL", cat({lef32(1.0f), lef32(0.25f), lef32(-8.0f)})}});
    auto editor = open_editor(ctx, record);
    auto fields = editor.fields();
    ASSERT_TRUE(fields) << fields.error().to_string();
    // For each decoded field the schema node is looked up again by the field's path. Its payload
    // node is then re-encoded from the decoded value, converted to an owned value, with the
    // field's subrecord index passed along.
    for (const auto& f : *fields) {
        auto found = editor.open_record().find_node(f.path.text());
        ASSERT_TRUE(found) << found.error().to_string();
        const schema::SchemaNode* node = *found;
        // Every path in kLayouts names a subrecord, so the Subrecord kind is present and its
        // payload node is the one encoded.
        const auto& payload = *node->kind.get_if<schema::SchemaNodeKind::Subrecord>()->payload;
        auto bytes = editor.open_record().encode_node_at(payload, semantic::handler_to_owned_value(f.value.to_handler_value()), f.subrecord_index);
        ASSERT_TRUE(bytes) << f.path.text() << ": " << bytes.error().to_string();
        // Compared as hex against the bytes stored at the field's subrecord index, so a mismatch
        // prints both payloads readably.
        EXPECT_EQ(hex(*bytes), hex(editor.record().subrecords[f.subrecord_index].data)) << f.path.text();
    }
}

TEST(Encoder, NodeConditionsAreEvaluatedAsDecodingDoes) {
    // Each kind of condition appears once: Wide depends on bit 0 of the first payload byte, Old on
    // the form version, and Tail on the value of the Flags field read by path.
    const std::string source = kHead +
                               "  subrecord DATA \"Data\"\n    struct\n"
                               "      uint8 \"Flags\"\n"
                               "      uint16 \"Wide\" if=(bit_set (read_unsigned 0 1) 0)\n"
                               "      uint8 \"Old\" if=(less_than (form_version) 40)\n"
                               "      uint8 \"Tail\" if=(equal (read_field \"TEST/0:Data/payload/0:Flags\") 1)\n";
    auto ctx = make_context(source);
    // The record is made with form version 44, which makes Old's condition false in every case.
    auto record = make_record({{"DATA", {0}}}, "TEST", 44);
    auto editor = open_editor(ctx, record);
    struct Case {
        O value;
        std::string expected;
    };
    // In the first case Wide 0x102 is written as 02 01 and the 9 given for Old is dropped. In the
    // second, Flags 0 turns off Wide and Tail even though Wide holds a value. In the third, Wide
    // applies but is absent, which is reported as a type mismatch at Wide's path.
    const std::vector<Case> cases = {
        // Wide and Tail apply for flags 1; Old never does at form version 44, whatever it holds.
        {st({O::from_uint(1), O::from_uint(0x102), O::from_uint(9), O::from_uint(3)}), "01 02 01 03"},
        {st({O::from_uint(0), O::from_uint(0x102), O(), O()}), "00"},
        {st({O::from_uint(1), O(), O(), O::from_uint(3)}),
         "field TEST/0:Data/payload/1:Wide cannot be encoded: value type does not match schema type"},
    };
    for (const auto& c : cases) {
        auto r = editor.open_record().encode_path("TEST/0:Data", c.value);
        EXPECT_EQ(r ? hex(r->second) : r.error().to_string(), c.expected);
    }
    // After set, decoding again shows Wide as 258 and Old as absent (~), so the value dropped
    // during encoding does not reappear.
    ASSERT_TRUE(editor.set("TEST/0:Data", 0, cases[0].value));
    EXPECT_EQ(show(editor.fields()->at(0).value), "{1u,258u,~,3u}");
}

// ---- Union choice ----

TEST(Encoder, ExpressionSelectorsMapTheCandidateBackToItsVariant) {
    // Builds a schema whose single union uses the given selector over three variants, uint32,
    // uint16 and zstring; more is appended after the variants.
    const auto source = [](std::string selector, std::string more = "") {
        return kHead + "  subrecord DATA \"Data\"\n    union selector=" + selector +
               "\n      uint32 \"Four\"\n      uint16 \"Two\"\n      zstring \"Text\"\n" + more;
    };
    struct Case {
        std::string selector;
        O value;
        std::string expected;
    };
    const std::string no_match = "field TEST/0:Data/payload cannot be encoded: value does not match the selected union variant";
    // The first selector returns 0 only when the payload is four bytes long, which the uint32
    // candidate is, so Four is kept. A constant 5 names no variant, and true is not an integer, so
    // both fail with the selector's reason appended. Reading byte 8 of a two-byte candidate fails
    // the same way, carrying the expression's range error.
    const std::vector<Case> cases = {
        {"(select (equal (payload_length) 4) 0 1)", O::from_uint(7), "07 00 00 00"},
        {"1", O::from_uint(7), "07 00"},
        {"5", O::from_uint(7), no_match},
        {"true", O::from_uint(7), no_match + ": selector returned a non-integer value"},
        {"2", O::from_string("a"), "61 00"},  // only the last variant encodes it
        {"(read_unsigned 8 1)", O::from_uint(7), no_match + ": schema expression failed: read range 8..9 exceeds payload length 2"},
    };
    auto record = make_record({});
    // Each selector is compiled into its own schema, so every case gets a fresh context and editor
    // over the same empty record.
    for (const auto& c : cases) {
        auto ctx = make_context(source(c.selector));
        auto editor = open_editor(ctx, record);
        auto r = editor.open_record().encode_path("TEST/0:Data", c.value);
        EXPECT_EQ(r ? hex(r->second) : r.error().to_string(), c.expected) << c.selector;
    }
}

TEST(Encoder, ItemSelectorsReadTheirOwnItem) {
    // Each item's union is chosen by its own Type, whatever the other items hold.
    const std::string source = kHead +
                               "  subrecord PROP \"Properties\": array count=remainder\n"
                               "    struct \"Property\"\n"
                               "      uint8 \"Type\"\n"
                               "      union \"Value\" selector=(read_field \"TEST/0:Properties/payload/element/0:Type\")\n"
                               "        int32 \"Int\"\n"
                               "        float32 \"Float\" digits=none\n";
    auto ctx = make_context(source);
    auto editor = open_editor(ctx, make_record({}));
    // Types 0, 1 and 0 pick Int, Float and Int item by item. Each item is its one-byte Type
    // followed by 7 as 07 00 00 00, then 2.5 as the float bits 40200000 written 00 00 20 40, then
    // -1 as FF FF FF FF.
    const O props = arr({st({O::from_uint(0), O::from_int(7)}), st({O::from_uint(1), O::from_float(2.5)}),
                         st({O::from_uint(0), O::from_int(-1)})});
    auto r = editor.open_record().encode_path("TEST/0:Properties", props);
    EXPECT_EQ(r ? hex(r->second) : r.error().to_string(), "00 07 00 00 00 01 00 00 20 40 00 FF FF FF FF");
}

TEST(Encoder, ForwardReadsTakeTheValuesOfLaterFields) {
    // The union at payload offset 2 is chosen by the byte that follows it.
    const std::string source = kHead +
                               "  subrecord DATA \"Data\"\n    struct\n"
                               "      uint16 \"Lead\"\n"
                               "      union \"Value\" selector=(read_unsigned 4 1)\n"
                               "        uint32 \"Int\"\n"
                               "        float32 \"Real\" digits=none\n"
                               "      uint8 \"Kind\"\n"
                               "  subrecord TEXT \"Text\"\n    struct\n"
                               "      zstring \"Name\"\n"
                               "      union \"Value\" selector=(read_unsigned 4 1)\n"
                               "        uint32 \"Int\"\n"
                               "        float32 \"Real\" digits=none\n"
                               "      uint8 \"Kind\"\n";
    auto ctx = make_context(source);
    auto record = make_record({});
    auto editor = open_editor(ctx, record);
    // Lead takes payload offsets 0-1 and the union 2-5, so the read at 4 reaches the byte after
    // the union's four bytes, Kind at offset 6. Kind 1 picks Real, and 1.0 is written as 00 00 80
    // 3F.
    auto r = editor.open_record().encode_path("TEST/0:Data", st({O::from_uint(1), O::from_float(1.0), O::from_uint(1)}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(hex(r->second), "01 00 00 00 80 3F 01");
    // Kind 0 picks Int, so 9 is written as the uint32 09 00 00 00 and Kind follows as 00.
    r = editor.open_record().encode_path("TEST/0:Data", st({O::from_uint(1), O::from_uint(9), O::from_uint(0)}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(hex(r->second), "01 00 09 00 00 00 00");
    // Behind a text the union has no fixed offset: the read stays and fails.
    auto t = editor.open_record().encode_path("TEST/1:Text", st({O::from_string("a"), O::from_uint(9), O::from_uint(0)}));
    ASSERT_FALSE(t);
    // The error names the union member inside Text and carries the expression failure, measured
    // against the union's own four bytes.
    EXPECT_EQ(t.error().to_string(),
              "field TEST/1:Text/payload/1:Value cannot be encoded: value does not match the selected union variant: "
              "schema expression failed: read range 4..5 exceeds payload length 4");
}

// A condition in the layout the games use: the function at offset 8, Type at 0, Run On at 20, and
// two parameters whose layout the function decides.
const std::string kCondition = kHead +
                               "  subrecord CTDA \"Condition\"\n    struct\n"
                               "      uint8 \"Type\"\n"
                               "      bytes 3 \"Unused\"\n"
                               "      float32 \"Comparison\" digits=none\n"
                               "      uint16 \"Function\"\n"
                               "      bytes 2 \"Padding\"\n"
                               "      union \"Parameter #1\" selector=callback(\"union.select\")\n"
                               "        bytes 4 \"Unknown\"\n        bytes 4 \"None\"\n        int32 \"Integer\"\n"
                               "        formid \"Actor\"\n        int32 \"Alias\"\n        int32 \"Packdata\"\n"
                               "      union \"Parameter #2\" selector=callback(\"union.select\")\n"
                               "        bytes 4 \"Unknown\"\n        bytes 4 \"None\"\n        int32 \"Integer\"\n"
                               "        formid \"Actor\"\n        int32 \"Alias\"\n        int32 \"Packdata\"\n"
                               "      uint32 \"Run On\"\n"
                               "      formid \"Reference\"\n"
                               "      int32 \"Parameter #3\"\n";
// Paths of the two unions, used both to bind the selector callback and to check which variant each
// decoding chose.
const std::string kParam1 = "TEST/0:Condition/payload/5:Parameter #1";
const std::string kParam2 = "TEST/0:Condition/payload/6:Parameter #2";

// Reads the whole payload as decoding hands it over: function 0 and 1 take an integer first
// parameter, 72 an actor, 161 an integer that Type 0x02 makes an alias and 0x08 package data
// (only when run on the subject); every second parameter is "None".
std::shared_ptr<ScriptedHandler> condition_selector() {
    return std::make_shared<ScriptedHandler>("h.ctda", [](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        // The invocation's value is taken as a bytes value holding the payload, and the fields
        // below are read from it little-endian.
        const auto bytes = inv.value->get_if<semantic::BytesValue>()->bytes.bytes();
        // Run On ends at byte 23, so a payload shorter than 24 bytes cannot be read and the
        // handler fails instead.
        if (bytes.size() < 24) return std::unexpected(SemanticError::handler_failed("h.ctda", "payload too short"));
        const std::uint16_t function = std::uint16_t(bytes[8] | bytes[9] << 8);
        const std::uint8_t type = bytes[0];
        const std::uint32_t run_on = bytes[20] | bytes[21] << 8 | bytes[22] << 16 | std::uint32_t(bytes[23]) << 24;
        // The binding's configuration says which union is asking; the second parameter always gets
        // variant 1, None.
        if (inv.configuration->value("parameter", 1) == 2) return HandlerOutput(HandlerOutput::Integer{1});
        // Variant numbers follow the union's order: 0 Unknown for any function not listed, 2
        // Integer, 3 Actor, 4 Alias and 5 Packdata.
        std::int64_t variant = 0;
        if (function == 0 || function == 1) variant = 2;
        if (function == 72) variant = 3;
        // For function 161 the alias bit is checked first: type 0x0A gives 4, while 0x08 gives 5
        // only when Run On is 0 and gives 2 otherwise.
        if (function == 161) variant = (type & 0x02) ? 4 : (type & 0x08) && run_on == 0 ? 5 : 2;
        return HandlerOutput(HandlerOutput::Integer{variant});
    });
}

// Compiles kCondition with both unions bound to the one built-in handler h.ctda, each binding
// carrying its own parameter number in the configuration. It then builds a context from the
// builtin decoders and a registry holding the selector.
SemanticContext condition_context(std::shared_ptr<ScriptedHandler> selector) {
    semantic::SemanticHandlerRegistry reg;
    reg.register_handler(selector);
    auto package = semantic::test::compile_package(manifest_source() + kCondition, [](schema::PackagePayload& p) {
        for (int parameter : {1, 2}) {
            schema::CallbackBinding b;
            b.path = parameter == 1 ? kParam1 : kParam2;
            b.callback_id = "union.select";
            b.implementation.value = schema::CallbackImplementation::BuiltIn{
                schema::BuiltInOperation{"h.ctda", 1, nlohmann::json{{"parameter", parameter}}}};
            p.callback_bindings.push_back(std::move(b));
        }
    });
    auto ctx = SemanticContext::new_with_handlers(package, semantic::DecoderRegistry::builtin(), std::move(reg));
    // A context that fails to build ends the test with its error text thrown.
    if (!ctx) throw std::runtime_error(ctx.error().to_string());
    return std::move(*ctx);
}

// Builds a full ten-member condition in field order with the given first parameter. Parameter #2
// is four zero bytes to fit the None variant, and Run On is 0, so type 0x08 with function 161
// reaches the package-data case.
O condition(std::uint8_t type, std::uint16_t function, O parameter) {
    return st({O::from_uint(type), O::from_bytes({0, 0, 0}), O::from_float(1.0), O::from_uint(function),
               O::from_bytes({0, 0}), std::move(parameter), O::from_bytes({0, 0, 0, 0}), O::from_uint(0),
               O::from_form_id(0), O::from_int(-1)});
}

TEST(Encoder, CallbackSelectorsSeeTheWholePayload) {
    auto selector = condition_selector();
    auto ctx = condition_context(selector);
    // A stored 32-byte condition gives set an existing subrecord to replace, and lets fields
    // decode the result.
    auto record = make_record({{"CTDA", Bytes(32, 0)}});
    struct Case {
        std::uint8_t type;
        std::uint16_t function;
        O parameter;
        std::string variant;
    };
    const std::vector<Case> cases = {
        {0x00, 1, O::from_int(3), "2:Integer"},        {0x02, 1, O::from_int(3), "2:Integer"},
        {0x08, 1, O::from_int(3), "2:Integer"},        {0x00, 72, O::from_form_id(0x14), "3:Actor"},
        {0x02, 72, O::from_form_id(0x14), "3:Actor"},  {0x08, 72, O::from_form_id(0x14), "3:Actor"},
        {0x00, 161, O::from_int(3), "2:Integer"},      {0x02, 161, O::from_int(3), "4:Alias"},
        {0x08, 161, O::from_int(3), "5:Packdata"},
    };
    // Each case sets the condition on a fresh editor, decodes it again and checks the variant
    // recorded for each union: the first depends on type and function, the second is always None.
    for (const auto& c : cases) {
        auto editor = open_editor(ctx, record);
        ASSERT_TRUE(editor.set("TEST/0:Condition", 0, condition(c.type, c.function, c.parameter)))
            << int(c.type) << " " << c.function;
        auto fields = editor.fields();
        ASSERT_TRUE(fields) << fields.error().to_string();
        const auto& selections = fields->at(0).value_selections;
        ASSERT_EQ(selections.size(), 2u);
        EXPECT_EQ(selections[0].variant_path, kParam1 + "/variants/" + c.variant) << int(c.type) << " " << c.function;
        EXPECT_EQ(selections[1].variant_path, kParam2 + "/variants/1:None");
    }
    // The selector saw the members before the union as its scope.
    EXPECT_EQ(show(selector->last_scope), "{8u,b3,1f,161u,b2,3}");
    // The last call came from Parameter #2 of the final case, so its scope holds type 8, function
    // 161 and, last, Parameter #1's value 3; the call was made as a union selection.
    EXPECT_EQ(selector->last_kind, semantic::InvocationKind::UnionSelect);

    // A new condition is read with the variants its own encoding chose.
    const auto empty = make_record({});
    auto inserting = open_editor(ctx, empty);
    // The record holds no CTDA, so the variants can only come from the bytes encoded for this
    // value; type 0x02 with function 161 must decode as Alias.
    ASSERT_EQ(error_of(inserting.insert("TEST/0:Condition", condition(0x02, 161, O::from_int(3)))), "ok");
    auto inserted = inserting.fields();
    ASSERT_TRUE(inserted) << inserted.error().to_string();
    EXPECT_EQ(inserted->at(0).value_selections.at(0).variant_path, kParam1 + "/variants/4:Alias");

    // The default asks once per union over a provisional encoding, and takes function 0's layout.
    auto editor = open_editor(ctx, record);
    const auto* node = *editor.open_record().find_node("TEST/0:Condition/payload");
    // The default reads as Type 0, Function 0, Parameter #1 as the integer 0 (function 0 picks
    // Integer) and Parameter #2 as four None bytes.
    auto d = editor.open_record().default_value(*node, {}, {}, editor.record(), 0);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(show(*d), "{0u,b3,0f,0u,b2,0,b4,0u,#0,0}");
}

TEST(Encoder, NestedUnionsAreChosenOnceAndWithinABudget) {
    // Twenty levels, each a union whose last variant holds the next level.
    std::string source = kHead + "  subrecord DEEP \"Deep\"\n";
    std::string indent = "    ";
    for (int level = 0; level < 20; ++level) {
        // Every level reads the first byte of its own union's bytes as K. A K of 2 chooses Next,
        // whose second member is the next level.
        source += indent + "union \"U" + std::to_string(level) + "\" selector=(read_unsigned 0 1)\n";
        indent += "  ";
        source += indent + "struct \"Small\"\n" + indent + "  uint8 \"K\"\n" + indent + "  uint8 \"X\"\n";
        source += indent + "struct \"Wide\"\n" + indent + "  uint8 \"K\"\n" + indent + "  uint16 \"Y\"\n";
        source += indent + "struct \"Next\"\n" + indent + "  uint8 \"K\"\n";
        indent += "  ";
    }
    source += indent + "uint8 \"Last\"\n";
    source += "  subrecord MANY \"Many\": array count=remainder\n    union selector=2\n"
              "      uint16 \"A\"\n      uint32 \"B\"\n      uint8 \"C\"\n";
    auto ctx = make_context(source);
    auto record = make_record({});
    auto editor = open_editor(ctx, record);

    // Built from the inside out: 7 is the leaf, wrapped 20 times as {K = 2, inner}, so the
    // expected bytes are twenty 02 followed by 07.
    O value = O::from_uint(7);
    for (int level = 0; level < 20; ++level) value = st({O::from_uint(2), std::move(value)});
    // The one-second bound backs the claim that each level's union is chosen once, rather than
    // again for every candidate tried by the levels above it.
    const auto start = std::chrono::steady_clock::now();
    auto r = editor.open_record().encode_path("TEST/0:Deep", value);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(hex(r->second), "02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 07");
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    // Converting the same twenty-level value to a handler value must also succeed.
    auto hv = editor.open_record().owned_to_handler_value_at(**editor.open_record().find_node("TEST/0:Deep/payload"), value, std::nullopt);
    ASSERT_TRUE(hv);

    // Every item of a long array is a union of its own: past the budget the edit fails.
    std::vector<O> items(350'000, O::from_uint(1));
    auto many = editor.open_record().encode_path("TEST/1:Many", arr(std::move(items)));
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().to_string(),
              "field TEST/1:Many/payload/element cannot be encoded: union variant choice exceeds its work budget");
}

// ---- Defaults and handler values ----

TEST(Defaults, SchemaNativeValues) {
    const std::string source = kHead +
                               "  subrecord DATA \"Data\"\n    struct\n      int16 \"A\"\n      zstring \"B\"\n"
                               "      formid \"C\"\n      lstring \"D\"\n      enum(uint8) \"E\"\n        1 \"One\"\n"
                               "      flags(uint8) \"F\"\n        0 \"A\"\n      float32 \"G\"\n      unused 2 \"H\"\n"
                               "  subrecord ARRF \"Fixed\": array count=3: uint8\n"
                               "  subrecord ARRP \"Prefixed\": array count=prefix(uint8): uint8\n"
                               "  subrecord BYT4 \"B4\": bytes 4\n"
                               "  subrecord BYTS \"B\": bytes\n"
                               "  subrecord OPTS \"Opt\"\n    optional_struct from=0\n      uint8 \"X\"\n      uint8 \"Y\"\n"
                               "  repeat \"Rep\"\n    subrecord REPT \"R\": uint8\n"
                               "  subrecord SELF \"Self\"\n    union selector=(read_unsigned 0 1)\n      uint8 \"A\"\n"
                               "  subrecord HUGE \"Huge\": array count=4294967295: uint8\n"
                               "  subrecord CUST \"Cust\": custom decoder=\"vevir.dtinteger\"\n"
                               "  subrecord BIND \"Bound\": uint8\n";
    // The three bound handlers: first adds 5 to the incoming uint, none returns no value, and
    // second doubles the value while checking that it was invoked for a default.
    auto first = std::make_shared<ScriptedHandler>("h.first", [](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_uint(*inv.value->get_if<std::uint64_t>() + 5)});
    });
    auto none = std::make_shared<ScriptedHandler>("h.none", [](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        return HandlerOutput();
    });
    auto second = std::make_shared<ScriptedHandler>("h.second", [](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        EXPECT_EQ(inv.kind, semantic::InvocationKind::DefaultValue);
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_uint(*inv.value->get_if<std::uint64_t>() * 2)});
    });
    semantic::SemanticHandlerRegistry reg;
    for (auto& h : {first, none, second}) reg.register_handler(h);
    // All three bindings go on Bound's payload under the same callback id, in the order first,
    // none, second. Starting from uint8's default 0, first gives 5, none leaves 5, and second
    // gives 10.
    auto package = semantic::test::compile_package(manifest_source() + source, [](schema::PackagePayload& p) {
        for (const char* id : {"h.first", "h.none", "h.second"}) {
            schema::CallbackBinding b;
            b.path = "TEST/10:Bound/payload";
            b.callback_id = "value.set_default";
            b.implementation.value = schema::CallbackImplementation::BuiltIn{schema::BuiltInOperation{id, 1, nullptr}};
            p.callback_bindings.push_back(std::move(b));
        }
    });
    auto ctx = *SemanticContext::new_with_handlers(package, semantic::DecoderRegistry::builtin(), std::move(reg));
    auto record = make_record({});
    auto plain = open_editor(ctx, record);
    auto localized = open_editor(ctx, record, true);
    // def finds the node at path and returns its default as rendered by show, or the error text of
    // whichever step failed.
    const auto def = [&](const RecordEditor& e, const std::string& path) {
        auto node = e.open_record().find_node(path);
        if (!node) return node.error().to_string();
        auto v = e.open_record().default_value(**node, {}, {}, e.record(), std::nullopt);
        return v ? show(*v) : v.error().to_string();
    };
    // Member by member: int16 0, an empty zstring, form 0, the lstring as empty text, enum 0,
    // flags 0, float 0 and two unused bytes. In the localized editor only the lstring changes, to
    // string-table ID 0.
    EXPECT_EQ(def(plain, "TEST/0:Data"), "{0,'',#0,'',0,0u,0f,b2}");
    EXPECT_EQ(def(localized, "TEST/0:Data/payload"), "{0,'',#0,0u,0,0u,0f,b2}");
    // A count fixed in the schema gives that many zero items and a prefixed count gives none.
    // Sized bytes give that length and unsized bytes length 0, while optional_struct from=0 still
    // has all its members present.
    EXPECT_EQ(def(plain, "TEST/1:Fixed"), "[0u,0u,0u]");
    EXPECT_EQ(def(plain, "TEST/2:Prefixed"), "[]");
    EXPECT_EQ(def(plain, "TEST/3:B4"), "b4");
    EXPECT_EQ(def(plain, "TEST/4:B"), "b0");
    EXPECT_EQ(def(plain, "TEST/5:Opt"), "{0u,0u}");
    // A repeat group has no default. A selector that reads the payload fails because the default
    // payload is still empty, and a count of 4294967295 is refused as too large.
    EXPECT_EQ(def(plain, "TEST/6:Rep"), "field TEST/6:Rep cannot be encoded: this schema node has no editable default value");
    EXPECT_EQ(def(plain, "TEST/7:Self"),
              "field TEST/7:Self/payload cannot be encoded: default union selector failed: schema expression failed: "
              "read range 0..1 exceeds payload length 0");
    EXPECT_EQ(def(plain, "TEST/8:Huge"), "field TEST/8:Huge cannot be encoded: default value too large");
    EXPECT_EQ(def(plain, "TEST/9:Cust"),
              "field TEST/9:Cust/payload cannot be encoded: custom decoder vevir.dtinteger has no schema-native default");
    // Bindings apply in package order, each seeing the one before; none keeps the value.
    EXPECT_EQ(def(plain, "TEST/10:Bound"), "10u");

    // 129 nested levels pass the recursion limit.
    std::string deep = kHead + "  subrecord DEEP \"Deep\"\n";
    // 128 nested structs plus the leaf make 129 levels, one past the limit the error text names.
    std::string indent = "    ";
    for (int i = 0; i < 128; ++i, indent += "  ") deep += indent + "struct \"S\"\n";
    deep += indent + "uint8 \"Leaf\"\n";
    auto deep_ctx = make_context(deep);
    auto deep_editor = open_editor(deep_ctx, record);
    // Only the ending of the text is compared, which leaves the path at which the limit was hit
    // unchecked.
    const std::string text = def(deep_editor, "TEST/0:Deep");
    EXPECT_TRUE(text.ends_with("cannot be encoded: schema default recursion exceeds 128 nodes")) << text;
}

TEST(HandlerValues, NewValuesAndExpressionFields) {
    const std::string source = kHead +
                               "  subrecord DATA \"Data\"\n    struct\n      flags(uint8) \"F\"\n        0 \"A\"\n"
                               "      enum(int8) \"E\"\n        1 \"One\"\n"
                               "  subrecord CUST \"Cust\": custom decoder=\"vevir.dtinteger\"\n"
                               "  subrecord UNIO \"Union\"\n    union selector=0\n      uint8 \"A\"\n      formid \"B\"\n";
    auto ctx = make_context(source);
    auto record = make_record({});
    auto editor = open_editor(ctx, record);
    const O pair = st({O::from_uint(1), O::from_int(-2)});
    // Converts an owned value to a handler value at the Data node. Each member carries its schema
    // path, and span_end is 0 for this value.
    auto hv = editor.open_record().owned_to_handler_value_at(**editor.open_record().find_node("TEST/0:Data"), pair, std::nullopt);
    ASSERT_TRUE(hv);
    EXPECT_EQ(show(*hv), "{1u,-2}");
    const auto& member = hv->get_if<semantic::StructValue>()->members[1];
    EXPECT_EQ(member.path.text(), "TEST/0:Data/payload/1:E");
    EXPECT_EQ(member.span_end, 0u);
    // At the custom node the same pair is rendered as an array of its two members.
    EXPECT_EQ(show(*editor.open_record().owned_to_handler_value_at(**editor.open_record().find_node("TEST/1:Cust"), pair, std::nullopt)), "[1u,-2]");
    // A member count that differs from the struct's field count is an error, not a partial
    // conversion.
    auto wrong = editor.open_record().owned_to_handler_value_at(**editor.open_record().find_node("TEST/0:Data"), st({O::from_uint(1)}), std::nullopt);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "field TEST/0:Data/payload cannot be encoded: struct expects 2 fields, got 1");

    schema::ExpressionFieldMap map;
    // For a union the value 7 is recorded under the path of each variant.
    semantic::collect_owned_expression_field_values(**editor.open_record().find_node("TEST/2:Union"), O::from_uint(7), map);
    EXPECT_EQ(map, (schema::ExpressionFieldMap{{"TEST/2:Union/payload/variants/0:A", 7}, {"TEST/2:Union/payload/variants/1:B", 7}}));
    map.clear();
    // A struct value with fewer members than fields adds nothing to the map.
    semantic::collect_owned_expression_field_values(**editor.open_record().find_node("TEST/0:Data"), st({O::from_uint(1)}), map);
    EXPECT_TRUE(map.empty());

    // Decoded values: members under their own paths, the last integer of an array, nothing for
    // a uint of 2^63 or more (which also removes an earlier entry).
    semantic::StructValue s;
    // Each decoded member is recorded under its own path, and the flags value contributes its
    // bits, 5.
    s.members.push_back({semantic::SharedBytes::borrowed("m/a"), {}, {}, FieldValue::from_uint(3), 0, 0, 0});
    s.members.push_back({semantic::SharedBytes::borrowed("m/b"), {}, {}, FieldValue(semantic::FlagsValue{5, {}}), 0, 0, 0});
    semantic::ArrayValue a;
    for (std::int64_t v : {4, 9, 2}) a.elements.push_back(FieldValue::from_int(v));
    map.clear();
    semantic::collect_expression_field_values("m", FieldValue(std::move(s)), map);
    semantic::collect_expression_field_values("list", FieldValue(std::move(a)), map);
    EXPECT_EQ(map, (schema::ExpressionFieldMap{{"list", 2}, {"m/a", 3}, {"m/b", 5}}));
    // m/a held 3 from the struct above; after this call only list and m/b remain.
    semantic::collect_expression_field_values("m/a", FieldValue::from_uint(1ull << 63), map);
    EXPECT_EQ(map, (schema::ExpressionFieldMap{{"list", 2}, {"m/b", 5}}));
}

TEST(HandlerValues, NestedWalksCountPlacesDepthFirst) {
    const std::string source = kHead +
                               "  subrecord MODL \"Model\"\n    struct\n      zstring \"File\"\n"
                               "      array \"Alternate Textures\" count=prefix(uint32)\n        struct \"Texture\"\n"
                               "          zstring \"Name\"\n          formid \"Texture\"\n          int32 \"3D Index\"\n";
    auto ctx = make_context(source);
    auto record = make_record({});
    auto editor = open_editor(ctx, record);
    const auto* node = *editor.open_record().find_node("TEST/0:Model");
    // The path names the 3D Index inside a texture element, a place that occurs once per texture
    // and so three times in value.
    const std::string path = "TEST/0:Model/payload/1:Alternate Textures/element/2:3D Index";
    const auto texture = [](std::int64_t index) { return st({O::from_string("n"), O::from_form_id(1), O::from_int(index)}); };
    O value = st({O::from_string("m.nif"), arr({texture(10), texture(20), texture(30)})});

    // counter picks the occurrence: 1 finds the second texture's index, 20, so places count from 0
    // in depth-first order.
    std::uint64_t counter = 1;
    auto found = editor.open_record().nested_value_at_for_record(*node, value, path, counter, 0, editor.record(), editor.value_cache());
    ASSERT_TRUE(found);
    ASSERT_NE(*found, nullptr);
    EXPECT_EQ(show(**found), "20");
    // There are only three places, so 3 finds nothing. Each place visited has taken one from the
    // counter, leaving 0.
    counter = 3;
    found = editor.open_record().nested_value_at_for_record(*node, value, path, counter, 0, editor.record(), editor.value_cache());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, nullptr);
    EXPECT_EQ(counter, 0u);

    // Counter 2 targets the third texture. The replacement is moved out when written, which leaves
    // the optional empty.
    std::optional<O> replacement = O::from_int(-1);
    counter = 2;
    auto written = editor.open_record().set_nested_value(*node, value, path, counter, replacement);
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written);
    EXPECT_FALSE(replacement);
    EXPECT_EQ(show(value), "{'m.nif',[{'n',#1,10},{'n',#1,20},{'n',#1,-1}]}");
    // A second write with the now-empty replacement fails with the handler error text.
    counter = 0;
    auto again = editor.open_record().set_nested_value(*node, value, path, counter, replacement);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "semantic handler def.after_set failed: local mutation has no replacement value");

    // A struct with fewer members than fields is not walked past its end.
    O short_value = st({O::from_string("m.nif")});
    replacement = O::from_int(5);
    counter = 0;
    auto none = editor.open_record().set_nested_value(*node, short_value, path, counter, replacement);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace encoder_cases
}  // namespace
}  // namespace orvex::edit

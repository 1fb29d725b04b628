/*
 * Tests RecordView, which decodes a record's subrecords against a compiled schema into a list of
 * Fields, along with the node decoders beneath it. make_record builds a record with form id
 * 0x0100ABCD and flags 0 from signature and payload pairs. fields_of creates a view and calls
 * fields(). decode_one reduces a one-subrecord record to its first field's shown value or to the
 * error text. Cases cover unknown and out-of-order subrecords, occurrence counting, consumption of
 * payload bytes, conditions, optional tails, arrays, unions, callbacks and their shared payload
 * copy, string encodings, compressed records, values built in a memory resource and DecodeRun
 * trimming.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory_resource>

#include "decode_fixtures.hpp"
#include "plugin_builder.hpp"
#include "io/thread_memory.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {
namespace {
namespace view_cases {

using test::integer_handler;
using test::make_context;
using test::ScriptedHandler;
using test::show;
using Bytes = std::vector<std::uint8_t>;

// sig is copied as four bytes and is not owned, so the text it points to must outlive the record's
// construction.
struct Sub {
    const char* sig;
    Bytes bytes;
};

// The record signature must be a four-character literal, the array of five holding its terminator;
// form_version defaults to 44.
core::Record make_record(const std::vector<Sub>& subs, const char (&sig)[5] = "TEST", std::uint16_t form_version = 44) {
    std::vector<core::SubRecordData> data;
    for (const auto& s : subs) {
        core::Signature g;
        std::memcpy(g.bytes.data(), s.sig, 4);
        data.push_back({g, s.bytes});
    }
    return core::Record::from_subrecords(core::Signature(sig), 0, core::FormId(0x0100ABCD), form_version, data);
}

// A failed view creation is passed through as the result's error, so callers see create's message.
SemanticResult<FieldList> fields_of(const SemanticContext& ctx, const core::Record& record, bool localized = false) {
    auto view = RecordView::create(ctx, record, localized);
    if (!view) return std::unexpected(view.error());
    return view->fields();
}

// The value of the only field, or the error text.
std::string decode_one(const SemanticContext& ctx, const Bytes& payload, const char (&sig)[5] = "DATA") {
    // One subrecord, DATA unless another signature is given.
    auto record = make_record({{sig, payload}});
    auto fields = fields_of(ctx, record);
    // On failure, the error text is returned in place of a value, so cases can compare either one.
    if (!fields) return fields.error().to_string();
    // at(0) assumes the record yields at least one field.
    return show(fields->at(0).value);
}

// Schema header shared by the tests, naming record TEST.
const std::string kHead = "record TEST \"Test\"\n";

// The schema knows only TEST, so creating a view for WEAP fails even though the record has no
// subrecords to parse.
TEST(RecordView, MissingDefinitionFailsBeforeParsing) {
    auto ctx = make_context(kHead + "  subrecord EDID \"E\": zstring\n");
    auto record = make_record({}, "WEAP");
    auto view = RecordView::create(ctx, record, false);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().to_string(), "no schema exists for record signature WEAP");
}

TEST(RecordView, FieldListOfAssignedAndUnassignedSubrecords) {
    auto ctx = make_context(kHead + "  subrecord EDID \"Editor ID\": zstring\n  repeat \"Items\"\n"
                                    "    subrecord ITEM \"Item\": uint8\n");
    // A record with no subrecords gives an empty field list, not an error, although nothing is
    // required.
    EXPECT_TRUE(fields_of(ctx, make_record({}))->empty());

    // EDID and three ITEMs are assigned by the schema. They are interleaved with unknown
    // signatures, including one whose first byte is not printable, and followed by a second EDID
    // that the grammar cannot place after Items.
    auto record = make_record({{"EDID", {'a', 0}},
                               {"ITEM", {1}},
                               {"ZZZZ", {}},
                               {"ITEM", {2}},
                               {"\x01" "ABC", {7, 7}},
                               {"ZZZZ", {9}},
                               {"ITEM", {3}},
                               {"EDID", {'b', 0}}});
    auto fields = fields_of(ctx, record);
    ASSERT_TRUE(fields) << fields.error().to_string();
    // Every subrecord yields exactly one field, whether assigned or not.
    ASSERT_EQ(fields->size(), 8u);
    std::vector<std::string> seen;
    for (const auto& f : *fields) {
        seen.push_back(std::string(f.path.text()) + " " + std::to_string(f.occurrence) + " " + show(f.value) + " " +
                       std::string(field_origin_name(f.origin)));
    }
    // Unknown subrecords get the path unknown.SIG.n, where n counts earlier subrecords of that
    // signature, the byte 0x01 being written as \x01. Their raw payload shows as b plus its byte
    // count. ITEM occurrences run 0, 1, 2 across the interleaved unknowns. The late EDID becomes
    // unmatched.EDID.1 with its own origin.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "TEST/0:Editor ID 0 'a' schema",
                        "TEST/1:Items/repeat/0:Item 0 1u schema",
                        "unknown.ZZZZ.0 0 b0 unknown_subrecord",
                        "TEST/1:Items/repeat/0:Item 1 2u schema",
                        "unknown.\\x01ABC.0 0 b2 unknown_subrecord",
                        "unknown.ZZZZ.1 1 b1 unknown_subrecord",
                        "TEST/1:Items/repeat/0:Item 2 3u schema",
                        "unmatched.EDID.1 1 b2 unmatched_known_subrecord",
                    }));
    const Field& last = fields->back();
    EXPECT_EQ(last.name.text(), "Out-of-order known subrecord");
    // An unmatched field has no schema node, but it keeps its position among the subrecords (7),
    // its payload length as span end (2) and its signature.
    EXPECT_EQ(last.node_id, kNoNodeId);
    EXPECT_EQ(last.subrecord_index, 7u);
    EXPECT_EQ(last.span_end, 2u);
    EXPECT_EQ(last.signature, core::Signature("EDID").as_u32());
    EXPECT_EQ((*fields)[2].name.text(), "Unknown subrecord");
    ASSERT_EQ((*fields)[3].repeat_scopes.size(), 1u);
    // The second ITEM records the enclosing repeat's path together with 1.
    EXPECT_EQ((*fields)[3].repeat_scopes[0], (RepeatScope{"TEST/1:Items", 1}));
    // Raw values borrow the record's bytes.
    EXPECT_TRUE((*fields)[4].value.get_if<BytesValue>()->bytes.is_borrowed());
}

// Occurrences are counted one way for records of ordinary length and another for long ones;
// both must give each field the number of earlier fields of its path (assigned) or signature
// (unassigned), with many distinct signatures and with repeats.
TEST(RecordView, OccurrencesInShortAndLongRecords) {
    auto ctx = make_context(kHead + "  subrecord EDID \"Editor ID\": zstring\n  repeat \"Items\"\n"
                                    "    subrecord ITEM \"Item\": uint8\n");
    // Four record sizes, so records of both ordinary and long length are counted.
    for (const std::size_t n : {std::size_t(9), std::size_t(64), std::size_t(65), std::size_t(300)}) {
        std::vector<std::string> signatures;
        std::vector<Sub> subs;
        for (std::size_t i = 0; i < n; ++i) {
            std::string sig = "ITEM";
            // Signature pattern: i equal to 0 or i % 7 == 3 gives EDID, then i % 5 == 1 gives Z100
            // to Z139 and i % 5 == 2 gives ZZZZ, and the rest are ITEM. For example i = 1, 2, 3, 4
            // give Z101, ZZZZ, EDID, ITEM.
            if (i == 0 || i % 7 == 3) {
                sig = "EDID";
            } else if (i % 5 == 1) {
                sig = "Z" + std::to_string(100 + i % 40);  // up to 40 distinct unknown signatures
            } else if (i % 5 == 2) {
                sig = "ZZZZ";
            }
            // signatures keeps the strings alive, because each Sub stores only their c_str
            // pointer.
            signatures.push_back(sig);
        }
        // EDID gets a lone terminator, an empty zstring; the others get one byte, which ITEM's
        // uint8 consumes exactly.
        for (const auto& sig : signatures) subs.push_back({sig.c_str(), sig == "EDID" ? Bytes{0} : Bytes{1}});
        auto fields = fields_of(ctx, make_record(subs));
        ASSERT_TRUE(fields) << fields.error().to_string();
        ASSERT_EQ(fields->size(), n);
        // A brute-force recount. An assigned field counts earlier fields with the same path; an
        // unassigned one counts every earlier subrecord with the same signature, assigned ones
        // included. So the EDID at index 3 counts the EDID at 0 and gets 1.
        for (std::size_t i = 0; i < n; ++i) {
            const Field& f = (*fields)[i];
            std::uint64_t expected = 0;
            for (std::size_t j = 0; j < i; ++j) {
                const Field& g = (*fields)[j];
                const bool same = f.node_id == kNoNodeId ? signatures[j] == signatures[i] : g.path == f.path;
                expected += same ? 1 : 0;
            }
            ASSERT_EQ(f.occurrence, expected) << n << " " << i << " " << f.path.text();
            // An unassigned field's path ends with its occurrence count.
            if (f.node_id == kNoNodeId) {
                EXPECT_TRUE(f.path.text().ends_with("." + std::to_string(expected))) << f.path.text();
            }
        }
        // The first editor id is assigned, later ones are out of order.
        EXPECT_EQ((*fields)[0].path.text(), "TEST/0:Editor ID");
        // Index 3 is the second EDID by the pattern above, so it cannot be assigned.
        EXPECT_EQ((*fields)[3].path.text(), "unmatched.EDID.1");
    }
}

TEST(RecordView, UnreadBytesAndDecodeFailuresFailTheRecord) {
    auto ctx = make_context(kHead + "  subrecord DATA \"Data\": uint64\n");
    // A uint64 takes 8 of the 10 bytes, and the 2 left over fail the record. With only 3 bytes the
    // read itself fails.
    EXPECT_EQ(decode_one(ctx, Bytes(10, 0)), "field TEST/0:Data/payload could not be decoded: 2 payload bytes were not consumed");
    EXPECT_EQ(decode_one(ctx, Bytes(3, 0)),
              "field TEST/0:Data/payload could not be decoded: primitive needs 8 bytes, only 3 remain");
}

TEST(RecordView, EmptyPayloadRuleOfModelInfo) {
    const std::string model = kHead + "  subrecord MODT \"Model\"\n"
                                      "    bind \"conflict\" built_in \"conflict.model_info_form_version\" 1\n"
                                      "    union selector=0\n"
                                      "      struct \"Counts\"\n"
                                      "        uint32 \"N\"\n";
    // The rule only looks for the bindings, so no handler is registered and the package's
    // requirements are dropped.
    auto unchecked = [](const std::string& source) {
        // The package is compiled with its required-handler list emptied and no handlers
        // registered, so only the bindings' presence can matter.
        auto ctx = SemanticContext::new_with_handlers(
            test::compile_package(orvex::test::manifest_source() + source, [](schema::PackagePayload& p) { p.manifest.required_handlers.clear(); }),
            DecoderRegistry::builtin(), {});
        if (!ctx) throw std::runtime_error(ctx.error().to_string());
        return std::move(*ctx);
    };
    // With the model-info counts binding, an empty MODT payload decodes as an absent schema field,
    // and no union selection is recorded.
    auto with_counts = unchecked(model + "        bind \"after\" built_in \"edit.model_info_counts\" 1\n");
    auto record = make_record({{"MODT", {}}});
    auto fields = fields_of(with_counts, record);
    ASSERT_TRUE(fields) << fields.error().to_string();
    EXPECT_TRUE((*fields)[0].value.is_absent());
    EXPECT_EQ((*fields)[0].origin, FieldOrigin::Schema);
    EXPECT_TRUE((*fields)[0].value_selections.empty());

    // Without that binding, the same empty payload reaches the uint32 N and fails with no bytes
    // left.
    auto without = unchecked(model);
    EXPECT_EQ(decode_one(without, {}, "MODT"),
              "field TEST/0:Model/payload/variants/0:Counts/0:N could not be decoded: primitive needs 4 bytes, only 0 remain");
}

TEST(NodeDecoding, StructsConditionsAndOptionalTails) {
    // Wide is read only when bit 0 of Flags is set, and Never is always skipped because of
    // if=false. Tail requires only A; members from index 1 on may be missing at the end of the
    // payload.
    auto ctx = make_context(kHead + "  subrecord DATA \"Data\"\n    struct\n"
                                    "      uint8 \"Flags\"\n"
                                    "      uint16 \"Wide\" if=(bit_set (read_field \"TEST/0:Data/payload/0:Flags\") 0)\n"
                                    "      compressed \"Never\" algorithm=\"zlib\" if=false: bytes\n"
                                    "      optional_struct \"Tail\" from=1\n"
                                    "        uint8 \"A\"\n        uint32 \"B\"\n        uint8 \"C\"\n");
    struct Case {
        Bytes payload;
        std::string expected;
    };
    // Example: for {1,2,0,9}, Flags is 1, so Wide reads 2,0 as 2u and Tail reads A = 9. For
    // {0,9,1,0,0,0,5}, Tail reads 9, then 1,0,0,0 as B = 1u, then C = 5u.
    const std::vector<Case> cases = {
        {{1, 2, 0, 9}, "{1u,2u,~,{9u,~,~}}"},
        {{0, 9}, "{0u,~,~,{9u,~,~}}"},
        {{0, 9, 1, 0, 0, 0, 5}, "{0u,~,~,{9u,1u,5u}}"},
        // B does not fit, so C is absent as well although a byte is left.
        {{0, 9, 1, 0, 0}, "field TEST/0:Data/payload could not be decoded: 3 payload bytes were not consumed"},
        {{0}, "field TEST/0:Data/payload/3:Tail/0:A could not be decoded: primitive needs 1 bytes, only 0 remain"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_one(ctx, c.payload), c.expected);

    // Spans are offsets into the payload: Tail starts at 1 after Flags and ends at 2 after A. The
    // absent B gets the empty span 2 to 2, where it would have begun.
    auto record = make_record({{"DATA", {0, 9}}});
    auto fields = fields_of(ctx, record);
    ASSERT_TRUE(fields);
    const auto& tail = (*fields)[0].value.get_if<StructValue>()->members[3];
    EXPECT_EQ(tail.span_start, 1u);
    EXPECT_EQ(tail.span_end, 2u);
    const auto& b = tail.value.get_if<StructValue>()->members[1];
    EXPECT_EQ(b.span_start, 2u);
    EXPECT_EQ(b.span_end, 2u);
    EXPECT_EQ(b.path.text(), "TEST/0:Data/payload/3:Tail/1:B");
}

TEST(NodeDecoding, ArraysAndCounts) {
    struct Case {
        std::string array;
        Bytes payload;
        std::string expected;
    };
    // Worked counts: prefix(uint16) 3,0 gives three elements, and squared(uint8) 2 gives four. The
    // expression (read_unsigned 0 1) reads the first byte, 2, without consuming it, so the two
    // elements are 2 and 5 and the 6 is left unread. A zero-size element under count=remainder is
    // an error, since the remainder would never shrink.
    const std::vector<Case> cases = {
        {"array count=prefix(uint16): uint8", {3, 0, 1, 2, 3}, "[1u,2u,3u]"},
        {"array count=prefix(uint16) terminator=0: uint8", {1, 0, 0, 7}, "[7u]"},
        {"array count=prefix(int16): uint8", {1, 0, 7}, "array count prefix must be unsigned"},
        {"array count=prefix(uint32): uint8", {1, 0}, "expected 4 bytes, got 2"},
        {"array count=packed: uint8", {0x08, 1, 2}, "[1u,2u]"},
        {"array count=packed(square): uint8", {0x08, 1, 2, 3, 4}, "[1u,2u,3u,4u]"},
        {"array count=squared(uint8): uint8", {2, 1, 2, 3, 4}, "[1u,2u,3u,4u]"},
        {"array count=remainder: uint8", {}, "[]"},
        {"array count=remainder: uint16", {1, 0, 2, 0, 3}, "primitive needs 2 bytes, only 1 remain"},
        {"array count=remainder: bytes 0", {1}, "array element consumed no bytes"},
        {"array count=3: uint16", {1, 0, 2, 0}, "primitive needs 2 bytes, only 0 remain"},
        {"array count=(read_unsigned 0 1): uint8", {2, 5, 6}, "1 payload bytes were not consumed"},
        {"array count=(subtract 0 1): uint8", {}, "array count returned a negative value"},
        {"array count=(equal 1 1): uint8", {}, "array count expression did not return an integer"},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(kHead + "  subrecord DATA \"Data\": " + c.array + "\n");
        std::string got = decode_one(ctx, c.payload);
        // Strips the "field PATH could not be decoded: " prefix. Paths contain ":" but never ": ",
        // so the first ": " ends the prefix.
        if (auto colon = got.find(": "); got.starts_with("field ")) got = got.substr(colon + 2);
        EXPECT_EQ(got, c.expected) << c.array;
    }
}

TEST(NodeDecoding, ZeroByteElementsHaveACeiling) {
    // 0xFFFFFFFF elements that take no bytes: stopped after 65,536 without growing further.
    auto ctx = make_context(kHead + "  subrecord DATA \"Data\": array count=prefix(uint32): uint8 if=false\n");
    EXPECT_EQ(decode_one(ctx, {0xFF, 0xFF, 0xFF, 0xFF}),
              "field TEST/0:Data/payload could not be decoded: more than 65536 array elements consumed no bytes");
    // The vevir.dtinteger custom decoder also consumes no bytes; the union cases show it decoding
    // an empty payload as 0u.
    auto custom = make_context(kHead + "  subrecord DATA \"Data\": array count=prefix(uint32)\n"
                                       "    custom \"Zero\" decoder=\"vevir.dtinteger\"\n");
    EXPECT_EQ(decode_one(custom, {0xFF, 0xFF, 0xFF, 0xFF}),
              "field TEST/0:Data/payload could not be decoded: more than 65536 array elements consumed no bytes");
    // Exactly 65,536 are fine.
    auto record = make_record({{"DATA", {0x00, 0x00, 0x01, 0x00}}});
    auto fields = fields_of(custom, record);
    ASSERT_TRUE(fields) << fields.error().to_string();
    EXPECT_EQ((*fields)[0].value.get_if<ArrayValue>()->elements.size(), 65536u);
}

TEST(NodeDecoding, UnionsTerminatorsCustomAndReferences) {
    struct Case {
        std::string node;
        Bytes payload;
        std::string expected;
    };
    // The first case's selector reads byte 0, which is 1, without consuming it, so variant One
    // reads 1,0 as a uint16, giving 1u. A selector must return a non-negative integer naming an
    // existing variant. A fixed-size string under a terminator must be followed by exactly that
    // terminator byte. The custom, compressed and reference nodes fail when their decoder or
    // target is not available.
    const std::vector<Case> cases = {
        {"union selector=(read_unsigned 0 1)\n      uint8 \"Zero\"\n      uint16 \"One\"\n", {1, 0}, "1u"},
        {"union selector=(read_unsigned 0 1)\n      uint8 \"Zero\"\n", {4}, "union variant 4 does not exist"},
        {"union selector=(subtract 0 1)\n      uint8 \"Zero\"\n", {4}, "union selector returned a negative index"},
        {"union selector=true\n      uint8 \"Zero\"\n", {4}, "union selector did not return an integer"},
        {"terminated terminator=0x7C: zstring", {'a', 'b', 0x7C}, "terminated value is missing its terminator"},
        {"terminated terminator=0x7C: string fixed=2", {'a', 'b', 0x7D}, "expected terminator 0x7C, got 0x7D"},
        {"terminated terminator=0x7C: string fixed=2", {'a', 'b', 0x7C}, "'ab'"},
        {"custom \"C\" decoder=\"vevir.dtinteger\"", {}, "0u"},
        {"custom \"C\" decoder=\"nowhere\"", {}, "required custom decoder is unavailable: nowhere"},
        {"compressed algorithm=\"zlib\": bytes", {1}, "compressed nodes require a registered custom decoder"},
        {"reference target=\"TEST/0:Data\"", {1}, "unresolved schema reference TEST/0:Data"},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(kHead + "  subrecord DATA \"Data\"\n    " + c.node + "\n");
        std::string got = decode_one(ctx, c.payload);
        if (auto colon = got.find(": "); got.starts_with("field ")) got = got.substr(colon + 2);
        EXPECT_EQ(got, c.expected) << c.node;
    }
}

TEST(NodeDecoding, NestedUnionsRecordTheirSelections) {
    // The outer selector reads the union's own first byte (offset 0 of the union's input).
    auto ctx = make_context(kHead + "  subrecord DATA \"Data\"\n    struct\n      uint8 \"Lead\"\n"
                                    "      union \"Outer\" selector=(read_unsigned 0 1)\n"
                                    "        uint8 \"Plain\"\n"
                                    "        union \"Inner\" selector=(subtract (read_field \"TEST/0:Data/payload/0:Lead\") 1)\n"
                                    "          uint16 \"Short\"\n          uint32 \"Long\"\n");
    // Lead 2 picks variant 1 of the inner union; as the outer selector's byte it would fail.
    auto record = make_record({{"DATA", {2, 1, 0, 0, 0}}});
    // Lead is 2. The outer selector reads the union's own first byte, 1, and picks Inner. Inner's
    // selector computes 2 - 1 = 1 and picks Long, which reads 1,0,0,0 as 1u.
    auto fields = fields_of(ctx, record);
    ASSERT_TRUE(fields) << fields.error().to_string();
    const Field& f = (*fields)[0];
    EXPECT_EQ(show(f.value), "{2u,1u}");
    const auto& outer = f.value.get_if<StructValue>()->members[1];
    ASSERT_TRUE(outer.effective_path);
    // The effective path names each variant taken down to the decoded leaf.
    EXPECT_EQ(outer.effective_path->text(), "TEST/0:Data/payload/1:Outer/variants/1:Inner/variants/1:Long");
    // Selections are listed innermost first, and the outer entry names Inner as its chosen
    // variant.
    ASSERT_EQ(f.value_selections.size(), 2u);
    EXPECT_EQ(f.value_selections[0].union_path, "TEST/0:Data/payload/1:Outer/variants/1:Inner");
    EXPECT_EQ(f.value_selections[1].union_path, "TEST/0:Data/payload/1:Outer");
    EXPECT_EQ(f.value_selections[1].variant_path, "TEST/0:Data/payload/1:Outer/variants/1:Inner");
}

TEST(NodeDecoding, FieldMapSkipsUnsignedValuesBeyondI64) {
    auto ctx = make_context(kHead + "  subrecord DATA \"Data\"\n    struct\n      uint64 \"Big\"\n"
                                    "      uint8 \"Then\" if=(equal (read_field \"TEST/0:Data/payload/0:Big\") 1)\n");
    // Big = 1 is visible to the expression, so Then reads 7.
    EXPECT_EQ(decode_one(ctx, {1, 0, 0, 0, 0, 0, 0, 0, 7}), "{1u,7u}");
    // 0x8000000000000000 does not fit an int64, so Big is left out of the field map that
    // read_field consults, and the condition fails.
    EXPECT_EQ(decode_one(ctx, {0, 0, 0, 0, 0, 0, 0, 0x80}),
              "schema operation failed: schema expression failed: field TEST/0:Data/payload/0:Big is unavailable at "
              "this grammar position");
}

TEST(NodeDecoding, HandlerCallsShareOnePayloadCopy) {
    auto count = integer_handler("h.count", 2);
    auto select = integer_handler("h.select", 1);
    int seen = 0;
    // The inclusion handler answers 1 for its first two calls and 0 after that; seen must be reset
    // before reuse.
    auto include = std::make_shared<ScriptedHandler>("h.include", [&seen](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        return HandlerOutput(HandlerOutput::Integer{++seen < 3 ? 1 : 0});
    });
    auto ctx = make_context(kHead + "  subrecord DATA \"Data\"\n    struct\n      uint8 \"Lead\"\n"
                                    "      array \"Counted\" count=callback(\"array.count\")\n"
                                    "        bind \"array.count\" custom_handler \"h.count\" 1\n"
                                    "        uint8\n"
                                    "      union \"Pick\" selector=callback(\"union.select\")\n"
                                    "        bind \"union.select\" custom_handler \"h.select\" 1\n"
                                    "        uint8 \"Byte\"\n        uint16 \"Word\"\n"
                                    "      array \"Rest\" count=remainder\n"
                                    "        bind \"array.should_include\" custom_handler \"h.include\" 1\n"
                                    "        uint8\n",
                            {count, select, include});
    // The inclusion handler ends the rest after two elements, leaving two bytes unread.
    auto longer = make_record({{"DATA", {9, 1, 2, 3, 0, 4, 5, 6, 7}}});
    auto fields = fields_of(ctx, longer);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().to_string(), "field TEST/0:Data/payload could not be decoded: 2 payload bytes were not consumed");
    // The counters and recorded pointers are reset so the second decode's calls are counted alone.
    seen = 0;
    include->value_data.clear();
    // Here Rest runs out of bytes after 4 and 5, so the inclusion handler is called only twice and
    // both calls answer 1.
    auto record = make_record({{"DATA", {9, 1, 2, 3, 0, 4, 5}}});
    fields = fields_of(ctx, record);
    ASSERT_TRUE(fields) << fields.error().to_string();
    EXPECT_EQ(show((*fields)[0].value), "{9u,[1u,2u],3u,[4u,5u]}");

    EXPECT_EQ(count->last_kind, InvocationKind::ElementCount);
    EXPECT_EQ(select->last_kind, InvocationKind::UnionSelect);
    EXPECT_EQ(include->last_kind, InvocationKind::IncludeElement);
    // The selector sees the struct decoded so far: Lead and Counted.
    EXPECT_EQ(show(select->last_scope), "{9u,[1u,2u]}");
    // The count handler sees the whole seven-byte payload, not just the bytes after Lead.
    EXPECT_EQ(show(count->last_value), "b7");
    EXPECT_EQ(show(include->last_value), "b1");  // the tail from the second element
    EXPECT_EQ(include->last_subrecord_index, 0u);
    // Counts, selectors and inclusion all read ranges of one copy of the payload.
    const std::uint8_t* base = count->value_data.back();
    EXPECT_EQ(select->value_data.back(), base);
    ASSERT_EQ(include->value_data.size(), 2u);
    EXPECT_EQ(include->value_data[0], base + 5);
    EXPECT_EQ(include->value_data[1], base + 6);
}

TEST(NodeDecoding, CallbackFailures) {
    auto text = std::make_shared<ScriptedHandler>("h.text", [](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        return HandlerOutput(HandlerOutput::Text{"no"});
    });
    auto negative = integer_handler("h.negative", -1);
    struct Case {
        std::string node;
        std::string expected;
    };
    // A negative count is a decode failure of the field. A text result from a count or inclusion
    // callback, or a callback with no binding on its own node, is a handler failure.
    const std::vector<Case> cases = {
        {"array count=callback(\"array.count\")\n      bind \"array.count\" custom_handler \"h.negative\" 1\n      uint8",
         "field TEST/0:Data/payload could not be decoded: array count returned a negative value"},
        {"array count=callback(\"array.count\")\n      bind \"array.count\" custom_handler \"h.text\" 1\n      uint8",
         "semantic handler array.count failed: callback returned a non-integer result"},
        {"array count=remainder\n      bind \"array.should_include\" custom_handler \"h.text\" 1\n      uint8",
         "semantic handler array.should_include failed: array inclusion callback returned a non-integer result"},
        {"union selector=callback(\"union.select\")\n      uint8 \"V\"",
         "semantic handler union.select failed: schema node TEST/0:Data/payload has no callback binding"},
    };
    for (const auto& c : cases) {
        // A binding with the same callback id elsewhere does not count.
        auto ctx = make_context(kHead + "  subrecord DATA \"Data\"\n    " + c.node + "\n" +
                                    "  subrecord ELSE \"Else\": uint8\n    bind \"union.select\" custom_handler \"h.negative\" 1\n",
                                {text, negative});
        // The single byte 1 is only input for the failing node; each case expects its failure
        // message, not a value.
        EXPECT_EQ(decode_one(ctx, {1}), c.expected) << c.node;
    }
}

TEST(NodeDecoding, NormalizersAndTheFloatRule) {
    auto halve = std::make_shared<ScriptedHandler>("h.halve", [](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        // The halving handler assumes the value is a double, which a float32 node supplies.
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_float(*inv.value->get_if<double>() / 2)});
    });
    auto integer = integer_handler("h.int", 3);
    auto to_int = std::make_shared<ScriptedHandler>("h.to_int", [](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_int(1)});
    });
    const auto src = [](const std::string& handler) {
        // Each context binds the given handler as the float normalizer, followed by a second
        // binding with the same id marked user_interface_only.
        return kHead + "  subrecord DATA \"Data\"\n    float32 digits=1\n      bind \"float.normalizer\" custom_handler \"" +
               handler + "\" 1\n      bind \"float.normalizer\" user_interface_only\n";
    };
    // Little-endian float32 bytes, 0x40400000.
    const Bytes three{0x00, 0x00, 0x40, 0x40};  // 3.0f
    const Bytes nan{0x00, 0x00, 0xC0, 0x7F};
    auto ctx = make_context(src("h.halve"), {halve});
    EXPECT_EQ(decode_one(ctx, three), "1.5f");
    // The NaN decodes without calling the normalizer, so after two decodes the handler has run
    // once, for 3.0 only.
    EXPECT_EQ(decode_one(ctx, nan), "nanf");
    EXPECT_EQ(halve->calls, 1);
    EXPECT_EQ(halve->last_kind, InvocationKind::Normalize);
    // An integer output is not a value result and fails in the handler layer. An integer value
    // fails later, because a float node must decode to a floating-point value.
    EXPECT_EQ(decode_one(make_context(src("h.int"), {integer}), three),
              "semantic handler float.normalizer failed: value callback returned a non-value result");
    EXPECT_EQ(decode_one(make_context(src("h.to_int"), {to_int}), three),
              "field TEST/0:Data/payload could not be decoded: float schema node decoded a non-floating-point value");
}

TEST(NodeDecoding, InlineEncodingsAndCodecOverrides) {
    auto ctx = make_context(kHead + "  subrecord FULL \"Name\": lstring\n  subrecord DESC \"Plain\": zstring\n");
    // The name "caf" followed by the two UTF-8 bytes of an e with acute accent, then a zero
    // terminator.
    const Bytes cafe{'c', 'a', 'f', 0xC3, 0xA9, 0};
    auto record = make_record({{"FULL", cafe}, {"DESC", cafe}});

    // The type's own encoding.
    auto plain = fields_of(ctx, record);
    ASSERT_TRUE(plain);
    // By default the bytes are read as Windows-1252 and converted, so each of the two bytes
    // becomes its own character. No codec is recorded for the field.
    EXPECT_EQ(show((*plain)[0].value), "'caf\xC3\x83\xC2\xA9'");
    EXPECT_TRUE((*plain)[0].inline_codecs.empty());

    // A localized view reads a string-table id.
    auto ids = fields_of(ctx, make_record({{"FULL", {0x2A, 0, 0, 0}}}), true);
    ASSERT_TRUE(ids);
    EXPECT_EQ(show((*ids)[0].value), "42u");

    // The context's prefer-UTF-8 override applies to localizable strings only.
    ctx.set_inline_encoding(InlineEncoding::PreferUtf8);
    auto preferred = fields_of(ctx, record);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(show((*preferred)[0].value), "'caf\xC3\xA9'");
    ASSERT_EQ((*preferred)[0].inline_codecs.size(), 1u);
    EXPECT_EQ((*preferred)[0].inline_codecs[0],
              (InlineStringCodec{"TEST/0:Name/payload", {}, CodecSource::Heuristic, InlineEncoding::Utf8}));
    EXPECT_EQ(show((*preferred)[1].value), "'caf\xC3\x83\xC2\xA9'");

    // An override entry wins over the context and is reported back with its own source.
    CodecOverrides overrides(1);
    overrides[0].push_back(InlineStringCodec{"TEST/0:Name/payload", {}, CodecSource::Forced, InlineEncoding::Windows1252});
    auto view = RecordView::create(ctx, record, false);
    ASSERT_TRUE(view);
    view->set_codec_overrides(&overrides);
    auto forced = view->fields();
    ASSERT_TRUE(forced);
    // The forced Windows-1252 entry outweighs the context's PreferUtf8, and the field reports that
    // same entry back.
    EXPECT_EQ(show((*forced)[0].value), "'caf\xC3\x83\xC2\xA9'");
    ASSERT_EQ((*forced)[0].inline_codecs.size(), 1u);
    EXPECT_EQ((*forced)[0].inline_codecs[0], overrides[0][0]);
}

TEST(RecordView, CompressedRecord) {
    auto ctx = make_context(kHead + "  subrecord EDID \"Editor ID\": zstring\n  subrecord DATA \"Data\": array count=remainder: uint16\n");
    using namespace orvex::test;
    Bytes data;
    // 300 little-endian uint16 values, 600 bytes, compressed together with the editor id.
    for (int i = 0; i < 300; ++i) put_u16(data, std::uint16_t(i));
    const Bytes bytes = record_raw("TEST", cat({subrecord("EDID", zstr("Packed")), subrecord("DATA", data)}),
                                   RecordOptions{.compress = true});
    std::size_t pos = 0;
    auto record = core::Record::parse(bytes, pos);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->is_compressed());
    // Fields come from the decompressed subrecords, with the same results as an uncompressed
    // record.
    auto fields = fields_of(ctx, *record);
    ASSERT_TRUE(fields) << fields.error().to_string();
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ(show((*fields)[0].value), "'Packed'");
    const auto& elements = (*fields)[1].value.get_if<ArrayValue>()->elements;
    ASSERT_EQ(elements.size(), 300u);
    EXPECT_EQ(show(elements[299]), "299u");
}

// Values decoded into a resource are dropped whole, without their destructors, unless they hold
// memory of their own (a converted text, a handler's value); values on the heap never are.
TEST(RecordView, ValuesMadeInAResourceAreDroppedWholeUnlessTheyOwnMemory) {
    auto halve = std::make_shared<ScriptedHandler>("h.halve", [](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_float(*inv.value->get_if<double>() / 2)});
    });
    auto ctx = make_context(kHead +
                                "  subrecord DATA \"Numbers\"\n    struct\n      uint32 \"A\"\n"
                                "      flags(uint8) \"F\"\n        0 \"One\"\n        1 \"Two\"\n"
                                "      array \"List\" count=remainder\n        uint16\n"
                                "  subrecord EDID \"Text\": zstring\n"
                                "  subrecord FULL \"Other Text\": zstring\n"
                                "  subrecord XSCL \"Scale\"\n    float32\n"
                                "      bind \"float.normalizer\" custom_handler \"h.halve\" 1\n",
                            {halve});
    auto record = make_record({{"DATA", {7, 0, 0, 0, 3, 1, 0, 2, 0}},
                               {"EDID", {'a', 's', 'c', 'i', 'i', 0}},
                               {"FULL", {'c', 'a', 'f', 0xE9, 0}},  // converted from Windows-1252: a text of its own
                               {"XSCL", {0x00, 0x00, 0x40, 0x40}},  // a handler's value
                               {"ZZZZ", {1, 2}}});
    auto view = RecordView::create(ctx, record, false);
    ASSERT_TRUE(view);
    auto heap = view->fields();
    ASSERT_TRUE(heap);
    // Values decoded on the heap are never marked droppable.
    for (const Field& f : *heap) EXPECT_FALSE(f.droppable) << f.path.text();  // not made in a resource

    std::pmr::monotonic_buffer_resource arena;
    // Values are built in the arena this time, and addresses are requested as well.
    auto fields = view->fields({.addresses = true, .values = &arena});
    ASSERT_TRUE(fields) << fields.error().to_string();
    const std::string shown[] = {"{7u,x3,[1u,2u]}", "'ascii'", "'caf\xC3\xA9'", "1.5f", "b2"};
    // The struct, the ASCII text and the raw ZZZZ bytes point only into the record or the arena.
    // The converted text owns its buffer, and the handler's value was made outside the arena.
    const bool droppable[] = {true, true, false, false, true};
    ASSERT_EQ(fields->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(show((*fields)[i].value), shown[i]) << i;
        EXPECT_EQ((*fields)[i].droppable, droppable[i]) << i;
    }
    // drop_values empties droppable fields to absent ("~") and leaves fields that own memory as
    // they were.
    drop_values(*fields);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(show((*fields)[i].value), droppable[i] ? "~" : shown[i]) << i;
}

// A thread keeps its decoding run between records: trimmed, the run keeps a small field map's
// storage for reuse and lets go of one grown past its share.
TEST(DecodeRun, TrimKeepsWhatFitsItsShareOnly) {
    DecodeRun run;
    run.fields.insert_or_assign("TEST/1:Data/0:Count", 1);
    // A trim empties the small map but keeps its storage for the next record.
    run.trim();
    EXPECT_TRUE(run.fields.empty());
    EXPECT_GT(run.fields.held_bytes(), 0u);

    // 1500 long keys grow the map past its share, kDecodeRun bytes.
    for (int i = 0; i < 1500; ++i)
        run.fields.insert_or_assign("TEST/1:Data/" + std::to_string(i) + ":A field read by an expression", i);
    EXPECT_GT(run.fields.held_bytes(), io::thread_memory::kDecodeRun);
    // A map grown past its share gives all its storage back when trimmed.
    run.trim();
    EXPECT_EQ(run.fields.held_bytes(), 0u);
}

}  // namespace view_cases
}  // namespace
}  // namespace orvex::semantic

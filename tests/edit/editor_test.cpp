/*
 * Tests RecordEditor end to end: opening a record, inflating a compressed one and filling the
 * value cache; finishing it; and the path-based set, insert and remove edits, each judged by
 * comparing dumps of the working record and the value cache. Failed edits must leave the record,
 * cache and codec lists as they were, including when a new payload takes a subrecord out of the
 * schema grammar. Further cases cover scaled float normalisation, recorded inline codecs under
 * PreferUtf8, and the after-load pass that runs bound handlers while a record opens: its order,
 * its anchoring and its errors. Each test builds its own context from a schema text with
 * make_context or context_with.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "edit/after_load.hpp"
#include "edit_fixtures.hpp"
#include "io/buffer.hpp"
#include "semantic/primitive.hpp"

namespace orvex::edit {
namespace {
namespace editor_cases {

using namespace test;
using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;
using semantic::SemanticContext;
using Answer = ScriptedHandler::Answer;

// Each schema text below starts with this header and appends its own nodes.
const std::string kHead = "record TEST \"Test\"\n";
// Top-level nodes are numbered in order, giving the paths used below: 0 Editor ID, 1 Items, 2
// Data, 3 Scaled, 4 Name. With scale=0.5 a float is presented at half its stored value, so DATA's
// stored 2.5 is cached as 1.25.
const std::string kRecords = kHead +
                             "  subrecord EDID \"Editor ID\": zstring\n"
                             "  repeat \"Items\"\n"
                             "    sequence \"Entry\"\n"
                             "      subrecord ITEM \"Item\": uint8\n"
                             "      subrecord CNTO \"Count\": uint8\n"
                             "  subrecord DATA \"Data\"\n"
                             "    struct\n"
                             "      uint16 \"A\"\n"
                             "      float32 \"B\" scale=0.5 digits=2\n"
                             "  subrecord SCAL \"Scaled\": float32 scale=0.5 digits=2\n"
                             "  subrecord NAME \"Name\": zstring\n";
// The Item inside the repeated Entry sequence; its occurrences are counted over the whole record,
// so sample has occurrences 0, 1 and 2, with payloads 1, 2 and 3.
constexpr const char* kItem = "TEST/1:Items/repeat/0:Entry/0:Item";

// Seven subrecords: three ITEMs split by a CNTO, a DATA of 7 and 2.5f, and a ZZZZ that no node
// declares, which is kept and cached as unknown bytes.
core::Record sample() {
    return make_record({{"EDID", zstr("x")},
                        {"ITEM", {1}},
                        {"ITEM", {2}},
                        {"CNTO", {5}},
                        {"ITEM", {3}},
                        {"DATA", cat({le16(7), lef32(2.5f)})},
                        {"ZZZZ", {9}}});
}

TEST(RecordEditor, OpenThenFinishGivesTheSourceBackWithoutTheCompressedFlag) {
    auto ctx = make_context(kRecords);
    // A compressed source with further flag bits: the subrecords are inflated, only 0x40000 goes.
    const Bytes stored = record("TEST", {subrecord("EDID", zstr("abc")), subrecord("ITEM", {5}), subrecord("QQQQ", {1, 2})},
                                RecordOptions{.flags = 0x20 | 0x800, .form_id = 0x01000ABC, .form_version = 40, .compress = true});
    // parse reads one record from stored starting at pos.
    std::size_t pos = 0;
    auto source = core::Record::parse(stored, pos);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->is_compressed());
    auto editor = open_editor(ctx, *source);
    // finish hands over the working record, after which the editor reports itself consumed.
    core::WritableRecord out = editor.finish();
    EXPECT_TRUE(editor.consumed());
    EXPECT_EQ(out.flags, 0x20u | 0x800u);
    EXPECT_EQ(out.form_id.value, 0x01000ABCu);
    EXPECT_EQ(out.form_version, 40);
    EXPECT_EQ(dump(out), (std::vector<std::string>{"EDID:61 62 63 00", "ITEM:05", "QQQQ:01 02"}));

    // The bytes the writer stores are the uncompressed record's.
    io::Buffer written;
    ASSERT_TRUE(out.write_to(written));
    // The same record built without compress, to compare the written bytes against.
    const Bytes plain = record("TEST", {subrecord("EDID", zstr("abc")), subrecord("ITEM", {5}), subrecord("QQQQ", {1, 2})},
                               RecordOptions{.flags = 0x20 | 0x800, .form_id = 0x01000ABC, .form_version = 40});
    EXPECT_EQ(Bytes(written.data(), written.data() + written.size()), plain);
}

TEST(RecordEditor, OpenFillsTheValueCacheAndOutlivesItsContextAndRecord) {
    std::optional<RecordEditor> editor;
    {
        // ctx and source die at the end of this block, before the editor is used, so the editor
        // must hold what it needs from them.
        auto ctx = make_context(kRecords);
        auto source = sample();
        editor.emplace(open_editor(ctx, source));
    }
    // ZZZZ, which no node declares, is cached under an unknown path as b1, a one-byte payload.
    EXPECT_EQ(dump(editor->value_cache()), (std::vector<std::string>{
                                               "TEST/0:Editor ID#0='x'",
                                               "TEST/1:Items/repeat/0:Entry/0:Item#0=1u",
                                               "TEST/1:Items/repeat/0:Entry/0:Item#1=2u",
                                               "TEST/1:Items/repeat/0:Entry/0:Item#2=3u",
                                               "TEST/1:Items/repeat/0:Entry/1:Count#0=5u",
                                               "TEST/2:Data#0={7u,1.25f}",
                                               "unknown.ZZZZ.0#0=b1",
                                           }));
    auto fields = editor->fields();
    ASSERT_TRUE(fields) << fields.error().to_string();
    ASSERT_EQ(fields->size(), 7u);
    // Every decoded field must have a cache entry whose text equals its decoded value.
    for (const auto& f : *fields) {
        const FieldValue* cached = editor->value_cache().find(f.path.text(), f.occurrence);
        ASSERT_NE(cached, nullptr) << f.path.text();
        EXPECT_EQ(show(*cached), show(f.value));
    }
    // Occurrence 1 is the second ITEM, at record index 2; 20 is written as the byte 14, and the
    // cache follows the record.
    ASSERT_TRUE(editor->set(kItem, 1, O::from_uint(20)));
    EXPECT_EQ(dump(editor->record())[2], "ITEM:14");
    EXPECT_EQ(show(*editor->value_cache().find(kItem, 1)), "20u");
}

TEST(RecordEditor, UnknownSignatureFailsToOpen) {
    auto ctx = make_context(kRecords);
    auto source = make_record({}, "WEAP");
    // Called directly rather than through open_editor, which would throw on this failure.
    auto e = RecordEditor::open(ctx, source, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "no schema exists for record signature WEAP");
}

// ---- Edits by schema path ----

TEST(RecordEditor, SetReplacesOneOccurrenceAndItsCachedValue) {
    auto ctx = make_context(kRecords);
    auto source = sample();
    auto editor = open_editor(ctx, source);
    // Occurrence 2 is the third ITEM, at record index 4: 30 is written as 1E.
    ASSERT_EQ(error_of(editor.set(kItem, 2, O::from_uint(30))), "ok");
    // 258 as uint16 is written little-endian as 02 01; the presented 1.0 is stored as 2.0 under
    // scale=0.5, the float bytes 00 00 00 40.
    ASSERT_EQ(error_of(editor.set("TEST/2:Data", 0, st({O::from_uint(258), O::from_float(1.0)}))), "ok");
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"EDID:78 00", "ITEM:01", "ITEM:02", "CNTO:05", "ITEM:1E", "DATA:02 01 00 00 00 40",
                                        "ZZZZ:09"}));
    EXPECT_EQ(show(*editor.value_cache().find(kItem, 2)), "30u");
    // The cached value of a new struct is its handler form (no names), in presented units.
    EXPECT_EQ(show(*editor.value_cache().find("TEST/2:Data", 0)), "{258u,1f}");

    struct Case {
        std::string path;
        std::uint64_t occurrence;
        O value;
        std::string error;
    };
    // Each case must fail: an occurrence past the last, a path below a subrecord, a path the
    // schema lacks, 256 in a uint8, and a character outside Windows-1252 in a zstring.
    const std::vector<Case> cases = {
        {kItem, 3, O::from_uint(1), "field occurrence 3 does not exist for TEST/1:Items/repeat/0:Entry/0:Item"},
        {"TEST/2:Data/payload/0:A", 0, O::from_uint(1),
         "field TEST/2:Data/payload/0:A cannot be encoded: only top-level subrecords can be replaced"},
        {"TEST/9:Nothing", 0, O::from_uint(1), "schema path does not exist: TEST/9:Nothing"},
        {kItem, 0, O::from_uint(256),
         "field TEST/1:Items/repeat/0:Entry/0:Item/payload cannot be encoded: integer does not fit schema width"},
        {"TEST/0:Editor ID", 0, O::from_string("\xC4\x80"),
         "field TEST/0:Editor ID/payload cannot be encoded: string contains characters that Windows-1252 cannot represent"},
    };
    const auto record_before = dump(editor.record());
    const auto cache_before = dump(editor.value_cache());
    // The dumps are taken once before the loop, so every failed set must leave the record and the
    // cache exactly as they were.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(editor.set(c.path, c.occurrence, c.value)), c.error);
        EXPECT_EQ(dump(editor.record()), record_before);
        EXPECT_EQ(dump(editor.value_cache()), cache_before);
    }
}

TEST(RecordEditor, InsertGoesWhereTheSchemaPutsTheNode) {
    auto ctx = make_context(kRecords);
    struct Case {
        std::vector<Sub> subs;
        std::string path;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // After the run of earlier occurrences, before the first subrecord of a later node.
        {{{"ITEM", {1}}, {"ITEM", {2}}, {"CNTO", {5}}, {"ITEM", {3}}},
         kItem,
         {"ITEM:01", "ITEM:02", "ITEM:09", "CNTO:05", "ITEM:03"}},
        // No earlier occurrence: before the first subrecord of a later node.
        {{{"EDID", zstr("a")}, {"NAME", zstr("n")}}, kItem, {"EDID:61 00", "ITEM:09", "NAME:6E 00"}},
        // Nothing later: at the end.
        {{{"EDID", zstr("a")}}, kItem, {"EDID:61 00", "ITEM:09"}},
        {{{"EDID", zstr("a")}, {"ZZZZ", {}}}, "TEST/4:Name", {"EDID:61 00", "ZZZZ:", "NAME:09 00"}},
    };
    for (const auto& c : cases) {
        auto source = make_record(c.subs);
        auto editor = open_editor(ctx, source);
        // Item is a uint8 and Name a zstring, so each path gets a value of its own type; "\t" is
        // written as 09 00.
        const O value = c.path == kItem ? O::from_uint(9) : O::from_string("\t");
        ASSERT_EQ(error_of(editor.insert(c.path, value)), "ok");
        EXPECT_EQ(dump(editor.record()), c.expected);
        // One codec list is kept per subrecord, so each insert must add exactly one.
        EXPECT_EQ(editor.codecs().size(), editor.record().subrecords.size());
    }

    // The new occurrence follows the earlier run; later cached occurrences move up.
    auto source = make_record(cases[0].subs);
    auto editor = open_editor(ctx, source);
    ASSERT_TRUE(editor.insert(kItem, O::from_uint(9)));
    EXPECT_EQ(dump(editor.value_cache()), (std::vector<std::string>{
                                              "TEST/1:Items/repeat/0:Entry/0:Item#0=1u",
                                              "TEST/1:Items/repeat/0:Entry/0:Item#1=2u",
                                              "TEST/1:Items/repeat/0:Entry/0:Item#2=9u",
                                              "TEST/1:Items/repeat/0:Entry/0:Item#3=3u",
                                              "TEST/1:Items/repeat/0:Entry/1:Count#0=5u",
                                          }));

    // Paths below a subrecord's payload are refused for insert, as they are for set and remove.
    EXPECT_EQ(error_of(editor.insert("TEST/2:Data/payload", O::from_uint(1))),
              "field TEST/2:Data/payload cannot be encoded: only top-level subrecords can be inserted");
}

TEST(RecordEditor, RemoveRenumbersTheCachedOccurrences) {
    auto ctx = make_context(kRecords);
    auto source = sample();
    auto editor = open_editor(ctx, source);
    // Removing occurrence 0 drops record index 1; the two later ITEMs become occurrences 0 and 1
    // in the cache.
    ASSERT_EQ(error_of(editor.remove(kItem, 0)), "ok");
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"EDID:78 00", "ITEM:02", "CNTO:05", "ITEM:03", "DATA:07 00 00 00 20 40", "ZZZZ:09"}));
    // Seven subrecords less one; the codec lists shrink with the record.
    EXPECT_EQ(editor.codecs().size(), 6u);
    const auto cache = dump(editor.value_cache());
    EXPECT_EQ(cache[1], "TEST/1:Items/repeat/0:Entry/0:Item#0=2u");
    EXPECT_EQ(cache[2], "TEST/1:Items/repeat/0:Entry/0:Item#1=3u");
    EXPECT_EQ(cache[3], "TEST/1:Items/repeat/0:Entry/1:Count#0=5u");
    // Only occurrences 0 and 1 remain after the remove, so 2 is out of range.
    EXPECT_EQ(error_of(editor.remove(kItem, 2)), "field occurrence 2 does not exist for TEST/1:Items/repeat/0:Entry/0:Item");
    EXPECT_EQ(error_of(editor.remove("TEST/2:Data/payload/0:A", 0)),
              "field TEST/2:Data/payload/0:A cannot be encoded: only top-level subrecords can be removed");
}

TEST(RecordEditor, EditedSubrecordMustKeepItsGrammarAssignment) {
    // An insertion the grammar has no place for is refused and changes nothing: a node that holds
    // as many subrecords as it allows (one, or the product of the maxima of the repeats around
    // it) says so; a new subrecord that fits no node otherwise is named by its index.
    const std::string conditional = kHead + "  subrecord DATA \"Data\" if=(less_than (payload_length) 3): bytes\n";
    // Groups allows at most 2 and Items at most 3 inside each, so the record may hold 2 × 3 = 6
    // ITEMs; the subs of the second case already hold six.
    const std::string nested = kHead +
                               "  repeat \"Groups\" max=2\n"
                               "    sequence \"Group\"\n"
                               "      subrecord HEAD \"Head\": uint8\n"
                               "      repeat \"Items\" max=3\n"
                               "        subrecord ITEM \"Item\": uint8\n";
    struct Case {
        std::string records;
        std::vector<Sub> subs;
        std::string path;
        O value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {kRecords, {{"EDID", zstr("a")}, {"NAME", zstr("n")}}, "TEST/4:Name", O::from_string("m"),
         "field TEST/4:Name cannot be encoded: the node allows 1 occurrence and the record has 1"},
        {nested,
         {{"HEAD", {1}}, {"ITEM", {1}}, {"ITEM", {2}}, {"ITEM", {3}}, {"HEAD", {2}}, {"ITEM", {4}}, {"ITEM", {5}}, {"ITEM", {6}}},
         "TEST/0:Groups/repeat/0:Group/1:Items/repeat/0:Item", O::from_uint(7),
         "field TEST/0:Groups/repeat/0:Group/1:Items/repeat/0:Item cannot be encoded: "
         "the node allows 6 occurrences and the record has 6"},
        {conditional, {}, "TEST/0:Data", O::from_bytes({1, 2, 3}),
         "field TEST cannot be encoded: edited subrecord at index 0 has no grammar assignment"},
    };
    // Each insert must fail, leaving the record, the cache size and the
    // one-codec-list-per-subrecord count as they were.
    for (const auto& c : cases) {
        auto ctx = make_context(c.records);
        auto record = make_record(c.subs);
        auto editor = open_editor(ctx, record);
        const auto subrecords = dump(editor.record());
        const std::size_t cached = editor.value_cache().size();
        EXPECT_EQ(error_of(editor.insert(c.path, c.value)), c.error);
        EXPECT_EQ(dump(editor.record()), subrecords) << c.path;
        EXPECT_EQ(editor.value_cache().size(), cached) << c.path;
        EXPECT_EQ(editor.codecs().size(), subrecords.size()) << c.path;
    }

    // A set is tried on the record in place: when the new payload takes the subrecord out of the
    // grammar, the set is refused and the old payload and cached value are put back.
    auto short_ctx = make_context(conditional);
    // Two bytes satisfy the length condition, so the record opens with DATA assigned.
    auto short_record = make_record({{"DATA", {1, 2}}});
    auto short_editor = open_editor(short_ctx, short_record);
    EXPECT_EQ(error_of(short_editor.set("TEST/0:Data", 0, O::from_bytes({1, 2, 3}))),
              "field TEST cannot be encoded: edited subrecord at index 0 has no grammar assignment");
    EXPECT_EQ(dump(short_editor.record()), (std::vector<std::string>{"DATA:01 02"}));
    EXPECT_EQ(dump(short_editor.value_cache()), (std::vector<std::string>{"TEST/0:Data#0=b2"}));
    // One byte still satisfies the condition, so this set goes through and replaces the payload.
    EXPECT_EQ(error_of(short_editor.set("TEST/0:Data", 0, O::from_bytes({7}))), "ok");
    EXPECT_EQ(dump(short_editor.record()), (std::vector<std::string>{"DATA:07"}));
}

TEST(RecordEditor, ScaledFloatsAreNormalisedAsTheDecoderReadsThem) {
    // Adds 1.0 to the value it sees; used below to show that the normaliser runs on the stored
    // value, not the presented one.
    auto normalize = std::make_shared<ScriptedHandler>("h.norm", [](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        return HandlerOutput(HandlerOutput::Value{FieldValue::from_float(*inv.value->get_if<double>() + 1.0)});
    });
    auto ctx = make_context(kRecords);
    auto source = make_record({{"SCAL", lef32(2.0f)}});
    auto editor = open_editor(ctx, source);
    // The presented 1.2345 is expected to come back as what the decoder presents for a stored
    // 2.46f, and that same float is what the set then writes.
    auto v = editor.open_record().normalize_value("TEST/3:Scaled/payload", O::from_float(1.2345));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->get_if<double>(), semantic::scale_and_round(2.46f, 0.5, 2));
    ASSERT_TRUE(editor.set("TEST/3:Scaled", 0, *v));
    EXPECT_EQ(dump(editor.record())[0], "SCAL:" + hex(lef32(2.46f)));

    // An unchanged decoded value stores the same bits.
    const double decoded = *editor.fields()->at(0).value.get_if<double>();
    ASSERT_TRUE(editor.set("TEST/3:Scaled", 0, O::from_float(decoded)));
    EXPECT_EQ(dump(editor.record())[0], "SCAL:" + hex(lef32(2.46f)));
    // Decoding again yields exactly the same double, not merely a close one.
    EXPECT_EQ(*editor.fields()->at(0).value.get_if<double>(), decoded);

    // A normaliser sees the stored value; NaN skips it and keeps its bits.
    auto with_norm = context_with(kRecords, {built_in("TEST/3:Scaled/payload", "float.normalizer", "h.norm")}, {normalize});
    auto e2 = open_editor(with_norm, source);
    auto n = e2.open_record().normalize_value("TEST/3:Scaled/payload", O::from_float(1.0));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n->get_if<double>(), 1.5);  // 1.0 -> stored 2.0 -> 3.0 -> presented 1.5
    // The call count is saved so the NaN case can show the handler was not called.
    const int calls = normalize->calls;
    // A NaN with a payload, built from its bit pattern; all 64 bits must come back unchanged from
    // normalize_value.
    const double nan = std::bit_cast<double>(0x7FF4000000000123ull);
    auto kept = e2.open_record().normalize_value("TEST/3:Scaled/payload", O::from_float(nan));
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*kept->get_if<double>()), 0x7FF4000000000123ull);
    EXPECT_EQ(normalize->calls, calls);
    ASSERT_TRUE(e2.set("TEST/3:Scaled", 0, *kept));
    EXPECT_EQ(dump(e2.record())[0], "SCAL:00 00 A0 7F");
}

TEST(RecordEditor, PreferUtf8ShapeChangesNeedRecordedCodecs) {
    const std::string source = kHead + "  subrecord LIST \"List\": array count=remainder: lstring\n";
    auto ctx = make_context(source);
    // Every editor opened below shares this context-wide PreferUtf8 inline encoding.
    ctx.set_inline_encoding(semantic::InlineEncoding::PreferUtf8);
    const std::string path = "TEST/0:List";
    // "é" in UTF-8: decoded by the heuristic, so the subrecord has a recorded codec.
    auto with_codec = make_record({{"LIST", cat({zstr("\xC3\xA9"), zstr("b")})}});
    auto editor = open_editor(ctx, with_codec);
    // One codec entry for LIST, although LIST holds two strings.
    ASSERT_EQ(editor.codecs()[0].size(), 1u);
    // Two elements to one changes the array's shape, which is refused while a codec is recorded.
    EXPECT_EQ(error_of(editor.set(path, 0, arr({O::from_string("x")}))),
              "field TEST/0:List cannot be encoded: array shape changes require an explicit codec for affected inline strings");
    // Keeping two elements leaves the shape unchanged, so the set succeeds.
    ASSERT_EQ(error_of(editor.set(path, 0, arr({O::from_string("\xC3\xA9"), O::from_string("c")}))), "ok");
    EXPECT_EQ(dump(editor.record())[0], "LIST:C3 A9 00 63 00");  // the recorded UTF-8 codec is reused

    // With ASCII strings only, the same shape change succeeds.
    auto plain = make_record({{"LIST", cat({zstr("a"), zstr("b")})}});
    auto e2 = open_editor(ctx, plain);
    EXPECT_EQ(error_of(e2.set(path, 0, arr({O::from_string("x")}))), "ok");
}

// ---- The after-load pass ----

struct AfterLoad {
    std::vector<std::string> calls;  // "id@index" in call order
    // Each handler checks that it runs in the after-load pass with a writable record, logs
    // "id@index" with "-" when not anchored on a subrecord, and returns answer's output, by
    // default an empty HandlerOutput. It captures this, so the AfterLoad must outlive every call.
    std::shared_ptr<ScriptedHandler> handler(std::string id, std::function<HandlerOutput(const HandlerInvocation&)> answer =
                                                                 [](const HandlerInvocation&) { return HandlerOutput(); }) {
        return std::make_shared<ScriptedHandler>(id, [this, id, answer](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
            EXPECT_EQ(inv.kind, semantic::InvocationKind::AfterLoad);
            EXPECT_NE(inv.writable_record, nullptr);
            calls.push_back(id + "@" + (inv.subrecord_index ? std::to_string(*inv.subrecord_index) : "-"));
            return answer(inv);
        });
    }
};

TEST(AfterLoadPass, WorldspacesAreMigratedFirstThenBindingsInPackageOrder) {
    AfterLoad log;
    // WRLD is declared before the TEST schema, with its DATA inside a repeat, so one package holds
    // both record types.
    const std::string source = "record WRLD \"Worldspace\"\n  repeat \"R\"\n    subrecord DATA \"Data\": uint8\n" + kRecords;
    // h.never is bound to WRLDX, which names no record here; migrate.remove_worldspace_offset_data
    // is registered but bound to nothing, yet the expected log has it run first for WRLD.
    auto ctx = context_with(source,
                            {built_in("WRLD", "def.after_load", "h.b"),
                             built_in("WRLDX", "def.after_load", "h.never"),
                             built_in("WRLD/0:R/repeat/0:Data/payload", "def.after_load", "h.a"),
                             built_in("TEST", "def.after_load", "h.b")},
                            {log.handler("migrate.remove_worldspace_offset_data"), log.handler("h.a"), log.handler("h.b"),
                             log.handler("h.never")});
    auto world = make_record({{"DATA", {1}}, {"DATA", {2}}}, "WRLD");
    open_editor(ctx, world);
    // Record-level bindings log "-", and the per-subrecord binding logs each DATA index, 0 then 1.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"migrate.remove_worldspace_offset_data@-", "h.b@-", "h.a@0", "h.a@1"}));
    log.calls.clear();
    auto test = make_record({}, "TEST");
    open_editor(ctx, test);
    // For TEST only its record-level binding runs, without the worldspace migration.
    EXPECT_EQ(log.calls, std::vector<std::string>{"h.b@-"});
}

TEST(AfterLoadPass, AnchorsAndOutputs) {
    AfterLoad log;
    auto replace = log.handler("h.replace", [](const HandlerInvocation& inv) {
        return HandlerOutput(HandlerOutput::Payload{Bytes{std::uint8_t(10 + *inv.subrecord_index)}});
    });
    // Three record-level bindings that differ only in anchor_path_suffix: an Item path, an empty
    // text and the number 5.
    auto ctx = context_with(kRecords,
                            {built_in("TEST", "def.after_load", "h.replace", {{"anchor_path_suffix", "/1:Items/repeat/0:Entry/0:Item"}}),
                             built_in("TEST", "def.after_load", "h.flat", {{"anchor_path_suffix", ""}}),
                             built_in("TEST", "def.after_load", "h.flat", {{"anchor_path_suffix", 5}})},
                            {replace, log.handler("h.flat")});
    auto source = sample();
    auto editor = open_editor(ctx, source);
    // The Item suffix anchors on each ITEM at indices 1, 2 and 4; the empty and numeric suffixes
    // each run once, unanchored.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"h.replace@1", "h.replace@2", "h.replace@4", "h.flat@-", "h.flat@-"}));
    // The replaced payloads are what the cache holds.
    EXPECT_EQ(show(*editor.value_cache().find(kItem, 2)), "14u");
    EXPECT_EQ(dump(editor.record())[4], "ITEM:0E");

    // No subrecord at the anchor: the binding does nothing.
    log.calls.clear();
    auto empty = make_record({{"EDID", zstr("e")}});
    // With no ITEM in the record, h.replace is never called.
    open_editor(ctx, empty);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"h.flat@-", "h.flat@-"}));

    // A binding on a member anchors on its subrecord.
    auto member = context_with(kRecords, {built_in("TEST/2:Data/payload/0:A", "def.after_load", "h.m")}, {log.handler("h.m")});
    // A member binding anchors on the path of the subrecord holding it; DATA sits at index 5 in
    // sample.
    EXPECT_EQ(after_load_anchor_path(open_editor(member, source).open_record(), "TEST/2:Data/payload/0:A"), "TEST/2:Data");
    log.calls.clear();
    open_editor(member, source);
    EXPECT_EQ(log.calls, std::vector<std::string>{"h.m@5"});
}

TEST(AfterLoadPass, FailuresEndTheOpen) {
    // Builds a handler h.x that returns out on every call.
    const auto answer = [](HandlerOutput out) {
        return std::make_shared<ScriptedHandler>("h.x", [out](const HandlerInvocation&) -> SemanticResult<HandlerOutput> { return out; });
    };
    struct Case {
        std::string path;
        HandlerOutput output;
        std::string error;
    };
    // Each case binds h.x at path and checks the open's error text; the last, an empty mutation
    // list, opens normally.
    const std::vector<Case> cases = {
        {"TEST", HandlerOutput::Payload{{1}}, "semantic handler def.after_load failed: record-level after-load callback returned payload bytes"},
        {"TEST", HandlerOutput::Integer{1}, "semantic handler def.after_load failed: after-load callback returned an invalid result"},
        {kItem, HandlerOutput::ValueWithMutations{}, "semantic handler def.after_load failed: after-load callback returned an invalid result"},
        {"TEST", HandlerOutput::Mutations{{HandlerMutation{"TEST/9:None", HandlerMutation::InsertDefault{}}}},
         "schema path does not exist: TEST/9:None"},
        {"TEST", HandlerOutput::Mutations{}, "ok"},
    };
    auto source = sample();
    for (const auto& c : cases) {
        auto ctx = context_with(kRecords, {built_in(c.path, "def.after_load", "h.x")}, {answer(c.output)});
        auto e = RecordEditor::open(ctx, source, false);
        EXPECT_EQ(e ? "ok" : e.error().to_string(), c.error) << c.path;
    }

    // A declarative binding has no executable handler behind it, so the open fails.
    schema::CallbackBinding declarative;
    declarative.path = "TEST";
    declarative.callback_id = "def.after_load";
    declarative.implementation.value = schema::CallbackImplementation::Declarative{};
    auto ctx = context_with(kRecords, {declarative});
    auto e = RecordEditor::open(ctx, source, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "semantic handler def.after_load failed: after-load callback is not executable");

    // h.absent is bound but never registered, so the open fails before any handler runs.
    auto missing = context_with(kRecords, {built_in("TEST", "def.after_load", "h.absent")});
    auto m = RecordEditor::open(missing, source, false);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "required semantic handler is unavailable: h.absent");
}

}  // namespace editor_cases
}  // namespace
}  // namespace orvex::edit

/*
 * Exercises the address-based edits of RecordEditor (set_at, insert_at, remove_at and the inline
 * string codec calls), each driven by a FieldAddress taken from a snapshot of the editor's fields.
 * address_of builds an address for a whole subrecord, optionally extended with ValueStep members
 * and array indices. The tests then alter or reuse that address to probe the checks on record
 * identity, schema digest, structure hash, grammar assignment and decoded value shape. Every
 * refused edit goes through failed_edit, which compares the record dump, the value cache dump and
 * the codec lists before and after, so a refusal must leave all three untouched. Because a
 * shape-changing edit makes earlier addresses stale, the tests take a fresh address after each
 * one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "edit_fixtures.hpp"
#include "semantic/snapshot.hpp"

namespace orvex::edit {
namespace {
namespace address_edit_cases {

using namespace test;
using semantic::FieldAddress;
using semantic::ValueStep;

// Schema for the address tests: a repeat of ITEM/CNTO sequences, a LIST whose element count is
// whatever payload remains, a fixed DATA struct, and an OPTS struct whose members may only be
// absent as a trailing suffix, as the removal test shows.
const std::string kSource =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Items\"\n"
    "    sequence \"Entry\"\n"
    "      subrecord ITEM \"Item\": uint8\n"
    "      subrecord CNTO \"Count\": uint8\n"
    "  subrecord LIST \"List\": array count=remainder: struct\n"
    "    uint8 \"X\"\n"
    "    uint8 \"Y\"\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      uint16 \"A\"\n"
    "      uint8 \"B\"\n"
    "  subrecord OPTS \"Optional\"\n"
    "    optional_struct from=1\n"
    "      uint8 \"P\"\n"
    "      uint8 \"Q\"\n"
    "      uint8 \"R\"\n";
// Schema paths of fields inside the payloads above. They serve both as ValueStep::Field paths and
// as the field names expected in encode errors.
constexpr const char* kItem = "TEST/1:Items/repeat/0:Entry/0:Item";
constexpr const char* kX = "TEST/2:List/payload/element/0:X";
constexpr const char* kA = "TEST/3:Data/payload/0:A";
constexpr const char* kB = "TEST/3:Data/payload/1:B";
constexpr const char* kQ = "TEST/4:Optional/payload/1:Q";
constexpr const char* kR = "TEST/4:Optional/payload/2:R";

// Subrecord indices of the sample record.
enum : std::size_t { kEdid, kItem0, kCount, kItem1, kList, kData, kOpts };

// Seven subrecords in the order of the index enum. ITEM 1 with CNTO 5 form the first Entry and
// ITEM 2 the second. LIST decodes as {10,11},{20,21}. DATA reads A=7 from the two little-endian
// bytes and B=8. OPTS holds all three optional members.
core::Record sample() {
    return make_record({{"EDID", zstr("x")},
                        {"ITEM", {1}},
                        {"CNTO", {5}},
                        {"ITEM", {2}},
                        {"LIST", {10, 11, 20, 21}},
                        {"DATA", cat({le16(7), {8}})},
                        {"OPTS", {1, 2, 3}}});
}

// A member step must agree with the decoded struct in both its index and its schema path, and an
// index step must hit an existing array element; the ValueSteps test checks each mismatch.
ValueStep member(std::uint64_t index, std::string path) { return ValueStep{ValueStep::Field{index, std::move(path)}}; }
ValueStep item(std::uint64_t index) { return ValueStep{ValueStep::Index{index}}; }

// The address a snapshot of the editor gives the field at `subrecord`, with the steps appended.
FieldAddress address_of(const RecordEditor& editor, std::size_t subrecord, std::vector<ValueStep> steps = {}) {
    // fields() is fallible. Throwing turns a failure into a test error instead of returning a
    // meaningless address.
    auto fields = editor.fields();
    if (!fields) throw std::runtime_error(fields.error().to_string());
    // The field list is indexed by subrecord position, which is why the index enum values can be
    // passed directly.
    return address_of_field(editor, *fields, fields->at(subrecord), std::move(steps));
}

// Reproduces the editor's message format, so expected errors can be written from just a path and a
// message.
std::string encode_error(std::string_view path, std::string_view message) {
    return fmt::format("field {} cannot be encoded: {}", path, message);
}

// Runs a failing edit and checks that the record, the value cache and the codec lists stay.
std::string failed_edit(RecordEditor& editor, const std::function<SemanticResult<void>()>& edit) {
    // The snapshots are taken before the edit runs. Each mismatch is reported together with the
    // edit's error text.
    const auto record = dump(editor.record());
    const auto cache = dump(editor.value_cache());
    // Copied by value, so the comparison afterwards sees the lists as they were before the edit.
    const auto codecs = editor.codecs();
    const std::string error = error_of(edit());
    EXPECT_EQ(dump(editor.record()), record) << error;
    EXPECT_EQ(dump(editor.value_cache()), cache) << error;
    EXPECT_EQ(editor.codecs(), codecs) << error;
    return error;
}

TEST(AddressEdit, AddressesMustBelongToTheRecordAndBeCurrent) {
    auto ctx = make_context(kSource);
    auto source = sample();
    auto editor = open_editor(ctx, source);
    // Address of the second ITEM (subrecord 3), taken before any edit. Each case below starts from
    // a copy of it.
    const FieldAddress good = address_of(editor, kItem1);
    const std::string foreign = encode_error(kItem, "address belongs to another record or schema");
    const std::string unassigned = encode_error(kItem, "address does not match a grammar assignment");

    struct Case {
        const char* name;
        std::function<void(FieldAddress&)> change;
        std::string error;
    };
    // A changed form id, signature or schema digest is reported as foreign; a digest of 64 'A's is
    // a mismatched digest like any other. A changed structure hash reads as stale. Pointing at
    // CNTO or altering the repeat scopes leaves identity intact but matches no grammar assignment.
    const std::vector<Case> cases = {
        {"other record", [](FieldAddress& a) { a.form_id += 1; }, foreign},
        {"other signature", [](FieldAddress& a) { a.record_signature[0] = 'X'; }, foreign},
        {"other package", [](FieldAddress& a) { a.schema_payload_sha256 = std::string(64, '1'); }, foreign},
        {"digest in capitals", [](FieldAddress& a) { a.schema_payload_sha256 = std::string(64, 'A'); }, foreign},
        {"other shape", [](FieldAddress& a) { a.structure_hash = std::string(64, '0'); },
         encode_error(kItem, "stale address; refresh the record snapshot")},
        {"subrecord of another path", [](FieldAddress& a) { a.subrecord_index = kCount; }, unassigned},
        {"other repeat occurrence", [](FieldAddress& a) { a.repeat_scopes.at(0).occurrence = 0; }, unassigned},
        {"repeat scope missing", [](FieldAddress& a) { a.repeat_scopes.clear(); }, unassigned},
    };
    for (const Case& c : cases) {
        // Each case copies the good address so changes do not accumulate across cases.
        FieldAddress a = good;
        c.change(a);
        // Every case must fail without changing the editor, so `good` can still be used after the
        // loop.
        EXPECT_EQ(failed_edit(editor, [&] { return editor.set_at(a, O::from_uint(9)); }), c.error) << c.name;
    }

    // Scalar edits keep addresses current; a change of shape makes all of them stale.
    ASSERT_EQ(error_of(editor.set_at(good, O::from_uint(9))), "ok");
    // Two scalar sets through the same address both succeed, because a value change keeps the
    // structure hash. The dump shows the last value, 4.
    ASSERT_EQ(error_of(editor.set_at(good, O::from_uint(4))), "ok");
    EXPECT_EQ(dump(editor.record())[kItem1], "ITEM:04");
    // Appending a third LIST element changes the record's shape. From then on `good` is stale, and
    // only an address from a fresh snapshot is accepted.
    ASSERT_EQ(error_of(editor.insert_at(address_of(editor, kList), st({O::from_uint(30), O::from_uint(31)}))), "ok");
    EXPECT_EQ(failed_edit(editor, [&] { return editor.set_at(good, O::from_uint(9)); }),
              encode_error(kItem, "stale address; refresh the record snapshot"));
    EXPECT_EQ(error_of(editor.set_at(address_of(editor, kItem1), O::from_uint(9))), "ok");
}

TEST(AddressEdit, ValueStepsFollowTheDecodedValue) {
    auto ctx = make_context(kSource);
    auto source = sample();
    auto editor = open_editor(ctx, source);
    struct Case {
        std::size_t subrecord;
        std::vector<ValueStep> steps;
        std::string error;
    };
    // Step errors are reported at the subrecord's path, not at the member path named in the step.
    const std::string list = "TEST/2:List", data = "TEST/3:Data";
    // Index 0 carries B's path, and index 2 is past DATA's two members. An item step on the
    // struct, a member step on the array, item(2) on a two-element list, and a third step into a
    // uint8 are each refused.
    const std::vector<Case> cases = {
        {kData, {member(0, kB)}, encode_error(data, "struct step does not match decoded schema path")},
        {kData, {member(2, kB)}, encode_error(data, "struct step does not match decoded schema path")},
        {kData, {item(0)}, encode_error(data, "address step does not match decoded value kind")},
        {kList, {member(0, kX)}, encode_error(list, "address step does not match decoded value kind")},
        {kList, {item(2)}, encode_error(list, "array index is out of bounds")},
        {kList, {item(1), member(0, kX), item(0)}, encode_error(list, "address step does not match decoded value kind")},
    };
    // Every bad address is refused with the same message by both set_at and insert_at, so step
    // validation comes before any operation-specific check.
    for (const Case& c : cases) {
        const FieldAddress a = address_of(editor, c.subrecord, c.steps);
        EXPECT_EQ(failed_edit(editor, [&] { return editor.set_at(a, O::from_uint(1)); }), c.error);
        EXPECT_EQ(failed_edit(editor, [&] { return editor.insert_at(a, O::from_uint(1)); }), c.error);
    }

    // A set at a member changes only that member; the others are written from their decoded values.
    ASSERT_EQ(error_of(editor.set_at(address_of(editor, kData, {member(0, kA)}), O::from_uint(0x0102))), "ok");
    EXPECT_EQ(dump(editor.record())[kData], "DATA:02 01 08");
    // 99 is 0x63 and replaces X of the second element. Its Y stays 21 (0x15), and the first
    // element's bytes are unchanged.
    ASSERT_EQ(error_of(editor.set_at(address_of(editor, kList, {item(1), member(0, kX)}), O::from_uint(99))), "ok");
    EXPECT_EQ(dump(editor.record())[kList], "LIST:0A 0B 63 15");
    // The value cache is updated along with the bytes, showing the decoded list with the new
    // member.
    EXPECT_EQ(show(*editor.value_cache().find("TEST/2:List", 0)), "[{10u,11u},{99u,21u}]");
    // Whether a value fits is the encoder's question.
    EXPECT_EQ(failed_edit(editor, [&] { return editor.set_at(address_of(editor, kData, {member(1, kB)}), O::from_string("s")); }),
              "field TEST/3:Data/payload/1:B cannot be encoded: value type does not match schema type");
}

TEST(AddressEdit, Insertion) {
    auto ctx = make_context(kSource);
    auto source = sample();
    auto editor = open_editor(ctx, source);
    // Builds a LIST element value, an {X, Y} struct of two unsigned members.
    const auto pair = [](std::uint64_t x, std::uint64_t y) { return st({O::from_uint(x), O::from_uint(y)}); };

    // At an array: appended; at an element: before it.
    ASSERT_EQ(error_of(editor.insert_at(address_of(editor, kList), pair(30, 31))), "ok");
    // After the append the list is {10,11},{20,21},{30,31}. Inserting before item 1 places {15,16}
    // (0F 10) after the first element.
    ASSERT_EQ(error_of(editor.insert_at(address_of(editor, kList, {item(1)}), pair(15, 16))), "ok");
    EXPECT_EQ(dump(editor.record())[kList], "LIST:0A 0B 0F 10 14 15 1E 1F");
    // A member step under an element selects neither an array nor a subrecord, so it cannot be an
    // insertion point.
    EXPECT_EQ(failed_edit(editor, [&] { return editor.insert_at(address_of(editor, kList, {item(0), member(0, kX)}), O::from_uint(1)); }),
              encode_error("TEST/2:List", "insertion requires an array or subrecord"));

    // At a whole subrecord that is not an array: a new subrecord directly before it, taking its
    // occurrence number.
    ASSERT_EQ(error_of(editor.insert_at(address_of(editor, kItem1), O::from_uint(7))), "ok");
    // The new ITEM 7 sits directly before the old ITEM 2. The old one moves to the next occurrence
    // in the value cache, and the codec list count grows from 7 to 8 with the subrecord count.
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"EDID:78 00", "ITEM:01", "CNTO:05", "ITEM:07", "ITEM:02", "LIST:0A 0B 0F 10 14 15 1E 1F",
                                        "DATA:07 00 08", "OPTS:01 02 03"}));
    EXPECT_EQ(show(*editor.value_cache().find(kItem, 1)), "7u");
    EXPECT_EQ(show(*editor.value_cache().find(kItem, 2)), "2u");
    EXPECT_EQ(editor.codecs().size(), 8u);
    auto fields = editor.fields();
    ASSERT_TRUE(fields);
    // The snapshot agrees: the old ITEM, now at position 4, has occurrence 2.
    EXPECT_EQ(fields->at(4).occurrence, 2u);

    // A second EDID before the first: the node holds all it allows.
    EXPECT_EQ(failed_edit(editor, [&] { return editor.insert_at(address_of(editor, kEdid), O::from_string("y")); }),
              encode_error("TEST/0:Editor ID", "the node allows 1 occurrence and the record has 1"));
    // Values are normalised and encoded at the subrecord's payload.
    EXPECT_EQ(failed_edit(editor, [&] { return editor.insert_at(address_of(editor, kItem0), O::from_uint(300)); }),
              "field TEST/1:Items/repeat/0:Entry/0:Item/payload cannot be encoded: integer does not fit schema width");
}

TEST(AddressEdit, InsertionMustKeepTheAssignmentsThereAre) {
    // The node has room, but a long item before the short one ends the repeat of short ones: the
    // later node takes the new item and the old one is left without a node.
    auto ctx = make_context(
        "record TEST \"Test\"\n"
        "  repeat \"Short\"\n"
        "    subrecord ITEM \"Item\" if=(less_than (payload_length) 2): bytes\n"
        "  subrecord ITEM \"Long\": bytes\n");
    // One 1-byte ITEM, which the condition assigns to the Short repeat.
    auto source = make_record({{"ITEM", {1}}});
    auto editor = open_editor(ctx, source);
    EXPECT_EQ(failed_edit(editor, [&] { return editor.insert_at(address_of(editor, 0), O::from_bytes({1, 2, 3})); }),
              encode_error("TEST/0:Short/repeat/0:Item", "insertion would change an existing grammar assignment"));
    // A 1-byte item also satisfies the Short condition, so both items keep a node. The new item
    // goes before the old one, giving 02 then 01.
    ASSERT_EQ(error_of(editor.insert_at(address_of(editor, 0), O::from_bytes({2}))), "ok");
    EXPECT_EQ(dump(editor.record()), (std::vector<std::string>{"ITEM:02", "ITEM:01"}));
}

// The after-set binding sits at the ITEM payload, and its handler returns the given number plus
// one.
TEST(AddressEdit, InsertionBeforeASubrecordRunsTheAfterSetPasses) {
    auto handler = std::make_shared<ScriptedHandler>(
        "h.set", [](const semantic::HandlerInvocation& inv) -> SemanticResult<semantic::HandlerOutput> {
            EXPECT_EQ(inv.previous, nullptr);  // a new occurrence
            return semantic::HandlerOutput(semantic::HandlerOutput::Value{FieldValue::from_uint(*inv.value->get_if<std::uint64_t>() + 1)});
        });
    auto ctx = context_with(kSource, {built_in(std::string(kItem) + "/payload", "def.after_set", "h.set")}, {handler});
    auto source = sample();
    auto editor = open_editor(ctx, source);
    // The handler runs once, only for the inserted occurrence. Its answer 8 replaces the 7 given
    // in both the bytes and the value cache.
    ASSERT_EQ(error_of(editor.insert_at(address_of(editor, kItem1), O::from_uint(7))), "ok");
    EXPECT_EQ(handler->calls, 1);
    EXPECT_EQ(dump(editor.record())[kItem1], "ITEM:08");
    EXPECT_EQ(show(*editor.value_cache().find(kItem, 1)), "8u");
    EXPECT_EQ(editor.codecs().size(), 8u);
}

TEST(AddressEdit, Removal) {
    auto ctx = make_context(kSource);
    auto source = sample();
    auto editor = open_editor(ctx, source);
    const std::string opts = "TEST/4:Optional";

    // A struct member step does not select a removable item, and neither does index 2 of a
    // two-element list.
    EXPECT_EQ(failed_edit(editor, [&] { return editor.remove_at(address_of(editor, kData, {item(0)})); }),
              encode_error("TEST/3:Data", "address does not select a removable item"));
    EXPECT_EQ(failed_edit(editor, [&] { return editor.remove_at(address_of(editor, kList, {item(2)})); }),
              encode_error("TEST/2:List", "address does not select a removable item"));
    // R's path at index 1 fails the step check before any removal rule applies.
    EXPECT_EQ(failed_edit(editor, [&] { return editor.remove_at(address_of(editor, kOpts, {member(1, kR)})); }),
              encode_error(opts, "struct step does not match decoded schema path"));
    // A member made absent before a present one cannot be stored.
    EXPECT_EQ(failed_edit(editor, [&] { return editor.remove_at(address_of(editor, kOpts, {member(1, kQ)})); }),
              encode_error("TEST/4:Optional/payload", "optional struct fields must be absent as a trailing suffix"));

    // Each removal takes a fresh address. Removing the last optional member shortens OPTS to 01
    // 02, and removing element 0 leaves LIST with 14 15.
    ASSERT_EQ(error_of(editor.remove_at(address_of(editor, kOpts, {member(2, kR)}))), "ok");
    ASSERT_EQ(error_of(editor.remove_at(address_of(editor, kList, {item(0)}))), "ok");
    // Removing the first ITEM subrecord keeps its CNTO. The remaining ITEM becomes occurrence 0 in
    // the cache, and there is no occurrence 1 anymore.
    ASSERT_EQ(error_of(editor.remove_at(address_of(editor, kItem0))), "ok");
    EXPECT_EQ(dump(editor.record()), (std::vector<std::string>{"EDID:78 00", "CNTO:05", "ITEM:02", "LIST:14 15", "DATA:07 00 08",
                                                                "OPTS:01 02"}));
    EXPECT_EQ(show(*editor.value_cache().find(kItem, 0)), "2u");
    EXPECT_EQ(editor.value_cache().find(kItem, 1), nullptr);
    // Seven subrecords minus one removed: six codec lists.
    EXPECT_EQ(editor.codecs().size(), 6u);
}

// ---- Inline string codecs ----

const std::string kStrings =
    "record TEST \"Test\"\n"
    "  subrecord FULL \"Name\": lstring\n"
    "  subrecord LIST \"Names\": array count=remainder: struct\n"
    "    uint8 \"K\"\n"
    "    lstring \"S\"\n"
    "  subrecord TECH \"Tech\": zstring\n";
// Schema path of the inline string member inside each Names element. It is the path codec entries
// are keyed by.
constexpr const char* kS = "TEST/1:Names/payload/element/1:S";

core::Record strings_sample() {
    // FULL holds bytes the Refusals test describes as Windows-1252. LIST holds three {K, S} pairs
    // with K = 1, 2, 3. TECH is a technical zstring.
    return make_record({{"FULL", zstr("caf\xE9")},
                        {"LIST", cat({{1}, zstr("a"), {2}, zstr("b"), {3}, zstr("c")})},
                        {"TECH", zstr("t")}});
}

// Codec errors for the Names string are reported at the member path kS.
std::string codec_error(std::string_view message) { return encode_error(kS, message); }

TEST(InlineCodec, ForcedCodecsAreRecordedPerString) {
    auto ctx = make_context(kStrings);
    auto source = strings_sample();
    auto editor = open_editor(ctx, source);
    // The S member of the third Names element, i.e. element index 2.
    const FieldAddress third = address_of(editor, 1, {item(2), member(1, kS)});
    // A forced codec is recorded in subrecord 1's codec list, keyed by the schema path and the
    // element index path {2}.
    ASSERT_EQ(error_of(editor.set_inline_encoding_at(third, kS, semantic::InlineEncoding::Utf8)), "ok");
    ASSERT_EQ(editor.codecs()[1].size(), 1u);
    EXPECT_EQ(editor.codecs()[1][0], (semantic::InlineStringCodec{kS, {2}, semantic::CodecSource::Forced,
                                                                   semantic::InlineEncoding::Utf8}));
    // Forcing again for the same string replaces the entry's encoding instead of adding a second
    // entry.
    ASSERT_EQ(error_of(editor.set_inline_encoding_at(third, kS, semantic::InlineEncoding::Windows1252)), "ok");
    ASSERT_EQ(editor.codecs()[1].size(), 1u);
    EXPECT_EQ(editor.codecs()[1][0].encoding, semantic::InlineEncoding::Windows1252);

    // With a text: written with the codec, and the entry stays for later edits.
    const FieldAddress first = address_of(editor, 1, {item(0), member(1, kS)});
    // The text's bytes are written as given, followed by the 00 terminator, while elements 2 and 3
    // keep their bytes.
    ASSERT_EQ(error_of(editor.set_string_at_with_encoding(first, kS, semantic::InlineEncoding::Utf8, "\xC3\xA9")), "ok");
    EXPECT_EQ(dump(editor.record())[1], "LIST:01 C3 A9 00 02 62 00 03 63 00");
    // Element 0 now has its own Forced entry next to element 2's, giving two entries.
    EXPECT_EQ(editor.codecs()[1].size(), 2u);
    EXPECT_EQ(show(editor.fields()->at(1).value), "[{1u,'\xC3\xA9'},{2u,'b'},{3u,'c'}]");
}

TEST(InlineCodec, Refusals) {
    auto ctx = make_context(kStrings);
    auto source = strings_sample();
    auto editor = open_editor(ctx, source);
    const FieldAddress full = address_of(editor, 0);
    // The S member of element 0; the cases below combine it with wrong schema paths.
    const FieldAddress string = address_of(editor, 1, {item(0), member(1, kS)});
    const auto utf8 = semantic::InlineEncoding::Utf8;
    struct Case {
        FieldAddress address;
        std::string path;
        std::string error;
    };
    // A zeroed structure hash makes the otherwise valid address stale.
    FieldAddress stale = string;
    stale.structure_hash = std::string(64, '0');
    // Cases, in order: a stale address; element 3 of three; K's path at S's index; the K member
    // itself, which is a number, not text; an unknown schema path; a path naming a number; a
    // technical string; and FULL's stored bytes, which fail UTF-8 decoding.
    const std::vector<Case> cases = {
        {stale, kS, encode_error("TEST/1:Names", "stale address; refresh the record snapshot")},
        {address_of(editor, 1, {item(3)}), kS, codec_error("address does not select a live value")},
        {address_of(editor, 1, {item(0), member(1, "TEST/1:Names/payload/element/0:K")}), kS,
         codec_error("address does not select a live value")},
        {address_of(editor, 1, {item(0), member(0, "TEST/1:Names/payload/element/0:K")}), kS,
         codec_error("address does not select inline text")},
        {string, "TEST/9:Nothing", encode_error("TEST/9:Nothing", "schema string path is unknown")},
        {string, "TEST/1:Names/payload/element/0:K",
         encode_error("TEST/1:Names/payload/element/0:K", "schema path does not select a string")},
        {string, "TEST/2:Tech/payload", encode_error("TEST/2:Tech/payload", "technical strings keep their schema codec")},
        // The stored bytes of FULL are Windows-1252: they do not read as UTF-8.
        {full, "TEST/0:Name/payload", "field TEST/0:Name/payload could not be decoded: incomplete utf-8 byte sequence from index 3"},
    };
    // Each refusal must leave the record, the cache and the codec lists as they were.
    for (const Case& c : cases) {
        EXPECT_EQ(failed_edit(editor, [&] { return editor.set_inline_encoding_at(c.address, c.path, utf8); }), c.error)
            << c.path;
    }
    // A text the codec cannot write leaves the codec list as it was.
    EXPECT_EQ(failed_edit(editor, [&] {
                  return editor.set_string_at_with_encoding(string, kS, semantic::InlineEncoding::Windows1252, "\xE6\x97\xA5");
              }),
              codec_error("string contains characters that Windows-1252 cannot represent"));
    // Subrecord index 7 is beyond the three subrecords of the sample.
    FieldAddress beyond = string;
    beyond.subrecord_index = 7;
    EXPECT_EQ(failed_edit(editor, [&] { return editor.set_string_at_with_encoding(beyond, kS, utf8, "x"); }),
              codec_error("subrecord codec state is missing"));

    // A localized plugin's strings live in string tables.
    const core::Record ids = make_record({{"FULL", le32(5)}, {"LIST", cat({{1}, le32(6)})}});
    // The third argument opens the editor as localized. FULL and the Names strings then hold
    // 32-bit ids, so FULL is not inline text.
    auto localized = open_editor(ctx, ids, true);
    EXPECT_EQ(failed_edit(localized, [&] { return localized.set_inline_encoding_at(address_of(localized, 0), "TEST/0:Name/payload", utf8); }),
              encode_error("TEST/0:Name/payload", "address does not select inline text"));
}

}  // namespace address_edit_cases
}  // namespace
}  // namespace orvex::edit

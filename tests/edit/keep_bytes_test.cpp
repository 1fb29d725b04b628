// Re-encoding an existing occurrence keeps the bytes of the places an edit leaves unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include "semantic/encoder.hpp"
#include "edit_fixtures.hpp"

namespace orvex::edit {
namespace {
namespace keep_bytes_cases {

using namespace test;

const std::string kSource = "record TEST \"Test\"\n"
                            "  subrecord DATA \"Data\"\n"
                            "    struct\n"
                            "      uint16 \"Count\"\n"
                            "      float32 \"Scaled\" scale=0.5 digits=2\n"
                            "      zstring \"Name\" fixed=6\n"
                            "      float32 \"Nan\" digits=none\n"
                            "      struct \"Inner\"\n"
                            "        uint8 \"Kind\"\n"
                            "        float32 \"Fine\" digits=1\n"
                            "      array \"Pairs\" count=2\n"
                            "        struct \"Pair\"\n"
                            "          uint8 \"A\"\n"
                            "          float32 \"F\" digits=1\n"
                            "  subrecord UNIO \"Choice\"\n"
                            "    struct\n"
                            "      uint8 \"Kind\"\n"
                            "      union \"Value\" selector=(read_field \"TEST/1:Choice/payload/0:Kind\")\n"
                            "        float32 \"Coarse\" digits=1\n"
                            "        float32 \"Exact\" digits=none\n"
                            "      uint8 \"After\"\n"
                            "  subrecord COND \"Cond\"\n"
                            "    struct\n"
                            "      uint8 \"Flags\"\n"
                            "      float32 \"Opt\" digits=1 if=(bit_set (read_unsigned 0 1) 0)\n"
                            "      float32 \"Last\" digits=1\n"
                            "  subrecord TEXT \"Text\"\n"
                            "    struct\n"
                            "      uint8 \"N\"\n"
                            "      lstring \"Line\" fixed=6\n"
                            "  subrecord FINE \"Fine\": float32 digits=1\n"
                            "  subrecord LIST \"List\": array count=remainder\n"
                            "    struct \"Entry\"\n"
                            "      zstring \"Tag\"\n"
                            "      float32 \"F\" digits=1\n";

// Stored values that decoding presents in another form.
const Bytes kFine = lef32(1.23456f);                    // presented rounded to its digits
const Bytes kSignalling = le32(0x7F800123);             // a NaN whose payload decoding changes
const Bytes kCutText = {'a', 'b', 0, 'x', 'y', 'z'};    // bytes after the NUL

// Layout of the 31 bytes by offset: Count 0–1, Scaled 2–5, Name 6–11, Nan 12–15, Inner/Kind 16,
// Inner/Fine 17–20, Pairs[0].A 21, Pairs[0].F 22–25, Pairs[1].A 26, Pairs[1].F 27–30. The cases
// slice kData at exactly these offsets.
const Bytes kData = cat({le16(7), kFine, kCutText, kSignalling, {1}, lef32(0.123f), {2}, lef32(2.345f), {3},
                         lef32(3.456f)});
// Kind 0 sits before the union; the later case that sets Kind to 1 expects the presented 1.2 to be
// written, so Kind 0 reads kFine through the rounding variant.
const Bytes kChoice = cat({{0}, kFine, {4}});
// Flags 1 has bit 0 set, so Opt is present and holds kFine; Last follows it at offset 5.
const Bytes kCond = cat({{1}, kFine, lef32(2.34567f)});
const Bytes kText = cat({{1}, kCutText});
// With count=remainder, entries are read until the payload ends: tag "a", kFine, tag "bc", then an
// unrounded float.
const Bytes kList = cat({zstr("a"), kFine, zstr("bc"), lef32(2.34567f)});

// Subrecords are listed in schema order, so index i here is the i passed to payload() and to the
// cases below.
core::Record sample() {
    return make_record({{"DATA", kData}, {"UNIO", kChoice}, {"COND", kCond}, {"TEXT", kText}, {"FINE", kFine},
                        {"LIST", kList}});
}

// The place inside a value reached by struct member and array item positions.
O& at(O& value, std::initializer_list<std::size_t> steps) {
    // Each step picks a struct member by position; any value that is not a struct is treated as an
    // array and indexed by item.
    O* v = &value;
    for (std::size_t i : steps) {
        if (auto* s = v->get_if<O::Struct>()) {
            v = &s->members.at(i);
        } else {
            v = &v->get_if<O::Array>()->elements.at(i);
        }
    }
    return *v;
}

// Sets occurrence 0 of the path as an address edit does: the cached value with one change.
std::string set_changed(RecordEditor& editor, const std::string& path, const std::function<void(O&)>& change) {
    // The cached value is converted to an owned value, so the edit starts from what decoding
    // presented (rounded floats, cut text) rather than from the stored bytes.
    O value = semantic::handler_to_owned_value(editor.value_cache().find(path, 0)->to_handler_value());
    change(value);
    auto r = editor.set(path, 0, std::move(value));
    // The error text is returned instead of a bool so that a failed ASSERT_EQ shows why the set
    // was refused.
    return r ? "ok" : r.error().to_string();
}

// Hex strings make a byte mismatch print readably in the expectation message.
std::string payload(const RecordEditor& editor, std::size_t i) { return hex(editor.record().subrecords.at(i).data); }

// The spans and union variants of cached struct members equal those of decoded ones.
void expect_same_spans(const FieldValue& cached, const FieldValue& decoded) {
    // Recursion follows the decoded shape; leaf values are not compared, only the positions and
    // effective paths of members at every depth.
    if (const auto* d = decoded.get_if<semantic::StructValue>()) {
        const auto& c = cached.get_if<semantic::StructValue>()->members;
        ASSERT_EQ(c.size(), d->members.size());
        for (std::size_t j = 0; j < c.size(); ++j) {
            EXPECT_EQ(c[j].span_start, d->members[j].span_start) << d->members[j].path.text();
            EXPECT_EQ(c[j].span_end, d->members[j].span_end) << d->members[j].path.text();
            // A union member carries an effective path naming the chosen variant, so comparing it
            // checks that the cache records the same variant decoding picks.
            EXPECT_EQ(c[j].effective_path.has_value(), d->members[j].effective_path.has_value());
            if (c[j].effective_path) {
                EXPECT_EQ(c[j].effective_path->text(), d->members[j].effective_path->text());
            }
            expect_same_spans(c[j].value, d->members[j].value);
        }
    } else if (const auto* a = decoded.get_if<semantic::ArrayValue>()) {
        const auto& c = cached.get_if<semantic::ArrayValue>()->elements;
        ASSERT_EQ(c.size(), a->elements.size());
        for (std::size_t k = 0; k < c.size(); ++k) expect_same_spans(c[k], a->elements[k]);
    }
}

// Occurrence 0 of the field at subrecord i: cached as decoding reads it.
void expect_decoded_spans(const RecordEditor& editor, std::size_t i) {
    // fields() decodes the current bytes afresh, giving the reference the cache must match.
    auto fields = editor.fields();
    ASSERT_TRUE(fields) << fields.error().to_string();
    const auto& f = fields->at(i);
    expect_same_spans(*editor.value_cache().find(f.path.text(), f.occurrence), f.value);
}

TEST(KeepBytes, UnchangedPlacesKeepTheirBytes) {
    auto ctx = make_context(kSource);
    const auto source = sample();
    struct Case {
        const char* name;
        std::string path;
        std::size_t index;
        std::function<void(O&)> change;
        Bytes expected;
    };
    // Identity change: the "same value" case expects kData byte for byte, NaN payload, bytes after
    // the NUL and unrounded floats included, although the presented value has lost all three.
    const auto same = [](O&) {};
    // Example: Scaled has scale=0.5, so presenting 0.75 stores 0.75 / 0.5 = 1.5, which is
    // lef32(1.5f) at offsets 2–5; every other offset is copied from kData.
    const std::vector<Case> cases = {
        {"the same value", "TEST/0:Data", 0, same, kData},
        {"an int member", "TEST/0:Data", 0, [](O& v) { at(v, {0}) = O::from_uint(9); },
         cat({le16(9), Bytes(kData.begin() + 2, kData.end())})},
        {"a changed float member", "TEST/0:Data", 0, [](O& v) { at(v, {1}) = O::from_float(0.75); },
         cat({le16(7), lef32(1.5f), Bytes(kData.begin() + 6, kData.end())})},
        {"a nested struct member", "TEST/0:Data", 0, [](O& v) { at(v, {4, 0}) = O::from_uint(5); },
         cat({Bytes(kData.begin(), kData.begin() + 16), {5}, Bytes(kData.begin() + 17, kData.end())})},
        {"a fixed-size array item", "TEST/0:Data", 0, [](O& v) { at(v, {5, 0, 0}) = O::from_uint(6); },
         cat({Bytes(kData.begin(), kData.begin() + 21), {6}, Bytes(kData.begin() + 22, kData.end())})},
        {"a member after a union read with its variant", "TEST/1:Choice", 1, [](O& v) { at(v, {2}) = O::from_uint(8); },
         cat({{0}, kFine, {8}})},
        {"a member whose condition still holds", "TEST/2:Cond", 2, [](O& v) { at(v, {0}) = O::from_uint(3); },
         cat({{3}, kFine, lef32(2.34567f)})},
        {"a text member beside a changed one", "TEST/3:Text", 3, [](O& v) { at(v, {0}) = O::from_uint(2); },
         cat({{2}, kCutText})},
        {"a float payload", "TEST/4:Fine", 4, same, kFine},
        {"items of a variable-size array", "TEST/5:List", 5, [](O& v) { at(v, {1, 0}) = O::from_string("d"); },
         cat({zstr("a"), kFine, zstr("d"), lef32(2.34567f)})},
    };
    // Each case opens a fresh editor on the same source, so edits never carry over from one case
    // to the next.
    for (const auto& c : cases) {
        auto editor = open_editor(ctx, source);
        ASSERT_EQ(set_changed(editor, c.path, c.change), "ok") << c.name;
        EXPECT_EQ(payload(editor, c.index), hex(c.expected)) << c.name;
    }
}

// These are the places where the old bytes cannot stand: a different variant, a condition that no
// longer holds, and a codec the context forces.
TEST(KeepBytes, ChangedVariantsConditionsAndForcedCodecsReencode) {
    auto ctx = make_context(kSource);
    const auto source = sample();
    {
        // Another variant is chosen for the same value: it is written anew.
        auto editor = open_editor(ctx, source);
        // Kind 1 picks the variant without rounding, and the presented 1.2 is written, so the
        // stored 1.23456 is lost.
        ASSERT_EQ(set_changed(editor, "TEST/1:Choice", [](O& v) { at(v, {0}) = O::from_uint(1); }), "ok");
        EXPECT_EQ(payload(editor, 1), hex(cat({{1}, lef32(1.2f), {4}})));
    }
    {
        // A member that no longer applies takes no bytes; the one after it keeps its own.
        auto editor = open_editor(ctx, source);
        // Clearing bit 0 drops Opt entirely; Last keeps its stored 2.34567 rather than the
        // presented 2.3.
        ASSERT_EQ(set_changed(editor, "TEST/2:Cond", [](O& v) { at(v, {0}) = O::from_uint(0); }), "ok");
        EXPECT_EQ(payload(editor, 2), hex(cat({{0}, lef32(2.34567f)})));
    }
    {
        // A text whose codec is forced is written with it; a technical text beside it keeps its bytes.
        auto forced = make_context(kSource);
        // Forcing UTF-8 in the context marks the Text subrecord's codec as forced, as the next two
        // checks confirm.
        forced.set_inline_encoding(semantic::InlineEncoding::Utf8);
        auto editor = open_editor(forced, source);
        ASSERT_EQ(editor.codecs()[3].size(), 1u);
        EXPECT_EQ(editor.codecs()[3][0].source, semantic::CodecSource::Forced);
        ASSERT_EQ(set_changed(editor, "TEST/3:Text", [](O& v) { at(v, {0}) = O::from_uint(2); }), "ok");
        // The presented "ab" is written with the forced codec as "ab" plus a NUL, then padded with
        // three zeros to the fixed size of 6; the "xyz" after the NUL is gone.
        EXPECT_EQ(payload(editor, 3), hex(cat({{2}, zstr("ab"), Bytes(3, 0)})));
        ASSERT_EQ(set_changed(editor, "TEST/0:Data", [](O& v) { at(v, {0}) = O::from_uint(9); }), "ok");
        // Name in Data still keeps "ab\0xyz", so forcing a codec affects only texts that use it.
        EXPECT_EQ(payload(editor, 0), hex(cat({le16(9), Bytes(kData.begin() + 2, kData.end())})));
    }
}

// The first edits change lengths and variants (the "long" tag adds three bytes), so any later
// keeping depends on spans taken from the rewritten bytes, not from the source.
TEST(KeepBytes, WrittenOccurrencesCarryTheirSpansSoLaterEditsKeepBytesToo) {
    auto ctx = make_context(kSource);
    const auto source = sample();
    auto editor = open_editor(ctx, source);
    ASSERT_EQ(set_changed(editor, "TEST/0:Data", [](O& v) { at(v, {0}) = O::from_uint(9); }), "ok");
    ASSERT_EQ(set_changed(editor, "TEST/5:List", [](O& v) { at(v, {0, 0}) = O::from_string("long"); }), "ok");
    ASSERT_EQ(set_changed(editor, "TEST/1:Choice", [](O& v) { at(v, {2}) = O::from_uint(8); }), "ok");

    // The cached values carry the spans and variants that decoding the written bytes gives.
    for (const std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(5)}) expect_decoded_spans(editor, i);

    // A second edit of each keeps what the first kept.
    ASSERT_EQ(set_changed(editor, "TEST/0:Data", [](O& v) { at(v, {5, 1, 0}) = O::from_uint(4); }), "ok");
    // Pairs[1].A sits at offset 26 both before and after the first Data edit, because that edit
    // kept the length; only this byte and the earlier Count change.
    EXPECT_EQ(payload(editor, 0), hex(cat({le16(9), Bytes(kData.begin() + 2, kData.begin() + 26), {4},
                                           Bytes(kData.begin() + 27, kData.end())})));
    ASSERT_EQ(set_changed(editor, "TEST/5:List", [](O& v) { at(v, {1, 0}) = O::from_string("e"); }), "ok");
    // kFine and the last float survive even though the first edit shifted them three bytes to the
    // right.
    EXPECT_EQ(payload(editor, 5), hex(cat({zstr("long"), kFine, zstr("e"), lef32(2.34567f)})));
    ASSERT_EQ(set_changed(editor, "TEST/1:Choice", [](O& v) { at(v, {2}) = O::from_uint(9); }), "ok");
    // The Choice union still keeps its first variant, so kFine keeps its bytes across both edits.
    EXPECT_EQ(payload(editor, 1), hex(cat({{0}, kFine, {9}})));
}

// Zeroes every member span at every depth, leaving values and union variants unchanged.
void clear_spans(FieldValue& value) {
    if (auto* s = value.get_if<semantic::StructValue>()) {
        for (auto& m : s->members) {
            m.span_start = m.span_end = 0;
            clear_spans(m.value);
        }
    } else if (auto* a = value.get_if<semantic::ArrayValue>()) {
        for (auto& e : a->elements) clear_spans(e);
    }
}

TEST(KeepBytes, PreviousValuesWithoutSpansKeepNothingInside) {
    auto ctx = make_context(kSource);
    // LIST is left out, so the insert below creates the occurrence at subrecord index 5 with no
    // source bytes to keep.
    const auto source = make_record({{"DATA", kData}, {"UNIO", kChoice}, {"COND", kCond}, {"TEXT", kText}, {"FINE", kFine}});
    auto editor = open_editor(ctx, source);
    // An inserted occurrence's cached value tells where its members were written.
    const auto entry = [](const char* tag, double f) { return st({O::from_string(tag), O::from_float(f)}); };
    // Values are given as plain floats, so this occurrence's spans can only come from the encoder
    // that wrote it.
    ASSERT_TRUE(editor.insert("TEST/5:List", arr({entry("a", 1.25), entry("bc", 2.5)})));
    expect_decoded_spans(editor, 5);

    // A previous value whose spans do not tile its bytes keeps nothing inside: it encodes afresh.
    for (const std::size_t i : {std::size_t(0), std::size_t(5)}) {
        // Data (read from the source) and List (inserted) are both tried, so values that were
        // decoded and values that were written both fall back to a fresh encode.
        const std::string path(editor.fields()->at(i).path.text());
        FieldValue previous = editor.value_cache().find(path, 0)->to_handler_value();
        clear_spans(previous);
        O value = semantic::handler_to_owned_value(previous.to_handler_value());
        if (i == 0) {
            at(value, {0}) = O::from_uint(5);
        } else {
            at(value, {1, 0}) = O::from_string("z");
        }
        const auto& node = **editor.open_record().find_node(path);
        const auto& payload_node = *node.kind.get_if<schema::SchemaNodeKind::Subrecord>()->payload;
        // An encoder that has been given the old value and its bytes must produce the same bytes
        // as encode_node_at, which is given neither.
        auto encoder = editor.open_record().encoder(editor.value_cache(), i, editor.record());
        // Zeroed spans do not cover the payload bytes, so nothing from them may be reused; kept
        // and fresh must agree even for Data's NaN and cut text.
        encoder.keep_unchanged(previous, editor.record().subrecords[i].data);
        auto kept = encoder.encode_top(payload_node, value);
        auto fresh = editor.open_record().encode_node_at(payload_node, value, i);
        ASSERT_TRUE(kept && fresh) << path;
        EXPECT_EQ(hex(*kept), hex(*fresh)) << path;
    }
}

}  // namespace keep_bytes_cases
}  // namespace
}  // namespace orvex::edit

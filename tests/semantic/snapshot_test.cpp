#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "decode_fixtures.hpp"
#include "io/thread_memory.hpp"
#include "semantic/snapshot.hpp"
#include "semantic/view.hpp"
#include "snapshot_document.hpp"

namespace orvex::semantic {
namespace {
namespace snapshot_cases {

using test::make_context;
using Bytes = std::vector<std::uint8_t>;

struct Sub {
    const char* sig;
    Bytes bytes;
};

core::Record make_record(const std::vector<Sub>& subs, std::uint32_t form_id = 0x0100ABCD, const char (&sig)[5] = "TEST") {
    std::vector<core::SubRecordData> data;
    for (const auto& s : subs) {
        core::Signature g;
        std::memcpy(g.bytes.data(), s.sig, 4);
        data.push_back({g, s.bytes});
    }
    return core::Record::from_subrecords(core::Signature(sig), 0, core::FormId(form_id), 44, data);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(std::string_view s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
Bytes le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes f64(double d) {
    Bytes b(8);
    std::memcpy(b.data(), &d, 8);
    return b;
}

// The JSON writer's text of the document: what the direct text must equal.
std::string oracle(const SemanticContext& ctx, std::span<const Field> fields, const core::Record& r, bool localized,
                   Projection p) {
    return orvex::test::oracle::dump(orvex::test::oracle::snapshot_document(ctx, fields, r.signature(), r.form_id().value, localized, p));
}

const std::string kSource =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord FULL \"Name\": lstring\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      uint32 \"A\"\n"
    "      float32 \"B\" digits=none\n"
    "      formid(WEAP NPC_) \"C\"\n"
    "      enum(uint8) \"D\"\n"
    "        1 \"One\"\n"
    "      flags(uint8) \"E\"\n"
    "        0 \"Bit0\"\n"
    "        7 \"Bit7\"\n"
    "      formid \"F\"\n"
    "      int8 \"G\"\n"
    "      lstring \"Label\"\n"
    "  subrecord LIST \"List\"\n"
    "    array count=prefix(uint8)\n"
    "      struct \"Entry\"\n"
    "        int16 \"X\"\n"
    "        union \"Pick\" selector=(read_unsigned 0 1)\n"
    "          uint8 \"Small\"\n"
    "          struct \"Big\"\n"
    "            uint8 \"Tag\"\n"
    "            lstring \"Text\"\n"
    "  subrecord VNAM \"Variant\"\n"
    "    union selector=(read_unsigned 0 1)\n"
    "      uint8 \"Zero\"\n"
    "      lstring \"One\"\n"
    "  repeat \"Effects\"\n"
    "    sequence \"Effect\"\n"
    "      subrecord EFID \"Effect ID\": formid(MGEF)\n"
    "      subrecord EFIT \"Effect Text\": lstring\n"
    "  subrecord DESC \"Description\": lstring\n"
    "  subrecord FLTS \"Floats\": array count=remainder: float64 digits=none\n"
    "  subrecord RAWB \"Raw\": bytes\n"
    "  subrecord OPTS \"Options\"\n"
    "    optional_struct from=1\n"
    "      uint8 \"First\"\n"
    "      uint8 \"Second\"\n";

Bytes f32(float f) {
    Bytes b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

// One record of every shape the schema has, with inline strings (or string-table ids when
// `localized`), an unknown subrecord and an out-of-place one.
core::Record full_record(bool localized) {
    auto str = [&](std::string_view s, std::uint32_t id) { return localized ? le32(id) : text(s); };
    const Bytes data = le32(7) + f32(-1.5f) + le32(0x12345) + Bytes{9, 0x81} + le32(0) + Bytes{0xFF} +
                       str("Lab\"el\\\n\x7f", 7);
    const Bytes list = Bytes{3} + le16(5) + Bytes{0} + le16(0xFFFF) + Bytes{1} + str("\xC9lan caf\xC3\xA9", 9) + le16(2) +
                       Bytes{0};
    const double nan = std::nan("");
    const Bytes floats = f64(nan) + f64(INFINITY) + f64(-INFINITY) + f64(-0.0) + f64(1e300) + f64(5e-324) + f64(0.1) +
                         f64(1e21) + f64(1e-7) + f64(123456789.0) + f64(1.0);
    return make_record({{"EDID", text("Iron\x01Sword")},
                        {"FULL", str("caf\xC3\xA9", 42)},
                        {"DATA", data},
                        {"LIST", list},
                        {"VNAM", localized ? Bytes{1, 0, 0, 0} : Bytes{1, 'h', 'i', 0}},
                        {"EFID", le32(0x3EB15)},
                        {"EFIT", str("Burn", 3)},
                        {"EFID", le32(2)},
                        {"EFIT", str("Frost", 5)},
                        {"DESC", str("A \"quoted\"\tdescription", 4)},
                        {"FLTS", floats},
                        {"RAWB", {0, 255, 7}},
                        {"OPTS", {1}},
                        {"ZZZZ", {1, 2, 3}},
                        {"EDID", text("again")}});
}

TEST(SnapshotText, SameBytesAsTheJsonWriter) {
    auto ctx = make_context(kSource);
    struct Case {
        const char* label;
        core::Record record;
        bool localized;
        std::optional<InlineEncoding> encoding;
    };
    std::vector<Case> cases;
    cases.push_back({"inline strings", full_record(false), false, std::nullopt});
    cases.push_back({"string-table ids", full_record(true), true, std::nullopt});
    cases.push_back({"prefer UTF-8 override", full_record(false), false, InlineEncoding::PreferUtf8});
    cases.push_back({"forced Windows-1252", full_record(false), false, InlineEncoding::Windows1252});
    cases.push_back({"no subrecords", make_record({}), false, std::nullopt});
    cases.push_back({"nothing translatable", make_record({{"EDID", text("x")}, {"RAWB", {}}}), false, std::nullopt});
    cases.push_back({"signature byte outside print", make_record({}, 1, "T\x01ST"), false, std::nullopt});
    for (const auto& c : cases) {
        if (c.encoding) ctx.set_inline_encoding(*c.encoding);
        else ctx.set_inline_encoding(std::nullopt);
        SCOPED_TRACE(c.label);
        if (c.record.signature() != core::Signature("TEST")) {
            // No definition: every field unknown to the package, written without nodes.
            auto fields = std::vector<Field>{};
            for (auto p : {Projection::Full, Projection::Strings}) {
                auto direct = snapshot_text(ctx, fields, c.record.signature(), 1, false, p);
                ASSERT_EQ(direct.error(), nullptr);
                EXPECT_EQ(direct.view(), oracle(ctx, fields, c.record, false, p));
            }
            EXPECT_NE(snapshot_text(ctx, fields, c.record.signature(), 1, false, Projection::Full).view().find(
                          "\"record_signature\":\"T\\\\x01ST\""),
                      std::string::npos);
            continue;
        }
        auto view = RecordView::create(ctx, c.record, c.localized);
        ASSERT_TRUE(view);
        auto fields = view->fields();
        ASSERT_TRUE(fields) << fields.error().to_string();
        for (auto p : {Projection::Full, Projection::Strings}) {
            auto direct = snapshot_text(ctx, *fields, c.record.signature(), c.record.form_id().value, c.localized, p);
            ASSERT_EQ(direct.error(), nullptr);
            EXPECT_EQ(direct.view(), oracle(ctx, *fields, c.record, c.localized, p));
        }
    }
}

// Texts made from a context's node names are kept by the thread beyond a document; another
// context (here one made in the place of the first, whose names differ in letters only) must
// never be answered with them.
TEST(SnapshotText, KeptNodeTextsAnswerOnlyTheirOwnContext) {
    std::string renamed = kSource;
    for (const auto& [from, to] : {std::pair{"\"A\"", "\"Q\""}, std::pair{"\"X\"", "\"Y\""}, std::pair{"\"Data\"", "\"Dat2\""}}) {
        renamed.replace(renamed.find(from), std::string_view(from).size(), to);
    }
    const core::Record record = full_record(false);
    const auto text_of = [&](const SemanticContext& ctx) {
        auto view = RecordView::create(ctx, record, false);
        EXPECT_TRUE(view);
        auto fields = view->fields();
        EXPECT_TRUE(fields);
        auto direct = snapshot_text(ctx, *fields, record.signature(), record.form_id().value, false, Projection::Full);
        EXPECT_EQ(direct.view(), oracle(ctx, *fields, record, false, Projection::Full));
        return std::string(direct.view());
    };
    std::string first;
    {
        auto ctx = make_context(kSource);
        first = text_of(ctx);
        EXPECT_NE(first.find("\"name\":\"A\""), std::string::npos);
    }
    auto again = make_context(renamed);
    const std::string second = text_of(again);
    EXPECT_NE(second.find("\"name\":\"Q\""), std::string::npos);
    EXPECT_EQ(second.find("\"name\":\"A\""), std::string::npos);
    // Two live contexts, taken in turn.
    auto other = make_context(kSource);
    EXPECT_EQ(text_of(other), first);
    EXPECT_EQ(text_of(again), second);
}

TEST(SnapshotText, StringsProjectionKeepsPositions) {
    auto ctx = make_context(kSource);
    auto record = full_record(false);
    auto view = RecordView::create(ctx, record, false);
    auto fields = view->fields();
    ASSERT_TRUE(fields);
    const auto doc = nlohmann::json::parse(snapshot_text(ctx, *fields, record.signature(), 1, false, Projection::Strings).view());
    // Of three list elements only the second holds text: one item, reached through the member's
    // schema path (not the variant's effective path), its position among all members kept.
    const auto& list = doc["fields"][2];
    ASSERT_EQ(list["path"], "TEST/3:List");
    ASSERT_EQ(list["value"]["items"].size(), 1u);
    const auto& item = list["value"]["items"][0];
    EXPECT_EQ(item["address"]["value_steps"], nlohmann::json::parse(R"([{"index":1,"kind":"index"}])"));
    ASSERT_EQ(item["fields"].size(), 1u);
    const auto& pick = item["fields"][0];
    EXPECT_EQ(pick["address"]["value_steps"][1],
              nlohmann::json::parse(R"({"index":1,"kind":"field","path":"TEST/3:List/payload/element/1:Pick"})"));
    EXPECT_EQ(pick["effective_path"], "TEST/3:List/payload/element/1:Pick/variants/1:Big");
    const auto& text = pick["value"]["fields"][0];
    EXPECT_EQ(text["address"]["value_steps"].size(), 3u);
    EXPECT_EQ(text["address"]["value_steps"][2]["index"], 1);
    EXPECT_EQ(text["value"]["value"], "\xC3\x89lan caf\xC3\x83\xC2\xA9");
    EXPECT_EQ(text["value"]["translatable"], true);
    EXPECT_EQ(pick["value"]["translatable"], false);
    EXPECT_EQ(pick["value"]["string_table"], nullptr);
}

TEST(SnapshotText, TextThatIsNotUtf8IsRefusedAsTheJsonWriterRefusesIt) {
    auto ctx = make_context(kSource);
    // Where the bad text stands: a value, a field's path (inside every address of the field), a
    // name; and a text that the strings projection leaves out, which refuses nothing there.
    enum class At { Value, Path, Name };
    for (const char* bad : {"\xFF", "ok\xC3", "ok\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "a\xE0\x80", "ab\xF4\x90\x80\x80",
                            "\xC3\x28", "\x80x"}) {
        for (At at : {At::Value, At::Path, At::Name}) {
            std::vector<Field> fields(2);
            fields[0].path = SharedBytes::borrowed(std::string_view("TEST/0:Editor ID"));
            fields[0].name = SharedBytes::borrowed(std::string_view("Editor ID"));
            fields[0].value = FieldValue::from_string(SharedBytes::borrowed(std::string_view("fine")));
            fields[0].signature = core::Signature("EDID").as_u32();
            fields[1] = fields[0];
            fields[1].subrecord_index = 1;
            const auto text = SharedBytes::borrowed(std::string_view(bad));
            if (at == At::Value) fields[1].value = FieldValue::from_string(text);
            if (at == At::Path) fields[1].path = text;
            if (at == At::Name) fields[1].name = text;
            SCOPED_TRACE(testing::Message() << bad << " at " << int(at));
            std::string expected;
            try {
                oracle(ctx, fields, make_record({}), false, Projection::Full);
            } catch (const nlohmann::json::exception& e) {
                expected = e.what();
            }
            ASSERT_FALSE(expected.empty());
            const auto direct = snapshot_text(ctx, fields, core::Signature("TEST"), 0x0100ABCD, false, Projection::Full);
            ASSERT_NE(direct.error(), nullptr);
            EXPECT_EQ(*direct.error(), expected);
            // The editor ID is not translatable: the strings projection leaves the field out.
            const auto strings = snapshot_text(ctx, fields, core::Signature("TEST"), 0x0100ABCD, false, Projection::Strings);
            EXPECT_EQ(strings.error(), nullptr);
            EXPECT_EQ(strings.view(), oracle(ctx, fields, make_record({}), false, Projection::Strings));
        }
    }
}

// Structs whose two members both refer to the next, `depth` deep, ending in `leaf`; the first
// subrecord holds an array of the first struct.
std::string reference_chain(int depth, const char* leaf) {
    std::string s = "record TEST \"Test\"\n";
    auto path = [](int i) { return "TEST/" + std::to_string(i) + ":S" + std::to_string(i) + "/payload"; };
    auto head = [](int i) {
        const std::string n = std::to_string(i);
        return "  subrecord S" + std::string(3 - n.size(), '0') + n + " \"S" + n + "\"";
    };
    s += head(0) + ": array count=prefix(uint8): reference target=\"" + path(1) + "\"\n";
    for (int i = 1; i < depth; ++i) {
        s += head(i) + "\n    struct\n";
        s += "      reference \"A\" target=\"" + path(i + 1) + "\"\n";
        s += "      reference \"B\" target=\"" + path(i + 1) + "\"\n";
    }
    s += head(depth) + ": " + leaf + "\n";
    return s;
}

TEST(StringsProjection, ReferenceChainsAreScannedOnce) {
    const auto start = std::chrono::steady_clock::now();
    auto ctx = make_context(reference_chain(60, "zstring"));
    auto record = make_record({{"S000", {0}}});
    auto view = RecordView::create(ctx, record, false);
    ASSERT_TRUE(view);
    auto fields = view->fields();
    ASSERT_TRUE(fields) << fields.error().to_string();
    auto doc = snapshot_text(ctx, *fields, record.signature(), record.form_id().value, false, Projection::Strings);
    ASSERT_EQ(doc.error(), nullptr);
    EXPECT_EQ(doc.view().substr(0, 13), "{\"fields\":[],");
    EXPECT_EQ(doc.view(), oracle(ctx, *fields, record, false, Projection::Strings));

    const auto& reg = ctx.schema();
    const auto* s1 = reg.get_node(core::Signature("TEST"), "TEST/1:S1/payload");
    ASSERT_NE(s1, nullptr);
    EXPECT_FALSE(can_contain_strings(reg, core::Signature("TEST"), *s1));
    auto translatable = make_context(reference_chain(60, "lstring"));
    EXPECT_TRUE(can_contain_strings(translatable.schema(), core::Signature("TEST"),
                                    *translatable.schema().get_node(core::Signature("TEST"), "TEST/1:S1/payload")));
    // Past 128 levels the scan answers true without looking further.
    auto deep = make_context(reference_chain(70, "zstring"));
    EXPECT_TRUE(can_contain_strings(deep.schema(), core::Signature("TEST"),
                                    *deep.schema().get_node(core::Signature("TEST"), "TEST/1:S1/payload")));
    EXPECT_FALSE(can_contain_strings(deep.schema(), core::Signature("TEST"),
                                     *deep.schema().get_node(core::Signature("TEST"), "TEST/10:S10/payload")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

FieldList decode(const SemanticContext& ctx, const core::Record& r) {
    auto view = RecordView::create(ctx, r, false);
    if (!view) throw std::runtime_error(view.error().to_string());
    auto fields = view->fields();
    if (!fields) throw std::runtime_error(fields.error().to_string());
    return std::move(*fields);
}

TEST(StructureHash, TheDigestsOfTheFormat) {
    EXPECT_EQ(structure_hash({}), "4f3d28549f31e8868047088c5d599e4a3989e0ec014a670ec079994e466e1d45");
    // One field: index 0, path EDID, no effective path, node 5, signature EDID, no scopes or
    // selections, a string value.
    std::vector<Field> one(1);
    one[0].path = SharedBytes::borrowed(std::string_view("EDID"));
    one[0].name = SharedBytes::borrowed(std::string_view("Editor ID"));
    one[0].node_id = 5;
    one[0].signature = core::Signature("EDID").as_u32();
    one[0].value = FieldValue::from_string(SharedBytes::borrowed(std::string_view("Iron")));
    EXPECT_EQ(structure_hash(one), "73731e8b32a29420492e25d27ffd4be36e61f29eec4cf1e706751be280d60d80");
    // An absent effective path and an empty one are fed alike; names, spans, origins and
    // occurrences do not enter.
    one[0].effective_path = SharedBytes::borrowed(std::string_view(""));
    one[0].name = SharedBytes::borrowed(std::string_view("Other"));
    one[0].span_end = 9;
    one[0].occurrence = 3;
    one[0].origin = FieldOrigin::CustomDecoder;
    EXPECT_EQ(structure_hash(one), "73731e8b32a29420492e25d27ffd4be36e61f29eec4cf1e706751be280d60d80");
}

TEST(StructureHash, ShapeEntersScalarsDoNot) {
    auto ctx = make_context(kSource);
    auto list = [](std::vector<Bytes> elements) {
        Bytes b{std::uint8_t(elements.size())};
        for (const auto& e : elements) b = b + e;
        return b;
    };
    const Bytes small = le16(1) + Bytes{0};
    const Bytes big = le16(1) + Bytes{1} + text("t");
    const std::vector<Sub> base{{"EDID", text("Iron")},
                                {"DATA", le32(7) + f32(1.5f) + le32(1) + Bytes{1, 1} + le32(0) + Bytes{1} + text("a")},
                                {"LIST", list({small, big})},
                                {"RAWB", {1, 2, 3}},
                                {"OPTS", {1, 2}}};
    const std::string reference = structure_hash(decode(ctx, make_record(base)));
    auto with = [&](const char* sig, Bytes payload) {
        auto subs = base;
        for (auto& s : subs)
            if (std::strcmp(s.sig, sig) == 0) s.bytes = std::move(payload);
        return structure_hash(decode(ctx, make_record(subs)));
    };
    struct Case {
        const char* label;
        std::string hash;
        bool same;
    };
    const Case cases[] = {
        {"another text", with("EDID", text("A much longer editor id")), true},
        {"other numbers, flags, enum, FormIDs and label",
         with("DATA", le32(9) + f32(-2.0f) + le32(0x12345) + Bytes{3, 0x81} + le32(0x800) + Bytes{0xFF} + text("long label")),
         true},
        {"other raw bytes", with("RAWB", {9}), true},
        {"other scalars inside the array", with("LIST", list({le16(7) + Bytes{0}, le16(8) + Bytes{1} + text("other")})), true},
        {"a shorter array", with("LIST", list({small})), false},
        {"another union variant", with("LIST", list({small, small})), false},
        {"an absent member", with("OPTS", {1}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hash == reference, c.same) << c.label;

    // The subrecord index, a member's node id and a value selection enter; member names and
    // spans do not.
    auto fields = decode(ctx, make_record(base));
    fields[0].subrecord_index = 7;
    EXPECT_NE(structure_hash(fields), reference);
    fields = decode(ctx, make_record(base));
    auto& members = fields[1].value.get_if<StructValue>()->members;
    members[0].name = SharedBytes::borrowed(std::string_view("Renamed"));
    members[0].span_start = 40;
    members[0].span_end = 41;
    EXPECT_EQ(structure_hash(fields), reference);
    members[0].node_id += 1;
    EXPECT_NE(structure_hash(fields), reference);
    fields = decode(ctx, make_record(base));
    ASSERT_FALSE(fields[2].value_selections.empty());
    fields[2].value_selections.pop_back();
    EXPECT_NE(structure_hash(fields), reference);
}

}  // namespace snapshot_cases
}  // namespace
}  // namespace orvex::semantic

// Documents are handed out as texts whose memory, once released, serves the next ones: a short
// one of 64 KiB or more is kept as it is, a long one is a block of the thread's kept blocks.
TEST(SnapshotText, ARecycledLargeTextServesTheNextLargeOneOnly) {
    using orvex::semantic::JsonText;
    namespace tm = orvex::io::thread_memory;
    const auto text_of = [](char c, std::size_t n) {
        JsonText t;
        t.reserve(n + 64);
        t.string(std::string(n, c));
        return t.release();
    };
    std::thread([&] {
        char* a = text_of('a', 150000);
        ASSERT_EQ(std::strlen(a), 150002u);
        JsonText::recycle(a);

        // The next text of its size is written into the kept memory, wholly its own.
        char* b = text_of('b', 150000);
        EXPECT_EQ(b, a);
        EXPECT_EQ(std::string(b), '"' + std::string(150000, 'b') + '"');

        // A small text never takes it, and a small freed text is not kept.
        JsonText::recycle(b);
        char* small = text_of('c', 10);
        EXPECT_NE(small, b);
        EXPECT_STREQ(small, "\"cccccccccc\"");
        JsonText::recycle(small);
        JsonText::recycle(nullptr);
        char* next = text_of('d', 150000);
        EXPECT_EQ(next, b);
        JsonText::recycle(next);

        // A long text is a block of exactly its length; released, it goes to the kept blocks and
        // the next long text, of any size that fits, is written there.
        constexpr std::size_t kLong = 3 * tm::kMiB;
        char* large = text_of('e', kLong);
        const std::size_t kept = tm::kept_bytes();
        JsonText::recycle(large);
        EXPECT_EQ(tm::kept_bytes(), kept + tm::granule_size(kLong + 3));
        char* shorter = text_of('f', kLong / 2);
        EXPECT_EQ(shorter, large);
        EXPECT_EQ(std::strlen(shorter), kLong / 2 + 2);
        JsonText::recycle(shorter);
        char* longer = text_of('g', kLong + kLong / 2);
        EXPECT_EQ(longer, large);
        EXPECT_EQ(longer[kLong + kLong / 2 + 1], '"');
        JsonText::recycle(longer);
        // The small kept text stayed where it was.
        char* last_small = text_of('k', 150000);
        EXPECT_EQ(last_small, next);
        JsonText::recycle(last_small);
    }).join();
}

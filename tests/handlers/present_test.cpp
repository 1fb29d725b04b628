/*
 * Exercises built-in selector, count, edit, normalizer, conflict-priority and metadata handlers by
 * id through one shared registry, checking each answer as an integer, value or failure text. Call
 * builds a record under edit together with configuration, value, scope, index path and identity,
 * and run points a HandlerInvocation at those members before invoking, so the call must outlive
 * the invocation. Meta does the same over a stored core::Record built from signature and subrecord
 * pairs, tagging each output kind as text. The last check runs one selector through the shared
 * HandlerCall builder on stored and edited records alike.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "core/record.hpp"
#include "handlers/builtin.hpp"
#include "semantic/handler.hpp"
#include "handler_call.hpp"

namespace orvex::handlers {
namespace {
namespace present_cases {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SharedBytes;

// Built on first use and shared by every check here, so lookups never rebuild the registry.
const semantic::SemanticHandlerRegistry& registry() {
    static const auto reg = handlers::builtin_registry();
    return reg;
}

// An invocation of one kind over a record under edit, with its own configuration and values.
struct Call {
    // Subrecords appended by sub make up the record under edit; some checks also set its flags
    // directly.
    core::WritableRecord record;
    nlohmann::json configuration;
    // The subrecord position the invocation reads from; left unset, the call is record-level.
    std::optional<std::uint64_t> subrecord_index;
    // Array indices from the outermost inward, read by the count, include and default handlers.
    std::vector<std::uint64_t> index_path;
    // Value and scope are passed by address only when set, and as null otherwise.
    std::optional<FieldValue> value;
    std::optional<FieldValue> scope;
    std::uint8_t game = 1;  // skyrim_se
    std::uint16_t form_version = 44;
    // False passes no writable record, which reaches the handlers' missing-record failures.
    bool with_record = true;

    // Appends a subrecord built from sig's bytes and a copy of data, and returns the call for
    // chaining.
    Call& sub(std::string_view sig, std::vector<std::uint8_t> data) {
        record.subrecords.push_back(core::WritableSubRecord{core::Signature::from_bytes(reinterpret_cast<const std::uint8_t*>(sig.data())), io::Bytes(data.begin(), data.end())});
        return *this;
    }
    // Points the invocation at this call's own members, so the answer must be taken while the call
    // still exists; with_record false passes null for the writable record.
    semantic::SemanticResult<HandlerOutput> run(std::string_view id, InvocationKind kind) const {
        HandlerInvocation inv;
        inv.configuration = &configuration;
        inv.subrecord_index = subrecord_index;
        inv.index_path = index_path;
        inv.value = value ? &*value : nullptr;
        inv.scope = scope ? &*scope : nullptr;
        inv.writable_record = with_record ? &record : nullptr;
        inv.identity.game = game;
        inv.identity.form_version = form_version;
        inv.kind = kind;
        return registry().find(id)->invoke(inv);
    }
    // The integer answered for kind 7 (or `kind`), or the failure text.
    std::string answer(std::string_view id, InvocationKind kind = InvocationKind::UnionSelect) const {
        // Integers come back as decimal text and failures as their full message; any other output
        // kind is reported as "other".
        auto r = run(id, kind);
        if (!r) return r.error().to_string();
        if (const auto* i = r->get_if<HandlerOutput::Integer>()) return std::to_string(i->value);
        if (r->get_if<HandlerOutput::None>()) return "none";
        return "other";
    }
};

// Raw text bytes, with no terminating NUL unless the view includes one.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }
// A little-endian u32, and a float as the u32 of its bit pattern.
std::vector<std::uint8_t> le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
std::vector<std::uint8_t> f32(float f) { return le32(std::bit_cast<std::uint32_t>(f)); }
// The full message a handler error prints: "semantic handler ID failed: MESSAGE".
std::string failed(std::string_view id, std::string_view m) { return "semantic handler " + std::string(id) + " failed: " + std::string(m); }

TEST(Selectors, NearestEarlierSubrecords) {
    // Subrecords 0 to 3 are EPFT 3, EPFT 5, DATA and EPFT 7; index 3 is the last EPFT itself, so
    // the search looks strictly before it.
    Call c;
    c.sub("EPFT", {3}).sub("EPFT", {5}).sub("DATA", {0, 0}).sub("EPFT", {7});
    c.subrecord_index = 3;  // the third subrecord's own position: EPFT 5 is the nearest before it
    EXPECT_EQ(c.answer("select.perk_entry_point_data"), "5");
    c.subrecord_index.reset();  // a record-level call reads the last one
    EXPECT_EQ(c.answer("select.perk_entry_point_data"), "7");
    // The selector answers only union selection, so an element-count call gets none.
    EXPECT_EQ(c.answer("select.perk_entry_point_data", InvocationKind::ElementCount), "none");

    Call ep;
    // The answer also depends on DATA and on the game: with EPFT 2, DATA {0,6} keeps 2 and {0,12}
    // gives 8 under game 1, while game 3 with {0,5} gives 5.
    ep.sub("EPFT", {2}).sub("DATA", {0, 6});
    EXPECT_EQ(ep.answer("select.perk_entry_point_data"), "2");
    ep.record.subrecords[1].data = {0, 12};
    EXPECT_EQ(ep.answer("select.perk_entry_point_data"), "8");
    ep.game = 3;  // fallout_3
    ep.record.subrecords[1].data = {0, 5};
    EXPECT_EQ(ep.answer("select.perk_entry_point_data"), "5");

    Call none;
    none.with_record = false;
    EXPECT_EQ(none.answer("select.perk_effect_data"), failed("select.perk_effect_data", "subrecord-dependent union requires its source record"));
}

TEST(Selectors, TextsAndBytes) {
    struct Case {
        const char* id;
        const char* sig;
        std::vector<std::uint8_t> data;
        std::string expected;
    };
    // game_setting_value goes by the first letter of EDID: f gives 2, s gives 0, i gives 1, and
    // anything else, empty text included, gives 1; bytes that are not UTF-8 fail.
    // package_input_value ignores trailing NULs but not letter case, since Int gives 2 and int
    // gives 0. An empty DNAM fails, and EFME answers its fifth byte, or 0 when it has only four.
    const std::vector<Case> cases{
        {"select.game_setting_value", "EDID", text("fValue\0"), "2"},
        {"select.game_setting_value", "EDID", text("sName"), "0"},
        {"select.game_setting_value", "EDID", text("iCount"), "1"},
        {"select.game_setting_value", "EDID", text("Upper"), "1"},
        {"select.game_setting_value", "EDID", {}, "1"},
        {"select.game_setting_value", "EDID", {0xFF, 0}, "semantic handler select.game_setting_value failed: EDID text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"select.package_input_value", "ANAM", {'I', 'n', 't', 0, 0}, "2"},
        {"select.package_input_value", "ANAM", text("int"), "0"},
        {"select.package_input_value", "ANAM", text("ObjectList"), "3"},
        {"select.note_data", "DNAM", {7}, "0"},
        {"select.note_data", "DNAM", {0}, "1"},
        {"select.note_data", "DNAM", {}, failed("select.note_data", "NOTE DNAM payload is empty")},
        {"select.oblivion_obme_efit_parameter", "EFME", {1, 2, 3, 4}, "0"},
        {"select.oblivion_obme_efit_parameter", "EFME", {1, 2, 3, 4, 9}, "9"},
        {"select.audio_effect_data", "KNAM", le32(0x18837B4F), "2"},
        {"select.audio_effect_data", "KNAM", {1, 2}, failed("select.audio_effect_data", "AECH KNAM payload is shorter than four bytes")},
        {"select.sound_descriptor_data", "CNAM", le32(0xED157AE3), "1"},
        {"select.perk_epf3", "EPFT", {8}, "1"},
        {"select.morrowind_global_value", "FNAM", {'f'}, "2"},
        {"select.starfield_component_data", "BFCB", text("UniqueOverlayList_Component"), "5"},
        {"select.starfield_component_dat2", "BFCB", text("BlockHeightAdjustment_Component"), "1"},
    };
    for (const auto& k : cases) {
        Call c;
        c.sub(k.sig, k.data);
        EXPECT_EQ(c.answer(k.id), k.expected) << k.id << " " << k.sig;
    }
    // A record with no subrecords at all gets each selector's default; for note_data that is 0,
    // unlike the failure for an empty DNAM.
    Call empty;
    EXPECT_EQ(empty.answer("select.game_setting_value"), "1");
    EXPECT_EQ(empty.answer("select.note_data"), "0");
}

TEST(Selectors, FlagsSiblingsAndOwner) {
    Call c;
    // With flags 0x40020, mask 0x40000 answers 1 but 0x40021 answers 0, so every bit of the mask
    // must be set.
    c.record.flags = 0x00040020;
    c.configuration = {{"mask", 0x00040000}};
    EXPECT_EQ(c.answer("select.record_flag"), "1");
    c.configuration = {{"mask", 0x00040021}};
    EXPECT_EQ(c.answer("select.record_flag"), "0");
    // Zero, a value past u32 and a float are all rejected as masks.
    for (auto bad : {nlohmann::json(0), nlohmann::json(4294967296ull), nlohmann::json(4.0)}) {
        c.configuration = {{"mask", bad}};
        EXPECT_EQ(c.answer("select.record_flag"), failed("select.record_flag", "record-flag selector requires a nonzero u32 mask"));
    }

    // A scope struct holding one string member at path P/0:Type supplies the sibling the selectors
    // read; SpringBone selects 4, and because it is non-empty empty_string answers 0.
    semantic::StructValue s;
    s.members.push_back(semantic::NamedValue{SharedBytes::borrowed(std::string_view("P/0:Type")), SharedBytes::borrowed(std::string_view("Type")),
                                             std::nullopt, FieldValue::from_string(SharedBytes::borrowed(std::string_view("SpringBone"))), 0, 0, 0});
    Call b;
    b.scope = FieldValue(std::move(s));
    b.configuration = {{"path", "P/0:Type"}};
    EXPECT_EQ(b.answer("select.bone_modifier_type"), "4");
    EXPECT_EQ(b.answer("select.empty_string"), "0");
    // A path with no matching sibling fails, and a null configuration fails for lack of a path.
    b.configuration = {{"path", "P/1:Other"}};
    EXPECT_EQ(b.answer("select.empty_string"), failed("select.empty_string", "string selector cannot resolve sibling field P/1:Other"));
    b.configuration = nullptr;
    EXPECT_EQ(b.answer("select.empty_string"), failed("select.empty_string", "record metadata callback requires string configuration `path`"));

    Call o;
    // owner_offset is a byte position in the payload: 0 reads the whole four-byte FormID 0x14 and
    // answers 0, 1 would need bytes past the end, and a negative offset is invalid.
    o.configuration = {{"owner_offset", 0}};
    o.value = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(le32(0x14))));
    EXPECT_EQ(o.answer("select.coed_owner"), "0");
    o.configuration = {{"owner_offset", 1}};
    EXPECT_EQ(o.answer("select.coed_owner"), failed("select.coed_owner", "owner FormID exceeds the callback payload"));
    o.configuration = {{"owner_offset", -1}};
    EXPECT_EQ(o.answer("select.coed_owner"), failed("select.coed_owner", "owner_offset is missing or invalid"));
    o.value.reset();
    EXPECT_EQ(o.answer("select.coed_owner"), failed("select.coed_owner", "owner union selection requires payload bytes"));
}

TEST(Counts, WorldspaceColumns) {
    // Writes the low and high bounds as NAM0 and NAM9 floats for the given game and asks for the
    // column count.
    auto columns = [](float lo, float hi, std::uint8_t game) {
        Call c;
        c.game = game;
        c.sub("NAM0", f32(lo)).sub("NAM9", f32(hi));
        return c.answer("array.worldspace_offset_columns", InvocationKind::ElementCount);
    };
    EXPECT_EQ(columns(-8192.0f, 12288.0f, 1), "6");
    // The same bounds give a different count under game 10.
    EXPECT_EQ(columns(-8192.0f, 12288.0f, 10), "206");
    EXPECT_EQ(columns(10240.0f, 14336.0f, 1), "3");       // 2.5 -> 2, 3.5 -> 4
    // Reversed bounds that round to the same value give one column, and a NaN bound gives none.
    EXPECT_EQ(columns(10240.001953125f, 10240.0f, 1), "1");  // both round to 2
    EXPECT_EQ(columns(NAN, 1.0f, 1), "0");
    // A missing NAM9 answers 0, but a truncated one fails.
    Call missing;
    missing.sub("NAM0", f32(0));
    EXPECT_EQ(missing.answer("array.worldspace_offset_columns", InvocationKind::ElementCount), "0");
    missing.sub("NAM9", {1, 2});
    EXPECT_EQ(missing.answer("array.worldspace_offset_columns", InvocationKind::ElementCount),
              failed("array.worldspace_offset_columns", "NAM9 worldspace bound is shorter than four bytes"));
}

TEST(Counts, PathGridAndStarSlots) {
    Call c;
    // Two 16-byte points with counts 3 and 4 at bytes 12 and 28; index_path picks the point, and
    // point 2 would need byte 44, past the 32-byte PGRP.
    std::vector<std::uint8_t> pgrp(32, 0);
    pgrp[12] = 3;
    pgrp[28] = 4;
    c.sub("PGRP", pgrp);
    c.index_path = {0};
    EXPECT_EQ(c.answer("array.oblivion_path_grid_connections", InvocationKind::ElementCount), "3");
    c.index_path = {1};
    EXPECT_EQ(c.answer("array.oblivion_path_grid_connections", InvocationKind::ElementCount), "4");
    c.index_path = {2};
    EXPECT_EQ(c.answer("array.oblivion_path_grid_connections", InvocationKind::ElementCount),
              failed("array.oblivion_path_grid_connections", "path-grid point 2 has no connection-count byte in PGRP"));

    Call s;
    // The slot value 3 is included only where the outer index is 3; the default handler answers
    // the first entry of index_path, 2, as an enum.
    s.value = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(le32(3))));
    s.index_path = {3};
    EXPECT_EQ(s.answer("array.star_slot_matches_outer_index", InvocationKind::IncludeElement), "1");
    s.index_path = {2};
    EXPECT_EQ(s.answer("array.star_slot_matches_outer_index", InvocationKind::IncludeElement), "0");
    s.index_path = {2, 0};
    auto d = s.run("default.star_slot_outer_index", InvocationKind::DefaultValue);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get_if<HandlerOutput::Value>()->value.get_if<semantic::EnumValue>()->value, 2);
}

TEST(ModelInfo, HeaderCountsAndUpkeep) {
    // Four u32 words 3, 2, 0, 5. The cases bear out that header_index h answers the word at byte
    // 4*(h+1), so index 3 lies past the end and answers 0.
    const std::vector<std::uint8_t> header{3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
    for (auto [h, expected] : std::vector<std::pair<int, const char*>>{{0, "2"}, {1, "0"}, {2, "5"}, {3, "0"}}) {
        Call c;
        c.configuration = {{"header_index", h}};
        c.value = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(header)));
        EXPECT_EQ(c.answer("array.model_info_header_count", InvocationKind::ElementCount), expected) << h;
    }
    Call shorter;
    shorter.configuration = {{"header_index", 1}};
    // Cutting the payload to 11 bytes leaves word 2 incomplete, which answers 0 rather than
    // failing.
    shorter.value = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(header).first(11)));
    EXPECT_EQ(shorter.answer("array.model_info_header_count", InvocationKind::ElementCount), "0");

    auto array = [](semantic::ElementList items) { return FieldValue(semantic::ArrayValue{std::move(items)}); };
    auto member = [](FieldValue v) {
        return semantic::NamedValue{SharedBytes::borrowed(std::string_view("M")), SharedBytes::borrowed(std::string_view("M")), std::nullopt, std::move(v), 0, 0, 0};
    };
    // After the edit the handler returns the struct with its first array rewritten from 7, 9, 4,
    // 1, 8 to 1, 0, 4, 0, 8, where the other three arrays hold one, zero and zero elements.
    semantic::StructValue s;
    s.members.push_back(member(array({FieldValue::from_int(7), FieldValue::from_int(9), FieldValue::from_int(4), FieldValue::from_int(1), FieldValue::from_int(8)})));
    s.members.push_back(member(array({FieldValue::from_uint(0)})));
    s.members.push_back(member(array({})));
    s.members.push_back(member(array({})));
    Call u;
    u.value = FieldValue(std::move(s));
    auto out = u.run("edit.model_info_counts", InvocationKind::AfterSet);
    ASSERT_TRUE(out);
    const auto& headers = out->get_if<HandlerOutput::Value>()->value.get_if<semantic::StructValue>()->members[0].value.get_if<semantic::ArrayValue>()->elements;
    std::vector<std::int64_t> got;
    for (const auto& e : headers) got.push_back(*e.get_if<std::int64_t>());
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 0, 4, 0, 8}));

    Call r;
    // A flags value fails the integer requirement; an enum is accepted and answers an output that
    // is neither an integer nor none.
    r.value = FieldValue(semantic::FlagsValue{0, {}});
    EXPECT_EQ(r.answer("edit.removable_when_zero", InvocationKind::Metadata), failed("edit.removable_when_zero", "removability check requires an integer value"));
    r.value = FieldValue(semantic::EnumValue{0, std::nullopt});
    EXPECT_EQ(r.answer("edit.removable_when_zero", InvocationKind::Metadata), "other");

    Call p;
    // Under game 1 the priority goes from 0 to 5 between form versions 37 and 38, while game 3
    // already gives 5 at 15.
    p.form_version = 37;
    EXPECT_EQ(p.run("conflict.model_info_form_version", InvocationKind::ConflictPriority)->get_if<HandlerOutput::ConflictPriority>()->value, 0);
    p.form_version = 38;
    EXPECT_EQ(p.run("conflict.model_info_form_version", InvocationKind::ConflictPriority)->get_if<HandlerOutput::ConflictPriority>()->value, 5);
    p.game = 3;
    p.form_version = 15;
    EXPECT_EQ(p.run("conflict.model_info_form_version", InvocationKind::ConflictPriority)->get_if<HandlerOutput::ConflictPriority>()->value, 5);
}

}  // namespace present_cases
}  // namespace
}  // namespace orvex::handlers

namespace orvex::handlers {
namespace {
namespace present_cases {

TEST(ConflictAndRadians, RadiansNormaliser) {
    // Wraps a float value, normalizes it and unwraps the double answered.
    auto normalize = [](double x) {
        Call c;
        c.value = FieldValue::from_float(x);
        auto r = c.run("normalize.radians", InvocationKind::Normalize);
        return *r->get_if<HandlerOutput::Value>()->value.get_if<double>();
    };
    // Results fall in [0, 2π): -π/2 maps to 3π/2, 7 to 7-2π, and ±1000 wrap by whole turns. Values
    // within a small distance of a whole turn on either side snap to 0, and NaN and infinities
    // come out as NaN.
    EXPECT_EQ(normalize(-1.5707963267948966), 4.71238898038469);
    EXPECT_EQ(normalize(7.0), 0.7168146928204138);
    EXPECT_EQ(normalize(3.0), 3.0);
    EXPECT_EQ(normalize(1000.0), 0.9735361584468407);
    EXPECT_EQ(normalize(-1000.0), 5.3096491487327455);
    for (double zero : {1e-7, -4e-7, 6.2831852, 6.283185307179586, 12.566370614359172}) EXPECT_EQ(normalize(zero), 0.0) << zero;
    EXPECT_TRUE(std::isnan(normalize(NAN)));
    EXPECT_TRUE(std::isnan(normalize(INFINITY)));
    EXPECT_TRUE(std::isnan(normalize(-INFINITY)));
    Call i;
    // An integer value fails instead of being converted.
    i.value = FieldValue::from_int(1);
    EXPECT_EQ(i.answer("normalize.radians", InvocationKind::Normalize),
              failed("normalize.radians", "radians normalizer requires a floating-point value"));
}

TEST(ConflictAndRadians, Priorities) {
    // Ranks come back as decimal text, or as the failure message.
    auto rank = [](const Call& c, std::string_view id) {
        auto r = c.run(id, InvocationKind::ConflictPriority);
        if (!r) return std::string(r.error().to_string());
        return std::to_string(r->get_if<HandlerOutput::ConflictPriority>()->value);
    };
    auto empty_rank = [&](FieldValue v) {
        Call e;
        e.value.emplace(std::move(v));
        return rank(e, "conflict.ignore_empty");
    };
    // Empty text ranks 0, while integer 0 and an absent value rank 5, so only an empty string
    // counts as empty here.
    EXPECT_EQ(empty_rank(FieldValue::from_string({})), "0");
    EXPECT_EQ(empty_rank(FieldValue::from_int(0)), "5");
    EXPECT_EQ(empty_rank(FieldValue::absent()), "5");

    // Builds a stored CELL with FormID 0x100 whose DATA is the given bytes, and an identity
    // carrying the CELL signature and the given FormID, which must match the record's.
    auto cell = [&](std::vector<std::uint8_t> data, std::uint32_t flags, std::uint32_t identity_form_id) {
        const core::SubRecordData subs[] = {{core::Signature("DATA"), data}};
        const core::Record record = core::Record::from_subrecords("CELL", flags, core::FormId(0x100), 44, subs);
        HandlerInvocation inv;
        const nlohmann::json config;
        inv.configuration = &config;
        inv.record = &record;
        inv.identity.signature = core::Signature("CELL").as_u32();
        inv.identity.form_id = identity_form_id;
        inv.kind = InvocationKind::ConflictPriority;
        auto r = registry().find("conflict.cell_water_height")->invoke(inv);
        if (!r) return r.error().to_string();
        return std::to_string(r->get_if<HandlerOutput::ConflictPriority>()->value);
    };
    // DATA 0x02 ranks 5, and 0x01 ranks 0 unless the record flags include 0x20; an identity FormID
    // of 0x101 against the record's 0x100 fails.
    EXPECT_EQ(cell({0x02}, 0, 0x100), "5");
    EXPECT_EQ(cell({0x01}, 0, 0x100), "0");
    EXPECT_EQ(cell({0x01}, 0x20, 0x100), "5");
    EXPECT_EQ(cell({0x01}, 0, 0x101),
              failed("conflict.cell_water_height", "CELL water conflict priority received mismatched record metadata"));
    Call none;
    // Without any record the handler fails rather than ranking.
    none.with_record = false;
    EXPECT_EQ(rank(none, "conflict.cell_water_height"),
              failed("conflict.cell_water_height", "CELL water conflict priority requires the source record"));
}

}  // namespace present_cases
}  // namespace
}  // namespace orvex::handlers

namespace orvex::handlers {
namespace {
namespace present_cases {

// A metadata request (kind 16) on a stored record made of these subrecords.
struct Meta {
    // Record signature, ordered subrecord pairs named by four-character signatures, and the
    // configuration passed by address.
    core::Signature signature;
    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> subs;
    nlohmann::json configuration;

    // Builds a stored record with flags 0, FormID 0x10 and form version 44, invokes the handler,
    // and tags the answer by output kind; for mutations only the first path is shown.
    std::string answer(std::string_view id, InvocationKind kind = InvocationKind::Metadata,
                       const FieldValue* value = nullptr) const {
        std::vector<core::SubRecordData> data;
        for (const auto& [sig, bytes] : subs)
            data.push_back({core::Signature::from_bytes(reinterpret_cast<const std::uint8_t*>(sig)), bytes});
        const core::Record record = core::Record::from_subrecords(signature, 0, core::FormId(0x10), 44, data);
        HandlerInvocation inv;
        inv.configuration = &configuration;
        inv.record = &record;
        inv.kind = kind;
        inv.value = value;
        auto r = registry().find(id)->invoke(inv);
        if (!r) return r.error().to_string();
        if (const auto* t = r->get_if<HandlerOutput::Text>()) return "text:" + t->text;
        if (const auto* f = r->get_if<HandlerOutput::FormId>()) return fmt::format("form:{:08X}", f->form_id);
        if (const auto* g = r->get_if<HandlerOutput::GridCell>()) return fmt::format("cell:{},{}", g->x, g->y);
        if (const auto* b = r->get_if<HandlerOutput::Bool>()) return b->value ? "true" : "false";
        if (const auto* k = r->get_if<HandlerOutput::IndexKey>()) {
            std::string s = "keys:";
            for (const auto& [a, v] : k->pairs) s += a + "=" + v + ";";
            return s;
        }
        if (const auto* m = r->get_if<HandlerOutput::Mutations>()) return "assign:" + m->mutations.at(0).path;
        return "none";
    }
};

// Little-endian i32 words, negative values in two's complement.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::int32_t> words) {
    std::vector<std::uint8_t> out;
    for (auto w : words)
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(std::uint32_t(w) >> (8 * i)));
    return out;
}

TEST(Metadata, KeysIdentitiesAndCells) {
    // AVMD with MNAM 2 yields a complex_group key from TNAM with its NUL dropped; MNAM 4, or a
    // TNAM of only NULs, yields no keys, and a two-byte MNAM fails on size.
    EXPECT_EQ((Meta{"AVMD", {{"MNAM", le32(2)}, {"TNAM", text(std::string_view("Battle\0", 7))}}, nullptr}.answer("metadata.starfield.avmd_index_key")),
              "keys:complex_group=Battle;");
    EXPECT_EQ((Meta{"AVMD", {{"MNAM", le32(4)}, {"TNAM", text("x")}}, nullptr}.answer("metadata.starfield.avmd_index_key")), "keys:");
    EXPECT_EQ((Meta{"AVMD", {{"MNAM", le32(1)}, {"TNAM", {0, 0}}}, nullptr}.answer("metadata.starfield.avmd_index_key")), "keys:");
    EXPECT_NE((Meta{"AVMD", {{"MNAM", {1, 0}}, {"TNAM", text("x")}}, nullptr}.answer("metadata.starfield.avmd_index_key")).find("expected 4 bytes"), std::string::npos);

    // integer_index_key reads the named subrecord as exactly four bytes and names the key after
    // index.
    const nlohmann::json slot = {{"subrecord_signature", "DATA"}, {"index", "slot"}};
    EXPECT_EQ((Meta{"TEST", {{"DATA", le32(7)}}, slot}.answer("metadata.integer_index_key")), "keys:slot=7;");
    EXPECT_NE((Meta{"TEST", {{"DATA", {1, 2, 3, 4, 5, 6}}}, slot}.answer("metadata.integer_index_key")).find("expected 4 bytes"), std::string::npos);

    // A 52-byte SCHD whose first 32 bytes hold the name: 0x80 and 0xE9 come out as € and é,
    // followed by 30 letters A.
    std::vector<std::uint8_t> header(52, 'A');
    header[0] = 0x80;
    header[1] = 0xE9;
    EXPECT_EQ((Meta{"SCPT", {{"SCHD", header}}, nullptr}.answer("metadata.morrowind.script_editor_id")),
              "text:\u20AC\u00E9" + std::string(30, 'A'));
    // Setting a new name answers an assignment to the configured field_path.
    const auto name = FieldValue::from_string(SharedBytes::borrowed(std::string_view("NewScript")));
    EXPECT_EQ((Meta{"SCPT", {}, {{"field_path", "SCPT/0:Header/payload/0:Name"}}}.answer("metadata.morrowind.script_editor_id", InvocationKind::AfterSet, &name)),
              "assign:SCPT/0:Header/payload/0:Name");

    // An interior cell (first DATA word 1) gives its NAME without the NUL only when
    // fallback_to_editor_id is configured; an exterior cell prints the prefix, then x and y each
    // plus 0x80000000 in hex, so -1 and 2 become 7FFFFFFF and 80000002.
    const nlohmann::json fallback = {{"prefix", "C:"}, {"fallback_to_editor_id", true}};
    std::vector<std::uint8_t> interior = bytes_of({1, 0, 0});
    EXPECT_EQ((Meta{"CELL", {{"NAME", text(std::string_view("Room\0", 5))}, {"DATA", interior}}, fallback}.answer("metadata.morrowind.grid_identity")), "text:Room");
    EXPECT_EQ((Meta{"CELL", {{"NAME", text("Room")}, {"DATA", interior}}, nullptr}.answer("metadata.morrowind.grid_identity")), "text:");
    EXPECT_EQ((Meta{"CELL", {{"DATA", bytes_of({0, -1, 2})}}, fallback}.answer("metadata.morrowind.grid_identity")), "text:C:7FFFFFFF|80000002");
    // grid_form_id answers none for an interior cell and for a LAND x of 512, while -512 and 511
    // give a form in base 1.
    EXPECT_EQ((Meta{"CELL", {{"DATA", interior}}, {{"base", 1}}}.answer("metadata.morrowind.grid_form_id")), "none");
    EXPECT_EQ((Meta{"LAND", {{"INTV", bytes_of({-512, 511})}}, {{"base", 1}}}.answer("metadata.morrowind.grid_form_id")), "form:000103FF");
    EXPECT_EQ((Meta{"LAND", {{"INTV", bytes_of({512, 0})}}, {{"base", 1}}}.answer("metadata.morrowind.grid_form_id")), "none");
    // grid_cell answers none for PGRD and the cell of a LAND INTV, and fails on a short INTV or an
    // unsupported signature.
    EXPECT_EQ((Meta{"PGRD", {{"DATA", bytes_of({0, 0})}}, nullptr}.answer("metadata.morrowind.grid_cell")), "none");
    EXPECT_EQ((Meta{"LAND", {{"INTV", bytes_of({0, 0})}}, nullptr}.answer("metadata.morrowind.grid_cell")), "cell:0,0");
    EXPECT_EQ((Meta{"LAND", {{"INTV", {1, 2}}}, nullptr}.answer("metadata.morrowind.grid_cell")),
              failed("metadata.morrowind.grid_cell", "LAND grid payload is truncated: expected at least 8 bytes, got 2"));
    EXPECT_EQ((Meta{"WEAP", {}, nullptr}.answer("metadata.morrowind.grid_cell")),
              failed("metadata.morrowind.grid_cell", "record WEAP does not provide Morrowind grid metadata"));

    // A FRMR whose top byte is 0 is answered with top byte FF; a nonzero top byte is kept.
    EXPECT_EQ((Meta{"REFR", {{"FRMR", le32(0x00001234)}}, nullptr}.answer("metadata.morrowind.reference_form_id")), "form:FF001234");
    EXPECT_EQ((Meta{"REFR", {{"FRMR", le32(0x01001234)}}, nullptr}.answer("metadata.morrowind.reference_form_id")), "form:01001234");
    EXPECT_EQ((Meta{"REFR", {}, nullptr}.answer("metadata.null_form_id")), "form:00000000");
    // constant_boolean requires a JSON boolean and answers only metadata requests, so DisplayText
    // gets none.
    EXPECT_EQ((Meta{"REFR", {}, {{"value", true}}}.answer("metadata.constant_boolean")), "true");
    EXPECT_EQ((Meta{"REFR", {}, {{"value", 1}}}.answer("metadata.constant_boolean")),
              failed("metadata.constant_boolean", "constant metadata decision requires a boolean value"));
    EXPECT_EQ((Meta{"REFR", {}, {{"value", true}}}.answer("metadata.constant_boolean", InvocationKind::DisplayText)), "none");
}

}  // namespace present_cases
}  // namespace
}  // namespace orvex::handlers

namespace orvex::handlers {
namespace {
namespace present_cases {

// Handlers read a stored record and a record under edit alike.
TEST(Selectors, StoredAndEditedRecordsAnswerAlike) {
    // The same PERK call is run on a record under edit, on its stored form and with no record;
    // both records select 3 from EPFT.
    orvex::testing::HandlerCall call("PERK");
    call.sub("EPFT", {3}).sub("DATA", {0, 0}).in_subrecord(1).as(InvocationKind::UnionSelect);
    const auto& handler = *registry().find("select.perk_entry_point_data");
    EXPECT_EQ(orvex::testing::describe(call.run(handler)), "int:3");
    EXPECT_EQ(orvex::testing::describe(call.stored().run(handler)), "int:3");
    EXPECT_EQ(orvex::testing::describe(call.no_record().run(handler)),
              "failed:" + failed("select.perk_entry_point_data", "subrecord-dependent union requires its source record"));
}

}  // namespace present_cases
}  // namespace
}  // namespace orvex::handlers

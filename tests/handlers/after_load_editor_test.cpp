// The worldspace, region and Fallout scene migrations run by the record editor with the built-in
// handler registry: opening applies them, and a second open of the finished record changes
// nothing more.
#include <gtest/gtest.h>

#include <limits>

#include "../edit/edit_fixtures.hpp"
#include "after_load_fixtures.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace after_load_editor_cases {

using edit::RecordEditor;
using edit::test::make_record;
using semantic::SemanticContext;
using fixtures::f32_bytes;
using fixtures::hex_text;

schema::CallbackBinding after_load_binding(std::string path, std::string handler, nlohmann::json configuration) {
    schema::CallbackBinding b;
    b.path = std::move(path);
    b.callback_id = "def.after_load";
    b.implementation.value =
        schema::CallbackImplementation::BuiltIn{schema::BuiltInOperation{std::move(handler), 1, std::move(configuration)}};
    return b;
}

// A context of the built-in handler registry over the records, with the bindings added.
SemanticContext context(std::string_view game, const std::string& records, std::vector<schema::CallbackBinding> bindings) {
    auto package = semantic::test::compile_package(orvex::test::manifest_source(game) + records,
                                                   [&](schema::PackagePayload& p) {
                                                       for (auto& b : bindings) p.callback_bindings.push_back(b);
                                                   });
    auto ctx = SemanticContext::new_with_handlers(package, semantic::DecoderRegistry::builtin(),
                                                  handlers::builtin_registry());
    if (!ctx) throw std::runtime_error(ctx.error().to_string());
    return std::move(*ctx);
}

// The subrecords of a record as "SIG=HEX" texts.
std::string subrecords_text(const core::WritableRecord& record) {
    std::string out;
    for (const auto& s : record.subrecords) out += s.signature.to_string() + "=" + hex_text(s.data) + " ";
    return out;
}

// Opens and finishes the record, then does the same with the result; both must agree.
std::string open_twice(const SemanticContext& ctx, const core::Record& record) {
    auto first = RecordEditor::open(ctx, record, false);
    if (!first) return "failed:" + first.error().to_string();
    const core::WritableRecord once = first->finish();
    auto second = RecordEditor::open(ctx, core::Record::from_writable(once), false);
    if (!second) return "failed again:" + second.error().to_string();
    const core::WritableRecord twice = second->finish();
    EXPECT_EQ(subrecords_text(once), subrecords_text(twice));
    EXPECT_EQ(once.flags, twice.flags);
    return subrecords_text(once);
}

const std::string kRegion =
    "record REGN \"Region\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord RCLR \"Map Color\": uint32\n"
    "  subrecord WNAM \"Worldspace\": formid\n"
    "  repeat \"Region Areas\"\n"
    "    sequence \"Region Area\"\n"
    "      subrecord RPLI \"Edge Fall-off\" required: uint32\n"
    "      subrecord RPLD \"Region Point List Data\"\n"
    "        array count=remainder\n"
    "          struct \"Point\"\n"
    "            float32 \"X\"\n"
    "            float32 \"Y\"\n";

TEST(AfterLoadEditor, RegionPointsReversedOnceAndStable) {
    const auto ctx = context("skyrim_se", kRegion,
                             {after_load_binding("REGN/3:Region Areas/repeat/0:Region Area/1:Region Point List Data",
                                                 "migrate.region_point_order", nlohmann::json::object())});
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    auto region = [](std::vector<std::uint8_t> second_area) {
        return make_record({{"EDID", {'R', 0}},
                            {"RPLI", {0, 0, 0, 0}},
                            {"RPLD", f32_bytes({3, 0, 2, 5, 1, 0})},
                            {"RPLI", {0, 0, 0, 0}},
                            {"RPLD", std::move(second_area)}},
                           "REGN");
    };
    const std::string head = "EDID=5200 RPLI=00000000 RPLD=" + hex_text(f32_bytes({1, 0, 2, 5, 3, 0})) + " RPLI=00000000 ";
    EXPECT_EQ(open_twice(ctx, region(f32_bytes({1, 1, 4, 4}))), head + "RPLD=" + hex_text(f32_bytes({1, 1, 4, 4})) + " ");
    EXPECT_EQ(open_twice(ctx, region(f32_bytes({nan, 1, 4, 4}))),
              head + "RPLD=" + hex_text(f32_bytes({nan, 1, 4, 4})) + " ");
    EXPECT_EQ(open_twice(ctx, region(std::vector<std::uint8_t>(12))),
              "failed:semantic handler migrate.region_point_order failed: region point ordering requires 8-byte RPLD "
              "points, got 12 bytes of RPLD");
}

const std::string kScene =
    "record SCEN \"Scene\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord XA01 \"A1\": uint8\n"
    "  subrecord XA02 \"A2\": uint8\n"
    "  subrecord XA03 \"A3\": uint8\n"
    "  subrecord XA04 \"A4\": uint8\n"
    "  subrecord XA05 \"A5\": uint8\n"
    "  subrecord XA06 \"A6\": uint8\n"
    "  subrecord XA07 \"A7\": uint8\n"
    "  subrecord VNAM \"Actor Behavior Settings\"\n"
    "    struct\n"
    "      uint32 \"Death Pause\"\n"
    "      uint32 \"Death End\"\n"
    "      uint32 \"Player Dialogue\"\n"
    "      uint32 \"Observe Combat\"\n";

TEST(AfterLoadEditor, FalloutSceneChoicesCappedOnceAndStable) {
    const auto ctx = context(
        "fallout_4", kScene,
        {after_load_binding("SCEN/8:Actor Behavior Settings/payload/2:Player Dialogue",
                            "migrate.fallout_scene_behavior_after_load", {{"field_offset", 8}}),
         after_load_binding("SCEN/8:Actor Behavior Settings/payload/3:Observe Combat",
                            "migrate.fallout_scene_behavior_after_load", {{"field_offset", 12}})});
    auto words = [](std::uint32_t a, std::uint32_t b) {
        std::vector<std::uint8_t> out(16, 0);
        out[8] = static_cast<std::uint8_t>(a);
        out[12] = static_cast<std::uint8_t>(b);
        return out;
    };
    const auto scene = make_record({{"EDID", {'S', 0}}, {"VNAM", words(7, 9)}}, "SCEN");
    EXPECT_EQ(open_twice(ctx, scene), "EDID=5300 VNAM=" + hex_text(words(3, 3)) + " ");
    const auto calm = make_record({{"EDID", {'S', 0}}, {"VNAM", words(1, 2)}}, "SCEN");
    EXPECT_EQ(open_twice(ctx, calm), "EDID=5300 VNAM=" + hex_text(words(1, 2)) + " ");
}

const std::string kWorldspace =
    "record WRLD \"Worldspace\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord RNAM \"Large References\": bytes\n"
    "  subrecord CLSZ \"Cell Sizes\": bytes\n"
    "  subrecord OFST \"Offset Data\": bytes\n";

TEST(AfterLoadEditor, SkyrimWorldspaceWithLargeReferencesOpens) {
    const auto ctx = context("skyrim_se", kWorldspace,
                             {after_load_binding("WRLD", "migrate.worldspace_after_load", nlohmann::json::object())});
    const auto world = make_record({{"EDID", {'W', 0}}, {"RNAM", {1, 2}}, {"CLSZ", {3}}}, "WRLD");
    EXPECT_EQ(open_twice(ctx, world), "EDID=5700 RNAM=0102 CLSZ=03 ");
}

}  // namespace after_load_editor_cases
}  // namespace
}  // namespace orvex::handlers

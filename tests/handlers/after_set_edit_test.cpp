// After-set fix-ups at work in the record editor: counters follow their lists, a message's
// display time follows its flags, a form list's entries go with its ordered-list ending, and an
// INFO's previous-response change is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "../edit/edit_fixtures.hpp"
#include "handlers/fixup/after_set.hpp"

namespace orvex::edit {
namespace {

using namespace test;

const std::string kRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord KSIZ \"Keyword Count\": uint32\n"
    "  subrecord KWDA \"Keywords\": array count=remainder: formid\n"
    "  subrecord DATA \"Flags\": uint32\n"
    "  subrecord DNAM \"Display Time\": uint32\n"
    "  repeat \"FormIDs\"\n"
    "    subrecord LNAM \"FormID\": formid\n"
    "  subrecord PNAM \"Previous INFO\": formid\n";

semantic::SemanticContext fixup_context() {
    const nlohmann::json keywords = {{"counter_path", "TEST/1:Keyword Count"}, {"counter_signature", "KSIZ"},
                                     {"value_signature", "KWDA"},           {"mode", "u32_payload_count"},
                                     {"counter_required", false},           {"only_when_missing", true},
                                     {"only_when_counter_exists", true}};
    return context_with(
        kRecords,
        {built_in("TEST/2:Keywords/payload", "def.after_set", "edit.sync_count",
                  {{"counter_nested", true}, {"counter_path", "TEST/1:Keyword Count/payload"}, {"counter_required", false}}),
         built_in("TEST", "def.after_set", "edit.sync_record_counts", {{"counters", nlohmann::json::array({keywords})}}),
         built_in("TEST/3:Flags", "def.after_set", "edit.message_display_time", {{"display_time_path", "TEST/4:Display Time"}}),
         built_in("TEST/0:Editor ID", "def.after_set", "edit.form_list_editor_id",
                  {{"entry_path", "TEST/5:FormIDs/repeat/0:FormID"}}),
         built_in("TEST/6:Previous INFO", "def.after_set", "edit.sort_info_group")},
        {std::make_shared<handlers::SynchronizeCountAfterSet>(), std::make_shared<handlers::SynchronizeRecordCountsAfterSet>(),
         std::make_shared<handlers::MessageDisplayTimeAfterSet>(), std::make_shared<handlers::FormListEditorIdAfterSet>(),
         std::make_shared<handlers::SortInfoGroupAfterSet>()});
}

core::Record sample() {
    return make_record({{"EDID", zstr("Weapons")},
                        {"KSIZ", le32(1)},
                        {"KWDA", le32(0x14)},
                        {"DATA", le32(0)},
                        {"DNAM", le32(5)},
                        {"LNAM", le32(0x20)},
                        {"LNAM", le32(0x21)},
                        {"PNAM", le32(0x30)}});
}

TEST(AfterSetEdits, KeywordCountFollowsTheKeywords) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    ASSERT_EQ(error_of(editor.set("TEST/2:Keywords", 0,
                                  arr({O::from_form_id(0x14), O::from_form_id(0x15), O::from_form_id(0x16)}))),
              "ok");
    EXPECT_EQ(dump(editor.record())[1], "KSIZ:03 00 00 00");
    // Without keywords a count that still holds a number is kept at 0.
    ASSERT_EQ(error_of(editor.remove("TEST/2:Keywords", 0)), "ok");
    EXPECT_EQ(dump(editor.record())[1], "KSIZ:00 00 00 00");
}

TEST(AfterSetEdits, DisplayTimeFollowsTheFlags) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    ASSERT_EQ(error_of(editor.set("TEST/3:Flags", 0, O::from_uint(1))), "ok");
    auto subs = dump(editor.record());
    EXPECT_EQ(std::count_if(subs.begin(), subs.end(), [](const auto& s) { return s.starts_with("DNAM"); }), 0);
    ASSERT_EQ(error_of(editor.set("TEST/3:Flags", 0, O::from_uint(0))), "ok");
    subs = dump(editor.record());
    EXPECT_NE(std::find(subs.begin(), subs.end(), "DNAM:00 00 00 00"), subs.end());
}

TEST(AfterSetEdits, OrderedListEndingClearsTheEntries) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    ASSERT_EQ(error_of(editor.set("TEST/0:Editor ID", 0, O::from_string("WeaponsList"))), "ok");
    auto subs = dump(editor.record());
    EXPECT_EQ(std::count_if(subs.begin(), subs.end(), [](const auto& s) { return s.starts_with("LNAM"); }), 2);
    ASSERT_EQ(error_of(editor.set("TEST/0:Editor ID", 0, O::from_string("WeaponsOrderedList"))), "ok");
    subs = dump(editor.record());
    EXPECT_EQ(std::count_if(subs.begin(), subs.end(), [](const auto& s) { return s.starts_with("LNAM"); }), 0);
}

TEST(AfterSetEdits, PreviousResponseChangeIsRefused) {
    const auto ctx = fixup_context();
    const auto record = sample();
    auto editor = open_editor(ctx, record);
    const auto before = dump(editor.record());
    EXPECT_EQ(error_of(editor.set("TEST/6:Previous INFO", 0, O::from_form_id(0x31))),
              "semantic handler edit.sort_info_group failed: INFO group sorting requires a plugin-level edit transaction");
    EXPECT_EQ(dump(editor.record()), before);
    EXPECT_EQ(error_of(editor.set("TEST/6:Previous INFO", 0, O::from_form_id(0x30))), "ok");
}

}  // namespace
}  // namespace orvex::edit

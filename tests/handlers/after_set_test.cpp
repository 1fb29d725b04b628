// The after-set fix-up handlers: counters, siblings, INFO sorting, head parts, magic effects and
// the key fields of packages, perks, game settings, form lists, messages and quests.
#include <gtest/gtest.h>

#include <limits>

#include "condition_values.hpp"
#include "handlers/fixup/after_set.hpp"
#include "plugin_builder.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace after_set_cases {

using namespace fixtures;
using nlohmann::json;
using semantic::InvocationKind;
using semantic::SemanticHandler;
using testing::HandlerCall;

// An after-set call of the handler; `configure` fills the rest.
template <class Configure>
std::string after_set(const SemanticHandler& handler, Configure configure) {
    // The kind is set before `configure` runs, so callers only add config, values and subrecords.
    HandlerCall call;
    call.as(InvocationKind::AfterSet);
    configure(call);
    // show renders the result as text: "none", a "mutations:" list, or a failure message.
    return show(call.run(handler));
}

// This builds the expected rendering of a mutation list. Several mutations are written joined by
// "; ", in the order the handler emits them.
std::string mutations(std::string_view text) { return "mutations:" + std::string(text); }

using orvex::test::le32;

// Through the built-in registry, so that each id reaches the handler of this family.
TEST(AfterSetFrame, OtherKindsAnswerNothingWhateverTheirGuards) {
    // Each id is looked up in the built-in registry rather than built directly, so an id that is
    // not registered fails as a null handler.
    const auto registry = handlers::builtin_registry();
    for (const auto& entry : fixup_after_set_factories()) {
        if (entry.id == LegacyPerkContextualFormatter::kId) continue;  // a formatter, not an after-set handler
        const auto* handler = registry.find(entry.id);
        ASSERT_NE(handler, nullptr) << entry.id;
        // There is no record, value or config here. A handler that checked its config or record
        // before the invocation kind would fail instead of answering "none".
        for (auto kind : {InvocationKind::AfterLoad, InvocationKind::Validate, InvocationKind::DisplayText}) {
            HandlerCall call;
            call.as(kind).no_record();
            EXPECT_EQ(show(call.run(*handler)), "none") << entry.id << " kind " << int(kind);
        }
    }
}

// ---- count synchronisation ----

TEST(SynchronizeCountAfterSet, SetsTheCounterFromTheListLength) {
    // The plain config has counter_required false, so a zero count is emitted with
    // remove_when_zero.
    const SynchronizeCountAfterSet h;
    const json plain = {{"counter_path", "X"}, {"counter_required", false}};
    struct Row {
        json config;
        FieldValue value;
        std::string want;
    };
    // `with` merges extra keys into the plain config and returns a copy, so the rows do not share
    // state.
    auto with = [&](json extra) {
        json c = plain;
        c.update(extra);
        return c;
    };
    const std::string id(SynchronizeCountAfterSet::kId);
    // A three-item array gives X=3. With counter_nested true, the result is a typed assign with no
    // remove_when_zero. The non-boolean "yes" counts as not nested. Multiplier 2 gives 3×2=6.
    // Zero, negative or floating multipliers are refused. 2^63×3 overflows u64. counter_missing
    // answers nothing. A missing or non-boolean counter_required is refused. An empty config fails
    // first on counter_path.
    const Row rows[] = {
        {plain, arr({u(1), u(2), u(3)}), mutations("sync X=3@0 remove_when_zero")},
        {with({{"counter_nested", true}}), arr({u(1), u(2), u(3)}), mutations("assign X=uint:3@0")},
        {plain, arr({}), mutations("sync X=0@0 remove_when_zero")},
        {with({{"counter_required", true}}), arr({}), mutations("sync X=0@0")},
        {with({{"counter_nested", "yes"}}), arr({u(1)}), mutations("sync X=1@0 remove_when_zero")},
        {with({{"multiplier", 2}}), arr({u(1), u(2), u(3)}), mutations("sync X=6@0 remove_when_zero")},
        {with({{"multiplier", 0}}), arr({u(1)}), failed(id, "counter multiplier must be a positive integer")},
        {with({{"multiplier", -1}}), arr({u(1)}), failed(id, "counter multiplier must be a positive integer")},
        {with({{"multiplier", 2.0}}), arr({u(1)}), failed(id, "counter multiplier must be a positive integer")},
        {with({{"multiplier", std::uint64_t(1) << 63}}), arr({u(1), u(2), u(3)}),
         failed(id, "scaled array length exceeds u64")},
        {{{"counter_missing", true}}, arr({u(1)}), "none"},
        {{{"counter_path", "X"}}, arr({u(1)}), failed(id, "counter synchronization requires counter_required")},
        {{{"counter_path", "X"}, {"counter_required", 1}}, arr({u(1)}),
         failed(id, "counter synchronization requires counter_required")},
        {json::object(), arr({u(1)}), failed(id, "integer lookup requires counter_path")},
    };
    // The row's config is streamed with a failing expectation to show which row broke.
    for (const auto& r : rows)
        EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(r.config).with_value(r.value); }), r.want) << r.config;
}

// The value 7 is not an array, so the handler counts LVLO subrecords instead: two of them around
// the LVLD give 2. Because counter_required is true, remove_when_zero is not added.
TEST(SynchronizeCountAfterSet, CountsSubrecordsWithoutAnArrayValue) {
    const SynchronizeCountAfterSet h;
    const json config = {{"counter_path", "LVLD"}, {"counter_required", true}, {"value_signature", "LVLO"}};
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) {
                  c.config(config).sub("LVLO", {}).sub("LVLD", {}).sub("LVLO", {}).with_value(u(7));
              }),
              mutations("sync LVLD=2@0"));
    // Without a record there are no subrecords to count, so a non-array value is refused.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).no_record().with_value(u(7)); }),
              failed("edit.sync_count", "counter synchronization requires an array value"));
    // A signature of other than four ASCII bytes is refused even when there is no value or record.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config({{"value_signature", "LONGER"}}); }),
              failed("edit.sync_count", "callback configuration `value_signature` must be four ASCII bytes"));
}

// The keyword entry of the built-in ACTI binding.
json acti_keywords(json extra = json::object()) {
    // These are the keyword-counter keys of the ACTI binding. `extra` overrides single keys
    // through json::update.
    json entry = {{"counter_path", "ACTI/6:Keyword Count"}, {"counter_signature", "KSIZ"},
                  {"value_signature", "KWDA"},           {"mode", "u32_payload_count"},
                  {"counter_required", false},           {"only_when_missing", true},
                  {"only_when_counter_exists", true}};
    entry.update(extra);
    // The handler expects its entries under a "counters" array, so the single entry is wrapped.
    return {{"counters", json::array({entry})}};
}

// Each row feeds a counter entry and the record's subrecords. The expected text shows whether the
// handler syncs, assigns, skips or fails.
TEST(SynchronizeRecordCountsAfterSet, ReconcilesCountersWithTheRecordsSubrecords) {
    const SynchronizeRecordCountsAfterSet h;
    const std::string id(SynchronizeRecordCountsAfterSet::kId);
    using Subs = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
    struct Row {
        json config;
        Subs subs;
        std::string want;
    };
    // Clearing both "only_when" flags makes the entry recount even while keywords are present.
    const json counted = acti_keywords({{"only_when_missing", false}, {"only_when_counter_exists", false}});
    // KSIZ 3 with no KWDA is set to 0 but kept, while a zero or empty KSIZ gets remove_when_zero.
    // Any KWDA, or no KSIZ, means the guards skip the entry. Dropping only_when_counter_exists
    // syncs even with no KSIZ. In counted mode, KWDA payloads of 8 and 4 bytes give 12/4=3.
    // subrecord_count counts the two KWDA. A 10-byte payload is refused.
    const Row rows[] = {
        {{{"counters", json::array()}}, {}, mutations("")},
        {acti_keywords(), {{"KSIZ", le32(3)}}, mutations("sync ACTI/6:Keyword Count=0@0")},
        {acti_keywords(), {{"KSIZ", le32(0)}}, mutations("sync ACTI/6:Keyword Count=0@0 remove_when_zero")},
        {acti_keywords(), {{"KSIZ", {}}}, mutations("sync ACTI/6:Keyword Count=0@0 remove_when_zero")},
        {acti_keywords({{"counter_required", true}}), {{"KSIZ", le32(0)}}, mutations("sync ACTI/6:Keyword Count=0@0")},
        {acti_keywords(), {{"KSIZ", le32(1)}, {"KWDA", le32(5)}}, mutations("")},
        {acti_keywords(), {{"EDID", {}}}, mutations("")},
        {acti_keywords({{"only_when_counter_exists", false}}), {}, mutations("sync ACTI/6:Keyword Count=0@0")},
        {counted, {{"KWDA", std::vector<std::uint8_t>(8)}, {"KSIZ", {}}, {"KWDA", le32(1)}},
         mutations("sync ACTI/6:Keyword Count=3@0 remove_when_zero")},
        {acti_keywords({{"only_when_missing", false}, {"mode", "subrecord_count"}, {"counter_nested", true}}),
         {{"KSIZ", {}}, {"KWDA", {}}, {"KWDA", {}}},
         mutations("assign ACTI/6:Keyword Count=uint:2@0")},
        {counted, {{"KWDA", std::vector<std::uint8_t>(10)}},
         failed(id, "KWDA payload length 10 is not divisible by four")},
        {acti_keywords({{"only_when_missing", false}, {"mode", "bytes"}}), {{"KSIZ", {}}},
         failed(id, "unsupported record counter mode \"bytes\"")},
        // With values present the entry is skipped before its mode is judged.
        {acti_keywords({{"mode", "bytes"}}), {{"KSIZ", {}}, {"KWDA", {}}}, mutations("")},
        {{{"counters", json::array({{{"counter_missing", true}}})}}, {}, mutations("")},
        {acti_keywords({{"counter_required", "no"}}), {{"KSIZ", {}}},
         failed(id, "record counter entry requires counter_required")},
        {acti_keywords({{"counter_signature", "KSIZE"}}), {},
         failed(id, "callback configuration `counter_signature` must be four ASCII bytes")},
        {{{"counters", json::object()}}, {}, failed(id, "record counter synchronization requires a counters array")},
        {nullptr, {}, failed(id, "record counter synchronization requires a counters array")},
    };
    // The subrecords are added in row order, which matters for counting and for the guards.
    for (const auto& r : rows) {
        EXPECT_EQ(after_set(h,
                            [&](HandlerCall& c) {
                                c.config(r.config);
                                for (const auto& [s, data] : r.subs) c.sub(s, data);
                            }),
                  r.want)
            << r.config;
    }
    // No record means nothing to inspect or write, even though the config is valid.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(acti_keywords()).no_record(); }),
              failed(id, "record counter synchronization requires a writable record"));
}

// The value is a structure. The handler finds the count and array members by their paths, at any
// depth, and assigns the array length when the two differ.
TEST(SynchronizeContainerCountsAfterSet, ReconcilesCounterMembersWithArrays) {
    const SynchronizeContainerCountsAfterSet h;
    const std::string id(SynchronizeContainerCountsAfterSet::kId);
    const json config = {{"counters", json::array({{{"counter_path", "S/Count"}, {"value_path", "S/Items"}}})}};
    // This builds a struct whose two members are tagged with the paths the config names.
    auto holding = [](FieldValue count, FieldValue items) {
        return st({m("Count", std::move(count), {}, "S/Count"), m("Items", std::move(items), {}, "S/Items")});
    };
    struct Row {
        json config;
        FieldValue value;
        std::string want;
    };
    // A count of 2 with three items is assigned 3. Equal counts give an empty list. A count of -1
    // is accepted and becomes 0. The remaining rows cover a non-array items member, a non-integer
    // count, a missing member, identical paths and a non-array counters key.
    const Row rows[] = {
        {config, holding(u(2), arr({u(1), u(2), u(3)})), mutations("assign S/Count=uint:3@0")},
        {config, holding(u(3), arr({u(1), u(2), u(3)})), mutations("")},
        {config, holding(i(-1), arr({})), mutations("assign S/Count=uint:0@0")},
        // Members are found below the top level too.
        {config, st({m("Inner", holding(u(0), arr({u(1)})))}), mutations("assign S/Count=uint:1@0")},
        {config, holding(u(1), u(1)), failed(id, "container value path \"S/Items\" is not an array")},
        {config, holding(s("x"), arr({})), failed(id, "callback requires an integer value")},
        {config, st({}), failed(id, "container counter path \"S/Count\" is absent")},
        {config, st({m("Count", u(0), {}, "S/Count")}), failed(id, "container value path \"S/Items\" is absent")},
        {{{"counters", json::array({{{"counter_path", "A"}, {"value_path", "A"}}})}}, st({}),
         failed(id, "container counter and value paths must differ")},
        {{{"counters", 3}}, st({}), failed(id, "container counter synchronization requires a counters array")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(r.config).with_value(r.value); }), r.want) << r.config;
    // With no value at all, there is no structure to search.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config); }),
              failed(id, "container counter synchronization requires a structural value"));
}

// ---- siblings, INFO sorting, head parts ----

TEST(ResetSiblingDefault, AlwaysResetsItsTarget) {
    // The target is reset even when the new value equals the previous one, and even with no
    // record. Only target_path is required.
    const ResetSiblingDefault h;
    const json config = {{"target_path", "V"}};
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).with_value(u(3)).with_previous(u(3)); }),
              mutations("reset V@0"));
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).no_record(); }), mutations("reset V@0"));
    EXPECT_EQ(after_set(h, [](HandlerCall&) {}),
              failed("edit.reset_sibling_default", "record metadata callback requires string configuration `target_path`"));
}

// Each mapping pair is a source number and the target number written to the Subtype path.
TEST(MapSiblingIntegerAfterSet, AssignsTheMappedNumber) {
    const MapSiblingIntegerAfterSet h;
    const std::string id(MapSiblingIntegerAfterSet::kId);
    const json dial = {{"target_path", "DIAL/5:Data/payload/2:Subtype"},
                       {"mappings", json::array({json::array({testing::sig_number("CUST"), 0}),
                                                 json::array({testing::sig_number("PFGT"), 1}),
                                                 json::array({testing::sig_number("RUMO"), 2})})}};
    struct Row {
        json config;
        std::optional<FieldValue> value;
        std::string want;
    };
    // A signed RUMO value still maps to 2, and a negative source is refused. The row without
    // target_path still reports the failed lookup for 7, so the lookup fails before target_path is
    // needed.
    const Row rows[] = {
        {dial, u(testing::sig_number("CUST")), mutations("assign DIAL/5:Data/payload/2:Subtype=uint:0@0")},
        {dial, i(testing::sig_number("RUMO")), mutations("assign DIAL/5:Data/payload/2:Subtype=uint:2@0")},
        {dial, u(7), failed(id, "mapped sibling source 7 has no target")},
        {{{"mappings", dial["mappings"]}}, u(7), failed(id, "mapped sibling source 7 has no target")},
        {dial, i(-1), failed(id, "mapped sibling source must be unsigned")},
        {dial, s("CUST"), failed(id, "callback requires an integer value")},
        {dial, std::nullopt, failed(id, "mapped sibling edit requires a new integer value")},
        {{{"target_path", "T"}}, u(1), failed(id, "callback configuration `mappings` must be an array")},
    };
    // The value is attached only when the row has one, to cover the missing-value failure.
    for (const auto& r : rows)
        EXPECT_EQ(after_set(h,
                            [&](HandlerCall& c) {
                                c.config(r.config);
                                if (r.value) c.with_value(*r.value);
                            }),
                  r.want);
}

// The target container is always removed. A default is then inserted at the path of the defaults
// entry whose selector equals the new value, if there is one.
TEST(SelectOptionalSiblingDefaultAfterSet, ClearsTheContainerAndInsertsTheSelectedDefault) {
    const SelectOptionalSiblingDefaultAfterSet h;
    const std::string id(SelectOptionalSiblingDefaultAfterSet::kId);
    auto config = [](json defaults) { return json{{"target_path", "T"}, {"defaults", std::move(defaults)}}; };
    const json one = json::array({{{"selector", 1}, {"path", "P"}}});
    struct Row {
        json config;
        FieldValue value;
        std::string want;
    };
    // Value 2 matches no selector, so only the removal is emitted. Duplicate selectors, a negative
    // selector (reported with its array index), a missing path, a non-array defaults key and a
    // negative value are each refused.
    const Row rows[] = {
        {config(one), u(2), mutations("remove_container T")},
        {config(one), u(1), mutations("remove_container T; insert_default P")},
        {config(json::array({{{"selector", 1}, {"path", "P"}}, {{"selector", 1}, {"path", "Q"}}})), u(1),
         failed(id, "optional sibling selector 1 is duplicated")},
        {config(json::array({{{"selector", 1}, {"path", "P"}}, {{"selector", -1}, {"path", "Q"}}})), u(1),
         failed(id, "callback configuration `defaults[1].selector` must be unsigned")},
        {config(json::array({{{"selector", 1}}})), u(1), failed(id, "callback configuration `defaults[0].path` must be text")},
        {config(json::object()), u(1), failed(id, "callback configuration `defaults` must be an array")},
        {config(one), i(-2), failed(id, "optional sibling selector must be unsigned")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(r.config).with_value(r.value); }), r.want) << r.config;
    // A config alone is not enough: the selector comes from the new value.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config(one)); }),
              failed(id, "optional sibling edit requires a new integer value"));
}

// Sorting is requested whenever PNAM differs from its previous value, or when there is no previous
// value.
TEST(SortInfoGroupAfterSet, AsksForSortingWhenThePreviousResponseChanges) {
    const std::string id(SortInfoGroupAfterSet::kId);
    struct Row {
        FieldValue now;
        std::optional<FieldValue> before;
        std::string want;
    };
    // -1 and 0xFFFFFFFF compare equal, so values are taken as 32 bits. 2^32 does not fit and
    // fails. A non-integer previous value fails.
    const Row rows[] = {
        {form(0x1234), form(0x1234), "none"},
        {form(0x1234), form(0x1235), "sort_info_group"},
        {form(0x1234), std::nullopt, "sort_info_group"},
        {i(-1), form(0xFFFFFFFF), "none"},
        {u(4294967296), form(1), failed(id, "callback value exceeds 32 bits")},
        {form(1), s("x"), failed(id, "callback requires an integer value")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(after_set(SortInfoGroupAfterSet{},
                            [&](HandlerCall& c) {
                                c.with_value(r.now);
                                if (r.before) c.with_previous(*r.before);
                            }),
                  r.want);
    // With no new value, the handler cannot tell whether PNAM changed.
    EXPECT_EQ(after_set(SortInfoGroupAfterSet{}, [](HandlerCall&) {}),
              failed(id, "INFO group sorting requires the new PNAM value"));
    // Constructed with false, the handler asks for nothing even though there is no previous value,
    // which would otherwise request sorting.
    EXPECT_EQ(after_set(SortInfoGroupAfterSet{false}, [](HandlerCall& c) { c.with_value(form(1)); }), "none");
}

// The model subrecords are removed only when the index subrecord holds the configured value and
// both a model and an icon are present.
TEST(HeadPartsAfterSet, RemovesModelsOfAnEarEntryWithIcons) {
    const HeadPartsAfterSet h;
    const std::string id(HeadPartsAfterSet::kId);
    const json config = {{"index_signature", "NAM0"},
                         {"ear_value", 1},
                         {"model_fields", json::array({{{"path", "P/MODL"}, {"signature", "MODL"}},
                                                       {{"path", "P/MODT"}, {"signature", "MODT"}}})},
                         {"icon_signatures", json::array({"ICON", "MICO"})}};
    using Subs = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
    struct Row {
        Subs subs;
        std::string want;
    };
    // The removals are emitted in the reverse of the configured model order, so MODT comes before
    // MODL. No icon, no model, index 2 or a missing NAM0 each leave the record alone. A three-byte
    // NAM0 is too short to read as four bytes.
    const Row rows[] = {
        {{{"NAM0", le32(1)}, {"MODL", {}}, {"ICON", {}}}, mutations("remove P/MODL@0")},
        {{{"NAM0", le32(1)}, {"MODL", {}}, {"MODT", {}}, {"MICO", {}}}, mutations("remove P/MODT@0; remove P/MODL@0")},
        {{{"NAM0", le32(1)}, {"MODL", {}}}, "none"},
        {{{"NAM0", le32(1)}, {"ICON", {}}}, "none"},
        {{{"NAM0", le32(2)}, {"MODL", {}}, {"ICON", {}}}, "none"},
        {{{"MODL", {}}, {"ICON", {}}}, "none"},
        // Only the first index subrecord counts.
        {{{"NAM0", {1, 0, 0}}, {"NAM0", le32(1)}, {"MODL", {}}, {"ICON", {}}},
         failed(id, "head-parts index payload is shorter than four bytes")},
        {{{"NAM0", le32(2)}, {"NAM0", le32(1)}, {"MODL", {}}, {"ICON", {}}}, "none"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(after_set(h,
                            [&](HandlerCall& c) {
                                c.config(config);
                                for (const auto& [s, data] : r.subs) c.sub(s, data);
                            }),
                  r.want);
    // Removals need a writable record, so a missing record is refused even though the config is
    // complete.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).no_record(); }),
              failed(id, "head-parts callback requires a writable repeat scope"));
}

// Both handlers answer nothing for after-set and after-load calls, whatever their value.
TEST(RefreshSiblingUnionsAndInvalidateConflicts, AnswerNothing) {
    for (auto kind : {InvocationKind::AfterSet, InvocationKind::AfterLoad}) {
        HandlerCall call;
        call.as(kind).with_value(u(1));
        EXPECT_EQ(show(call.run(RefreshSiblingUnions{})), "none");
        EXPECT_EQ(show(call.run(InvalidateConflicts{})), "none");
    }
}

// ---- magic effects ----

constexpr const char* kArchetype = "MGEF/6:Magic Effect Data/0:Data/payload/16:Archtype";
// This path must match the assoc_item_path config, because the handler checks that its binding
// path equals that path.
constexpr const char* kAssocItem = "MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item";

// The second actor value and weight paths are optional. Without them, only the first two fields
// are assigned.
json archetype_config(bool optional_paths = true) {
    json c = {{"assoc_item_path", "AI"}, {"actor_value_path", "AV"}};
    if (optional_paths) {
        c["second_actor_value_path"] = "AV2";
        c["second_av_weight_path"] = "W2";
    }
    return c;
}

// The new archetype is a bare number wrapped as an enum with no name. A missing `before` models a
// freshly inserted field.
std::string archetype_change(std::uint8_t game, std::uint16_t form_version, std::optional<std::int64_t> before,
                             std::int64_t now, json config = archetype_config()) {
    return after_set(MagicEffectArchetypeAfterSet{}, [&](HandlerCall& c) {
        c.for_game(game).version(form_version).config(config).at(kArchetype).with_value(named_enum(now, std::nullopt));
        if (before) c.with_previous(i(*before));
    });
}

TEST(MagicEffectArchetypeAfterSet, ResetsTheDataForTheNewArchetype) {
    // These are the game codes the handler accepts. Other codes, such as 8, 9 and 10 below, are
    // refused.
    constexpr std::uint8_t kSkyrim = 1, kFo3 = 3, kFnv = 4, kFo4 = 5, kFo76 = 7;
    // Skyrim with form version 44 writes signed integers: actor value 54, second actor value -1,
    // weight 0.
    EXPECT_EQ(archetype_change(kSkyrim, 44, 0, 11),
              mutations("assign AI=bytes:00000000@0; assign AV=int:54@0; assign AV2=int:-1@0; assign W2=float:0@0"));
    // Fallout 4 writes the same numbers as FormIDs: 0x36 is 54, and FFFFFFFF is -1.
    EXPECT_EQ(archetype_change(kFo4, 131, 0, 11),
              mutations("assign AI=bytes:00000000@0; assign AV=form:00000036@0; assign AV2=form:FFFFFFFF@0; "
                        "assign W2=float:0@0"));
    // Fallout 76 with form version 76 writes unsigned numbers, where -1 becomes 4294967295.
    EXPECT_EQ(archetype_change(kFo76, 76, 0, 11),
              mutations("assign AI=bytes:00000000@0; assign AV=uint:54@0; assign AV2=uint:4294967295@0; "
                        "assign W2=float:0@0"));
    // From form version 77, Fallout 76 writes FormIDs like Fallout 4. Without the optional paths,
    // only the first two fields are assigned.
    EXPECT_EQ(archetype_change(kFo76, 77, 0, 11, archetype_config(false)),
              mutations("assign AI=bytes:00000000@0; assign AV=form:00000036@0"));
    // Archetype 24 in Skyrim gives actor value 1.
    EXPECT_EQ(archetype_change(kSkyrim, 44, 3, 24, archetype_config(false)),
              mutations("assign AI=bytes:00000000@0; assign AV=int:1@0"));
    // The actor value of an archetype by game.
    struct Row {
        std::uint8_t game;
        std::int64_t archetype;
        std::int64_t actor_value;
    };
    // The same archetype can map differently by game: 36 gives 51 in New Vegas but -1 in Fallout
    // 3, and 12 gives 49 in Fallout 3 but -1 in Skyrim. An unknown or negative archetype gives -1.
    const Row rows[] = {{kFo3, 11, 48}, {kFnv, 11, 48}, {kFnv, 36, 51}, {kFo3, 36, -1}, {kFo3, 12, 49},
                        {kSkyrim, 12, -1}, {kSkyrim, 21, 53}, {kSkyrim, 6, 0}, {kFnv, 7, -1}, {kSkyrim, 42, 1},
                        {kSkyrim, 99, -1}, {kSkyrim, -3, -1}};
    for (const auto& r : rows)
        EXPECT_EQ(archetype_change(r.game, 40, 0, r.archetype, archetype_config(false)),
                  mutations(fmt::format("assign AI=bytes:00000000@0; assign AV=int:{}@0", r.actor_value)))
            << int(r.game) << " " << r.archetype;
}

TEST(MagicEffectArchetypeAfterSet, LeavesUnchangedGenericAndInsertedArchetypesAlone) {
    // An unchanged archetype, a move from or to the generic 255, and an inserted field (no
    // previous value) leave the data alone.
    EXPECT_EQ(archetype_change(1, 44, 11, 11), "none");
    EXPECT_EQ(archetype_change(1, 44, 255, 11), "none");
    EXPECT_EQ(archetype_change(1, 44, 11, 255), "none");
    EXPECT_EQ(archetype_change(1, 44, std::nullopt, 11), "none");
    // A missing value answers nothing before any config is read.
    EXPECT_EQ(after_set(MagicEffectArchetypeAfterSet{}, [](HandlerCall& c) { c.with_previous(i(1)); }), "none");
    const std::string id(MagicEffectArchetypeAfterSet::kId);
    for (auto [game, name] : {std::pair{8, "oblivion"}, std::pair{9, "morrowind"}, std::pair{10, "starfield"}})
        EXPECT_EQ(archetype_change(std::uint8_t(game), 1, 0, 11), failed(id, fmt::format("unsupported game {}", name)));
    // The keys are read before the game is judged.
    EXPECT_EQ(archetype_change(8, 1, 0, 11, {{"assoc_item_path", "AI"}}),
              failed(id, "record metadata callback requires string configuration `actor_value_path`"));
    // The archetype is handled as i64, so an unsigned value above its range is refused, for the
    // new value and the previous one alike.
    EXPECT_EQ(after_set(MagicEffectArchetypeAfterSet{},
                        [](HandlerCall& c) { c.with_value(u(std::numeric_limits<std::uint64_t>::max())); }),
              failed(id, "magic-effect archetype exceeds i64"));
    EXPECT_EQ(after_set(MagicEffectArchetypeAfterSet{},
                        [](HandlerCall& c) {
                            c.with_value(u(1)).with_previous(u(std::numeric_limits<std::uint64_t>::max()));
                        }),
              failed(id, "previous magic-effect archetype exceeds i64"));
}

TEST(MagicEffectSecondAvWeightAfterSet, MovesAnUnsetArchetypeToGeneric) {
    const MagicEffectSecondAvWeightAfterSet h;
    const json config = {{"archetype_path", "ARCH"}};
    // A weight that becomes set moves the archetype from 0 to 255, but only if it is still 0 when
    // applied.
    const std::string moved = mutations("assign_if_equal ARCH=int:0->int:255@0");
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).with_value(f(0.5)); }), moved);
    // NaN is not equal to zero, so it counts as a set weight.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).with_value(f(std::nan(""))); }), moved);
    // Positive and negative zero both count as unset, and so does a missing value.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).with_value(f(0.0)); }), "none");
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).with_value(f(-0.0)); }), "none");
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config); }), "none");
    // An integer weight is refused rather than converted.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).with_value(u(1)); }),
              failed("edit.magic_effect_second_av_weight", "second actor-value weight callback requires a float"));
}

TEST(MagicEffectAssocItemAfterSet, MovesAnUnsetArchetypeToGeneric) {
    const MagicEffectAssocItemAfterSet h;
    const std::string id(MagicEffectAssocItemAfterSet::kId);
    const json config = {{"assoc_item_path", kAssocItem},
                         {"archetype_path", kArchetype},
                         {"unset_archetype", 0},
                         {"generic_archetype", 255}};
    // A non-null FormID moves an unset archetype to the configured generic one, using the unset
    // and generic numbers from config.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).at(kAssocItem).with_value(form(0x14)); }),
              mutations(fmt::format("assign_if_equal {}=int:0->int:255@0", kArchetype)));
    // The null FormID counts as unset, so nothing happens.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).at(kAssocItem).with_value(form(0)); }), "none");
    // An unsigned number is refused even if it holds a FormID-sized value, and so is a missing
    // value.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).at(kAssocItem).with_value(u(0x14)); }),
              failed(id, "associated-item updates require a FormID value"));
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).at(kAssocItem); }),
              failed(id, "associated-item updates require a FormID value"));
    // The binding check comes first, also for the null link.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).at(kArchetype).with_value(form(0)); }),
              failed(id, "associated-item configuration does not match its binding path"));
    // generic_archetype is read before any mutation is built, so leaving it out fails.
    EXPECT_EQ(after_set(h,
                        [&](HandlerCall& c) {
                            c.config({{"assoc_item_path", kAssocItem}, {"archetype_path", "A"}, {"unset_archetype", 0}})
                                .at(kAssocItem)
                                .with_value(form(1));
                        }),
              failed(id, "configuration key generic_archetype is not a signed integer"));
}

// ---- package, perk, game-setting, form-list, message and quest-script fields ----

constexpr const char* kPackType = "PACK/9:Package Data/0:Data Input Values/repeat/0:Value/0:Type";
// This is the CNAM path that the handler resets, inserts or removes behind the edited ANAM.
constexpr const char* kPackValue = "PACK/9:Package Data/0:Data Input Values/repeat/0:Value/1:Value";

// The value_types list names the input types that carry a CNAM value. Any other type, such as
// Location, carries none.
json package_config() {
    return {{"type_path", kPackType},
            {"type_signature", "ANAM"},
            {"value_signature", "CNAM"},
            {"value_path", kPackValue},
            {"value_types", json::array({"Bool", "Int", "Float", "ObjectList"})}};
}

TEST(PackageInputTypeAfterSet, ReshapesTheValueBehindTheType) {
    const PackageInputTypeAfterSet h;
    const std::string id(PackageInputTypeAfterSet::kId);
    using Subs = std::vector<std::string>;
    struct Row {
        std::optional<std::string> before;
        std::string now;
        Subs subs;  // the source ANAM is subrecord 1
        std::string want;
    };
    // If a CNAM follows the source ANAM, a change between listed types resets it. If the next
    // subrecord is another ANAM, a default CNAM is inserted. An unlisted type removes any CNAM.
    // Matching is case-sensitive, so "int" counts as unlisted. Subrecord 1 must be an ANAM.
    const Row rows[] = {
        {"Int", "Float", {"PKDT", "ANAM", "CNAM"}, mutations(fmt::format("reset {}@0", kPackValue))},
        {"Int", "Float", {"PKDT", "ANAM", "ANAM", "CNAM"}, mutations(fmt::format("insert_default {}", kPackValue))},
        {"Int", "Location", {"PKDT", "ANAM", "CNAM"}, mutations(fmt::format("remove {}@0", kPackValue))},
        {"Int", "Location", {"PKDT", "ANAM"}, "none"},
        {"Float", "int", {"PKDT", "ANAM", "CNAM"}, mutations(fmt::format("remove {}@0", kPackValue))},
        {"Int", "Int", {"PKDT", "ANAM", "CNAM"}, "none"},
        // A freshly inserted type has nothing to reshape.
        {std::nullopt, "Float", {"PKDT", "ANAM"}, "none"},
        {"Int", "Float", {"PKDT", "CNAM", "CNAM"}, failed(id, "package-input callback source is not its materialized type")},
        {"Int", "Float", {"PKDT"}, failed(id, "package-input callback source is not its materialized type")},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(after_set(h,
                            [&](HandlerCall& c) {
                                // in_subrecord(1) gives the position of the edited ANAM in the
                                // record's subrecord list.
                                c.config(package_config()).at(kPackType).in_subrecord(1).with_value(s(r.now));
                                if (r.before) c.with_previous(s(*r.before));
                                for (const auto& sub : r.subs) c.sub(sub, {});
                            }),
                  r.want)
            << r.now;
    }
}

TEST(PackageInputTypeAfterSet, Failures) {
    const PackageInputTypeAfterSet h;
    const std::string id(PackageInputTypeAfterSet::kId);
    // Without a writable record it fails before any key but "type_path" is read.
    EXPECT_EQ(after_set(h,
                        [](HandlerCall& c) {
                            // Only type_path is given, so this proves the record check comes
                            // before the signatures and value keys are read.
                            c.config({{"type_path", kPackType}}).at(kPackType).no_record().with_value(s("Float")).with_previous(s("Int"));
                        }),
              failed(id, "package-input updates require the writable source record"));
    // Without in_subrecord, the handler cannot find which ANAM was edited.
    EXPECT_EQ(after_set(h, [](HandlerCall& c) { c.config(package_config()).at(kPackType).with_value(s("Float")).with_previous(s("Int")); }),
              failed(id, "package-input updates require the source ANAM index"));
    // The binding sits on the value path, which is not the configured type_path.
    EXPECT_EQ(after_set(h, [](HandlerCall& c) { c.config(package_config()).at(kPackValue).with_value(s("Float")); }),
              failed(id, "package-input configuration does not match its binding path"));
    // The new value and the previous value must both be strings.
    EXPECT_EQ(after_set(h, [](HandlerCall& c) { c.config(package_config()).at(kPackType).with_value(u(1)); }),
              failed(id, "package-input updates require a new string value"));
    EXPECT_EQ(after_set(h, [](HandlerCall& c) { c.config(package_config()).at(kPackType).with_value(s("A")).with_previous(u(1)); }),
              failed(id, "package-input updates require the previous string value"));
}

// This path must equal the configured type_path, or the handler refuses the binding.
constexpr const char* kPerkType = "PERK/8:Effects/repeat/0:Effect/0:Header/payload/0:Type";

// The entry-point type 2 triggers the extra steps: a default parameter type is inserted and
// function 2 is assigned.
json perk_config() {
    return {{"type_path", kPerkType},
            {"data_path", "D"},
            {"conditions_path", "C"},
            {"parameters_path", "P"},
            {"parameter_type_path", "P/0:Type"},
            {"function_path", "F"},
            {"entry_point_type", 2},
            {"entry_point_function", 2}};
}

TEST(PerkEffectTypeAfterSet, ResetsTheEffectForItsNewType) {
    const PerkEffectTypeAfterSet h;
    const std::string id(PerkEffectTypeAfterSet::kId);
    // Either value can be left out to cover missing-value cases. `path` sets the binding location.
    auto change = [&](std::optional<std::int64_t> before, std::optional<std::int64_t> now, json config = perk_config(),
                      const char* path = kPerkType) {
        return after_set(h, [&](HandlerCall& c) {
            c.config(config).at(path);
            if (now) c.with_value(named_enum(*now, std::nullopt));
            if (before) c.with_previous(u(std::uint64_t(*before)));
        });
    };
    // Every real type change resets the data and removes the condition and parameter containers.
    const std::string three = "reset D@0; remove_container C; remove_container P";
    // Moving to the entry-point type adds the parameter type default and the function assignment
    // after the three common steps.
    EXPECT_EQ(change(0, 2), mutations(three + "; insert_default P/0:Type; assign F=int:2@0"));
    EXPECT_EQ(change(2, 1), mutations(three));
    // Unchanged and inserted types answer nothing, even with a config holding only type_path, so
    // the other keys are read only after a change.
    EXPECT_EQ(change(1, 1), "none");
    EXPECT_EQ(change(std::nullopt, 2), "none");
    EXPECT_EQ(change(1, 1, {{"type_path", kPerkType}}), "none");
    EXPECT_EQ(change(0, std::nullopt), failed(id, "perk effect type updates require a new value"));
    EXPECT_EQ(change(0, 2, perk_config(), "D"), failed(id, "perk effect type configuration does not match its binding path"));
    json no_function = perk_config();
    no_function.erase("entry_point_function");
    // entry_point_function is needed only when the new type is the entry point, so the same config
    // succeeds for type 1.
    EXPECT_EQ(change(0, 2, no_function), failed(id, "configuration key entry_point_function is not a signed integer"));
    EXPECT_EQ(change(0, 1, no_function), mutations(three));
}

// Only a change in the first character of the Editor ID replaces the setting's value with its
// default.
TEST(GameSettingEditorIdAfterSet, ReplacesTheValueWhenTheKindLetterChanges) {
    const GameSettingEditorIdAfterSet h;
    const std::string id(GameSettingEditorIdAfterSet::kId);
    const json config = {{"editor_id_path", "GMST/0:Editor ID"}, {"data_path", "GMST/1:Value"}};
    const std::string replaced = mutations("remove GMST/1:Value@0; insert_default GMST/1:Value");
    struct Row {
        std::optional<std::string> before;
        FieldValue now;
        std::string want;
    };
    // The comparison is case-sensitive (f to F replaces). An empty name has no first character, so
    // adding or removing one replaces, while two empty names do not. Multi-byte characters compare
    // whole, not by lead byte. Inserted fields answer nothing.
    const Row rows[] = {
        {"fDamage", s("fHealth"), "none"},
        {"fDamage", s("iDamage"), replaced},
        {"fDamage", s("FDamage"), replaced},
        {"", s("sName"), replaced},
        {"sName", s(""), replaced},
        {"", s(""), "none"},
        {"\xC3\xA9x", s("\xC3\xA9y"), "none"},
        {"\xC3\xA9x", s("\xC3\xA8x"), replaced},  // same first byte, another character
        {std::nullopt, s("fDamage"), "none"},
        {"fDamage", u(1), failed(id, "game-setting editor-ID updates require a string value")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(after_set(h,
                            [&](HandlerCall& c) {
                                c.config(config).at("GMST/0:Editor ID").with_value(r.now);
                                if (r.before) c.with_previous(s(*r.before));
                            }),
                  r.want);
    // A non-string previous value is refused.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).at("GMST/0:Editor ID").with_value(s("a")).with_previous(f(1)); }),
              failed(id, "game-setting editor-ID updates require the previous string value"));
    // The binding must sit at editor_id_path.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).at("GMST/1:Value").with_value(s("a")); }),
              failed(id, "game-setting editor-ID configuration does not match its binding"));
}

// All entries are removed whenever exactly one of the old and new Editor IDs has the ordered-list
// ending.
TEST(FormListEditorIdAfterSet, RemovesEveryEntryWhenTheOrderedListEndingComesOrGoes) {
    const FormListEditorIdAfterSet h;
    const json config = {{"entry_path", "FLST/1:FormIDs/repeat/0:FormID"}};
    const std::string removed = mutations("remove_all FLST/1:FormIDs/repeat/0:FormID");
    struct Row {
        std::string before;
        std::string now;
        std::string want;
    };
    // The ending is case-insensitive ("ORDEREDLIST", "BorderedList"), and a name that is nothing
    // but the ending still has it.
    const Row rows[] = {
        {"Weapons", "WeaponsOrderedList", removed},
        {"WeaponsORDEREDLIST", "Weapons", removed},
        {"AOrderedList", "BorderedList", "none"},
        {"A", "B", "none"},
        {"x", "orderedlist", removed},
    };
    for (const auto& r : rows)
        EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.config(config).with_value(s(r.now)).with_previous(s(r.before)); }),
                  r.want);
    // Without both texts nothing happens; the key is read only when the ending changes.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.with_value(s("xorderedlist")); }), "none");
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.with_value(u(1)).with_previous(s("xorderedlist")); }), "none");
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.with_value(s("a")).with_previous(s("b")); }), "none");
    // Here the ending is lost and entry_path is missing, so the handler fails.
    EXPECT_EQ(after_set(h, [&](HandlerCall& c) { c.with_value(s("a")).with_previous(s("aorderedlist")); }),
              failed("edit.form_list_editor_id", "record metadata callback requires string configuration `entry_path`"));
}

TEST(FormListEditorIdAfterSet, OrderedListSuffixStartsAtACharacter) {
    // A name may be exactly the ending, or have a multi-byte character before it. A shorter ending
    // or a trailing letter fails.
    EXPECT_TRUE(has_ordered_list_suffix("orderedlist"));
    EXPECT_TRUE(has_ordered_list_suffix("\xC3\xA9OrderedList"));
    EXPECT_FALSE(has_ordered_list_suffix("rderedlist"));
    EXPECT_FALSE(has_ordered_list_suffix("orderedlists"));
    // The eleven bytes from a continuation byte on are no ending.
    EXPECT_FALSE(has_ordered_list_suffix(std::string("\xC3") + "\xA9rderedlist"));
}

// Only bit 0 of the flags matters. The display time is rewritten to zero when that bit changes, or
// when the bit is set and there is no previous value.
TEST(MessageDisplayTimeAfterSet, DisplayTimeFollowsBitZero) {
    const MessageDisplayTimeAfterSet h;
    const json config = {{"display_time_path", "MESG/6:Display Time"}};
    auto change = [&](std::optional<std::uint64_t> before, std::uint64_t now) {
        return after_set(h, [&](HandlerCall& c) {
            c.config(config).with_value(FieldValue(semantic::FlagsValue{now, {}}));
            if (before) c.with_previous(u(*before));
        });
    };
    // When bit 0 is cleared, the mutation carries "present". In the editor test this leaves DNAM
    // in the record as zero.
    EXPECT_EQ(change(1, 0), mutations("assign_or_insert MESG/6:Display Time=uint:0@0 present"));
    EXPECT_EQ(change(0, 1), mutations("assign_or_insert MESG/6:Display Time=uint:0@0"));
    // Going from 2 to 3 sets bit 0, so this counts as a change even though both values are
    // nonzero.
    EXPECT_EQ(change(2, 3), mutations("assign_or_insert MESG/6:Display Time=uint:0@0"));
    EXPECT_EQ(change(std::nullopt, 1), mutations("assign_or_insert MESG/6:Display Time=uint:0@0"));
    // With no previous value and bit 0 clear, nothing is written, and a move from 1 to 3 keeps bit
    // 0, so nothing is written either.
    EXPECT_EQ(change(std::nullopt, 0), "none");
    EXPECT_EQ(change(1, 3), "none");
    // A missing value answers nothing before the config is read.
    EXPECT_EQ(after_set(h, [](HandlerCall&) {}), "none");
    // A plain integer gets past the value check, so the missing display_time_path is what fails.
    EXPECT_EQ(after_set(h, [](HandlerCall& c) { c.with_value(u(1)); }),
              failed("edit.message_display_time", "record metadata callback requires string configuration `display_time_path`"));
}

// The script is reset only when the script name goes from empty to non-empty or back. Changing
// between two non-empty names leaves it alone.
TEST(QuestScriptNameAfterSet, ResetsTheScriptWhenTheNameAppearsOrGoes) {
    const QuestScriptNameAfterSet h;
    const std::string id(QuestScriptNameAfterSet::kId);
    const json config = {{"name_path", "QUST/N"}, {"script_path", "QUST/S"}};
    auto change = [&](std::optional<FieldValue> before, FieldValue now) {
        return after_set(h, [&](HandlerCall& c) {
            c.config(config).at("QUST/N").with_value(now);
            if (before) c.with_previous(*before);
        });
    };
    EXPECT_EQ(change(s(""), s("MyScript")), mutations("reset QUST/S@0"));
    EXPECT_EQ(change(s("MyScript"), s("")), mutations("reset QUST/S@0"));
    EXPECT_EQ(change(s("A"), s("B")), "none");
    // An inserted field, with no previous value, answers nothing.
    EXPECT_EQ(change(std::nullopt, s("B")), "none");
    // Both the new and the previous value must be strings, and each has its own message.
    EXPECT_EQ(change(s(""), u(1)), failed(id, "quest script-name update requires a new string"));
    EXPECT_EQ(change(u(1), s("")), failed(id, "quest script-name update requires the previous string"));
}

}  // namespace after_set_cases
}  // namespace
}  // namespace orvex::handlers

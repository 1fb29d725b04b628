// The condition parameter, quest stage, alias, objective, variable and quest-overlay formatters,
// without a resolver (the library's own state) and with one that answers.
#include <gtest/gtest.h>

#include <thread>

#include "condition_values.hpp"
#include "handlers/conditions/messages.hpp"
#include "handlers/conditions/quest_formatters.hpp"

namespace orvex::handlers {
namespace {
namespace quest_formatters_cases {

using namespace fixtures;
using semantic::FormLinkInfo;
using semantic::InvocationKind;
using testing::FakeResolver;
using testing::HandlerCall;
namespace msg = condition_messages;
using Call = InvocationKind;

// Game identifiers handed to for_game; the expectations below tie special alias values to them,
// e.g. -2 reads as "Player" for kFo4 and kStarfield but gives a warning for kSkyrim.
constexpr std::uint8_t kSkyrim = 1, kFo3 = 3, kFnv = 4, kFo4 = 5, kFo76 = 7, kOblivion = 8, kMorrowind = 9,
                       kStarfield = 10;
// Serves as both the accepted signature in scopes and the quest signature the fake resolver
// reports, so lookups of 0xABC are treated as quests.
const core::Signature kQust("QUST");

// Builds a fresh handler around the resolver (null by default, so the handler works from the
// library's own state), runs the call and renders the outcome through show as a "kind:payload"
// string such as "text:", "int:-1" or "failed:...", which the assertions compare literally.
template <class Handler>
std::string run(const HandlerCall& call, semantic::SharedResolver resolver = nullptr) {
    return show(call.run(Handler(std::move(resolver))));
}

// Sets game, invocation kind and value on a new HandlerCall and returns it by value, so each test
// can chain config, with_scope, sub, stored or no_record onto its own copy.
HandlerCall call(std::string_view signature, std::uint8_t game, Call kind, FieldValue value) {
    HandlerCall c{signature};
    c.for_game(game).as(kind).with_value(std::move(value));
    return c;
}

// A resolver that knows the quest 0xABC ("MyQuest") and the non-quest 0x777 ("Some NPC").
std::shared_ptr<FakeResolver> resolver() {
    // Forms are keyed by FormID; any FormID not put into this map, such as 0x123 below, stays
    // unresolved even when a resolver is passed.
    auto r = std::make_shared<FakeResolver>();
    FormLinkInfo quest;
    quest.signature = kQust;
    // The display text carries embedded quotes and appears verbatim in "not found in" warnings,
    // e.g. "Quest Alias not found in \"MyQuest \"Q\"\"".
    quest.display_text = "MyQuest \"Q\"";
    quest.summary_text = "MyQuest";
    // Aliases 3 and 4 have names and 12 has none, which yields the bare label "012"; 9 and 6 are
    // absent and drive the not-found warnings.
    quest.aliases = std::vector<semantic::QuestAliasInfo>{{3, "Guard"}, {4, "Target"}, {12, ""}};
    // Stage 10's name has surrounding spaces, yet the expected label is "010 Start", so the spaces
    // are dropped; stage 40 has an empty name and shows as "040"; stage 20 is missing here, which
    // makes include_objectives decide whether it resolves.
    quest.stages = std::vector<semantic::QuestStageInfo>{{10, "  Start "}, {40, ""}};
    // Objective 20 shares its text with objective 2, so the expected "020 Find it" only appears
    // when objectives take part in stage lookup.
    quest.objectives = std::vector<semantic::QuestObjectiveInfo>{{2, "Find it"}, {20, "Find it"}};
    r->forms[0xABC] = quest;
    FormLinkInfo npc;
    // A non-quest at 0x777 produces "is not a Quest record" warnings, and those warnings quote the
    // summary text "Some NPC" rather than the longer display text.
    npc.signature = core::Signature("NPC_");
    npc.display_text = "Some NPC [NPC_:00000777]";
    npc.summary_text = "Some NPC";
    r->forms[0x777] = npc;
    return r;
}

// A scope value holding a FormID at the path "CTDA/P1".
FieldValue scope_with(std::uint32_t id, std::vector<core::Signature> accepted = {}) {
    // Configs point quest_path, parameter_path or form_id_path at "CTDA/P1" to reach this FormID;
    // the accepted list is optional, and the sibling test further down passes NPC_ and still
    // resolves a quest.
    return st({m("Parameter #1", form(id, std::move(accepted)), "", "CTDA/P1"), m("Parameter #2", i(0), "", "CTDA/P2")});
}

// Little-endian four-byte encoding, e.g. 0xABC gives {0xBC, 0x0A, 0x00, 0x00}, the same bytes
// written by hand for the FACT QNAM below.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// ---------------------------------------------------------------------------------------------

TEST(FormatCtdaStringParameter, TextFromTheSiblingSubrecord) {
    // string_path names the scope path from which the string text is read and into which parsed
    // text is written.
    const nlohmann::json config = {{"string_path", "INFO/C/1:Parameter #1"}};
    // The full scope holds the string "MyVar" at the configured path; int_scope holds an integer
    // there instead, which the expectations show yields empty text rather than an error.
    const auto scope = st({m("CTDA", st({m("Type", u(0))})), m("Parameter #1", s("MyVar"), "", "INFO/C/1:Parameter #1")});
    const auto int_scope = st({m("Parameter #1", i(4), "", "INFO/C/1:Parameter #1")});
    // A null scope pointer leaves the call without a scope, which covers the no-sibling case.
    auto run_string = [&](Call kind, FieldValue value, const FieldValue* sc, nlohmann::json c) {
        auto hc = call("INFO", kSkyrim, kind, std::move(value));
        hc.config(std::move(c));
        if (sc) hc.with_scope(*sc);
        return show(hc.run(FormatCtdaStringParameter{}));
    };
    const std::string id = "format.ctda_string_parameter";
    // Validate and LinksTo produce empty text here, even when a scope is present.
    EXPECT_EQ(run_string(Call::Validate, i(0), nullptr, config), "text:");
    EXPECT_EQ(run_string(Call::LinksTo, i(0), &scope, config), "text:");
    // A float is refused because the parameter itself must be an integer.
    EXPECT_EQ(run_string(Call::Validate, f(0), nullptr, config), failed(id, "callback requires an integer value"));
    // A null config fails on the missing string_path even for Normalize.
    EXPECT_EQ(run_string(Call::Normalize, i(0), nullptr, nullptr),
              failed(id, "record metadata callback requires string configuration `string_path`"));
    EXPECT_EQ(run_string(Call::DisplayText, i(0), &scope, config), "text:MyVar");
    EXPECT_EQ(run_string(Call::SortKey, i(0), &scope, config), "text:MyVar");
    // Both an integer at the path and a missing scope give empty text instead of failing.
    EXPECT_EQ(run_string(Call::DisplayText, i(0), &int_scope, config), "text:");
    EXPECT_EQ(run_string(Call::DisplayText, i(0), nullptr, config), "text:");
    // Normalize and Metadata render the integer itself; u(~0ull) prints as 18446744073709551615
    // (2^64-1), so an unsigned value is not shown as negative.
    EXPECT_EQ(run_string(Call::Normalize, i(-7), &scope, config), "text:-7");
    EXPECT_EQ(run_string(Call::Metadata, u(~0ull), &scope, config), "text:18446744073709551615");
    // Parsing yields the value uint 0 together with an assign_or_insert edit that writes the
    // string "MyVar" into the sibling path INFO/C/1:Parameter #1.
    EXPECT_EQ(run_string(Call::ParseEditText, s("MyVar"), nullptr, config),
              "uint:0 + assign_or_insert INFO/C/1:Parameter #1=string:MyVar@0 present");
    EXPECT_EQ(run_string(Call::ParseEditText, i(0), nullptr, config), failed(id, msg::kStringParseText));
    // Once the value is cleared the formatter fails with kStringFormatInteger instead of printing
    // empty text.
    auto no_value = call("INFO", kSkyrim, Call::DisplayText, i(0));
    no_value.value.reset();
    no_value.config(config);
    EXPECT_EQ(show(no_value.run(FormatCtdaStringParameter{})), failed(id, msg::kStringFormatInteger));
}

// Each row is one record signature, game, invocation kind and alias value, with the rendered
// result expected when no resolver is given.
TEST(FormatCtdaConditionAlias, UnresolvedTextsByRecordAndGame) {
    struct Row {
        std::string_view signature;
        std::uint8_t game;
        Call kind;
        std::int64_t v;
        std::string want;
    };
    const std::string warn = "<Warning: Could not resolve alias>";
    // Some patterns across the rows: -1 always gives empty Validate text; SummaryText -1 reads
    // "None" on kFo4 and kMorrowind but is empty on kSkyrim and kStarfield; SortKey renders 3 as
    // "00000003" and -1 as sixteen F digits; INFO and WEAP never warn, while PACK and SCEN do.
    const Row rows[] = {
        {"QUST", kSkyrim, Call::Validate, 3, "text:" + warn},
        {"QUST", kSkyrim, Call::Validate, -1, "text:"},
        {"QUST", kFo4, Call::Validate, -2, "text:"},
        {"QUST", kSkyrim, Call::Validate, -2, "text:" + warn},
        {"QUST", kSkyrim, Call::DisplayText, 3, "text:3 " + warn},
        {"QUST", kSkyrim, Call::DisplayText, -1, "text:None"},
        {"QUST", kFo4, Call::DisplayText, -2, "text:Player"},
        {"QUST", kStarfield, Call::SummaryText, -2, "text:Player"},
        {"QUST", kSkyrim, Call::DisplayText, -2, "text:-2 " + warn},
        {"QUST", kFo4, Call::SummaryText, -1, "text:None"},
        {"QUST", kMorrowind, Call::SummaryText, -1, "text:None"},
        {"QUST", kSkyrim, Call::SummaryText, -1, "text:"},
        {"QUST", kStarfield, Call::SummaryText, -1, "text:"},
        {"QUST", kSkyrim, Call::SummaryText, 3, "text:3"},
        {"QUST", kSkyrim, Call::EditText, 3, "text:3"},
        {"QUST", kSkyrim, Call::EditText, -1, "text:None"},
        {"QUST", kSkyrim, Call::SortKey, 3, "text:00000003"},
        {"QUST", kSkyrim, Call::SortKey, -1, "text:FFFFFFFFFFFFFFFF"},
        {"QUST", kSkyrim, Call::AlternateText, 3, "text:"},
        {"INFO", kSkyrim, Call::DisplayText, 3, "text:"},
        {"INFO", kFnv, Call::Validate, 3, "text:"},
        {"PACK", kSkyrim, Call::DisplayText, 4, "text:4 " + warn},
        {"SCEN", kFo4, Call::Validate, 4, "text:" + warn},
        {"WEAP", kSkyrim, Call::DisplayText, 4, "text:4"},
        {"WEAP", kSkyrim, Call::Validate, 4, "text:"},
    };
    // stored() marks the record as stored; every row depends on it, since the unstored call just
    // below returns empty text.
    for (const auto& r : rows)
        EXPECT_EQ(run<FormatCtdaConditionAlias>(call(r.signature, r.game, r.kind, i(r.v)).stored()), r.want)
            << r.signature << " game " << int(r.game) << " kind " << int(r.kind) << " " << r.v;

    // Without a stored record nothing is looked up.
    EXPECT_EQ(run<FormatCtdaConditionAlias>(call("QUST", kSkyrim, Call::Validate, i(3))), "text:");
    // A two-byte QNAM fails on its length before any lookup is made.
    EXPECT_EQ(run<FormatCtdaConditionAlias>(call("PACK", kSkyrim, Call::Validate, i(3)).sub("QNAM", {1, 2}).stored()),
              failed("format.ctda_condition_alias", "QNAM quest reference is shorter than four bytes"));
    // The subrecord is read even without a resolver; with one, its FormID is resolved as a quest.
    EXPECT_EQ(run<FormatCtdaConditionAlias>(call("SCEN", kSkyrim, Call::DisplayText, i(3)).sub("PNAM", {1, 2, 3}).stored()),
              failed("format.ctda_condition_alias", "PNAM quest reference is shorter than four bytes"));
    // PNAM carries le32(0xABC), and with the resolver alias 3 of that quest reads "003 Guard",
    // with the index zero-padded to three digits.
    EXPECT_EQ(run<FormatCtdaConditionAlias>(call("SCEN", kSkyrim, Call::DisplayText, i(3)).sub("PNAM", le32(0xABC)).stored(),
                                            resolver()),
              "text:003 Guard");
    const std::string id = "format.ctda_condition_alias";
    // A string value is rejected, and u(~0ull) fails the alias range check rather than wrapping
    // round to -1.
    EXPECT_EQ(run<FormatCtdaConditionAlias>(call("QUST", kSkyrim, Call::DisplayText, s("3"))),
              failed(id, "callback requires an integer value"));
    EXPECT_EQ(run<FormatCtdaConditionAlias>(call("QUST", kSkyrim, Call::DisplayText, u(~0ull))),
              failed(id, msg::kConditionAlias.range));
    EXPECT_EQ(run<FormatCtdaConditionAlias>(call("QUST", kSkyrim, Call::ParseEditText, i(3))),
              failed(id, msg::kConditionAlias.parse));
}

// Each text is parsed both by the handler and by parse_vmad_alias, and the loop requires the two
// to agree for each game.
TEST(FormatCtdaConditionAlias, ParsesAliasTexts) {
    struct Row {
        std::string_view text;
        std::uint8_t game;
        std::int64_t want;
    };
    // From the rows: "Player" becomes -2 only on kStarfield and kFo76, while a leading space
    // before "Player" drops the match; a leading number such as "012 Sheriff" gives 12; "5-2",
    // "-", "" and the out-of-range "99999999999" fall back to -1; an ideographic space before "8"
    // is skipped; INT32_MIN parses exactly.
    const Row rows[] = {
        {"Player", kStarfield, -2}, {"Player", kFo76, -2},   {"Player", kSkyrim, -1},     {" Player", kFo4, -1},
        {"None", kSkyrim, -1},      {" 12 ", kSkyrim, 12},   {"012 Sheriff", kSkyrim, 12}, {"abc", kSkyrim, -1},
        {"99999999999", kFo4, -1},  {"5-2", kSkyrim, -1},    {"-7", kSkyrim, -7},          {"-", kSkyrim, -1},
        {"", kSkyrim, -1},          {"\u3000" "8", kFnv, 8},  {"-2147483648", kSkyrim, -2147483648},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(run<FormatCtdaConditionAlias>(call("QUST", r.game, Call::ParseEditText, s(r.text))),
                  "int:" + std::to_string(r.want))
            << r.text;
        // parse_vmad_alias returns the bare number, while the handler wraps the same number as
        // "int:".
        EXPECT_EQ(parse_vmad_alias(r.text, r.game), r.want) << r.text;
    }
}

TEST(FormatCtdaConditionAlias, ResolvedTexts) {
    const auto res = resolver();
    auto quest = [&](std::uint8_t game, Call kind, std::int64_t v) {
        // For a QUST record the quest is the record's own FormID, so form_id is set to 0xABC after
        // the call is built.
        auto c = call("QUST", game, kind, i(v)).stored();
        c.form_id = 0xABC;
        return run<FormatCtdaConditionAlias>(c, res);
    };
    EXPECT_EQ(quest(kSkyrim, Call::DisplayText, 3), "text:003 Guard");
    EXPECT_EQ(quest(kSkyrim, Call::SummaryText, 3), "text:Guard");
    EXPECT_EQ(quest(kSkyrim, Call::EditText, 3), "text:003 Guard");
    EXPECT_EQ(quest(kSkyrim, Call::Validate, 3), "text:");
    // Alias 12 has an empty name, so only the padded index appears.
    EXPECT_EQ(quest(kSkyrim, Call::DisplayText, 12), "text:012");
    EXPECT_EQ(quest(kFo4, Call::SummaryText, 3), "text:003 Guard");
    // A missing alias: DisplayText puts the number before the warning, SummaryText and EditText
    // give only the number, and Validate gives only the warning.
    EXPECT_EQ(quest(kSkyrim, Call::DisplayText, 9), "text:9 <Warning: Quest Alias not found in \"MyQuest \"Q\"\">");
    EXPECT_EQ(quest(kSkyrim, Call::SummaryText, 9), "text:9");
    EXPECT_EQ(quest(kSkyrim, Call::EditText, 9), "text:9");
    EXPECT_EQ(quest(kSkyrim, Call::Validate, 9), "text:<Warning: Quest Alias not found in \"MyQuest \"Q\"\">");
    EXPECT_EQ(quest(kFo4, Call::DisplayText, -2), "text:Player");

    // A record that is not a quest.
    auto other = std::make_shared<FakeResolver>();
    FormLinkInfo npc;
    npc.signature = kQust;  // answered as a quest lookup, but without an alias list
    npc.summary_text = "Some NPC";
    // INFO records take their quest from info_quest rather than from the forms map.
    other->info_quest = npc;
    auto info = [&](Call kind) { return run<FormatCtdaConditionAlias>(call("INFO", kSkyrim, kind, i(3)).stored(), other); };
    // Because the answer lacks an alias list, the warning names it by its summary text as a
    // non-quest.
    EXPECT_EQ(info(Call::Validate), "text:<Warning: \"Some NPC\" is not a Quest record>");
    EXPECT_EQ(info(Call::DisplayText), "text:3 <Warning: \"Some NPC\" is not a Quest record>");
    EXPECT_EQ(info(Call::SummaryText), "text:3");
    EXPECT_EQ(info(Call::EditText), "text:3");
    // Without any quest for the INFO record, DisplayText falls back to empty text instead of a
    // warning.
    other->info_quest.reset();
    EXPECT_EQ(info(Call::DisplayText), "text:");
}

// ---------------------------------------------------------------------------------------------

TEST(QuestStageFormatters, UnresolvedTexts) {
    // Points the quest lookup at Parameter #1 of the scope built by scope_with.
    const nlohmann::json stage_config = {{"quest_path", "CTDA/P1"}};
    // A null config falls back to stage_config; the scope always holds 0xABC, but with no resolver
    // passed the quest stays unresolved.
    auto stage = [&](Call kind, FieldValue v, nlohmann::json c = nullptr) {
        auto hc = call("INFO", kSkyrim, kind, std::move(v));
        hc.config(c.is_null() ? stage_config : c).with_scope(scope_with(0xABC, {kQust}));
        return run<FormatCtdaQuestStage>(hc);
    };
    const std::string warn = "<Warning: Could not resolve Quest in Parameter #1>";
    EXPECT_EQ(stage(Call::Validate, i(10)), "text:" + warn);
    // Any negative stage counts as none: Validate accepts -1, while DisplayText and SummaryText
    // show "-1 NONE" and "-3 NONE".
    EXPECT_EQ(stage(Call::Validate, i(-1)), "text:");
    EXPECT_EQ(stage(Call::DisplayText, i(-1)), "text:-1 NONE");
    EXPECT_EQ(stage(Call::SummaryText, i(-3)), "text:-3 NONE");
    EXPECT_EQ(stage(Call::EditText, i(-1)), "text:-1");
    EXPECT_EQ(stage(Call::DisplayText, i(10)), "text:10 " + warn);
    EXPECT_EQ(stage(Call::EditText, i(10)), "text:10");
    // The 64-bit pattern of -1 gives sixteen F digits, the same as for condition aliases.
    EXPECT_EQ(stage(Call::SortKey, i(-1)), "text:FFFFFFFFFFFFFFFF");
    // Unlike FormatQuestAlias, this handler checks quest_path before it builds the sort key, so
    // SortKey fails on an empty config too.
    for (auto kind : {Call::SortKey, Call::Validate, Call::Normalize})
        EXPECT_EQ(stage(kind, i(1), nlohmann::json::object()),
                  failed("format.ctda_quest_stage", "record metadata callback requires string configuration `quest_path`"));

    auto linked = [&](Call kind, std::int64_t v, nlohmann::json c) {
        // PERK on kFo4 with no scope, so the path "Q" never finds a quest.
        return run<FormatLinkedQuestStage>(call("PERK", kFo4, kind, i(v)).config(std::move(c)));
    };
    // With allow_none false, -1 is only a stage number and gets the unresolved warning.
    nlohmann::json lc = {{"quest_path", "Q"}, {"source_name", "Quest"}, {"allow_none", false}, {"include_objectives", false}};
    EXPECT_EQ(linked(Call::Validate, -1, lc), "text:<Warning: Could not resolve Quest>");
    EXPECT_EQ(linked(Call::DisplayText, 5, lc), "text:5 <Warning: Could not resolve Quest>");
    EXPECT_EQ(linked(Call::SortKey, 5, lc), "text:00000005");
    // Setting allow_none to true makes -1 valid and shows it as "-1 NONE".
    lc["allow_none"] = true;
    EXPECT_EQ(linked(Call::Validate, -1, lc), "text:");
    EXPECT_EQ(linked(Call::DisplayText, -1, lc), "text:-1 NONE");
    lc.erase("allow_none");
    // allow_none is required: removing the key fails even SortKey.
    EXPECT_EQ(linked(Call::SortKey, 5, lc), failed("format.linked_quest_stage", "configuration key allow_none is not a boolean"));
    // Parsing does not read the config, so it succeeds even though allow_none is missing.
    EXPECT_EQ(run<FormatLinkedQuestStage>(call("PERK", kFo4, Call::ParseEditText, s("4")).config(lc)), "int:4");
}

TEST(QuestStageFormatters, ParsePrefixedNumbers) {
    struct Row {
        std::string_view text;
        std::string want;
    };
    // Both stage handlers share one stage parser; their failures differ only in the handler name
    // after "semantic handler".
    const std::string bad = "failed:semantic handler format.ctda_quest_stage failed: invalid quest stage: ";
    // Numbers must fit in 32-bit signed range: -2147483648 parses, while one step beyond either
    // end fails; "25 Done" keeps its leading number, and an empty text or one that starts with a
    // non-digit such as "x1" reports an empty string.
    const Row rows[] = {
        {"-1", "int:-1"},
        {"25 Done", "int:25"},
        {"  7\t", "int:7"},
        {"-", bad + "invalid digit found in string"},
        {"1-2", bad + "invalid digit found in string"},
        {"-2147483649", bad + "number too small to fit in target type"},
        {"2147483648", bad + "number too large to fit in target type"},
        {"-2147483648", "int:-2147483648"},
        {"", bad + "cannot parse integer from empty string"},
        {"x1", bad + "cannot parse integer from empty string"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(run<FormatCtdaQuestStage>(call("INFO", kSkyrim, Call::ParseEditText, s(r.text))), r.want) << r.text;
        // Swaps in the linked handler's name so one row table checks both handlers.
        std::string linked_want = r.want;
        if (linked_want.starts_with(bad))
            linked_want.replace(0, bad.size(),
                                "failed:semantic handler format.linked_quest_stage failed: invalid quest stage: ");
        EXPECT_EQ(run<FormatLinkedQuestStage>(call("PERK", kSkyrim, Call::ParseEditText, s(r.text))), linked_want)
            << r.text;
    }
    // A non-string value cannot be parsed as edit text.
    EXPECT_EQ(run<FormatCtdaQuestStage>(call("INFO", kSkyrim, Call::ParseEditText, i(1))),
              failed("format.ctda_quest_stage", msg::kConditionQuestStage.parse));
}

TEST(QuestStageFormatters, ResolvedTexts) {
    const auto res = resolver();
    // Stage lookup through the resolver, with include_objectives toggled per call and the quest
    // FormID placed in the sibling parameter.
    auto linked = [&](Call kind, std::int64_t v, bool objectives, std::uint32_t quest = 0xABC) {
        nlohmann::json c = {{"quest_path", "CTDA/P1"}, {"source_name", "Quest"}, {"allow_none", false},
                            {"include_objectives", objectives}};
        auto hc = call("PERK", kFo4, kind, i(v));
        hc.config(c).with_scope(scope_with(quest));
        return run<FormatLinkedQuestStage>(hc, res);
    };
    // Stage 10 has its name's spaces dropped and stage 40 has no name; Validate is empty once the
    // stage is found.
    EXPECT_EQ(linked(Call::DisplayText, 10, false), "text:010 Start");
    EXPECT_EQ(linked(Call::DisplayText, 40, false), "text:040");
    EXPECT_EQ(linked(Call::Validate, 10, false), "text:");
    // With objectives included, stage 20 is found through objective 20; without them, the same
    // number warns "Quest Stage not found".
    EXPECT_EQ(linked(Call::DisplayText, 20, true), "text:020 Find it");
    EXPECT_EQ(linked(Call::Validate, 20, false), "text:<Warning: Quest Stage not found in \"MyQuest \"Q\"\">");
    // Including objectives widens the warning text to "Stage/Objective".
    EXPECT_EQ(linked(Call::Validate, 30, true), "text:<Warning: Quest Stage/Objective not found in \"MyQuest \"Q\"\">");
    EXPECT_EQ(linked(Call::DisplayText, 30, true), "text:30 <Warning: Quest Stage/Objective not found in \"MyQuest \"Q\"\">");
    EXPECT_EQ(linked(Call::SummaryText, 30, true), "text:30");
    // 0x777 resolves to the NPC, which is not a quest.
    EXPECT_EQ(linked(Call::Validate, 30, true, 0x777), "text:<Warning: \"Some NPC\" is not a Quest record>");

    auto stage = [&](Call kind, std::int64_t v, std::uint32_t quest) {
        auto hc = call("INFO", kSkyrim, kind, i(v));
        hc.config({{"quest_path", "CTDA/P1"}}).with_scope(scope_with(quest));
        return run<FormatCtdaQuestStage>(hc, res);
    };
    EXPECT_EQ(stage(Call::DisplayText, 10, 0x777), "text:10 <Warning: \"Some NPC\" is not a Quest record>");
    // FormatCtdaQuestStage keeps the full label under SummaryText as well.
    EXPECT_EQ(stage(Call::SummaryText, 10, 0xABC), "text:010 Start");
    EXPECT_EQ(stage(Call::Validate, 11, 0xABC), "text:<Warning: Quest Stage not found in \"MyQuest \"Q\"\">");
    // 0x123 is missing from the resolver and gives the same warning as having no resolver at all.
    EXPECT_EQ(stage(Call::DisplayText, 10, 0x123), "text:10 <Warning: Could not resolve Quest in Parameter #1>");
}

// ---------------------------------------------------------------------------------------------

TEST(FormatQuestAlias, SpecialNamesAndUnresolvedTexts) {
    // The "record" source takes the quest from the record being formatted.
    const nlohmann::json record = {{"quest_source", "record"}};
    auto alias = [&](std::uint8_t game, Call kind, FieldValue v, nlohmann::json c = nullptr) {
        auto hc = call("QUST", game, kind, std::move(v));
        hc.config(c.is_null() ? record : c);
        return run<FormatQuestAlias>(hc);
    };
    // -1 reads "None" for each listed game.
    for (auto game : {kSkyrim, kFo3, kFnv, kFo4, kFo76, kOblivion, kMorrowind, kStarfield})
        EXPECT_EQ(alias(game, Call::DisplayText, i(-1)), "text:None") << int(game);
    // -2 is "Player" on kFo4 but a plain unresolved number on kSkyrim; -4 has a special name only
    // on kStarfield.
    EXPECT_EQ(alias(kFo4, Call::DisplayText, i(-2)), "text:Player");
    EXPECT_EQ(alias(kSkyrim, Call::DisplayText, i(-2)), "text:-2 <Warning: Could not resolve alias>");
    EXPECT_EQ(alias(kStarfield, Call::DisplayText, i(-4)), "text:Play Audio At Player(Voice Note)");
    EXPECT_EQ(alias(kFo4, Call::DisplayText, i(-4)), "text:-4 <Warning: Could not resolve alias>");
    EXPECT_EQ(alias(kSkyrim, Call::Validate, i(-1)), "text:");
    // This handler's unresolved warning includes the index in brackets, unlike
    // FormatCtdaConditionAlias.
    EXPECT_EQ(alias(kSkyrim, Call::Validate, i(5)), "text:<Warning: Could not resolve alias [5]>");
    EXPECT_EQ(alias(kSkyrim, Call::EditText, i(5)), "text:5");
    EXPECT_EQ(alias(kSkyrim, Call::SortKey, i(5), nlohmann::json::object()), "text:00000005");  // before the configuration

    struct Parse {
        std::string_view text;
        std::uint8_t game;
        std::string want;
    };
    // Special names depend on the game: "Dialogue For Scene" is -5 and "Non-Actor Track" is -3
    // only on kStarfield, and "Player" is -2 on kFo3 but -1 on kOblivion; unknown text gives -1.
    const Parse parses[] = {{"Dialogue For Scene", kStarfield, "int:-5"}, {"Dialogue For Scene", kSkyrim, "int:-1"},
                            {"Player", kFo3, "int:-2"},                   {"Player", kOblivion, "int:-1"},
                            {"17 Player", kFo4, "int:17"},                {"x", kFo4, "int:-1"},
                            {"None", kMorrowind, "int:-1"},               {"Non-Actor Track", kStarfield, "int:-3"}};
    for (const auto& p : parses) EXPECT_EQ(alias(p.game, Call::ParseEditText, s(p.text)), p.want) << p.text;

    const std::string id = "format.quest_alias";
    // The subrecord source reads the quest FormID from the named subrecord of the record.
    const nlohmann::json qnam = {{"quest_source", "subrecord"}, {"quest_signature", "QNAM"}};
    auto short_qnam = call("PACK", kSkyrim, Call::Validate, i(5));
    short_qnam.config(qnam).sub("QNAM", {1, 2, 3});
    // A three-byte QNAM fails whether or not the record is marked stored.
    EXPECT_EQ(run<FormatQuestAlias>(short_qnam), failed(id, "QNAM quest reference is shorter than four bytes"));
    EXPECT_EQ(run<FormatQuestAlias>(short_qnam.stored()), failed(id, "QNAM quest reference is shorter than four bytes"));
    // A QUST record without any QNAM is only unresolved, not an error, and the same holds when
    // there is no record at all.
    EXPECT_EQ(alias(kSkyrim, Call::Validate, i(5), qnam), "text:<Warning: Could not resolve alias [5]>");
    EXPECT_EQ(run<FormatQuestAlias>(call("PACK", kSkyrim, Call::Validate, i(5)).config(qnam).no_record()),
              "text:<Warning: Could not resolve alias [5]>");
    // A sibling path absent from the scope is treated as unresolved.
    EXPECT_EQ(alias(kSkyrim, Call::Validate, i(5), {{"quest_source", "sibling"}, {"quest_path", "Q"}}),
              "text:<Warning: Could not resolve alias [5]>");
    // Unknown sources are rejected, and the quoted name is escaped, so a"b appears as "a\"b".
    EXPECT_EQ(alias(kSkyrim, Call::Validate, i(5), {{"quest_source", "reference"}}),
              failed(id, "unknown quest-alias source \"reference\""));
    EXPECT_EQ(alias(kSkyrim, Call::Validate, i(5), {{"quest_source", "a\"b"}}), failed(id, "unknown quest-alias source \"a\\\"b\""));
    EXPECT_EQ(alias(kSkyrim, Call::ParseEditText, i(5)), failed(id, msg::kQuestAlias.parse));
}

TEST(FormatQuestAlias, ResolvedFromEachSource) {
    const auto res = resolver();
    // The quest is the record's own FormID 0xABC; on kFo4 both DisplayText and SummaryText give
    // "004 Target".
    auto hc = call("QUST", kFo4, Call::DisplayText, i(4));
    hc.form_id = 0xABC;
    hc.config({{"quest_source", "record"}});
    EXPECT_EQ(run<FormatQuestAlias>(hc, res), "text:004 Target");
    hc.as(Call::SummaryText);
    EXPECT_EQ(run<FormatQuestAlias>(hc, res), "text:004 Target");
    hc.as(Call::Validate);
    EXPECT_EQ(run<FormatQuestAlias>(hc, res), "text:");
    // emplace replaces the value with 6, an alias the quest lacks, so the warning carries "[6]".
    hc.as(Call::DisplayText).value.emplace(i(6));
    EXPECT_EQ(run<FormatQuestAlias>(hc, res), "text:6 <Warning: Quest Alias [6] not found in \"MyQuest \"Q\"\">");
    hc.as(Call::Validate);
    EXPECT_EQ(run<FormatQuestAlias>(hc, res), "text:<Warning: Quest Alias [6] not found in \"MyQuest \"Q\"\">");

    auto sub = call("FACT", kSkyrim, Call::EditText, i(3));
    // The QNAM bytes 0xBC 0x0A 0 0 encode 0xABC in little-endian order; the fifth byte 0xFF does
    // not stop resolution, and EditText gives the full label.
    sub.config({{"quest_source", "subrecord"}, {"quest_signature", "QNAM"}}).sub("QNAM", {0xBC, 0x0A, 0, 0, 0xFF}).stored();
    EXPECT_EQ(run<FormatQuestAlias>(sub, res), "text:003 Guard");
    auto sibling = call("QUST", kSkyrim, Call::DisplayText, i(3));
    // The sibling's accepted signatures are not used: its FormID is resolved as a quest.
    sibling.config({{"quest_source", "sibling"}, {"quest_path", "CTDA/P1"}})
        .with_scope(scope_with(0xABC, {core::Signature("NPC_")}));
    EXPECT_EQ(run<FormatQuestAlias>(sibling, res), "text:003 Guard");
}

TEST(FormatVmadObjectAlias, TextsByScopeAndResolver) {
    // form_id_path names where the quest FormID sits in the scope.
    const nlohmann::json config = {{"form_id_path", "CTDA/P1"}};
    auto alias = [&](Call kind, std::int64_t v, bool with_scope, semantic::SharedResolver r = nullptr) {
        auto hc = call("QUST", kSkyrim, kind, i(v));
        hc.config(config);
        if (with_scope) hc.with_scope(scope_with(0xABC, {kQust}));
        return run<FormatVmadObjectAlias>(hc, std::move(r));
    };
    // Without a scope every kind, SortKey included, gives empty text rather than a warning.
    for (auto kind : {Call::DisplayText, Call::SortKey, Call::Validate}) EXPECT_EQ(alias(kind, 2, false), "text:");
    EXPECT_EQ(alias(Call::Validate, 2, true), "text:<Warning: Could not resolve alias>");
    EXPECT_EQ(alias(Call::DisplayText, -1, true), "text:None");
    EXPECT_EQ(alias(Call::SortKey, 2, true), "text:00000002");
    // With the resolver, alias 3 reads "003 Guard" and its summary on kSkyrim is just "Guard".
    EXPECT_EQ(alias(Call::DisplayText, 3, true, resolver()), "text:003 Guard");
    EXPECT_EQ(alias(Call::SummaryText, 3, true, resolver()), "text:Guard");
    // Parsing needs no config: "None" gives -1, while Validate fails on the missing form_id_path.
    EXPECT_EQ(run<FormatVmadObjectAlias>(call("QUST", kSkyrim, Call::ParseEditText, s("None"))), "int:-1");
    EXPECT_EQ(run<FormatVmadObjectAlias>(call("QUST", kSkyrim, Call::Validate, i(1))),
              failed("format.vmad_object_alias", "record metadata callback requires string configuration `form_id_path`"));
}

TEST(QuestAliasHelpers, Labels) {
    // The index is zero-padded to three characters, the sign included (-1 gives "0-1"), and wider
    // numbers such as 1234 are kept whole; this label keeps the name as given, spaces and all.
    EXPECT_EQ(format_vmad_alias_label({12, "Guard"}), "012 Guard");
    EXPECT_EQ(format_vmad_alias_label({12, ""}), "012");
    EXPECT_EQ(format_vmad_alias_label({-1, " x "}), "0-1  x ");
    EXPECT_EQ(format_vmad_alias_label({1234, "A"}), "1234 A");
    EXPECT_EQ(format_indexed_label(5, " Start "), "005 Start");
    EXPECT_EQ(format_indexed_label(120, ""), "120");
    EXPECT_EQ(format_indexed_label(-1, "\u2003"), "0-1");
    EXPECT_EQ(format_indexed_label(7, "Kill the dragon"), "007 Kill the dragon");
}

// ---------------------------------------------------------------------------------------------

TEST(FormatCtdaContextQuestStage, UnresolvedTextsAndQuestSources) {
    const std::string id = "format.ctda_context_quest_stage";
    // Every call here is marked stored, so only no_record removes the record.
    auto ctx = [&](Call kind, FieldValue v, nlohmann::json c) {
        auto hc = call("INFO", kSkyrim, kind, std::move(v));
        hc.config(std::move(c)).stored();
        return hc;
    };
    // The "none" source never supplies a quest, so each kind behaves as unresolved.
    const nlohmann::json none = {{"quest_source", "none"}};
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, i(10), none)), "text:<Warning: Could not resolve Quest>");
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::DisplayText, i(10), none)),
              "text:10 <Warning: Could not resolve Quest>");
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::SummaryText, i(10), none)), "text:10");
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::EditText, i(10), none)), "text:10");
    // Sort keys are eight uppercase hex digits: 10 gives "0000000A".
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::SortKey, i(10), none)), "text:0000000A");
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::AlternateText, i(10), none)), "text:");

    const nlohmann::json subrecord = {{"quest_source", "subrecord"}, {"quest_signature", "QNAM"}};
    // For each kind, a missing record, an unknown source and a missing quest_source are all
    // rejected, SortKey included.
    for (auto kind : {Call::SortKey, Call::Validate, Call::DisplayText}) {
        EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(kind, i(1), subrecord).no_record()),
                  failed(id, msg::kNeedsSourceRecord));
        EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(kind, i(1), {{"quest_source", "owner"}})),
                  failed(id, "unknown quest source \"owner\""));
        EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(kind, i(1), nlohmann::json::object())),
                  failed(id, "record metadata callback requires string configuration `quest_source`"));
    }
    // The missing-record check comes first, so "owner" reports the missing record and not the
    // unknown source.
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, i(1), {{"quest_source", "owner"}}).no_record()),
              failed(id, msg::kNeedsSourceRecord));
    // A two-byte QNAM fails in field decoding with a plugin error instead of the handler's own
    // length message.
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, i(1), subrecord).sub("QNAM", {1, 2})),
              "failed:plugin operation failed: Invalid field encoding: expected 4 bytes for QNAM subrecord, got 2");
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, i(1), subrecord)), "text:<Warning: Could not resolve Quest>");
    // parent_fallback must be a JSON boolean; the integer 1 is refused.
    auto bad_fallback = subrecord;
    bad_fallback["parent_fallback"] = 1;
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, i(1), bad_fallback)),
              failed(id, "callback configuration `parent_fallback` must be a boolean"));

    struct Parse {
        std::string_view text;
        std::string want;
    };
    // This parser is unsigned 32-bit: 4294967295 (2^32-1) fits and 4294967296 does not; a leading
    // minus counts as a non-digit and gives the empty-string error.
    const Parse parses[] = {{" 20 Done", "uint:20"},
                            {"4294967295", "uint:4294967295"},
                            {"x", failed(id, "invalid quest stage: cannot parse integer from empty string")},
                            {"-3", failed(id, "invalid quest stage: cannot parse integer from empty string")},
                            {"4294967296", failed(id, "invalid quest stage: number too large to fit in target type")}};
    for (const auto& p : parses)
        EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::ParseEditText, s(p.text), nullptr)), p.want) << p.text;
}

TEST(FormatCtdaContextQuestStage, ResolvedFromEachSource) {
    auto res = resolver();
    // FormID of the record under test, 0xABC by default; 0 gives a record with no quest of its
    // own.
    auto ctx = [&](Call kind, std::int64_t v, nlohmann::json c, std::uint32_t form_id = 0xABC) {
        auto hc = call("INFO", kSkyrim, kind, i(v));
        hc.form_id = form_id;
        hc.config(std::move(c)).stored();
        return hc;
    };
    const nlohmann::json own = {{"quest_source", "record_form_id"}};
    for (auto kind : {Call::DisplayText, Call::SummaryText, Call::EditText})
        EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(kind, 10, own), res), "text:010 Start");
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, 10, own), res), "text:");
    // Stage 30 warns with "Stage/Objective", so this handler looks up objectives as well.
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, 30, own), res),
              "text:<Warning: Quest Stage/Objective not found in \"MyQuest \"Q\"\">");
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::Validate, 10, own, 0), res),
              "text:<Warning: Could not resolve Quest>");  // FormID 0 names no quest

    // The parent source reads parent_quest on the resolver, which starts unset, so the first call
    // warns.
    const nlohmann::json parent = {{"quest_source", "parent"}};
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::DisplayText, 10, parent), res),
              "text:10 <Warning: Could not resolve Quest>");
    res->parent_quest = 0xABC;
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::DisplayText, 10, parent), res), "text:010 Start");
    // Without a QNAM, parent_fallback true takes the parent quest set just above, while false
    // leaves the quest unresolved.
    nlohmann::json fallback = {{"quest_source", "subrecord"}, {"quest_signature", "QNAM"}, {"parent_fallback", true}};
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::DisplayText, 10, fallback), res), "text:010 Start");
    fallback["parent_fallback"] = false;
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::DisplayText, 10, fallback), res),
              "text:10 <Warning: Could not resolve Quest>");
    // A QNAM holding 0xABC resolves the quest even with the fallback off and a record FormID of 0.
    EXPECT_EQ(run<FormatCtdaContextQuestStage>(ctx(Call::DisplayText, 10, fallback, 0).sub("QNAM", le32(0xABC)), res),
              "text:010 Start");
}

TEST(OverlayCtdaQuest, StandsInForAnEmptyQuestParameter) {
    const std::string id = "overlay.ctda_quest";
    const nlohmann::json own = {{"quest_source", "record_form_id"}};
    // Fills the quest parameter from the record's own FormID 0xABC; the resolver is optional.
    auto overlay = [&](Call kind, FieldValue v, semantic::SharedResolver r = nullptr) {
        auto hc = call("INFO", kFo4, kind, std::move(v));
        hc.form_id = 0xABC;
        hc.config(own).stored();
        return run<OverlayCtdaQuest>(hc, std::move(r));
    };
    // A nonzero FormID or -1 counts as a filled parameter, so no overlay is given; a string is
    // rejected outright.
    for (auto kind : {Call::DisplayText, Call::SortKey, Call::Validate, Call::LinksTo, Call::EditText}) {
        EXPECT_EQ(overlay(kind, form(0x1234)), "none");
        EXPECT_EQ(overlay(kind, i(-1)), "none");
        EXPECT_EQ(overlay(kind, s("x")), failed(id, "callback requires an integer value"));
    }
    // 2^32 needs a 33rd bit, so it is refused.
    EXPECT_EQ(overlay(Call::DisplayText, u(1ull << 32)), failed(id, "callback value exceeds 32 bits"));
    // A zero parameter, whether form or unsigned, is overlaid by the record's quest 00000ABC as a
    // QUST form when no resolver is present; SortKey gives its hex, Validate warns, and LinksTo
    // and EditText give nothing.
    EXPECT_EQ(overlay(Call::DisplayText, form(0)), "form:00000ABC[QUST]");
    EXPECT_EQ(overlay(Call::SummaryText, u(0)), "form:00000ABC[QUST]");
    EXPECT_EQ(overlay(Call::SortKey, form(0)), "text:00000ABC");
    EXPECT_EQ(overlay(Call::Validate, form(0)), "text:<Warning: Could not resolve Quest>");
    EXPECT_EQ(overlay(Call::LinksTo, form(0)), "none");
    EXPECT_EQ(overlay(Call::EditText, form(0)), "none");

    // With the resolver the overlay shows the quest's display and summary texts and links to
    // 00000ABC.
    EXPECT_EQ(overlay(Call::DisplayText, form(0), resolver()), "text:MyQuest \"Q\"");
    EXPECT_EQ(overlay(Call::SummaryText, form(0), resolver()), "text:MyQuest");
    EXPECT_EQ(overlay(Call::Validate, form(0), resolver()), "text:");
    EXPECT_EQ(overlay(Call::LinksTo, form(0), resolver()), "link:00000ABC");

    // Clearing the value makes the overlay fail with kQuestOverlayFormId instead of returning
    // none.
    auto bare = call("INFO", kFo4, Call::DisplayText, form(0));
    bare.value.reset();
    EXPECT_EQ(run<OverlayCtdaQuest>(bare.config(own)), failed(id, msg::kQuestOverlayFormId));
    // No quest found: nothing overlaid.
    EXPECT_EQ(run<OverlayCtdaQuest>(call("INFO", kFo4, Call::DisplayText, form(0)).config({{"quest_source", "none"}})), "none");
}

TEST(FormatCtdaQuestObjective, TextsByParameterRecord) {
    const std::string id = "format.ctda_quest_objective";
    // The quest comes from Parameter #1, so objectives are looked up in whichever record the scope
    // names.
    auto objective = [&](Call kind, FieldValue v, std::uint32_t target, semantic::SharedResolver r = nullptr,
                         nlohmann::json c = {{"parameter_path", "CTDA/P1"}}) {
        auto hc = call("INFO", kFo4, kind, std::move(v));
        hc.config(std::move(c)).with_scope(scope_with(target));
        return run<FormatCtdaQuestObjective>(hc, std::move(r));
    };
    // Without a resolver the parameter record is unresolved; parsing "3" still works.
    EXPECT_EQ(objective(Call::Validate, i(2), 0xABC), "text:<Warning: Could not resolve Parameter 1>");
    EXPECT_EQ(objective(Call::DisplayText, i(2), 0xABC), "text:2 <Warning: Could not resolve Parameter 1>");
    EXPECT_EQ(objective(Call::ParseEditText, s("3"), 0xABC), "int:3");
    // SortKey and parsing ignore the empty config, but Validate needs parameter_path.
    EXPECT_EQ(objective(Call::SortKey, i(2), 0xABC, nullptr, nlohmann::json::object()), "text:00000002");
    EXPECT_EQ(objective(Call::ParseEditText, s("3"), 0xABC, nullptr, nlohmann::json::object()), "int:3");
    EXPECT_EQ(objective(Call::Validate, i(2), 0xABC, nullptr, nlohmann::json::object()),
              failed(id, "record metadata callback requires string configuration `parameter_path`"));
    EXPECT_EQ(objective(Call::Validate, i(2), 0x777, resolver()), "text:<Warning: \"Some NPC\" is not a Quest record>");
    // Objective 2 of 0xABC gives "002 Find it"; objective 9 is missing, so Validate warns and
    // EditText shows only the number.
    EXPECT_EQ(objective(Call::DisplayText, i(2), 0xABC, resolver()), "text:002 Find it");
    EXPECT_EQ(objective(Call::Validate, i(2), 0xABC, resolver()), "text:");
    EXPECT_EQ(objective(Call::Validate, i(9), 0xABC, resolver()), "text:<Warning: Quest Objective not found in \"MyQuest \"Q\"\">");
    EXPECT_EQ(objective(Call::EditText, i(9), 0xABC, resolver()), "text:9");
}

TEST(FormatCtdaVariableName, ParsesAndNamesScriptVariables) {
    const std::string id = "format.ctda_variable_name";
    auto res = std::make_shared<FakeResolver>();
    // All four forms share one NPC summary and differ only in script metadata: a proper script
    // with counter=1 and Done=2, a missing SCRI subrecord, an invalid script, and default
    // metadata.
    FormLinkInfo scripted;
    scripted.signature = core::Signature("NPC_");
    scripted.summary_text = "Scripted NPC";
    scripted.script_variables.kind = semantic::ScriptVariableMetadata::Kind::Script;
    scripted.script_variables.script_name = "MyScript";
    scripted.script_variables.variables = {{"counter", 1}, {"Done", 2}};
    res->forms[0x100] = scripted;
    FormLinkInfo missing = scripted;
    missing.script_variables = {semantic::ScriptVariableMetadata::Kind::MissingScriptSubrecord, {}, {}};
    res->forms[0x101] = missing;
    FormLinkInfo invalid = scripted;
    invalid.script_variables = {semantic::ScriptVariableMetadata::Kind::InvalidScript, {}, {}};
    res->forms[0x102] = invalid;
    FormLinkInfo silent = scripted;
    silent.script_variables = {};
    res->forms[0x103] = silent;

    auto var = [&](Call kind, FieldValue v, std::uint32_t target, semantic::SharedResolver r) {
        auto hc = call("INFO", kFnv, kind, std::move(v));
        hc.config({{"parameter_path", "CTDA/P1"}}).with_scope(scope_with(target));
        return run<FormatCtdaVariableName>(hc, std::move(r));
    };
    // Without a resolver.
    EXPECT_EQ(var(Call::ParseEditText, s("7"), 0x100, nullptr), "int:7");
    // A leading $ reads the rest as hex, so "$10" gives 16.
    EXPECT_EQ(var(Call::ParseEditText, s("$10"), 0x100, nullptr), "int:16");
    // Without a resolver, "0" and a variable name both fail with kParameterNotRecord.
    EXPECT_EQ(var(Call::ParseEditText, s("0"), 0x100, nullptr), failed(id, msg::kParameterNotRecord));
    EXPECT_EQ(var(Call::ParseEditText, s("Counter"), 0x100, nullptr), failed(id, msg::kParameterNotRecord));
    EXPECT_EQ(var(Call::Validate, i(1), 0x100, nullptr), "text:<Warning: Could not resolve Parameter 1>");
    EXPECT_EQ(var(Call::EditText, i(1), 0x100, nullptr), "text:1");
    EXPECT_EQ(var(Call::ParseEditText, i(1), 0x100, nullptr), failed(id, msg::kVariableName.parse));

    // With one.
    EXPECT_EQ(var(Call::ParseEditText, s(" COUNTER "), 0x100, res), "int:1");
    // The error quotes the text as typed, leading space included, and names the record by its
    // summary text.
    EXPECT_EQ(var(Call::ParseEditText, s(" Nope"), 0x100, res), failed(id, "Variable \" Nope\" was not found in \"Scripted NPC\""));
    EXPECT_EQ(var(Call::DisplayText, i(2), 0x100, res), "text:Done");
    EXPECT_EQ(var(Call::Validate, i(2), 0x100, res), "text:");
    // A missing index names the script from script_name in the warning.
    EXPECT_EQ(var(Call::DisplayText, i(5), 0x100, res), "text:5 <Warning: Variable Index not found in \"MyScript\">");
    // The missing-SCRI and invalid-script kinds give their own warnings, and parsing a name fails
    // with the same texts.
    EXPECT_EQ(var(Call::Validate, i(5), 0x101, res), "text:<Warning: \"Scripted NPC\" does not contain a SCRI subrecord>");
    EXPECT_EQ(var(Call::DisplayText, i(5), 0x102, res), "text:5 <Warning: \"Scripted NPC\" does not have a valid script>");
    EXPECT_EQ(var(Call::ParseEditText, s("x"), 0x101, res), failed(id, "\"Scripted NPC\" does not contain a SCRI subrecord"));
    EXPECT_EQ(var(Call::ParseEditText, s("x"), 0x102, res), failed(id, "\"Scripted NPC\" does not have a valid script"));
    // Default metadata fails DisplayText, Validate and Normalize, but SortKey and numeric parsing
    // still succeed; only a name fails to parse.
    for (auto kind : {Call::DisplayText, Call::Validate, Call::Normalize})
        EXPECT_EQ(var(kind, i(1), 0x103, res), failed(id, msg::kNoScriptMetadata));
    EXPECT_EQ(var(Call::SortKey, i(1), 0x103, res), "text:00000001");
    EXPECT_EQ(var(Call::ParseEditText, s("x"), 0x103, res), failed(id, msg::kNoScriptMetadata));
    EXPECT_EQ(var(Call::ParseEditText, s("3"), 0x103, res), "int:3");
}

// A resolver that only reads: the quest 0xABC with stage 10.
class QuestOnly : public semantic::FormLinkResolver {
public:
    // Answers only 0xABC and gives nothing but a stage list, with no signature or texts.
    std::optional<FormLinkInfo> lookup_form_id(const semantic::RecordIdentity&, std::uint32_t id,
                                               std::span<const core::Signature>) const override {
        if (id != 0xABC) return std::nullopt;
        FormLinkInfo quest;
        quest.stages = std::vector<semantic::QuestStageInfo>{{10, "Start"}};
        return quest;
    }
};

// Handlers keep no state: one instance answers many threads at once.
TEST(QuestFormatters, OneInstanceServesParallelInvocations) {
    // The handler is const and built once, so every thread calls run on the same instance.
    const FormatCtdaQuestStage stage(std::make_shared<QuestOnly>());
    // The call is built once by an immediately invoked lambda and shared read-only by all threads.
    const auto c = [] {
        auto hc = call("INFO", kSkyrim, Call::DisplayText, i(10));
        hc.config({{"quest_path", "CTDA/P1"}}).with_scope(scope_with(0xABC));
        return hc;
    }();
    std::vector<std::thread> threads;
    std::array<int, 4> wrong{};
    // Each thread counts its wrong results in its own slot, so no counter is written by two
    // threads; 4 threads with 500 runs each, where every run must give "text:010 Start".
    for (std::size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 500; ++n) wrong[t] += show(c.run(stage)) != "text:010 Start";
        });
    for (auto& th : threads) th.join();
    // All four counts must stay zero.
    EXPECT_EQ(wrong, (std::array<int, 4>{}));
}

}  // namespace quest_formatters_cases
}  // namespace
}  // namespace orvex::handlers

/*
 * Tests the after-set callbacks that RecordEditor::set, insert and remove run: per-node bindings
 * at changed schema nodes, and record-level bindings. Each callback is a ScriptedHandler
 * registered through context_with. Log records every invocation as one line of binding path, new
 * value, previous value and subrecord index, so tests can assert both the order and the arguments
 * of the calls. Handlers answer with a replacement value, a list of HandlerMutation entries or
 * nothing, and the tests check the resulting DATA or counter bytes. Refusals compare state()
 * before and after, so a failing handler or mutation must leave the record, the value cache and
 * the codec count unchanged.
 */
#include <gtest/gtest.h>

#include "edit_fixtures.hpp"
#include "mutation_fixtures.hpp"

namespace orvex::edit {
namespace {

using namespace test;
using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;
using M = HandlerMutation;

// A handler that logs "binding path: value / previous @index" and answers what the test says.
struct Log {
    // One line per invocation, appended in call order and cleared by the tests between edits.
    std::vector<std::string> calls;
    // The default answer is an empty HandlerOutput, so a logging handler changes nothing.
    std::shared_ptr<ScriptedHandler> handler(std::string id, std::function<HandlerOutput(const HandlerInvocation&)> answer =
                                                                 [](const HandlerInvocation&) { return HandlerOutput(); }) {
        // Captures `this`, so the Log must outlive every editor that can call the handler.
        return std::make_shared<ScriptedHandler>(id, [this, answer](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
            EXPECT_EQ(inv.kind, semantic::InvocationKind::AfterSet);
            // A "-" marks an absent value, previous value or subrecord index, as for an insertion
            // or a record-level call.
            calls.push_back(inv.binding->path + ": " + (inv.value ? show(*inv.value) : "-") + " / " +
                            (inv.previous ? show(*inv.previous) : "-") + " @" +
                            (inv.subrecord_index ? std::to_string(*inv.subrecord_index) : "-"));
            return answer(inv);
        });
    }
};

// Wraps a mutation list as a handler answer.
HandlerOutput mutations(std::vector<M> list) { return HandlerOutput(HandlerOutput::Mutations{std::move(list)}); }

O data(std::uint64_t a, std::int64_t mode, std::uint32_t ref, double f = 1.5) {
    // A DATA value has four members. The dumps show them as 11 bytes: a as 2 bytes, mode as 1, ref
    // as 4, and f as 4, so 1.5f appears as 00 00 C0 3F.
    return st({O::from_uint(a), O::from_int(mode), O::from_form_id(ref), O::from_float(f)});
}

// What an editor holds, for checking that a failed edit changed nothing.
std::vector<std::string> state(const RecordEditor& e) {
    // The record dump, then the cache dump, then the codec list count, compared as one vector.
    auto out = dump(e.record());
    for (auto& line : dump(e.value_cache())) out.push_back(line);
    out.push_back("codecs " + std::to_string(e.codecs().size()));
    return out;
}

TEST(PerNodeAfterSet, ChangedNodesRunInnermostFirst) {
    Log log;
    auto ctx = context_with(kMutRecords,
                            {built_in(kData, "def.after_set", "h.log"), built_in(kA, "def.after_set", "h.log"),
                             built_in(std::string(kData) + "/payload", "def.after_set", "h.log"),
                             built_in(kMode, "def.after_set", "h.log")},
                            {log.handler("h.log")});
    auto source = mut_sample();
    auto editor = open_editor(ctx, source);
    // Only A changes from 5 to 6. The mode handler is not called, so a plain 1 compares equal to
    // the decoded e1. The order is member, payload, then the record-level binding; @9 is DATA's
    // subrecord index.
    ASSERT_EQ(error_of(editor.set(kData, 0, data(6, 1, 0x14))), "ok");
    EXPECT_EQ(log.calls, (std::vector<std::string>{
                             std::string(kA) + ": 6u / 5u @9",
                             std::string(kData) + "/payload: {6u,1,#20,1.5f} / {5u,e1,#20,1.5f} @9",
                             // The record-level pass: the binding at the changed subrecord.
                             std::string(kData) + ": {6u,1,#20,1.5f} / {5u,e1,#20,1.5f} @9",
                         }));
    // An equal value runs nothing of the per-node pass.
    log.calls.clear();
    // Setting the same value again calls only the record-level DATA binding, with equal value and
    // previous value.
    ASSERT_EQ(error_of(editor.set(kData, 0, data(6, 1, 0x14))), "ok");
    EXPECT_EQ(log.calls, std::vector<std::string>{std::string(kData) + ": {6u,1,#20,1.5f} / {6u,1,#20,1.5f} @9"});

    // A new occurrence runs every binding of every node, without a previous value.
    log.calls.clear();
    auto bare = make_record({{"EDID", zstr("x")}}, "TEST");
    auto e2 = open_editor(ctx, bare);
    // With only EDID before it, DATA lands at subrecord 1. All four bindings run, and the second
    // call is the mode member after A.
    ASSERT_EQ(error_of(e2.insert(kData, data(1, 0, 0))), "ok");
    EXPECT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[1], std::string(kMode) + ": 0 / - @1");
}

TEST(PerNodeAfterSet, AnswersAndLocalMutations) {
    struct Case {
        std::string name;
        std::string bound;  // where the handler is bound
        HandlerOutput answer;
        O value;            // set over DATA {5, On, 0x14, 1.5}
        std::string data;   // the DATA bytes after the edit, or the error
    };
    // Each case starts from DATA {5, mode 1, 0x14, 1.5}. The handler can replace A, assign or
    // reset siblings, or assign only if the current value equals the first argument. In the "equal
    // across signs" case, the unsigned 1 matches the signed mode 1 and 0 is written. A sibling the
    // caller changed in the same edit keeps the caller's value.
    const std::vector<Case> cases = {
        {"value replaces", kA, HandlerOutput(HandlerOutput::Value{FieldValue::from_uint(9)}), data(6, 1, 0x14),
         "DATA:09 00 01 14 00 00 00 00 00 C0 3F"},
        // Handler numbers become the enumeration and form id the nodes take.
        {"sibling assignments", kA, mutations({M{kMode, M::Assign{O::from_uint(0), 0}}, M{kRef, M::Assign{O::from_uint(0), 0}}}),
         data(6, 1, 0x14), "DATA:06 00 00 00 00 00 00 00 00 C0 3F"},
        {"reset of an unchanged sibling", kMode, mutations({M{kRef, M::ResetToDefault{0}}}), data(5, 0, 0x14),
         "DATA:05 00 00 00 00 00 00 00 00 C0 3F"},
        // The caller changed the sibling in the same edit: the caller's value stays.
        {"reset of a changed sibling", kMode, mutations({M{kRef, M::ResetToDefault{0}}}), data(5, 0, 0x99),
         "DATA:05 00 00 99 00 00 00 00 00 C0 3F"},
        {"assignment to a changed sibling", kA, mutations({M{kMode, M::Assign{O::from_uint(1), 0}}}), data(6, 0, 0x14),
         "DATA:06 00 00 14 00 00 00 00 00 C0 3F"},
        {"assignment if equal across signs", kA, mutations({M{kMode, M::AssignIfEqual{O::from_uint(1), O::from_uint(0), 0}}}),
         data(6, 1, 0x14), "DATA:06 00 00 14 00 00 00 00 00 C0 3F"},
        {"assignment if equal, differing", kA, mutations({M{kMode, M::AssignIfEqual{O::from_uint(2), O::from_uint(0), 0}}}),
         data(6, 1, 0x14), "DATA:06 00 01 14 00 00 00 00 00 C0 3F"},
        {"reset of a second place", kMode, mutations({M{kRef, M::ResetToDefault{1}}}), data(5, 0, 0x14),
         "field occurrence 1 does not exist for " + std::string(kRef)},
        {"reset outside the value", kMode, mutations({M{kKsiz, M::ResetToDefault{0}}}), data(5, 0, 0x14),
         "semantic handler edit.reset_sibling_default failed: schema-native default mutation for " + std::string(kKsiz) +
             " escaped its value container"},
        {"value with mutations", kA, HandlerOutput(HandlerOutput::ValueWithMutations{}), data(6, 1, 0x14),
         "semantic handler def.after_set failed: after-set handler returned an invalid result"},
    };
    // A fresh Log, context and editor for each case keep bindings and calls from leaking between
    // cases.
    for (const auto& c : cases) {
        Log log;
        auto ctx = context_with(kMutRecords, {built_in(c.bound, "def.after_set", "h.x")},
                                {log.handler("h.x", [&](const HandlerInvocation&) { return c.answer; })});
        auto source = mut_sample();
        auto editor = open_editor(ctx, source);
        const auto before = state(editor);
        const std::string r = error_of(editor.set(kData, 0, c.value));
        // Subrecord 9 is DATA. On failure the error text is compared instead, and the editor state
        // must be as before.
        EXPECT_EQ(r == "ok" ? dump(editor.record())[9] : r, c.data) << c.name;
        if (r != "ok") {
            EXPECT_EQ(state(editor), before) << c.name;
        }
    }

    // A new occurrence holds what the caller gave: a sibling reset leaves it.
    auto reset = std::make_shared<ScriptedHandler>("h.reset", [](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        return mutations({M{kRef, M::ResetToDefault{0}}});
    });
    auto ctx = context_with(kMutRecords, {built_in(kMode, "def.after_set", "h.reset")}, {reset});
    auto bare = make_record({{"EDID", zstr("x")}}, "TEST");
    auto editor = open_editor(ctx, bare);
    ASSERT_EQ(error_of(editor.insert(kData, data(1, 1, 0x99))), "ok");
    EXPECT_EQ(dump(editor.record())[1], "DATA:01 00 01 99 00 00 00 00 00 C0 3F");
}

// Answers as the count synchronisation does for a nested counter: the length of the new array
// value, or else the number of subrecords with the configured signature in the record given.
std::shared_ptr<ScriptedHandler> counter_handler() {
    return std::make_shared<ScriptedHandler>("h.count", [](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        // at() requires counter_path, and value_signature is needed only when the value is not an
        // array.
        const auto& config = *inv.configuration;
        std::uint64_t n = 0;
        // A removal passes no value, so the count comes from the signature tally instead.
        if (const auto* a = inv.value != nullptr ? inv.value->get_if<semantic::ArrayValue>() : nullptr) {
            n = a->elements.size();
        } else {
            const std::string counted = config.at("value_signature").get<std::string>();
            // writable_record is the whole record or the enclosing repetition, depending on where
            // the binding sits, so the same handler counts at either scope.
            for (const auto& s : inv.writable_record->subrecords) n += s.signature.to_string() == counted ? 1 : 0;
        }
        return mutations({M{config.at("counter_path").get<std::string>(), M::Assign{O::from_uint(n), 0}}});
    });
}

TEST(RecordAfterSet, CountersFollowTheirLists) {
    // KWDA's count goes from the array length into KSIZ. The HEAD groups are counted into KSIZ as
    // well, and each group's CTDAs into its TAIL.
    auto ctx = context_with(kMutRecords,
                            {built_in(std::string(kKwda) + "/payload", "def.after_set", "h.count",
                                      {{"counter_path", std::string(kKsiz) + "/payload"}}),
                             built_in(kGroups, "def.after_set", "h.count",
                                      {{"counter_path", std::string(kKsiz) + "/payload"}, {"value_signature", "HEAD"}}),
                             built_in(kConditions, "def.after_set", "h.count",
                                      {{"counter_path", kTail}, {"value_signature", "CTDA"}})},
                            {counter_handler()});
    // A keyword list inserted without its counter gets one.
    auto bare = make_record({{"EDID", zstr("x")}}, "TEST");
    auto editor = open_editor(ctx, bare);
    // Three keywords produce a new KSIZ of 3, placed before KWDA.
    ASSERT_EQ(error_of(editor.insert(kKwda, arr({O::from_form_id(1), O::from_form_id(2), O::from_form_id(3)}))), "ok");
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"EDID:78 00", "KSIZ:03 00 00 00", "KWDA:01 00 00 00 02 00 00 00 03 00 00 00"}));
    EXPECT_EQ(cached(dump(editor.value_cache()), kKsiz), std::vector<std::string>{"0=3u"});

    // A list bound at its repeat counts over the whole record; a list nested in a repetition
    // counts within that repetition.
    auto source = mut_sample();
    auto e2 = open_editor(ctx, source);
    // The sample has two HEAD groups, so inserting one makes KSIZ 3 and removing occurrence 1
    // brings it back to 2.
    ASSERT_EQ(error_of(e2.insert(kHead, O::from_uint(3))), "ok");
    EXPECT_EQ(dump(e2.record())[1], "KSIZ:03 00 00 00");
    ASSERT_EQ(error_of(e2.remove(kHead, 1)), "ok");
    EXPECT_EQ(dump(e2.record())[1], "KSIZ:02 00 00 00");
    // The new CTDA 12 (0C) joins the first group, whose TAIL becomes 3. The second group's CTDA
    // has no TAIL and does not affect the count.
    ASSERT_EQ(error_of(e2.insert(kCtda, O::from_uint(12))), "ok");
    EXPECT_EQ(dump(e2.record()), (std::vector<std::string>{"EDID:78 00", "KSIZ:02 00 00 00", "KWDA:01 00 00 00 02 00 00 00",
                                                           "HEAD:01", "CTDA:0A", "CTDA:0B", "CTDA:0C", "TAIL:03", "HEAD:02",
                                                           "CTDA:14", "DATA:05 00 01 14 00 00 00 00 00 C0 3F"}));
}

TEST(RecordAfterSet, ValuesPreviousValuesAndIndices) {
    Log log;
    auto ctx = context_with(kMutRecords,
                            {built_in("TEST", "def.after_set", "h.log"), built_in(kCtda, "def.after_set", "h.log"),
                             built_in(kConditions, "def.after_set", "h.log")},
                            {log.handler("h.log", [&](const HandlerInvocation& inv) {
                                 std::string sigs;
                                 for (const auto& s : inv.writable_record->subrecords) sigs += s.signature.to_string() + " ";
                                 log.calls.back() += " in " + sigs;
                                 return HandlerOutput();
                             })});
    auto source = mut_sample();
    auto editor = open_editor(ctx, source);
    // Occurrence 1 of CTDA previously held 11 (0B).
    ASSERT_EQ(error_of(editor.set(kCtda, 1, O::from_uint(12))), "ok");
    EXPECT_EQ(log.calls, (std::vector<std::string>{
                             "TEST: - / - @- in EDID KSIZ KWDA HEAD CTDA CTDA TAIL HEAD CTDA DATA ",
                             // Bound at the changed path inside a repetition: its own index there.
                             std::string(kCtda) + ": 12u / 11u @0 in CTDA ",
                             // Bound at the nested repeat: the enclosing group's subrecords.
                             std::string(kConditions) + ": - / - @- in HEAD CTDA CTDA TAIL ",
                         }));
    // An insertion has no previous value; a removal gives the removed value as previous and
    // nothing else, also for the last occurrence.
    log.calls.clear();
    ASSERT_EQ(error_of(editor.insert(kCtda, O::from_uint(13))), "ok");
    EXPECT_EQ(log.calls[1], std::string(kCtda) + ": 13u / - @0 in CTDA ");
    log.calls.clear();
    // Occurrence 3 is the CTDA of the second group, holding 20 (0x14).
    ASSERT_EQ(error_of(editor.remove(kCtda, 3)), "ok");
    EXPECT_EQ(log.calls[1], std::string(kCtda) + ": - / 20u @- in ");  // its repetition went with it
}

TEST(RecordAfterSet, RefusalsLeaveTheEditorAsItWas) {
    // A declarative binding at the record level. member_declarative is the same binding moved to
    // member A.
    schema::CallbackBinding declarative;
    declarative.path = "TEST";
    declarative.callback_id = "def.after_set";
    declarative.implementation.value = schema::CallbackImplementation::Declarative{};
    schema::CallbackBinding member_declarative = declarative;
    member_declarative.path = kA;
    // Builds a handler that returns the fixed output regardless of the invocation.
    const auto answer = [](HandlerOutput out) {
        return std::make_shared<ScriptedHandler>("h.x", [out](const HandlerInvocation&) -> SemanticResult<HandlerOutput> { return out; });
    };
    struct Case {
        std::vector<schema::CallbackBinding> bindings;
        HandlerOutput output;
        std::string error;
    };
    // A group sort needs a plugin-level transaction, and an Integer is not a valid record-level
    // answer. When a SyncCounter is followed by a raw removal that fails, the counter change is
    // dropped too. A declarative binding is refused at record level but accepted on a member.
    const std::vector<Case> cases = {
        {{built_in(kData, "def.after_set", "h.x")}, HandlerOutput(HandlerOutput::SortInfoGroup{}),
         "semantic handler edit.sort_info_group failed: INFO group sorting requires a plugin-level edit transaction"},
        {{built_in("TEST", "def.after_set", "h.x")}, HandlerOutput(HandlerOutput::Integer{1}),
         "semantic handler def.after_set failed: record-level after-set callback returned an invalid result"},
        // A mutation after one that succeeded fails: both are dropped.
        {{built_in("TEST", "def.after_set", "h.x")},
         mutations({M{kKsiz, M::SyncCounter{0, 9, false}}, M{"TEST", M::RemoveRawBySignature{core::Signature("KWDA")}}}),
         "semantic handler def.after_load failed: raw signature removal for TEST must run before initial decoding"},
        {{declarative}, HandlerOutput(), "semantic handler def.after_set failed: record-level after-set callback is not executable"},
        {{member_declarative}, HandlerOutput(), "ok"},
    };
    for (const auto& c : cases) {
        auto ctx = context_with(kMutRecords, c.bindings, {answer(c.output)});
        ctx.set_inline_encoding(semantic::InlineEncoding::PreferUtf8);
        auto source = mut_sample();
        auto editor = open_editor(ctx, source);
        const auto before = state(editor);
        // The same DATA change in every case, so only the binding and the answer differ.
        EXPECT_EQ(error_of(editor.set(kData, 0, data(6, 1, 0x14))), c.error);
        if (c.error != "ok") {
            EXPECT_EQ(state(editor), before) << c.error;
        }
    }
}

}  // namespace
}  // namespace orvex::edit

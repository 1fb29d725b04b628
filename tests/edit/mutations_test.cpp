/*
 * Tests of how handler mutation lists change a record, run through MutationApplier at the record
 * level and inside repeat scopes, then through after-load and after-set handlers of an opened
 * editor. apply_to_copy starts a Transaction from the editor's open record and lets the applier
 * write into it, so every case starts from the same record and only the copy's subrecords and
 * cache are dumped. Expected dumps are mostly built by splicing the base dump with `with`. Each
 * case compares the error text and, only when it expects "ok", the dumped record. Cache checks go
 * through cached(), which keeps one path's "n=value" entries in occurrence order.
 */
#include <gtest/gtest.h>

#include "edit/mutations.hpp"
#include "edit_fixtures.hpp"
#include "mutation_fixtures.hpp"

namespace orvex::edit {
namespace {

using namespace test;
using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;
using semantic::RepeatScope;
using M = HandlerMutation;

// Applies the mutations at the record level (or in `scope`) to a copy of the editor's record.
struct Applied {
    // Starts as "ok", so a successful run needs no assignment and compares equal to a case's
    // default error.
    std::string error = "ok";
    // One "SIG:hex bytes" line per subrecord of the copy, in record order.
    std::vector<std::string> record;
    // Lines of the form "path#n=value", read back per path by cached().
    std::vector<std::string> cache;
};

// Without a scope the whole list goes through apply_all at once; with one, each mutation goes
// through apply_in_scope on its own and the loop stops at the first failure, so the reported error
// is the first one.
Applied apply_to_copy(const RecordEditor& editor, std::vector<M> mutations, std::vector<RepeatScope> scope = {}) {
    // The applier reads the editor's open record and writes into this transaction; the results are
    // read from copy.record and copy.cache.
    Transaction copy = Transaction::begin(editor.open_record());
    MutationApplier applier(editor.open_record(), copy);
    SemanticResult<void> r;
    if (scope.empty()) {
        r = applier.apply_all(std::move(mutations));
    } else {
        for (auto& m : mutations) {
            r = applier.apply_in_scope(scope, std::move(m));
            if (!r) break;
        }
    }
    Applied out;
    // Only the first failing result's text is kept; the record and cache are dumped either way.
    if (!r) out.error = r.error().to_string();
    out.record = dump(copy.record);
    out.cache = dump(copy.cache);
    return out;
}

// Removes `removed` lines starting at index `at`, then inserts `inserted` at that same index; at +
// removed must not pass the end. With the sample dump (0 EDID … 9 DATA), with(base, 9, {"DATA:…"},
// 1) replaces DATA, and with(base, 6, {"CTDA:09"}) puts a line in front of the first TAIL without
// removing anything.
std::vector<std::string> with(std::vector<std::string> lines, std::size_t at, std::vector<std::string> inserted,
                              std::size_t removed = 0) {
    // Erasing first keeps `at` valid for the insertion that follows.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(at + removed));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    return lines;
}

// Base dump indices: 0 EDID, 1 KSIZ, 2 KWDA, 3 HEAD 1, 4 CTDA 10, 5 CTDA 11, 6 TAIL, 7 HEAD 2, 8
// CTDA 20, 9 DATA. Conditional assignments that do not match leave the record unchanged and still
// report "ok". A counter synchronised to 0 is removed when its flag is true and written as 0 when
// it is false. CTDA 9 lands at index 6, after the first run of conditions. Removing every CTDA
// affects both groups. Group occurrence 1 covers indices 7 and 8. DATA {5, On, 0x14, 1.5} dumps as
// 05 00 | 01 | 14 00 00 00 | 00 00 C0 3F, so assigning A = 9 changes only the first byte.
TEST(RecordMutations, EachKindAtTheRecordLevel) {
    auto ctx = make_context(kMutRecords);
    auto source = mut_sample();
    auto editor = open_editor(ctx, source);
    const auto base = dump(editor.record());

    struct Case {
        std::string name;
        std::vector<M> mutations;
        std::vector<std::string> record;
        std::string error = "ok";
    };
    const std::vector<Case> cases = {
        {"empty list", {}, base},
        // Handler numbers become the enumeration, form id and float the schema stores.
        {"assign members",
         {M{kMode, M::Assign{O::from_uint(0), 0}}, M{kRef, M::Assign{O::from_uint(0), 0}},
          M{kFloat, M::Assign{O::from_bytes({0, 0, 0, 0}), 0}}},
         with(base, 9, {"DATA:05 00 00 00 00 00 00 00 00 00 00"}, 1)},
        {"assign equal value", {M{kA, M::Assign{O::from_int(5), 0}}}, base},
        {"assign if equal, differing", {M{kA, M::AssignIfEqual{O::from_uint(6), O::from_uint(9), 0}}}, base},
        {"assign if equal", {M{kA, M::AssignIfEqual{O::from_int(5), O::from_uint(9), 0}}},
         with(base, 9, {"DATA:09 00 01 14 00 00 00 00 00 C0 3F"}, 1)},
        {"insert value after the earlier run", {M{kCtda, M::InsertValue{O::from_uint(9)}}}, with(base, 6, {"CTDA:09"})},
        {"sync counter replaces", {M{kKsiz, M::SyncCounter{0, 5, true}}}, with(base, 1, {"KSIZ:05 00 00 00"}, 1)},
        {"sync counter removes", {M{kKsiz, M::SyncCounter{0, 0, true}}}, with(base, 1, {}, 1)},
        {"sync counter of 0 kept", {M{kKsiz, M::SyncCounter{0, 0, false}}}, with(base, 1, {"KSIZ:00 00 00 00"}, 1)},
        {"remove then sync inserts",
         {M{kKsiz, M::RemoveOccurrence{0}}, M{kKsiz, M::SyncCounter{0, 3, true}}},
         with(base, 1, {"KSIZ:03 00 00 00"}, 1)},
        {"assign or insert keeps", {M{kKsiz, M::AssignOrInsert{O::from_uint(9), 0, true}}}, base},
        {"assign or insert removes", {M{kKsiz, M::AssignOrInsert{O::from_uint(9), 0, false}}}, with(base, 1, {}, 1)},
        {"remove all", {M{kCtda, M::RemoveAllOccurrences{}}},
         {"EDID:78 00", "KSIZ:02 00 00 00", "KWDA:01 00 00 00 02 00 00 00", "HEAD:01", "TAIL:07", "HEAD:02",
          "DATA:05 00 01 14 00 00 00 00 00 C0 3F"}},
        {"remove container", {M{kGroups, M::RemoveContainer{}}},
         {"EDID:78 00", "KSIZ:02 00 00 00", "KWDA:01 00 00 00 02 00 00 00", "DATA:05 00 01 14 00 00 00 00 00 C0 3F"}},
        {"remove repetition", {M{kGroup, M::RemoveContainerOccurrence{1}}}, with(base, 7, {}, 2)},
        {"flags path", {M{"test", M::SetRecordFlags{1}}}, base,
         "semantic handler def.after_load failed: record flag mutation path test does not match TEST"},
        {"missing repetition", {M{kGroup, M::RemoveContainerOccurrence{2}}}, base,
         "field occurrence 2 does not exist for " + std::string(kGroup)},
        {"repetition of a non-sequence", {M{kGroups, M::RemoveContainerOccurrence{0}}}, base,
         "field TEST/3:Groups cannot be encoded: repeated container removal path is not a sequence"},
        {"reset escapes", {M{kA, M::ResetToDefault{0}}}, base,
         "semantic handler edit.reset_sibling_default failed: schema-native default mutation for " + std::string(kA) +
             " escaped its value container"},
        {"raw removal after opening", {M{"TEST", M::RemoveRawBySignature{core::Signature("CTDA")}}}, base,
         "semantic handler def.after_load failed: raw signature removal for TEST must run before initial decoding"},
        {"raw insertion after opening", {M{kCtda, M::InsertRawPayload{{1}}}}, base,
         "semantic handler def.after_load failed: raw payload insertion for " + std::string(kCtda) +
             " must run before initial decoding"},
        {"counter of a member", {M{kA, M::SyncCounter{0, 1, false}}}, base,
         "field " + std::string(kA) + " cannot be encoded: counter path is not a subrecord"},
        {"second occurrence of an absent subrecord", {M{kName, M::Assign{O::from_string("n"), 1}}}, base,
         "field occurrence 1 does not exist for TEST/5:Name"},
    };
    // Each case runs on a fresh copy from the same editor, so no case sees another's changes; the
    // record is compared only for cases that expect success.
    for (const auto& c : cases) {
        auto out = apply_to_copy(editor, c.mutations);
        EXPECT_EQ(out.error, c.error) << c.name;
        if (c.error == "ok") {
            EXPECT_EQ(out.record, c.record) << c.name;
        }
    }
    // After all cases the editor's own record still matches the base dump, so no copy was written
    // back.
    EXPECT_EQ(dump(editor.record()), base);
}

// The sample has CTDA 10 and 11 in the first group and 20 in the second; cache entries are
// numbered by occurrence across the whole record.
TEST(RecordMutations, CacheFollowsInsertionsAndRemovals) {
    auto ctx = make_context(kMutRecords);
    auto source = mut_sample();
    auto editor = open_editor(ctx, source);
    // Two insertions append two occurrences; the later cached occurrence moves up.
    auto out = apply_to_copy(editor, {M{kCtda, M::InsertValue{O::from_uint(8)}}, M{kCtda, M::InsertValue{O::from_uint(9)}}});
    // Both insertions go after the first group's run, so 8 and 9 become occurrences 2 and 3 and
    // the cached 20 moves from 2 to 4.
    ASSERT_EQ(out.error, "ok");
    EXPECT_EQ(cached(out.cache, kCtda), (std::vector<std::string>{"0=10u", "1=11u", "2=8u", "3=9u", "4=20u"}));

    // A replaced payload loses its cached value; the others keep their numbers.
    out = apply_to_copy(editor, {M{kCtda, M::ReplacePayload{{3}, 1}}});
    // Occurrence 1 (value 11) gets payload 03 and its cache entry disappears; 10 and 20 keep 0 and
    // 2.
    ASSERT_EQ(out.error, "ok");
    EXPECT_EQ(cached(out.cache, kCtda), (std::vector<std::string>{"0=10u", "2=20u"}));

    // A counter synchronised into existence is cached as the unsigned count.
    auto no_counter = make_record({{"EDID", zstr("x")}, {"HEAD", {1}}}, "TEST");
    // This record has no KSIZ, so the counter must be created rather than replaced.
    auto e2 = open_editor(ctx, no_counter);
    out = apply_to_copy(e2, {M{kKsiz, M::SyncCounter{0, 5, false}}});
    // KSIZ is placed right after EDID, its schema position, although HEAD follows it in the
    // record.
    EXPECT_EQ(out.record, (std::vector<std::string>{"EDID:78 00", "KSIZ:05 00 00 00", "HEAD:01"}));
    EXPECT_EQ(cached(out.cache, kKsiz), std::vector<std::string>{"0=5u"});
}

// The source has EDID, KWDA and HEAD but no KSIZ or DATA.
TEST(RecordMutations, AssignToAnAbsentSubrecordMakesItFirst) {
    auto ctx = make_context(kMutRecords);
    auto source = make_record({{"EDID", zstr("x")}, {"KWDA", le32(1)}, {"HEAD", {1}}}, "TEST");
    auto editor = open_editor(ctx, source);
    // A counter member of a subrecord the record lacks: the subrecord is inserted with its
    // default at its schema position, then assigned.
    auto out = apply_to_copy(editor, {M{std::string(kKsiz) + "/payload", M::Assign{O::from_uint(1), 0}}});
    // KSIZ is created between EDID and KWDA and then gets the value 1, giving 01 00 00 00.
    ASSERT_EQ(out.error, "ok");
    EXPECT_EQ(out.record, (std::vector<std::string>{"EDID:78 00", "KSIZ:01 00 00 00", "KWDA:01 00 00 00", "HEAD:01"}));
    // A whole subrecord the same way.
    out = apply_to_copy(editor, {M{"TEST/4:Data", M::Assign{st({O::from_uint(1), O::from_int(0), O::from_form_id(0), O::from_float(0)}), 0}}});
    // DATA goes last because nothing after it in the schema is present; members 1, 0, form id 0
    // and 0.0 give 01 00 | 00 | 00 00 00 00 | 00 00 00 00.
    EXPECT_EQ(out.record.back(), "DATA:01 00 00 00 00 00 00 00 00 00 00");
}

// In a scope, occurrence numbers count only subrecords of the chosen repetition: occurrence 0 of
// CTDA in the second group is CTDA 20 at base index 8, not CTDA 10.
TEST(ScopedMutations, OccurrencesCountWithinTheRepetition) {
    auto ctx = make_context(kMutRecords);
    auto source = mut_sample();
    auto editor = open_editor(ctx, source);
    const auto base = dump(editor.record());
    // Scopes pair a repeat path with a repetition number: 1 is the group holding HEAD 2 and CTDA
    // 20.
    const std::vector<RepeatScope> second{{"TEST/3:Groups", 1}};
    const std::vector<RepeatScope> first{{"TEST/3:Groups", 0}};
    // The first condition of the second group (the first group has a first condition too).
    const std::vector<RepeatScope> nested{{"TEST/3:Groups", 1}, {kConditions, 0}};

    struct Case {
        std::string name;
        std::vector<RepeatScope> scope;
        std::vector<M> mutations;
        std::vector<std::string> record;
        std::string error = "ok";
    };
    // Insertions go after the scoped group's last condition: index 9 in the second group and index
    // 6 in the first. A TAIL missing from the second group is created at the end of that group,
    // before DATA, and a counter of 0 with its flag set is not created at all. Removing every CTDA
    // in the first group drops only indices 4 and 5. Occurrence 1 in the second group does not
    // exist because that group holds one CTDA. Member A lies in DATA, outside any group, so the
    // scope finds no occurrence of it. Flag changes and raw payload insertion or removal are
    // refused in a scope, with errors reported under def.after_set.
    const std::vector<Case> cases = {
        {"assign first of the second group", second, {M{kCtda, M::Assign{O::from_uint(9), 0}}}, with(base, 8, {"CTDA:09"}, 1)},
        {"assign in a nested repetition", nested, {M{kCtda, M::Assign{O::from_uint(9), 0}}}, with(base, 8, {"CTDA:09"}, 1)},
        {"insert after the group's last", second, {M{kCtda, M::InsertValue{O::from_uint(9)}}}, with(base, 9, {"CTDA:09"})},
        {"insert into the first group", first, {M{kCtda, M::InsertValue{O::from_uint(9)}}}, with(base, 6, {"CTDA:09"})},
        {"absent tail made in its group", second, {M{kTail, M::Assign{O::from_uint(4), 0}}}, with(base, 9, {"TAIL:04"})},
        {"counter absent from the group", second, {M{kTail, M::SyncCounter{0, 3, false}}}, with(base, 9, {"TAIL:03"})},
        {"counter 0 absent", second, {M{kTail, M::SyncCounter{0, 0, true}}}, base},
        {"reset whole subrecord", first, {M{kTail, M::ResetToDefault{0}}}, with(base, 6, {"TAIL:00"}, 1)},
        {"remove all in the group", first, {M{kCtda, M::RemoveAllOccurrences{}}}, with(base, 4, {}, 2)},
        // Condition groups of the nested repeat, highest first so the numbers stay valid.
        {"nested repetitions", first,
         {M{kCondition, M::RemoveContainerOccurrence{1}}, M{kCondition, M::RemoveContainerOccurrence{0}}},
         with(base, 4, {}, 2)},
        {"missing occurrence", second, {M{kCtda, M::RemoveOccurrence{1}}}, base,
         "field occurrence 1 does not exist for " + std::string(kCtda)},
        {"member reset", first, {M{kA, M::ResetToDefault{0}}}, base,
         "field occurrence 0 does not exist for " + std::string(kA)},
        {"flags", first, {M{"TEST", M::SetRecordFlags{1}}}, base,
         "semantic handler def.after_set failed: scoped callbacks cannot replace main-record flags"},
        {"raw insertion", first, {M{kCtda, M::InsertRawPayload{{1}}}}, base,
         "semantic handler def.after_set failed: scoped callbacks cannot insert raw subrecord payloads"},
        {"raw removal", first, {M{"TEST", M::RemoveFirstRawBySignature{core::Signature("CTDA")}}}, base,
         "semantic handler def.after_set failed: scoped callbacks cannot remove raw subrecords by signature"},
    };
    // As in the record-level table, each case works on its own copy and the record is checked only
    // when "ok" is expected.
    for (const auto& c : cases) {
        auto out = apply_to_copy(editor, c.mutations, c.scope);
        EXPECT_EQ(out.error, c.error) << c.name;
        if (c.error == "ok") {
            EXPECT_EQ(out.record, c.record) << c.name;
        }
    }

    // Cached occurrences of later repetitions move up behind an insertion.
    auto out = apply_to_copy(editor, {M{kCtda, M::InsertValue{O::from_uint(9)}}}, first);
    // CTDA 9 becomes occurrence 2 overall, so the second group's cached 20 shifts from 2 to 3.
    EXPECT_EQ(cached(out.cache, kCtda), (std::vector<std::string>{"0=10u", "1=11u", "2=9u", "3=20u"}));

    // A repetition without subrecords has no place for an insertion.
    EXPECT_EQ(apply_to_copy(editor, {M{kCtda, M::InsertValue{O::from_uint(9)}}}, {{"TEST/3:Groups", 5}}).error,
              "field " + std::string(kCtda) + " cannot be encoded: repeat scope has no assigned subrecords");
}

// The handler is bound to every CTDA at after-load time and is called with the index of the
// subrecord in the writable record.
TEST(AfterLoadMutations, AppliedOnACopyAndFollowedByTheBindingsIndices) {
    // The first call removes the second condition: the binding is not called for it, and the
    // index of the third follows its subrecord.
    std::vector<std::string> calls;
    auto handler = std::make_shared<ScriptedHandler>("h.load", [&](const HandlerInvocation& inv) -> SemanticResult<HandlerOutput> {
        // The index refers to the writable record as it stands at call time, after earlier
        // mutations, not to the source's layout.
        const auto& sub = inv.writable_record->subrecords.at(*inv.subrecord_index);
        calls.push_back(std::to_string(*inv.subrecord_index) + "=" + hex(sub.data));
        // Only the first call returns mutations: it drops CTDA 11 and the KWDA subrecord, so CTDA
        // 20 moves from index 8 to index 6, matching the "6=14" call below.
        if (calls.size() == 1) {
            return HandlerOutput(HandlerOutput::Mutations{{M{kCtda, M::RemoveOccurrence{1}},
                                                           M{"TEST", M::RemoveFirstRawBySignature{core::Signature("KWDA")}}}});
        }
        // Later calls replace the payload with the first byte plus one: 0x14 becomes 0x15.
        return HandlerOutput(HandlerOutput::Payload{Bytes{std::uint8_t(sub.data[0] + 1)}});
    });
    auto ctx = context_with(kMutRecords, {built_in(kCtda, "def.after_load", "h.load")}, {handler});
    auto source = mut_sample();
    auto editor = open_editor(ctx, source);
    // Two calls, not three: the removed CTDA 11 is skipped, and the first CTDA keeps 0A because
    // the first call returned mutations instead of a payload.
    EXPECT_EQ(calls, (std::vector<std::string>{"4=0A", "6=14"}));
    EXPECT_EQ(dump(editor.record()), (std::vector<std::string>{"EDID:78 00", "KSIZ:02 00 00 00", "HEAD:01", "CTDA:0A",
                                                               "TAIL:07", "HEAD:02", "CTDA:15",
                                                               "DATA:05 00 01 14 00 00 00 00 00 C0 3F"}));

    // Raw mutations stay allowed for the whole pass, also after a mutation cached a value; a
    // failing list leaves the record as it was.
    auto raw = std::make_shared<ScriptedHandler>("h.raw", [](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        // Three kinds in one list: an assignment that creates KSIZ with 4, removal of every raw
        // CTDA, and a raw TAIL payload 09 inserted at its schema place after HEAD.
        return HandlerOutput(HandlerOutput::Mutations{{M{std::string(kKsiz) + "/payload", M::Assign{O::from_uint(4), 0}},
                                                       M{"TEST", M::RemoveRawBySignature{core::Signature("CTDA")}},
                                                       M{kTail, M::InsertRawPayload{{9}}}}});
    });
    auto raw_ctx = context_with(kMutRecords, {built_in("TEST", "def.after_load", "h.raw")}, {raw});
    // This record lacks KSIZ and TAIL, so both must be created by the handler.
    auto lacking = make_record({{"EDID", zstr("x")}, {"HEAD", {1}}, {"CTDA", {1}}}, "TEST");
    auto e2 = open_editor(raw_ctx, lacking);
    EXPECT_EQ(dump(e2.record()), (std::vector<std::string>{"EDID:78 00", "KSIZ:04 00 00 00", "HEAD:01", "TAIL:09"}));
}

TEST(RecordMutations, CodecListsStayWithTheirSubrecords) {
    // A record-level handler inserts a counter in front of a name whose inline codec was recorded.
    auto sync = std::make_shared<ScriptedHandler>("h.sync", [](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        // Every after-set of the record synchronises KSIZ to 1, which inserts it when absent.
        return HandlerOutput(HandlerOutput::Mutations{{M{kKsiz, M::SyncCounter{0, 1, false}}}});
    });
    auto ctx = context_with(kMutRecords, {built_in("TEST", "def.after_set", "h.sync")}, {sync});
    // With PreferUtf8, NAME's UTF-8 text gets a recorded inline codec when the editor opens.
    ctx.set_inline_encoding(semantic::InlineEncoding::PreferUtf8);
    auto source = make_record({{"EDID", zstr("x")}, {"NAME", zstr("\xC3\xA9")}}, "TEST");
    auto editor = open_editor(ctx, source);
    // One codec list per subrecord: EDID's is empty and NAME's holds one entry.
    ASSERT_EQ(editor.codecs().size(), 2u);
    ASSERT_EQ(editor.codecs()[1].size(), 1u);
    // Setting the editor ID triggers the after-set handler, which inserts KSIZ at index 1 in front
    // of NAME.
    ASSERT_EQ(error_of(editor.set("TEST/0:Editor ID", 0, O::from_string("y"))), "ok");
    EXPECT_EQ(dump(editor.record()), (std::vector<std::string>{"EDID:79 00", "KSIZ:01 00 00 00", "NAME:C3 A9 00"}));
    // The lists grow with the subrecords: the new KSIZ gets an empty list at index 1 and NAME's
    // list moves with NAME to index 2.
    ASSERT_EQ(editor.codecs().size(), 3u);
    EXPECT_TRUE(editor.codecs()[1].empty());
    EXPECT_EQ(editor.codecs()[2].size(), 1u);
    // The name still encodes with its recorded codec.
    ASSERT_EQ(error_of(editor.set("TEST/5:Name", 0, O::from_string("\xC3\xA8"))), "ok");
    // The new text is written as the two UTF-8 bytes C3 A8 plus the terminator, through the codec
    // that moved with NAME.
    EXPECT_EQ(dump(editor.record())[2], "NAME:C3 A8 00");
}

}  // namespace
}  // namespace orvex::edit

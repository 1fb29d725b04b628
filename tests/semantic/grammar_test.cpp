#include <gtest/gtest.h>

#include <cstring>

#include "decode_fixtures.hpp"
#include "semantic/grammar.hpp"

namespace orvex::semantic {
namespace {

using test::compile_package;
using test::manifest_source;

// A writable subrecord from a 4-letter signature and bytes.
core::WritableSubRecord sub(const char (&sig)[5], std::vector<std::uint8_t> bytes = {}) {
    return core::WritableSubRecord{core::Signature(sig), io::Bytes(bytes.begin(), bytes.end())};
}

struct Matched {
    schema::SharedSchemaPackage package;
    SemanticResult<GrammarMatch> match;
};

Matched run(const std::string& records, const std::vector<core::WritableSubRecord>& subs,
            std::uint16_t form_version = 44) {
    auto pkg = compile_package(manifest_source() + records);
    auto m = interpret(pkg->records().front().root, core::Signature("TEST"), form_version,
                       std::span<const core::WritableSubRecord>(subs));
    return {std::move(pkg), std::move(m)};
}

// Per subrecord: the assigned node's name, or "-", with "@occurrences" of its enclosing repeats.
std::string describe(const GrammarMatch& m) {
    std::string out;
    for (std::size_t i = 0; i < m.assignments.size(); ++i) {
        if (i) out += ' ';
        out += m.assignments[i] ? m.assignments[i]->name : "-";
        for (const auto& s : m.repeat_scopes[i]) out += "@" + std::to_string(s.occurrence);
    }
    return out;
}

std::string describe(const Matched& r) { return r.match ? describe(*r.match) : "error: " + r.match.error().to_string(); }

const std::string kHead = "record TEST \"Test\"\n";

TEST(Grammar, MatchesTheOrderAndRepeatCases) {
    struct Case {
        const char* what;
        std::string grammar;
        std::vector<core::WritableSubRecord> subs;
        std::string expected;
    };
    const std::string edid_xnam = "  subrecord EDID \"E\": zstring\n  repeat \"Xs\"\n    subrecord XNAM \"X\": uint8\n";
    const std::vector<Case> cases = {
        {"undeclared subrecords are stepped over inside a repeat", edid_xnam,
         {sub("EDID"), sub("XNAM"), sub("XNAM"), sub("ZZZZ"), sub("XNAM")}, "E X@0 X@1 - X@2"},
        {"a declared subrecord stops the repeat",
         edid_xnam + "  subrecord DATA \"D\": bytes\n",
         {sub("EDID"), sub("XNAM"), sub("XNAM"), sub("DATA"), sub("XNAM")}, "E X@0 X@1 D -"},
        {"a sequence never goes back",
         "  subrecord AAAA \"A\": bytes\n  subrecord BBBB \"B\": bytes\n", {sub("BBBB"), sub("AAAA")}, "B -"},
        {"a choice keeps the first of equal alternatives",
         "  choice \"C\"\n    subrecord AAAA \"First\": bytes\n    subrecord AAAA \"Second\": bytes\n",
         {sub("AAAA")}, "First"},
        {"a choice takes the alternative that assigns more",
         "  choice \"C\"\n    subrecord AAAA \"One\": bytes\n    sequence \"Two\"\n      subrecord AAAA \"A\": bytes\n"
         "      subrecord BBBB \"B\": bytes\n",
         {sub("AAAA"), sub("BBBB")}, "A B"},
        {"an unordered node takes its children in any order",
         "  unordered \"U\"\n    subrecord AAAA \"A\": bytes\n    subrecord BBBB \"B\": bytes\n"
         "    subrecord CCCC \"C\": bytes\n",
         {sub("CCCC"), sub("AAAA"), sub("BBBB")}, "C A B"},
        {"an unordered child is used once",
         "  unordered \"U\"\n    subrecord AAAA \"A\": bytes\n    subrecord BBBB \"B\": bytes\n"
         "    subrecord CCCC \"C\": bytes\n",
         {sub("CCCC"), sub("CCCC")}, "C -"},
        {"a repeat of maximum 0 takes nothing", "  repeat \"R\" max=0\n    subrecord AAAA \"A\": bytes\n",
         {sub("AAAA")}, "-"},
        {"a repeat of maximum 2 leaves the third to its sibling",
         "  repeat \"R\" max=2\n    subrecord AAAA \"A\": bytes\n  subrecord AAAA \"Next\": bytes\n",
         {sub("AAAA"), sub("AAAA"), sub("AAAA")}, "A@0 A@1 Next"},
        {"inner repeat occurrences restart in each outer iteration",
         "  repeat \"Outer\"\n    sequence \"Group\"\n      subrecord HEAD \"H\": bytes\n      repeat \"Inner\"\n"
         "        subrecord ITEM \"I\": bytes\n",
         {sub("HEAD"), sub("ITEM"), sub("ITEM"), sub("HEAD"), sub("ITEM")}, "H@0 I@0@0 I@0@1 H@1 I@1@0"},
        {"a false condition skips the node",
         "  subrecord AAAA \"A\" if=(less_than (form_version) 10): bytes\n  subrecord AAAA \"B\": bytes\n",
         {sub("AAAA")}, "B"},
        {"a grammar-level primitive or struct matches nothing",
         "  uint8 \"P\"\n  struct \"S\"\n    uint8 \"M\"\n  subrecord AAAA \"A\": bytes\n", {sub("AAAA")}, "A"},
        {"a choice alternative that only steps over undeclared subrecords still wins",
         "  choice \"C\"\n    subrecord AAAA \"A\": bytes\n  subrecord BBBB \"B\": bytes\n",
         {sub("ZZZZ"), sub("BBBB")}, "- B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(run(kHead + c.grammar, c.subs)), c.expected) << c.what;
    }
}

TEST(Grammar, RepeatScopesViolationsAndKnownSignatures) {
    auto r = run(kHead + "  repeat \"Rs\" min=1\n    subrecord XNAM \"X\": uint8\n  subrecord EDID \"E\": bytes\n", {});
    ASSERT_TRUE(r.match);
    EXPECT_TRUE(r.match->assignments.empty());
    ASSERT_EQ(r.match->violations.size(), 1u);
    EXPECT_EQ(r.match->violations[0], (GrammarViolation{"TEST/0:Rs", 1, 0}));
    EXPECT_EQ(std::vector<schema::SchemaSignature>(r.match->known_signatures.begin(), r.match->known_signatures.end()),
              (std::vector<schema::SchemaSignature>{core::Signature("EDID"), core::Signature("XNAM")}));

    auto two = run(kHead + "  repeat \"Rs\"\n    subrecord XNAM \"X\": uint8\n", {sub("XNAM"), sub("XNAM")});
    ASSERT_TRUE(two.match);
    ASSERT_EQ(two.match->repeat_scopes[1].size(), 1u);
    EXPECT_EQ(two.match->repeat_scopes[1][0], (RepeatScope{"TEST/0:Rs", 1}));
}

TEST(Grammar, GrammarConditionFailures) {
    auto field = run(kHead + "  subrecord AAAA \"A\" if=(equal (read_field \"x\") 1): bytes\n", {sub("AAAA")});
    ASSERT_FALSE(field.match);
    EXPECT_EQ(field.match.error().kind, SemanticError::Kind::Schema);
    auto integer = run(kHead + "  subrecord AAAA \"A\" if=(add 1 2): bytes\n", {sub("AAAA")});
    ASSERT_FALSE(integer.match);
    EXPECT_EQ(integer.match.error().to_string(),
              "field TEST/0:A could not be decoded: grammar condition did not return a boolean");
}

const std::string kPick = kHead + "  subrecord KIND \"Kind\": uint8\n"
                                  "  selected_choice \"Pick\" selector=(read_field \"TEST/0:Kind\")\n"
                                  "    subrecord AAAA \"Zero\": bytes\n    subrecord AAAA \"One\": bytes\n";

TEST(Grammar, SelectedChoicePicksByEarlierField) {
    EXPECT_EQ(describe(run(kPick, {sub("KIND", {1}), sub("AAAA")})), "Kind One");
    EXPECT_EQ(describe(run(kPick, {sub("KIND", {0}), sub("AAAA")})), "Kind Zero");
    EXPECT_EQ(describe(run(kPick, {sub("KIND", {2}), sub("AAAA")})),
              "error: field TEST/1:Pick could not be decoded: ordered choice alternative 2 does not exist");

    const std::string negative = kHead + "  selected_choice \"Pick\" selector=(subtract 0 1)\n    subrecord AAAA \"Z\": bytes\n";
    EXPECT_EQ(describe(run(negative, {sub("AAAA")})),
              "error: field TEST/0:Pick could not be decoded: ordered choice selected negative alternative -1");
    const std::string boolean = kHead + "  selected_choice \"Pick\" selector=true\n    subrecord AAAA \"Z\": bytes\n";
    EXPECT_EQ(describe(run(boolean, {sub("AAAA")})),
              "error: field TEST/0:Pick could not be decoded: ordered choice selector returned a boolean");
    const std::string callback = kHead + "  selected_choice \"Pick\" selector=callback(\"sel\")\n    subrecord AAAA \"Z\": bytes\n";
    EXPECT_EQ(describe(run(callback, {sub("AAAA")})),
              "error: semantic handler sel failed: ordered choice TEST/0:Pick retained a non-declarative selector");
}

TEST(Grammar, SelectorMapReadsPayloadsAsDecodingDoes) {
    // Struct members: a member whose condition fails takes no bytes, so B is read at offset 1.
    const std::string conditional =
        kHead + "  subrecord DATA \"Data\"\n    struct\n      uint8 \"Flags\"\n"
                "      uint16 \"A\" if=(bit_set (read_field \"TEST/0:Data/payload/0:Flags\") 0)\n      uint8 \"B\"\n"
                "  selected_choice \"Pick\" selector=(read_field \"TEST/0:Data/payload/2:B\")\n"
                "    subrecord AAAA \"Zero\": bytes\n    subrecord AAAA \"One\": bytes\n";
    EXPECT_EQ(describe(run(conditional, {sub("DATA", {0, 1}), sub("AAAA")})), "Data One");
    EXPECT_EQ(describe(run(conditional, {sub("DATA", {1, 9, 9, 0}), sub("AAAA")})), "Data Zero");

    // A short optional tail ends the struct without failing later selected choices.
    const std::string optional =
        kHead + "  subrecord DATA \"Data\"\n    optional_struct from=1\n      uint8 \"Kind\"\n      uint32 \"Extra\"\n"
                "  selected_choice \"Pick\" selector=(read_field \"TEST/0:Data/payload/0:Kind\")\n"
                "    subrecord AAAA \"Zero\": bytes\n    subrecord AAAA \"One\": bytes\n";
    EXPECT_EQ(describe(run(optional, {sub("DATA", {1}), sub("AAAA")})), "Data One");
    EXPECT_EQ(describe(run(optional, {sub("DATA", {1, 2}), sub("AAAA")})), "Data One");

    // A required member past the end still fails.
    const std::string shorter =
        kHead + "  subrecord DATA \"Data\"\n    struct\n      uint8 \"Kind\"\n      uint32 \"Extra\"\n"
                "  selected_choice \"Pick\" selector=0\n    subrecord AAAA \"Zero\": bytes\n";
    EXPECT_EQ(describe(run(shorter, {sub("DATA", {1, 2}), sub("AAAA")})),
              "error: field TEST/0:Data/payload/1:Extra could not be decoded: selector field needs 4 bytes at offset 1, "
              "payload has 2");

    // A member condition that cannot be evaluated ends the match.
    const std::string broken =
        kHead + "  subrecord DATA \"Data\"\n    struct\n      uint8 \"Kind\" if=(equal (read_field \"nowhere\") 1)\n"
                "  selected_choice \"Pick\" selector=0\n    subrecord AAAA \"Zero\": bytes\n";
    auto b = run(broken, {sub("DATA", {1}), sub("AAAA")});
    ASSERT_FALSE(b.match);
    EXPECT_EQ(b.match.error().kind, SemanticError::Kind::Schema);
    // Without a selected choice the payloads are never read.
    EXPECT_EQ(describe(run(kHead + "  subrecord DATA \"Data\"\n    struct\n      uint8 \"Kind\"\n      uint32 \"Extra\"\n",
                           {sub("DATA", {1})})),
              "Data");
}

TEST(Grammar, SelectorMapIntegerWidths) {
    const std::string src = kHead + "  subrecord DATA \"Data\": uint32\n"
                                    "  selected_choice \"Pick\" selector=(read_field \"TEST/0:Data\")\n"
                                    "    subrecord AAAA \"Zero\": bytes\n    subrecord AAAA \"One\": bytes\n";
    const auto with_width = [&](std::uint8_t width, bool is_signed) {
        return compile_package(manifest_source() + src, [&](schema::PackagePayload& p) {
            auto& data = std::get<schema::SchemaNodeKind::Subrecord>(
                std::get<schema::SchemaNodeKind::Sequence>(p.records[0].root.kind.value).children[0].kind.value);
            auto& prim = std::get<schema::SchemaNodeKind::Primitive>(data.payload->kind.value).primitive;
            auto& integer = std::get<schema::primitive::Integer>(prim.value).integer;
            integer.width = width;
            integer.is_signed = is_signed;
        });
    };
    const std::vector<core::WritableSubRecord> subs{sub("DATA", {1, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                                    sub("AAAA")};
    const auto pick = [&](std::uint8_t width, bool is_signed) {
        auto pkg = with_width(width, is_signed);
        auto m = interpret(pkg->records()[0].root, core::Signature("TEST"), 44,
                           std::span<const core::WritableSubRecord>(subs));
        return m ? describe(*m) : m.error().to_string();
    };
    EXPECT_EQ(pick(1, false), "Data One");
    EXPECT_EQ(pick(3, false), "Data One");
    // 0xFF000001 as a signed 32-bit value is negative; as 4 unsigned bytes it is far too big.
    EXPECT_EQ(pick(4, true), "field TEST/1:Pick could not be decoded: ordered choice selected negative alternative -16777215");
    EXPECT_EQ(pick(16, false), "field TEST/0:Data/payload could not be decoded: unsupported integer width 16");
}

TEST(Grammar, LosingAlternativesLeaveNoSelectorEntries) {
    // Both alternatives take KIND; the first (one subrecord) loses to the second (two). The
    // selector then sees only the winner's entries.
    const std::string src =
        kHead + "  choice \"C\"\n    subrecord KIND \"Short\": uint8\n    sequence \"Long\"\n"
                "      subrecord KIND \"K\": uint8\n      subrecord NEXT \"N\": bytes\n"
                "  selected_choice \"Pick\" selector=(read_field \"TEST/0:C/0:Short\")\n"
                "    subrecord AAAA \"Zero\": bytes\n";
    auto r = run(src, {sub("KIND", {0}), sub("NEXT"), sub("AAAA")});
    ASSERT_FALSE(r.match);
    EXPECT_EQ(r.match.error().to_string(),
              "schema operation failed: schema expression failed: field TEST/0:C/0:Short is unavailable at this grammar "
              "position");
    const std::string winner = src.substr(0, src.find("  selected_choice")) +
                               "  selected_choice \"Pick\" selector=(read_field \"TEST/0:C/1:Long/0:K\")\n"
                               "    subrecord AAAA \"Zero\": bytes\n    subrecord AAAA \"One\": bytes\n";
    EXPECT_EQ(describe(run(winner, {sub("KIND", {1}), sub("NEXT"), sub("AAAA")})), "K N One");
}

TEST(Grammar, StoredAndWritableSubrecordsMatchAlike) {
    auto pkg = compile_package(manifest_source() + kPick);
    const std::vector<std::uint8_t> one{1};
    const core::SubRecordData data[] = {{core::Signature("KIND"), one}, {core::Signature("AAAA"), {}}};
    const auto record = core::Record::from_subrecords(core::Signature("TEST"), 0, core::FormId(1), 44, data);
    auto list = record.subrecords();
    ASSERT_TRUE(list);
    auto m = interpret(pkg->records()[0].root, core::Signature("TEST"), 44, *list);
    ASSERT_TRUE(m);
    EXPECT_EQ(describe(*m), "Kind One");
}

}  // namespace
}  // namespace orvex::semantic

namespace orvex::semantic {
namespace {

// A matcher written plainly from the rules: every attempt works on its own copy of the state,
// and a selector's field map is rebuilt from every assigned subrecord. The library's matcher
// must give the same answers.
struct RefState {
    RecordList<const schema::SchemaNode*> assign;
    RecordList<std::vector<RepeatScope>> scopes;
    std::vector<RepeatScope> active;
    std::vector<GrammarViolation> violations;
    std::size_t cursor = 0;
    std::size_t assigned = 0;
    std::pair<std::size_t, std::size_t> progress() const { return {assigned, cursor}; }
};

struct Reference {
    std::span<const core::WritableSubRecord> subs;
    GrammarInfo info;

    SemanticResult<RefState> match(const schema::SchemaNode& n, RefState s) const {
        using NodeKind = schema::SchemaNodeKind;
        const schema::ExpressionFieldMap none;
        const auto at_cursor = [&](const RefState& st) {
            return st.cursor < subs.size() ? std::span<const std::uint8_t>(subs[st.cursor].data)
                                           : std::span<const std::uint8_t>();
        };
        if (n.condition) {
            auto v = n.condition->evaluate({at_cursor(s), &none, core::Signature("TEST"), 44});
            if (!v) return std::unexpected(SemanticError::from_schema(v.error()));
            if (!v->bool_value) return s;
        }
        if (const auto* q = n.kind.get_if<NodeKind::Sequence>()) {
            for (const auto& c : q->children) {
                auto r = match(c, std::move(s));
                if (!r) return r;
                s = std::move(*r);
            }
            return s;
        }
        if (const auto* c = n.kind.get_if<NodeKind::Choice>()) {
            RefState best = s;
            for (const auto& a : c->alternatives) {
                auto r = match(a, s);
                if (!r) return r;
                if (r->progress() > best.progress()) best = std::move(*r);
            }
            return best;
        }
        if (const auto* u = n.kind.get_if<NodeKind::Unordered>()) {
            std::vector<bool> used(u->children.size());
            for (;;) {
                std::optional<std::size_t> pick;
                RefState best;
                for (std::size_t k = 0; k < u->children.size(); ++k) {
                    if (used[k]) continue;
                    auto r = match(u->children[k], s);
                    if (!r) return r;
                    if (r->assigned == s.assigned) continue;
                    if (!pick || r->progress() > best.progress()) {
                        pick = k;
                        best = std::move(*r);
                    }
                }
                if (!pick) return s;
                used[*pick] = true;
                s = std::move(best);
            }
        }
        if (const auto* rep = n.kind.get_if<NodeKind::Repeat>()) {
            std::uint32_t i = 0;
            while (!rep->maximum || i < *rep->maximum) {
                RefState trial = s;
                trial.active.push_back({n.path, i});
                auto r = match(*rep->child, std::move(trial));
                if (!r) return r;
                if (r->assigned == s.assigned) break;
                s = std::move(*r);
                s.active.pop_back();
                ++i;
            }
            if (i < rep->minimum) s.violations.push_back({n.path, rep->minimum, i});
            return s;
        }
        if (const auto* sel = n.kind.get_if<NodeKind::SelectedChoice>()) {
            schema::ExpressionFieldMap map;
            for (std::size_t i = 0; i < subs.size(); ++i) {
                if (!s.assign[i]) continue;
                const auto& payload = *s.assign[i]->kind.get_if<NodeKind::Subrecord>()->payload;
                schema::ExpressionFieldMap local;
                auto r = collect_numeric_payload_fields(payload, subs[i].data, 0, local, core::Signature("TEST"), 44);
                if (!r) return std::unexpected(r.error());
                for (const auto& [k, v] : local) map[k] = v;
                if (auto it = local.find(payload.path); it != local.end()) map[s.assign[i]->path] = it->second;
            }
            auto v = sel->selector.expression()->evaluate({at_cursor(s), &map, core::Signature("TEST"), 44});
            if (!v) return std::unexpected(SemanticError::from_schema(v.error()));
            if (v->int_value < 0 || std::size_t(v->int_value) >= sel->alternatives.size()) {
                return std::unexpected(SemanticError::decode_failed(n.path, "index"));
            }
            return match(sel->alternatives[std::size_t(v->int_value)], std::move(s));
        }
        if (const auto* sub = n.kind.get_if<NodeKind::Subrecord>()) {
            std::size_t i = s.cursor;
            while (i < subs.size() && !info.knows(subs[i].signature)) ++i;
            s.cursor = i;
            if (i < subs.size() && subs[i].signature == sub->signature) {
                s.assign[i] = &n;
                s.scopes[i] = s.active;
                s.cursor = i + 1;
                ++s.assigned;
            }
            return s;
        }
        return s;
    }
};

// A head, then rows each of which is one subrecord, a pair or an unordered set with a bounded
// repeat; the tests add further alternatives and a tail.
const std::string kRows = kHead +
                          "  subrecord HEAD \"Head\": uint8\n"
                          "  repeat \"Rows\"\n"
                          "    choice \"Row\"\n"
                          "      subrecord AAAA \"A\": uint8\n"
                          "      sequence \"Pair\"\n"
                          "        subrecord AAAA \"A2\": uint8\n"
                          "        subrecord BBBB \"B\": uint8\n"
                          "      unordered \"Set\"\n"
                          "        subrecord CCCC \"C\": uint8\n"
                          "        subrecord BBBB \"B2\": uint8\n"
                          "        repeat \"Ds\" max=2\n"
                          "          subrecord DDDD \"D\": uint8\n";

TEST(Grammar, AgreesWithAPlainCopyingMatcher) {
    const std::string src =
        kRows +
        "      selected_choice \"Pick\" selector=(read_field \"TEST/0:Head\")\n"
        "        subrecord EEEE \"E0\": uint8\n"
        "        subrecord EEEE \"E1\": uint8\n"
        "  repeat \"Tail\" min=2\n"
        "    selected_choice \"Last\" selector=(select (equal (read_field \"TEST/1:Rows/repeat/0:Row/1:Pair/1:B\") 1) 1 0)\n"
        "      subrecord FFFF \"F0\": uint8\n"
        "      subrecord FFFF \"F1\": uint8\n";
    auto pkg = compile_package(manifest_source() + src);
    const auto& root = pkg->records()[0].root;
    const char* sigs[] = {"HEAD", "AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF", "ZZZZ"};
    std::uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    int agreed_ok = 0;
    for (int round = 0; round < 1500; ++round) {
        std::vector<core::WritableSubRecord> subs;
        const std::size_t n = next() % 14;
        if (next() % 4 != 0) subs.push_back({core::Signature("HEAD"), {std::uint8_t(next() % 2)}});
        for (std::size_t i = 0; i < n; ++i) {
            core::Signature g;
            std::memcpy(g.bytes.data(), sigs[next() % 8], 4);
            subs.push_back({g, {std::uint8_t(next() % 2)}});
        }
        Reference ref{subs, grammar_info(root)};
        RefState start;
        start.assign.assign(subs.size(), nullptr);
        start.scopes.resize(subs.size());
        auto expected = ref.match(root, start);
        auto got = interpret(root, core::Signature("TEST"), 44, std::span<const core::WritableSubRecord>(subs));
        ASSERT_EQ(bool(expected), bool(got)) << round;
        if (!got) {
            if (got.error().kind == SemanticError::Kind::Schema) {
                EXPECT_EQ(got.error().to_string(), expected.error().to_string());
            }
            continue;
        }
        ++agreed_ok;
        EXPECT_EQ(got->assignments, expected->assign) << round;
        EXPECT_EQ(got->repeat_scopes, expected->scopes) << round;
        EXPECT_EQ(got->violations, expected->violations) << round;
    }
    EXPECT_GT(agreed_ok, 100);
}

// A grammar that reads only signatures is matched from a per-thread memo when the same
// signatures come again; one whose nodes have conditions is matched afresh every time.
TEST(Grammar, RemembersMatchesOnlyWhereSignaturesDecide) {
    const std::string plain =
        kRows +
        "  repeat \"Tail\" min=2\n"
        "    subrecord FFFF \"F\": uint8\n";
    auto pkg = compile_package(manifest_source() + plain);
    const auto& root = pkg->records()[0].root;
    const GrammarInfo info = grammar_info(root);
    EXPECT_FALSE(info.reads_payloads);
    const char* sigs[] = {"HEAD", "AAAA", "BBBB", "CCCC", "DDDD", "FFFF", "ZZZZ"};
    std::uint32_t seed = 777;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int round = 0; round < 400; ++round) {
        std::vector<core::WritableSubRecord> subs;
        const std::size_t n = next() % 10;
        for (std::size_t i = 0; i < n; ++i) {
            core::Signature g;
            std::memcpy(g.bytes.data(), sigs[next() % 7], 4);
            subs.push_back({g, {}});
        }
        const auto list = std::span<const core::WritableSubRecord>(subs);
        auto fresh = interpret(root, core::Signature("TEST"), 44, list);
        for (int again = 0; again < 2; ++again) {
            auto kept = interpret(root, core::Signature("TEST"), 44, list, &info);
            ASSERT_TRUE(fresh && kept) << round;
            EXPECT_EQ(kept->assignments, fresh->assignments) << round;
            EXPECT_EQ(kept->repeat_scopes, fresh->repeat_scopes) << round;
            EXPECT_EQ(kept->violations, fresh->violations) << round;
        }
    }

    auto conditioned = compile_package(manifest_source() + kHead +
                                       "  choice \"Pick\"\n"
                                       "    sequence \"Short\" if=(equal (payload_length) 1)\n"
                                       "      subrecord AAAA \"S\": uint8\n"
                                       "    sequence \"Long\" if=(equal (payload_length) 2)\n"
                                       "      subrecord AAAA \"L\": uint16\n");
    const auto& croot = conditioned->records()[0].root;
    const GrammarInfo cinfo = grammar_info(croot);
    EXPECT_TRUE(cinfo.reads_payloads);
    for (const auto& [bytes, name] : {std::pair{std::vector<std::uint8_t>{1}, "S"}, {{1, 2}, "L"}, {{1}, "S"}}) {
        const std::vector<core::WritableSubRecord> subs{{core::Signature("AAAA"), io::Bytes(bytes.begin(), bytes.end())}};
        auto m = interpret(croot, core::Signature("TEST"), 44, std::span<const core::WritableSubRecord>(subs), &cinfo);
        ASSERT_TRUE(m && m->assignments[0] != nullptr);
        EXPECT_EQ(m->assignments[0]->name, name);
    }
}

}  // namespace
}  // namespace orvex::semantic

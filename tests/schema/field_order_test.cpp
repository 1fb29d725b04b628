// Which fields an expression may read: only those the grammar decodes before the expression's
// node, and integer lookups with strictly increasing inputs.
#include <gtest/gtest.h>

#include "schema/registry.hpp"
#include "tree_fixtures.hpp"

using namespace orvex::schema;
using namespace orvex::schema::testing;

namespace {

std::string unavailable(const std::string& at, const std::string& field) {
    return "invalid schema graph: field expression at " + at + " references unavailable or later field " + field;
}

// Record "REC": a sequence of
//   REC/0:A  subrecord A, payload struct REC/0:A/p { 0:X leaf, 1:S struct { 0:Inner leaf }, 2:Y leaf }
//   REC/1:B  repeat of subrecord B with a union payload REC/1:B/r/p (expression selector), variant REC/1:B/r/p/0:V
//   REC/2:U  unordered { REC/2:U/0:First leaf, REC/2:U/1:Second struct { 0:Deep leaf } }
//   REC/3:C  subrecord C (the node the tests give a condition)
// and the node whose expressions are tested, replaced by `probe` at the given place.
SchemaRecord fixture() {
    std::vector<SchemaNode> a_fields;
    a_fields.push_back(leaf(3, "REC/0:A/p/0:X"));
    a_fields.push_back(structure(4, "REC/0:A/p/1:S", {leaf(5, "REC/0:A/p/1:S/0:Inner")}));
    a_fields.push_back(leaf(6, "REC/0:A/p/2:Y"));
    std::vector<SchemaNode> seq_children;
    seq_children.push_back(subrecord(1, "REC/0:A", "AAAA", structure(2, "REC/0:A/p", std::move(a_fields))));
    seq_children.push_back(repeat(7, "REC/1:B", subrecord(8, "REC/1:B/r", "BBBB",
                                                          union_node(9, "REC/1:B/r/p", expr_selector(int_expr(0)),
                                                                     {leaf(10, "REC/1:B/r/p/0:V")}))));
    seq_children.push_back(unordered(11, "REC/2:U",
                                     {leaf(12, "REC/2:U/0:First"),
                                      structure(13, "REC/2:U/1:Second", {leaf(14, "REC/2:U/1:Second/0:Deep")})}));
    seq_children.push_back(subrecord(15, "REC/3:C", "CCCC", leaf(16, "REC/3:C/p")));
    return record("RECD", seq(0, "REC", std::move(seq_children)));
}

SchemaNode& at(SchemaRecord& r, std::string_view path) {
    const SchemaNode* n = find_node(r.root, path);
    if (!n) throw std::out_of_range(std::string(path));
    return const_cast<SchemaNode&>(*n);
}

// The outcome when the node at `owner` gets a condition reading `field`.
std::string condition_reading(const std::string& owner, const std::string& field) {
    SchemaRecord r = fixture();
    at(r, owner).condition = read_field(field);
    return validation_text(payload_of({std::move(r)}));
}

TEST(FieldAvailability, ConditionsSeeWhatTheGrammarDecodedBefore) {
    struct Row {
        std::string owner, field;
        bool ok;
    };
    const Row rows[] = {
        {"REC", "REC/0:A", false},  // the root starts from nothing
        // A later sequence child sees the whole subtrees of earlier ones, repeats and variants included.
        {"REC/3:C", "REC/0:A/p/1:S/0:Inner", true},
        {"REC/3:C", "REC/1:B/r/p/0:V", true},
        {"REC/3:C", "REC/1:B", true},
        {"REC/3:C", "REC/2:U/1:Second/0:Deep", true},
        {"REC/3:C", "REC/3:C", false},  // not itself
        {"REC/3:C", "REC/3:C/p", false},
        {"REC/1:B", "REC/2:U/0:First", false},  // nor later siblings
        // A subrecord's payload starts from nothing.
        {"REC/3:C/p", "REC/0:A/p/0:X", false},
        // Struct members see earlier members themselves, not their members.
        {"REC/0:A/p/2:Y", "REC/0:A/p/0:X", true},
        {"REC/0:A/p/2:Y", "REC/0:A/p/1:S", true},
        {"REC/0:A/p/2:Y", "REC/0:A/p/1:S/0:Inner", false},
        {"REC/0:A/p/0:X", "REC/0:A/p/2:Y", false},
        {"REC/0:A/p/1:S/0:Inner", "REC/0:A/p/0:X", true},  // through the enclosing struct
        // Unordered children see every sibling's subtree and their own.
        {"REC/2:U/0:First", "REC/2:U/1:Second/0:Deep", true},
        {"REC/2:U/1:Second", "REC/2:U/1:Second", true},
        {"REC/2:U/1:Second/0:Deep", "REC/2:U/0:First", true},
        {"REC/2:U/0:First", "REC/2:U", false},
        {"REC/2:U/0:First", "REC/0:A/p/0:X", true},  // and what the unordered node sees
        // Inside a repeat nothing from outside is available.
        {"REC/1:B/r", "REC/0:A", false},
        {"REC/1:B/r/p/0:V", "REC/0:A/p/0:X", false},
        {"REC/3:C", "NOPE", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(condition_reading(r.owner, r.field), r.ok ? "ok" : unavailable(r.owner, r.field))
            << r.owner << " reads " << r.field;
}

TEST(FieldAvailability, SelectorsAndCountsSeeWhatTheirNodeSees) {
    // A struct: 0:N leaf, 1:Arr array counted by an expression, 2:U union on an expression.
    auto build = [](Expression count, Expression selector) {
        std::vector<SchemaNode> fields;
        fields.push_back(leaf(2, "R/p/0:N"));
        fields.push_back(array(3, "R/p/1:Arr", count::ExpressionCount{std::move(count)}, leaf(4, "R/p/1:Arr/element")));
        fields.push_back(union_node(5, "R/p/2:U", expr_selector(std::move(selector)), {leaf(6, "R/p/2:U/0:V")}));
        return payload_of({record("RRRR", subrecord(0, "R", "PPPP", structure(1, "R/p", std::move(fields))))});
    };
    EXPECT_EQ(validation_text(build(read_field("R/p/0:N"), read_field("R/p/1:Arr"))), "ok");
    EXPECT_EQ(validation_text(build(read_field("R/p/1:Arr"), int_expr(0))), unavailable("R/p/1:Arr", "R/p/1:Arr"));
    EXPECT_EQ(validation_text(build(read_field("R/p/1:Arr/element"), int_expr(0))),
              unavailable("R/p/1:Arr", "R/p/1:Arr/element"));
    EXPECT_EQ(validation_text(build(int_expr(1), read_field("R/p/2:U/0:V"))), unavailable("R/p/2:U", "R/p/2:U/0:V"));

    // The element sees what the array sees; a selected choice's selector and alternatives too.
    PackagePayload p = build(int_expr(1), int_expr(0));
    at(p.records[0], "R/p/1:Arr/element").condition = read_field("R/p/0:N");
    EXPECT_EQ(validation_text(std::move(p)), "ok");

    PackagePayload sc = payload_of({record(
        "RRRR", seq(0, "R", {leaf(1, "R/0:A"), selected_choice(2, "R/1:C", expr_selector(read_field("R/1:C/0:X")),
                                                               {leaf(3, "R/1:C/0:X")})}))});
    EXPECT_EQ(validation_text(std::move(sc)), unavailable("R/1:C", "R/1:C/0:X"));
}

TEST(FieldAvailability, EveryOperandIsCheckedAndLookupsAscend) {
    auto with = [](Expression e) {
        return validation_text(payload_of({record("RRRR", seq(0, "R", {leaf(1, "R/0:A"), with_condition(leaf(2, "R/1:B"), std::move(e))}))}));
    };
    auto lookup = [](std::vector<IntegerLookupCase> cases) {
        return Expression{expr::IntegerLookup{read_field("R/0:A"), std::move(cases), 0}};
    };
    const std::string bad = unavailable("R/1:B", "R/1:B");
    EXPECT_EQ(with(Expression{expr::Select{Expression{expr::Bool{true}}, int_expr(1), read_field("R/1:B")}}), bad);
    EXPECT_EQ(with(Expression{expr::And{{Expression{expr::Bool{true}}, Expression{expr::Not{read_field("R/1:B")}}}}}), bad);
    EXPECT_EQ(with(Expression{expr::BitCount{read_field("R/1:B")}}), bad);
    expr::Divide d;
    d.left = read_field("R/0:A");
    d.right = read_field("R/1:B");
    EXPECT_EQ(with(Expression{d}), bad);

    EXPECT_EQ(with(lookup({{-5, 0}, {0, 1}, {7, 2}})), "ok");
    EXPECT_EQ(with(lookup({{1, 0}, {3, 1}, {2, 2}})), "invalid schema graph: integer lookup at R/1:B must have strictly increasing inputs");
    EXPECT_EQ(with(lookup({{1, 0}, {1, 1}})), "invalid schema graph: integer lookup at R/1:B must have strictly increasing inputs");
    // The value operand is checked before the cases.
    EXPECT_EQ(with(Expression{expr::IntegerLookup{read_field("R/1:B"), {{2, 0}, {1, 0}}, 0}}), bad);

    // The length rule comes before availability.
    SchemaLimits limits;
    limits.max_string_bytes = 8;
    auto r = SchemaPackage::from_payload(
        payload_of({record("RRRR", seq(0, "R", {leaf(1, "R/0:A"), with_condition(leaf(2, "R/1:B"), read_field("R/0:A/long"))}))}), {});
    EXPECT_EQ(r->validate(limits).error().to_string(), "schema limit exceeded: string is 10 bytes, limit is 8");
}

TEST(FieldAvailability, AFieldOfAnotherRecordIsUnavailable) {
    PackagePayload p = payload_of({record("AAAA", seq(0, "A", {leaf(1, "A/0:X")})),
                                   record("BBBB", seq(2, "B", {leaf(3, "B/0:Y"), with_condition(leaf(4, "B/1:Z"), read_field("A/0:X"))}))});
    EXPECT_EQ(validation_text(std::move(p)), unavailable("B/1:Z", "A/0:X"));
}

}  // namespace

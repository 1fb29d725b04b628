// The condition text formatter and its helpers, with a small condition-function table, with and
// without a resolver.
#include <gtest/gtest.h>

#include "condition_values.hpp"
#include "handlers/builtin.hpp"
#include "handlers/conditions/ctda_condition.hpp"
#include "handlers/conditions/messages.hpp"

namespace orvex::handlers {
namespace {
namespace ctda_condition_cases {

using namespace fixtures;
using semantic::InvocationKind;
using testing::HandlerCall;
namespace msg = condition_messages;

// Game codes passed to for_game; in these tests, the Fallout: New Vegas code changes how Run On 2
// reads and how unknown function numbers read without a table.
constexpr std::uint8_t kSkyrim = 1, kFnv = 4;

// Same shape as the package test's table, plus functions 106 and 285 for the Run On cases.
semantic::SharedConditionTable table() {
    auto t = std::make_shared<schema::ConditionFunctionTable>();
    t->alias_variant = 47;
    t->packdata_variant = 48;
    t->functions = {{1, "GetDistance", "", {3, 1, 1}, {true, false, false}},
                    {72, "GetIsID", "", {5, 1, 1}, {false, false, false}},
                    {106, "GetIsUsedItem", "", {5, 1, 1}, {false, false, false}},
                    {161, "GetIsCurrentPackage", "", {29, 1, 1}, {true, false, false}},
                    {285, "GetIsUsedItemType", "", {5, 1, 1}, {false, false, false}}};
    return t;
}

// Only the variant tail of these paths matters to the handler; the "X/variants/..." rows below
// show that the prefix can be anything.
const std::string kParam = "QUST/CTDA/payload/4:Parameter #1/variants/";

// A decoded CTDA payload: GetDistance(0x14) >= 512, run on the subject, Reference hidden.
struct Condition {
    // The defaults read as "Subject.GetDistance(00000014) >= 512": Type 0x60 picks >= (0x60 >> 5 =
    // 3), Run On 0 names the subject because the Reference variant "0:Unused" is hidden, and
    // Parameter #2's "1:None" variant drops it from the call.
    FieldValue type = u(0x60);
    FieldValue function = u(1);
    FieldValue comparison = f(512);
    FieldValue p1 = form(0x14);
    std::string p1_variant = kParam + "3:Object Reference";
    FieldValue p2 = i(0);
    std::string p2_variant = kParam + "1:None";
    std::optional<FieldValue> run_on = named_enum(0, "Subject");
    std::optional<FieldValue> reference = form(0);
    std::string reference_variant = "QUST/CTDA/payload/7:Reference/variants/0:Unused";
    // Empty unless a test sets it; when set, element() adds the repeat position that decides a
    // trailing AND or OR.
    std::optional<std::pair<FieldValue, FieldValue>> position;

    // Parameter #3 is always -1 and never appears in the text.
    FieldValue payload() const {
        semantic::MemberList ms;
        ms.push_back(m("Type", type));
        ms.push_back(m("Comparison Value", comparison));
        ms.push_back(m("Function", function));
        ms.push_back(m("Parameter #1", p1, p1_variant));
        ms.push_back(m("Parameter #2", p2, p2_variant));
        if (run_on) ms.push_back(m("Run On", *run_on));
        if (reference) ms.push_back(m("Reference", *reference, reference_variant));
        ms.push_back(m("Parameter #3", i(-1)));
        return st(std::move(ms));
    }
    // The condition element as the package binds it: the CTDA subrecord and, when given, the
    // caller's repeat position.
    FieldValue element() const {
        semantic::MemberList ms{m("CTDA", payload())};
        // Index 0 of Count 2 makes the text end in AND, or in OR when Type's low bit is set
        // (0x61); the last index adds nothing.
        if (position) ms.push_back(m("Orvex Repeat Position", st({m("Index", position->first), m("Count", position->second)})));
        return st(std::move(ms));
    }
    // Builds a fresh handler with the given resolver and table for each call and runs it on
    // element() for the given game and invocation kind; the default table() is rebuilt on every
    // call.
    std::string text(std::uint8_t game = kSkyrim, const semantic::SharedConditionTable& t = table(),
                     semantic::SharedResolver resolver = nullptr, InvocationKind kind = InvocationKind::DisplayText) const {
        FormatCtdaCondition h(std::move(resolver), t);
        return show(HandlerCall("QUST").for_game(game).as(kind).with_value(element()).run(h));
    }
};

TEST(FormatCtdaCondition, ReadsLikeTheCondition) {
    Condition c;
    EXPECT_EQ(c.text(), "text:Subject.GetDistance(00000014) >= 512");
    for (auto kind : {InvocationKind::SummaryText, InvocationKind::SortKey, InvocationKind::EditText})
        EXPECT_EQ(c.text(kSkyrim, table(), nullptr, kind), "text:Subject.GetDistance(00000014) >= 512");

    // A visible Reference variant with Run On 2 puts the Reference FormID in parentheses in place
    // of the subject.
    c.run_on = named_enum(2, "Reference");
    c.reference = form(0x1F3);
    c.reference_variant = "QUST/CTDA/payload/7:Reference/variants/1:Reference";
    EXPECT_EQ(c.text(), "text:(000001F3).GetDistance(00000014) >= 512");
    // Run On 4 shows its name with the space removed, "LinkedReference", even though the Reference
    // is still visible.
    c.run_on = named_enum(4, "Linked Reference");
    EXPECT_EQ(c.text(), "text:LinkedReference.GetDistance(00000014) >= 512");
    // Run On 2 in Fallout: New Vegas shows the Run On text for functions 106 and 285 only.
    c.run_on = named_enum(2, "Reference");
    c.function = u(106);
    EXPECT_EQ(c.text(kFnv), "text:Reference.GetIsUsedItem(00000014) >= 512");
    c.function = u(285);
    EXPECT_EQ(c.text(kFnv), "text:Reference.GetIsUsedItemType(00000014) >= 512");
    // Under Skyrim, the same function keeps the Reference in parentheses.
    EXPECT_EQ(c.text(kSkyrim), "text:(000001F3).GetIsUsedItemType(00000014) >= 512");
    c.function = s("GetIsUsedItem");  // a name is not an index
    EXPECT_EQ(c.text(kFnv), "text:(000001F3).GetIsUsedItem(00000014) >= 512");
    // A Run On enumeration without a name shows its number; one of spaces only leaves the subject.
    c.run_on = named_enum(9, std::nullopt);
    EXPECT_EQ(c.text(), "text:9.GetIsUsedItem(00000014) >= 512");
    c.run_on = named_enum(3, "   ");
    EXPECT_EQ(c.text(), "text:Subject.GetIsUsedItem(00000014) >= 512");

    // With a resolver, FormIDs read as the records they name; unknown ones stay hexadecimal.
    Condition r;
    r.run_on = named_enum(2, "Reference");
    r.reference = form(0x1F3, {core::Signature("REFR")});
    r.reference_variant = "QUST/CTDA/payload/7:Reference/variants/1:Reference";
    r.comparison = form(0x99);
    auto resolver = std::make_shared<testing::FakeResolver>();
    // The fake resolver maps each FormID to a signature and an editor ID; the comparison FormID
    // 0x99 resolves too, to MyGlobal.
    resolver->form(0x14, "REFR", "MarkerRef").form(0x1F3, "REFR", "DoorRef").form(0x99, "GLOB", "MyGlobal");
    EXPECT_EQ(r.text(kSkyrim, table(), resolver), "text:(DoorRef).GetDistance(MarkerRef) >= MyGlobal");
    // Once 0x14 is unknown to the resolver, Parameter #1 falls back to eight hex digits while the
    // others still resolve.
    resolver->forms.erase(0x14);
    EXPECT_EQ(r.text(kSkyrim, table(), resolver), "text:(DoorRef).GetDistance(00000014) >= MyGlobal");
}

TEST(FormatCtdaCondition, FunctionNamesWithAndWithoutATable) {
    Condition c;
    c.function = s("GetIsID");
    // With no table, a string function prints as given, while a number prints in decimal under
    // Skyrim but as "<Unknown: 5000>" under Fallout: New Vegas.
    EXPECT_EQ(c.text(kSkyrim, nullptr), "text:Subject.GetIsID(00000014) >= 512");
    c.function = u(5000);
    EXPECT_EQ(c.text(kSkyrim, nullptr), "text:Subject.5000(00000014) >= 512");
    EXPECT_EQ(c.text(kFnv, nullptr), "text:Subject.<Unknown: 5000>(00000014) >= 512");
    // With the table, an index missing from it still prints in decimal under Skyrim.
    EXPECT_EQ(c.text(kSkyrim), "text:Subject.5000(00000014) >= 512");
    // An unnamed enumeration is looked up by its value, so 161 finds GetIsCurrentPackage only when
    // a table is given.
    c.function = named_enum(161, std::nullopt);
    EXPECT_EQ(c.text(kSkyrim), "text:Subject.GetIsCurrentPackage(00000014) >= 512");
    EXPECT_EQ(c.text(kSkyrim, nullptr), "text:Subject.161(00000014) >= 512");
    // 4294967296 is 2^32, one past the largest uint32, and it is rejected with the same message as
    // a float.
    c.function = i(4294967296);
    EXPECT_EQ(c.text(), failed("format.ctda_condition", msg::kConditionFunctionNotInteger));
    c.function = f(1);
    EXPECT_EQ(c.text(), failed("format.ctda_condition", msg::kConditionFunctionNotInteger));
}

TEST(FormatCtdaCondition, SubjectOperatorParametersAndLink) {
    // Each row edits a default Condition through a captureless lambda, stored as a plain function
    // pointer, and gives the expected text.
    struct Row {
        std::string name;
        void (*edit)(Condition&);
        std::string want;
    };
    const std::string hidden = kParam + "1:None";
    // Operators follow the top three bits of Type: 0x20 >> 5 = 1 gives <>, 0xA0 gives 5 (<=) and
    // 0x80 gives 4 (<), while 6 and 7 print nothing between the call and the value. The low bit of
    // 0xE1 adds no OR without a repeat position, and bit 0x02 in 0x82 turns the subject into
    // Target.
    const Row rows[] = {
        {"operator 6", [](Condition& c) { c.type = u(0xC0); }, "text:Subject.GetDistance(00000014)512"},
        {"operator 7", [](Condition& c) { c.type = u(0xE1); }, "text:Subject.GetDistance(00000014)512"},
        {"each operator", [](Condition& c) { c.type = u(0x20); }, "text:Subject.GetDistance(00000014) <> 512"},
        {"<=", [](Condition& c) { c.type = u(0xA0); }, "text:Subject.GetDistance(00000014) <= 512"},
        {"target", [](Condition& c) { c.type = u(0x82); }, "text:Target.GetDistance(00000014) < 512"},
        {"no Reference: Run On not read",
         [](Condition& c) {
             // With no Reference member, Run On is never read, so even a float there leaves
             // Subject.
             c.reference.reset();
             c.run_on = f(2);
         },
         "text:Subject.GetDistance(00000014) >= 512"},
        {"absent Reference hidden",
         [](Condition& c) {
             // An absent Reference with no variant counts as hidden, so Run On 4 is not applied.
             c.reference = FieldValue::absent();
             c.reference_variant.clear();
             c.run_on = named_enum(4, "Linked Reference");
         },
         "text:Subject.GetDistance(00000014) >= 512"},
        {"two parameters",
         [](Condition& c) {
             c.p2 = i(10);
             c.p2_variant = "QUST/CTDA/payload/5:Parameter #2/variants/4:Quest Stage";
         },
         "text:Subject.GetDistance(00000014, 10) >= 512"},
        {"hidden first hides the second",
         [](Condition& c) {
             // A hidden first parameter drops the whole argument list, including a visible second
             // parameter.
             c.p1_variant = "QUST/CTDA/payload/4:Parameter #1/variants/0:Unused";
             c.p2 = i(10);
             c.p2_variant = "QUST/CTDA/payload/5:Parameter #2/variants/4:Quest Stage";
         },
         "text:Subject.GetDistance >= 512"},
        {":NONE in capitals", [](Condition& c) { c.p1_variant = "X/VARIANTS/1:NONE"; }, "text:Subject.GetDistance >= 512"},
        {"(unused) variant",
         [](Condition& c) { c.p1_variant = "X/variants/4:Quest Stage (Unused)"; },
         "text:Subject.GetDistance >= 512"},
        {"absent parameter",
         [](Condition& c) {
             // An absent value with no variant hides the parameter, as the ":NONE" and "(Unused)"
             // variants in the rows above do.
             c.p1 = FieldValue::absent();
             c.p1_variant.clear();
         },
         "text:Subject.GetDistance >= 512"},
        {"float 1.5", [](Condition& c) { c.comparison = f(1.5); }, "text:Subject.GetDistance(00000014) >= 1.5"},
        {"float 0.00001", [](Condition& c) { c.comparison = f(0.00001); }, "text:Subject.GetDistance(00000014) >= 1E-005"},
        {"float 1234567", [](Condition& c) { c.comparison = f(1234567); }, "text:Subject.GetDistance(00000014) >= 1.23457E006"},
        {"FormID comparison", [](Condition& c) { c.comparison = form(0x12); }, "text:Subject.GetDistance(00000014) >= 00000012"},
        {"flags as a number",
         [](Condition& c) { c.comparison = FieldValue(semantic::FlagsValue{5, {}}); },
         "text:Subject.GetDistance(00000014) >= 5"},
        {"AND", [](Condition& c) { c.position.emplace(u(0), u(2)); }, "text:Subject.GetDistance(00000014) >= 512 AND"},
        {"OR",
         [](Condition& c) {
             // Type 0x61 keeps >= and sets the low bit, so index 0 of 2 ends in OR; signed
             // position values are read as well.
             c.type = u(0x61);
             c.position.emplace(i(0), i(2));
         },
         "text:Subject.GetDistance(00000014) >= 512 OR"},
        {"last of its list", [](Condition& c) { c.position.emplace(u(1), u(2)); }, "text:Subject.GetDistance(00000014) >= 512"},
        {"negative index", [](Condition& c) { c.position.emplace(i(-1), u(2)); }, "text:Subject.GetDistance(00000014) >= 512"},
        {"text index", [](Condition& c) { c.position.emplace(s("0"), u(2)); }, "text:Subject.GetDistance(00000014) >= 512"},
    };
    // Every row starts from a fresh default Condition, so edits do not carry over between rows.
    for (const auto& r : rows) {
        Condition c;
        r.edit(c);
        EXPECT_EQ(c.text(), r.want) << r.name;
    }
}

TEST(FormatCtdaCondition, Failures) {
    const std::string id = "format.ctda_condition";
    // Built with no resolver, so FormIDs stay hexadecimal throughout these checks.
    FormatCtdaCondition h(nullptr, table());
    // Kinds other than 1 to 4 answer nothing, without looking at the value.
    for (auto kind : {InvocationKind::Normalize, InvocationKind::AlternateText, InvocationKind::ParseEditText,
                      InvocationKind::Validate})
        EXPECT_EQ(show(HandlerCall().as(kind).run(h)), "none");
    // A missing value and a value with no struct holding the payload fail with different messages.
    EXPECT_EQ(show(HandlerCall().run(h)), failed(id, msg::kConditionRequiresValue));
    EXPECT_EQ(show(HandlerCall().with_value(i(3)).run(h)), failed(id, msg::kConditionNoPayload));
    // The payload is searched through struct members, never through arrays.
    Condition c;
    // A CTDA struct nested inside another struct member is found, but the same payload inside an
    // array is not.
    EXPECT_EQ(show(HandlerCall().with_value(st({m("Wrapper", st({m("CTDA", c.payload())}))})).run(h)),
              "text:Subject.GetDistance(00000014) >= 512");
    EXPECT_EQ(show(HandlerCall().with_value(st({m("CTDAs", arr({c.payload()}))})).run(h)),
              failed(id, msg::kConditionNoPayload));

    struct Row {
        std::string name;
        void (*edit)(Condition&);
        std::string message;
    };
    // Type must be an integer within i64. Run On is checked only once the Reference variant is
    // visible ("R/variants/1:Reference"). Structs, bytes and arrays in the Reference, a parameter
    // or the comparison value fail as non-scalar.
    const Row rows[] = {
        {"Type text", [](Condition& c) { c.type = s("x"); }, "callback requires an integer value"},
        {"Type beyond i64", [](Condition& c) { c.type = u(~0ull); }, "Type value exceeds i64"},
        {"Run On text with a visible Reference",
         [](Condition& c) {
             c.run_on = s("x");
             c.reference_variant = "R/variants/1:Reference";
         },
         "callback requires an integer value"},
        {"Run On beyond i64",
         [](Condition& c) {
             c.run_on = u(~0ull);
             c.reference_variant = "R/variants/1:Reference";
         },
         msg::kConditionRunOnRange.data()},
        {"struct Reference",
         [](Condition& c) {
             c.run_on = u(2);
             c.reference = st({m("A", i(1))});
             c.reference_variant = "R/variants/1:Reference";
         },
         msg::kConditionNotScalar.data()},
        {"bytes parameter",
         [](Condition& c) { c.p1 = FieldValue::from_bytes(SharedBytes::copy_of(std::string_view("ab"))); },
         msg::kConditionNotScalar.data()},
        {"array comparison", [](Condition& c) { c.comparison = arr({}); }, msg::kConditionNotScalar.data()},
    };
    for (const auto& r : rows) {
        Condition c;
        r.edit(c);
        EXPECT_EQ(c.text(), failed(id, r.message)) << r.name;
    }
    // Members missing.
    auto without = [&](std::string_view name) {
        // Removes a member by name from a copy of the default payload, then runs the handler built
        // above on it.
        auto v = c.payload();
        auto& ms = v.get_if<semantic::StructValue>()->members;
        std::erase_if(ms, [&](const NamedValue& n) { return n.name.text() == name; });
        return show(HandlerCall().with_value(std::move(v)).run(h));
    };
    EXPECT_EQ(without("Comparison Value"), failed(id, "condition has no Comparison Value field"));
    EXPECT_EQ(without("Function"), failed(id, msg::kConditionNoPayload));  // Type and Function mark the payload
}

TEST(ConditionHelpers, FieldsIntegersAndRepeatPosition) {
    const auto v = st({m("Param #1", i(1)), m("Parameter #1", i(2)), m("Type", i(-5)), m("Big", u(~0ull))});
    const auto& ms = v.get_if<semantic::StructValue>()->members;
    // condition_field returns the first member, in member order, that matches any listed name, so
    // "Param #1" (value 1) wins even though "Parameter #1" is listed first.
    EXPECT_EQ(condition_field(ms, {"Parameter #1", "Param #1"})->value.get_if<std::int64_t>()[0], 1);
    EXPECT_EQ(condition_field(ms, {"Nope"}), nullptr);
    EXPECT_EQ(*condition_integer(ms, "Type"), -5);
    // condition_integer rejects an unsigned value above the i64 maximum and reports a missing
    // member, both as errors of format.ctda_condition.
    EXPECT_EQ(condition_integer(ms, "Big").error().to_string(),
              "semantic handler format.ctda_condition failed: Big value exceeds i64");
    EXPECT_EQ(condition_integer(ms, "Run On").error().to_string(),
              "semantic handler format.ctda_condition failed: condition has no Run On field");
    // Only the first "Orvex Repeat Position" counts.
    const auto twice = st({m("Orvex Repeat Position", i(1)),
                           m("Orvex Repeat Position", st({m("Index", u(0)), m("Count", u(2))}))});
    EXPECT_EQ(condition_repeat_position(twice), std::nullopt);
    const auto missing = st({m("Orvex Repeat Position", st({m("Index", u(0))}))});
    // A position without Count is ignored as well.
    EXPECT_EQ(condition_repeat_position(missing), std::nullopt);
    // Member order inside the position does not matter, and an enumeration index reads as its
    // number, giving {3, 7}.
    const auto ok = st({m("Orvex Repeat Position", st({m("Count", u(7)), m("Index", named_enum(3, "x"))}))});
    EXPECT_EQ(condition_repeat_position(ok), (std::pair<std::uint64_t, std::uint64_t>{3, 7}));
}

TEST(FormatCtdaCondition, TheConditionFactoryHoldsTheTableAndResolver) {
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x14, "REFR", "MarkerRef");
    // The factory returns three handlers; the third is the condition formatter, which carries the
    // given table and resolver.
    const auto handlers = make_condition_handlers(table(), resolver);
    ASSERT_EQ(handlers.size(), 3u);
    EXPECT_EQ(handlers[2]->id(), "format.ctda_condition");
    Condition c;
    c.function = u(161);
    EXPECT_EQ(show(HandlerCall().with_value(c.element()).run(*handlers[2])),
              "text:Subject.GetIsCurrentPackage(MarkerRef) >= 512");
    // The built-in instance holds neither.
    const auto reg = handlers::builtin_registry();
    // Without a table or resolver, function 161 prints as a number and the FormID stays
    // hexadecimal.
    EXPECT_EQ(show(HandlerCall().with_value(c.element()).run(*reg.find("format.ctda_condition"))),
              "text:Subject.161(00000014) >= 512");
}

}  // namespace ctda_condition_cases
}  // namespace
}  // namespace orvex::handlers

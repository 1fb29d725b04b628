// The condition Type and Run On after-set handlers at work in the record editor.
#include <gtest/gtest.h>

#include "../edit/edit_fixtures.hpp"
#include "handlers/conditions/ctda_type.hpp"

namespace orvex::edit {
namespace {
namespace ctda_edit_cases {

using namespace test;

// Schema for a TEST record whose repeated conditions each hold one CTDA struct. The members are
// numbered by position, so Comparison Value is member 2, Run On is member 7 and Reference is
// member 8; the handler paths below depend on that numbering. The union selector reads the same
// condition's Type and picks Global (index 1) when bit 2 (value 4) is set, and Float (index 0)
// otherwise.
const std::string kConditions =
    "record TEST \"Test\"\n"
    "  repeat \"Conditions\"\n"
    "    sequence \"Condition\"\n"
    "      subrecord CTDA \"Condition Data\" required\n"
    "        struct\n"
    "          uint8 \"Type\"\n"
    "          bytes 3 \"Unused\"\n"
    "          union \"Comparison Value\" selector=(select (bit_set (read_field \"../0:Type\") 2) 1 0)\n"
    "            float32 \"Float\"\n"
    "            formid(GLOB) \"Global\"\n"
    "          uint16 \"Function\"\n"
    "          bytes 2 \"Padding\"\n"
    "          int32 \"Parameter #1\"\n"
    "          int32 \"Parameter #2\"\n"
    "          enum(uint32) \"Run On\"\n"
    "            0 \"Subject\"\n"
    "            1 \"Target\"\n"
    "            2 \"Reference\"\n"
    "          formid \"Reference\"\n"
    "          int32 \"Parameter #3\"\n";
// The CTDA subrecord inside the repeated Condition sequence; editor calls address conditions by
// this path plus an element index.
const std::string kCtda = "TEST/0:Conditions/repeat/0:Condition/0:Condition Data";
const std::string kPayload = kCtda + "/payload";

// Binds the Type and Run On after-set handlers at the payload paths. global_value_mask 4 is the
// same bit the union selector tests, so a reset comparison is read as a Global. legacy_use_global
// false means Type edits never touch Run On. Run On 2 is the only value that keeps Reference; any
// other value resets it to 0.
semantic::SemanticContext condition_context() {
    return context_with(kConditions,
                        {built_in(kPayload + "/0:Type", "def.after_set", "edit.ctda_type",
                                  {{"type_path", kPayload + "/0:Type"},
                                   {"global_value_mask", 4},
                                   {"comparison_path", kPayload + "/2:Comparison Value"},
                                   {"comparison_default", 0},
                                   {"legacy_use_global", false}}),
                         built_in(kPayload + "/7:Run On", "def.after_set", "edit.ctda_run_on",
                                  {{"run_on_path", kPayload + "/7:Run On"},
                                   {"reference_run_on", 2},
                                   {"reference_path", kPayload + "/8:Reference"},
                                   {"null_reference", 0}})},
                        {std::make_shared<handlers::CtdaTypeAfterSet>(), std::make_shared<handlers::CtdaRunOnAfterSet>()});
}

// Raw 32-byte CTDA: Type plus three zero bytes, the 4-byte comparison, Function 1, zero padding
// and parameters, then Run On, Reference, and Parameter #3 as all ones.
Bytes ctda(std::uint8_t type, Bytes comparison, std::uint32_t run_on, std::uint32_t reference) {
    return cat({Bytes{type, 0, 0, 0}, comparison, le16(1), le16(0), le32(0), le32(0), le32(run_on), le32(reference),
                le32(0xFFFFFFFF)});
}

// The decoded form of the same layout, member for member, so a set with this value should
// reproduce the bytes from ctda(); Parameter #3 of -1 matches the all-ones bytes.
O condition(std::uint64_t type, O comparison, std::int64_t run_on, std::uint32_t reference) {
    return st({O::from_uint(type), O::from_bytes({0, 0, 0}), std::move(comparison), O::from_uint(1), O::from_bytes({0, 0}),
               O::from_int(0), O::from_int(0), O::from_int(run_on), O::from_form_id(reference), O::from_int(-1)});
}

TEST(ConditionEdits, TypeAndRunOnKeepTheirSiblingsConsistent) {
    auto ctx = condition_context();
    const Bytes float_15 = lef32(1.5f);
    struct Case {
        std::string name;
        O value;      // set over the second condition: Type 0, 1.5, Run On Subject, Reference 0x14
        Bytes after;  // its bytes afterwards
    };
    // Expected outcomes. Setting Type 0 to 4 with a float resets the comparison to Global 0, but a
    // FormID given with the new Type is kept. Run On Target resets Reference to 0 unless a
    // different Reference comes in the same set. Run On Reference keeps 0x14.
    const std::vector<Case> cases = {
        {"use global resets the comparison to global 0", condition(4, O::from_float(1.5), 0, 0x14), ctda(4, le32(0), 0, 0x14)},
        {"a comparison given with the type stays", condition(4, O::from_form_id(0x99), 0, 0x14), ctda(4, le32(0x99), 0, 0x14)},
        {"run on target resets the reference", condition(0, O::from_float(1.5), 1, 0x14), ctda(0, float_15, 1, 0)},
        {"run on reference keeps it", condition(0, O::from_float(1.5), 2, 0x14), ctda(0, float_15, 2, 0x14)},
        {"a reference given with run on stays", condition(0, O::from_float(1.5), 1, 0x15), ctda(0, float_15, 1, 0x15)},
    };
    // Each case starts from a fresh record of two identical conditions and edits only the second,
    // so the unchanged first entry shows the handlers reach no other element.
    for (const auto& c : cases) {
        auto record = make_record({{"CTDA", ctda(0, float_15, 0, 0x14)}, {"CTDA", ctda(0, float_15, 0, 0x14)}});
        auto editor = open_editor(ctx, record);
        // Stops the case on a failed set, so the dump comparison never runs against a half-applied
        // edit.
        ASSERT_EQ(error_of(editor.set(kCtda, 1, c.value)), "ok") << c.name;
        EXPECT_EQ(dump(editor.record()), (std::vector<std::string>{"CTDA:" + hex(ctda(0, float_15, 0, 0x14)),
                                                                   "CTDA:" + hex(c.after)}))
            << c.name;
    }
}

// A new condition's comparison value is read by its own Type, not by another condition's.
TEST(ConditionEdits, InsertedConditionsChooseTheirComparisonByTheirOwnType) {
    // The existing second condition has the global bit set, so an inserted element that wrongly
    // took its neighbour's Type would decode its comparison as a Global.
    auto ctx = condition_context();
    auto record = make_record({{"CTDA", ctda(0, lef32(1.5f), 0, 0x14)}, {"CTDA", ctda(4, le32(0x99), 0, 0x14)}});
    auto editor = open_editor(ctx, record);
    // Type 0 must keep 2.0 as a Float even though the element before it selects Global.
    ASSERT_EQ(error_of(editor.insert(kCtda, condition(0, O::from_float(2.0), 0, 0x14))), "ok");
    // An inserted condition has no previous Type, so the global bit does not count as a change and
    // the given FormID 0x98 survives.
    ASSERT_EQ(error_of(editor.insert(kCtda, condition(4, O::from_form_id(0x98), 0, 0x14))), "ok");
    // Inserts append after the existing conditions, and both earlier entries stay byte for byte.
    EXPECT_EQ(dump(editor.record()),
              (std::vector<std::string>{"CTDA:" + hex(ctda(0, lef32(1.5f), 0, 0x14)), "CTDA:" + hex(ctda(4, le32(0x99), 0, 0x14)),
                                        "CTDA:" + hex(ctda(0, lef32(2.0f), 0, 0x14)), "CTDA:" + hex(ctda(4, le32(0x98), 0, 0x14))}));
}

}  // namespace ctda_edit_cases
}  // namespace
}  // namespace orvex::edit

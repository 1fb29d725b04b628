/*
 * Tests how FieldValue holds, copies and converts its data. to_handler_value makes a copy that no
 * longer borrows record bytes, and into_record_value keeps owned buffers and copies borrowed ones.
 * emplace replaces a value and releases what the old value shared, and handler_to_owned_value
 * turns a FieldValue into an OwnedFieldValue. member builds a NamedValue whose path is borrowed
 * from the given view, so that text must outlive the value. NaN bit patterns, equality of owned
 * values and kind names are checked as well.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "semantic/value.hpp"

namespace orvex::semantic {
namespace {

// Raw bits of a double, so NaN payloads can be compared exactly.
std::uint64_t bits_of(double d) { return std::bit_cast<std::uint64_t>(d); }

// Both text fields borrow path, and the remaining fields are zeroed.
NamedValue member(std::string_view path, FieldValue v) {
    return NamedValue{SharedBytes::borrowed(path), SharedBytes::borrowed(path), std::nullopt, std::move(v), 0, 0, 0};
}

TEST(FieldValue, HandlerCopyOutlivesTheRecordBytes) {
    // The record bytes sit behind a unique_ptr so they can be freed mid-test, after the copy is
    // made.
    auto record = std::make_unique<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'I', 'r', 'o', 'n'});
    StructValue s;
    s.members.push_back(member("A/0:Name", FieldValue::from_string(SharedBytes::borrowed(std::span(*record)))));
    // Data borrows only the first two record bytes.
    s.members.push_back(member("A/1:Data", FieldValue::from_bytes(SharedBytes::borrowed(std::span(*record).first(2)))));
    FieldValue borrowed(std::move(s));
    // Borrowed strings and bytes make the whole struct depend on the record.
    EXPECT_FALSE(borrowed.is_self_contained());

    FieldValue copy = borrowed.to_handler_value();
    EXPECT_TRUE(copy.is_self_contained());
    // The argument still borrows.
    EXPECT_EQ(borrowed.get_if<StructValue>()->members[0].value.get_if<StringValue>()->text.data(), record->data());
    record.reset();  // the record's bytes are gone; the copy reads its own (ASan checks)
    const auto& m = copy.get_if<StructValue>()->members;
    EXPECT_EQ(m[0].value.get_if<StringValue>()->text.text(), "Iron");
    EXPECT_EQ(m[1].value.get_if<BytesValue>()->bytes.size(), 2u);
    EXPECT_EQ(m[0].path.text(), "A/0:Name");
}

TEST(FieldValue, EmplaceFillsAbsentValuesAndReleasesReplacedOnes) {
    FieldValue v;
    EXPECT_EQ(v.emplace<std::int64_t>(-3), -3);
    EXPECT_EQ(*v.get_if<std::int64_t>(), -3);
    // Replacing a value that shares a buffer lets the buffer go.
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(4, std::uint8_t(7));
    // The weak_ptr tells whether the buffer has been freed without keeping it alive.
    const std::weak_ptr<const void> watch = buffer;
    v = FieldValue::from_bytes(SharedBytes::range(buffer, std::span<const std::uint8_t>(*buffer)));
    // After this reset, v's shared bytes are the buffer's only owner, so the buffer lives exactly
    // as long as v holds that value.
    buffer.reset();
    EXPECT_FALSE(watch.expired());
    // Replacing the bytes value drops v's share, which frees the buffer.
    EXPECT_EQ(v.emplace<FlagsValue>(FlagsValue{5, {}}).bits, 5u);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(v.kind(), FieldValue::Kind::Flags);
    // emplace with no arguments gives an empty struct.
    EXPECT_TRUE(v.emplace<StructValue>().members.empty());
    EXPECT_EQ(v.kind(), FieldValue::Kind::Struct);
}

TEST(FieldValue, IntoRecordValueMovesOwnedPartsAndCopiesBorrowedOnes) {
    FieldValue owned = FieldValue::from_string(SharedBytes::adopt(std::string("owned text")));
    // Address of the owned text, used to prove the conversion moves rather than copies it.
    const std::uint8_t* storage = owned.get_if<StringValue>()->text.data();
    FieldValue moved = std::move(owned).into_record_value();
    EXPECT_EQ(moved.get_if<StringValue>()->text.data(), storage);

    const std::string source = "borrowed";
    FieldValue borrowed = FieldValue::from_string(SharedBytes::borrowed(std::string_view(source)));
    FieldValue adopted = std::move(borrowed).into_record_value();
    // A borrowed text is copied into new storage, so the result no longer points into source.
    EXPECT_NE(static_cast<const void*>(adopted.get_if<StringValue>()->text.data()), static_cast<const void*>(source.data()));
    EXPECT_EQ(adopted.get_if<StringValue>()->text.text(), "borrowed");

    // Lists are converted in place.
    ArrayValue a;
    a.elements.push_back(FieldValue::from_bytes(SharedBytes::borrowed(std::string_view(source))));
    FieldValue array(std::move(a));
    // The element's address stays the same, so the list is reused rather than rebuilt.
    const FieldValue* first = &array.get_if<ArrayValue>()->elements[0];
    FieldValue out = std::move(array).into_record_value();
    EXPECT_EQ(&out.get_if<ArrayValue>()->elements[0], first);
    EXPECT_TRUE(out.is_self_contained());
}

TEST(FieldValue, OwnedFormKeepsNumbersAndPositions) {
    struct Case {
        FieldValue in;
        OwnedFieldValue out;
    };
    // Bit 63 is set so that a signed conversion would show up: the owned form must be from_uint of
    // the full value, and the flag names are dropped.
    FlagsValue flags{(1ull << 63) | 1ull, {SharedBytes::borrowed(std::string_view("A")), SharedBytes::borrowed(std::string_view("B"))}};
    const std::array<schema::SchemaSignature, 2> sigs{core::Signature("WEAP"), core::Signature("ARMO")};
    std::vector<Case> cases;
    // An enum's owned form is its plain integer; a name, when present, is not kept.
    cases.push_back({FieldValue(EnumValue{-5, std::nullopt}), OwnedFieldValue::from_int(-5)});
    cases.push_back({FieldValue(EnumValue{7, SharedBytes::borrowed(std::string_view("Seven"))}), OwnedFieldValue::from_int(7)});
    cases.push_back({FieldValue(flags), OwnedFieldValue::from_uint((1ull << 63) | 1ull)});
    // A form id's allowed signatures are not part of its owned form.
    cases.push_back({FieldValue(FormIdValue{0x0001F00Du, SharedList<schema::SchemaSignature>::view(sigs)}),
                     OwnedFieldValue::from_form_id(0x0001F00Du)});
    cases.push_back({FieldValue::absent(), OwnedFieldValue::absent()});
    cases.push_back({FieldValue(StructValue{}), OwnedFieldValue(OwnedFieldValue::Struct{})});
    cases.push_back({FieldValue(ArrayValue{}), OwnedFieldValue(OwnedFieldValue::Array{})});
    {
        StructValue s;
        s.members.push_back(member("S/0:A", FieldValue::from_uint(1)));
        // An absent member keeps its place as an absent owned member.
        s.members.push_back(member("S/1:B", FieldValue::absent()));
        s.members.push_back(member("S/2:C", FieldValue::from_int(-1)));
        OwnedFieldValue::Struct o;
        o.members = {OwnedFieldValue::from_uint(1), OwnedFieldValue::absent(), OwnedFieldValue::from_int(-1)};
        cases.push_back({FieldValue(std::move(s)), OwnedFieldValue(std::move(o))});
    }
    {
        // An array of structs whose members hold arrays of strings keeps every order.
        const std::string text = "xy";
        // Strings here borrow literals, which live for the whole program.
        auto strings = [&](std::string_view a, std::string_view b) {
            ArrayValue arr;
            arr.elements.push_back(FieldValue::from_string(SharedBytes::borrowed(a)));
            arr.elements.push_back(FieldValue::from_string(SharedBytes::borrowed(b)));
            return FieldValue(std::move(arr));
        };
        ArrayValue outer;
        for (int i = 0; i < 2; ++i) {
            StructValue s;
            s.members.push_back(member("N/element/0:L", strings(i ? "c" : "a", i ? "d" : "b")));
            outer.elements.emplace_back(std::move(s));
        }
        auto ostrings = [](std::string a, std::string b) {
            OwnedFieldValue::Array arr;
            arr.elements = {OwnedFieldValue::from_string(std::move(a)), OwnedFieldValue::from_string(std::move(b))};
            return OwnedFieldValue(std::move(arr));
        };
        OwnedFieldValue::Array oouter;
        for (int i = 0; i < 2; ++i) {
            OwnedFieldValue::Struct s;
            s.members.push_back(ostrings(i ? "c" : "a", i ? "d" : "b"));
            oouter.elements.emplace_back(std::move(s));
        }
        cases.push_back({FieldValue(std::move(outer)), OwnedFieldValue(std::move(oouter))});
    }
    // The handler copy must keep each case's kind; the owned form must match member by member and
    // element by element.
    for (auto& c : cases) {
        FieldValue copy = c.in.to_handler_value();
        EXPECT_EQ(copy.kind(), c.in.kind());
        EXPECT_EQ(handler_to_owned_value(std::move(c.in)), c.out);
    }
}

TEST(FieldValue, EnumNameAndFormIdSignaturesSurviveTheHandlerCopy) {
    FieldValue e(EnumValue{-3, std::nullopt});
    FieldValue ec = e.to_handler_value();
    EXPECT_EQ(ec.get_if<EnumValue>()->value, -3);
    EXPECT_FALSE(ec.get_if<EnumValue>()->name.has_value());

    const std::array<schema::SchemaSignature, 2> sigs{core::Signature("WEAP"), core::Signature("ARMO")};
    // The signature list is a view over the local sigs array; the copy must still hold both
    // entries in order.
    FieldValue f(FormIdValue{0x14, SharedList<schema::SchemaSignature>::view(sigs)});
    FieldValue fc = f.to_handler_value();
    ASSERT_EQ(fc.get_if<FormIdValue>()->allowed_signatures.size(), 2u);
    EXPECT_EQ(fc.get_if<FormIdValue>()->allowed_signatures[1], core::Signature("ARMO"));
}

TEST(FieldValue, NanKeepsItsBitsAndEqualsNothing) {
    // A NaN with payload bits set, which every conversion must keep unchanged.
    const double nan = std::bit_cast<double>(0x7FF8'0000'DEAD'BEEFull);
    FieldValue v = FieldValue::from_float(nan);
    EXPECT_EQ(bits_of(*v.to_handler_value().get_if<double>()), 0x7FF8'0000'DEAD'BEEFull);
    FieldValue moved = FieldValue::from_float(nan).into_record_value();
    EXPECT_EQ(bits_of(*moved.get_if<double>()), 0x7FF8'0000'DEAD'BEEFull);
    OwnedFieldValue o = handler_to_owned_value(v);
    EXPECT_EQ(bits_of(*o.get_if<double>()), 0x7FF8'0000'DEAD'BEEFull);
    // Owned values use different equality rules from handler_values_equal: a NaN is unequal to
    // itself, 0.0 equals -0.0, and int 1 differs from uint 1.
    EXPECT_FALSE(o == o);
    EXPECT_EQ(OwnedFieldValue::from_float(0.0), OwnedFieldValue::from_float(-0.0));
    EXPECT_FALSE(OwnedFieldValue::from_int(1) == OwnedFieldValue::from_uint(1));
}

TEST(FieldValue, KindNamesFollowTheTags) {
    EXPECT_EQ(FieldValue::kind_name(FieldValue::Kind::FormId), "form_id");
    EXPECT_EQ(FieldValue::absent().kind_name(), "absent");
    // ArrayValue is the kind with tag number 9.
    EXPECT_EQ(static_cast<int>(FieldValue(ArrayValue{}).kind()), 9);
}

}  // namespace
}  // namespace orvex::semantic

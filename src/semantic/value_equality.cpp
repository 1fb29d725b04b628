/*
 * Implements the two equality tests declared in the header. Handler values first widen any of the
 * four integer kinds to 128 bits and compare those numbers, then compare the other kinds by tag
 * and contents, recursing into struct members and array elements. Owned values compare a signed
 * against an unsigned integer by value and otherwise use the owned value's operator==, except that
 * struct and array lists are walked here so their items get the same mixed-sign rule.
 */
#include "semantic/value_equality.hpp"

#include <bit>
#include <cstdint>
#include <optional>

namespace orvex::semantic {

namespace {

using Wide = __int128;

// 128 bits hold every int64 and uint64 exactly, so an Int of 5 equals Flags bits 5, while an Int
// of -1 stays unequal to a Uint of 18446744073709551615 (a 64-bit compare would match them).
std::optional<Wide> integer_of(const FieldValue& v) noexcept {
    if (const auto* i = v.get_if<std::int64_t>()) return Wide{*i};
    if (const auto* u = v.get_if<std::uint64_t>()) return Wide{*u};
    if (const auto* e = v.get_if<EnumValue>()) return Wide{e->value};
    if (const auto* f = v.get_if<FlagsValue>()) return Wide{f->bits};
    return std::nullopt;
}

}  // namespace

bool handler_values_equal(const FieldValue& a, const FieldValue& b) noexcept {
    const auto ia = integer_of(a);
    const auto ib = integer_of(b);
    // If either side is an integer kind, both must be: an Int never equals a Float or a String,
    // whatever their contents.
    if (ia || ib) return ia && ib && *ia == *ib;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case FieldValue::Kind::Float:
            // Bit patterns, not numeric comparison: 0.0 and -0.0 differ, and two NaNs with the
            // same pattern are equal.
            return std::bit_cast<std::uint64_t>(*a.get_if<double>()) == std::bit_cast<std::uint64_t>(*b.get_if<double>());
        case FieldValue::Kind::String:
            return a.get_if<StringValue>()->text.text() == b.get_if<StringValue>()->text.text();
        case FieldValue::Kind::Bytes:
            return a.get_if<BytesValue>()->bytes.text() == b.get_if<BytesValue>()->bytes.text();
        case FieldValue::Kind::FormId:
            return a.get_if<FormIdValue>()->form_id == b.get_if<FormIdValue>()->form_id;
        case FieldValue::Kind::Struct: {
            const auto& ma = a.get_if<StructValue>()->members;
            const auto& mb = b.get_if<StructValue>()->members;
            if (ma.size() != mb.size()) return false;
            for (std::size_t i = 0; i < ma.size(); ++i) {
                // Node ids are compared too, so equal values held by different schema members make
                // the structs unequal.
                if (ma[i].node_id != mb[i].node_id || !handler_values_equal(ma[i].value, mb[i].value)) return false;
            }
            return true;
        }
        case FieldValue::Kind::Array: {
            const auto& ea = a.get_if<ArrayValue>()->elements;
            const auto& eb = b.get_if<ArrayValue>()->elements;
            if (ea.size() != eb.size()) return false;
            for (std::size_t i = 0; i < ea.size(); ++i) {
                if (!handler_values_equal(ea[i], eb[i])) return false;
            }
            return true;
        }
        case FieldValue::Kind::Absent:
            return true;
        default:
            return false;
    }
}

bool owned_values_equal(const OwnedFieldValue& a, const OwnedFieldValue& b) noexcept {
    using O = OwnedFieldValue;
    const auto* ai = a.get_if<std::int64_t>();
    const auto* bu = b.get_if<std::uint64_t>();
    // A negative signed value never matches: Int -1 against Uint 18446744073709551615 is false,
    // Int 7 against Uint 7 is true.
    if (ai != nullptr && bu != nullptr) return *ai >= 0 && static_cast<std::uint64_t>(*ai) == *bu;
    const auto* au = a.get_if<std::uint64_t>();
    const auto* bi = b.get_if<std::int64_t>();
    if (au != nullptr && bi != nullptr) return *bi >= 0 && static_cast<std::uint64_t>(*bi) == *au;
    if (a.kind() != b.kind()) return false;
    const auto items = [](const O& v) -> const std::vector<O>* {
        if (const auto* s = v.get_if<O::Struct>()) return &s->members;
        if (const auto* r = v.get_if<O::Array>()) return &r->elements;
        return nullptr;
    };
    const auto* x = items(a);
    const auto* y = items(b);
    // The kinds already match, so y is a list whenever x is; leaf kinds use operator==, while
    // lists recurse here so Array{Int 3} equals Array{Uint 3}.
    if (x == nullptr) return a == b;
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
        if (!owned_values_equal((*x)[i], (*y)[i])) return false;
    }
    return true;
}

}  // namespace orvex::semantic

/*
 * Builds and converts decoded field values. SharedBytes pairs a byte range with a shared owner of
 * the storage it points into, so copied or adopted buffers live as long as any holder. A
 * FieldValue may borrow text and bytes from the record: to_handler_value makes a deep copy that
 * owns them, and into_record_value does the same in place on a value it consumes.
 * is_self_contained tells whether either conversion is still needed. handler_to_owned_value
 * flattens a value into the OwnedFieldValue form, which operator== compares.
 */
#include "semantic/value.hpp"

#include <array>

namespace orvex::semantic {

// Empty input gives a default SharedBytes with no owner rather than an empty allocation; the adopt
// overloads follow the same rule.
SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    auto owner = std::make_shared<io::Bytes>(bytes.begin(), bytes.end());
    // The span is taken from the shared copy, whose heap storage stays put when the owner pointer
    // is moved into the result.
    std::span<const std::uint8_t> s(*owner);
    return SharedBytes(std::move(owner), s.data(), s.size());
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
    return copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SharedBytes SharedBytes::adopt(std::string&& text) {
    if (text.empty()) return {};
    auto owner = std::make_shared<const std::string>(std::move(text));
    // The data pointer is read from the owned string, not from `text`: a short string may keep its
    // characters inside the string object, so only the heap-held copy's buffer stays valid.
    const auto* data = reinterpret_cast<const std::uint8_t*>(owner->data());
    std::size_t size = owner->size();
    return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::adopt(std::vector<std::uint8_t>&& bytes) {
    if (bytes.empty()) return {};
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::span<const std::uint8_t> s(*owner);
    return SharedBytes(std::move(owner), s.data(), s.size());
}

SharedBytes SharedBytes::adopt(io::Bytes&& bytes) {
    if (bytes.empty()) return {};
    auto owner = std::make_shared<const io::Bytes>(std::move(bytes));
    std::span<const std::uint8_t> s(*owner);
    return SharedBytes(std::move(owner), s.data(), s.size());
}

// Indexed by the Kind value, so the eleven names must follow the Kind declaration order; a value
// past the table gives an empty view.
std::string_view FieldValue::kind_name(Kind kind) noexcept {
    static constexpr std::array<std::string_view, 11> names{"int",   "uint",  "float", "string", "form_id", "enum",
                                                            "flags", "bytes", "struct", "array", "absent"};
    auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view{};
}

// Strings and bytes count when they do not borrow, structs and arrays only when every nested value
// does; all other kinds hold no borrowed data.
bool FieldValue::is_self_contained() const noexcept {
    switch (kind()) {
        case Kind::String: return !std::get<StringValue>(v_).text.is_borrowed();
        case Kind::Bytes: return !std::get<BytesValue>(v_).bytes.is_borrowed();
        case Kind::Struct:
            for (const auto& m : std::get<StructValue>(v_).members)
                if (!m.value.is_self_contained()) return false;
            return true;
        case Kind::Array:
            for (const auto& e : std::get<ArrayValue>(v_).elements)
                if (!e.is_self_contained()) return false;
            return true;
        default: return true;
    }
}

// Struct members keep their path, names, spans and node id; only their values are converted,
// recursively.
FieldValue FieldValue::to_handler_value() const {
    switch (kind()) {
        case Kind::String: return from_string(std::get<StringValue>(v_).text.to_owned());
        case Kind::Bytes: return from_bytes(std::get<BytesValue>(v_).bytes.to_owned());
        case Kind::Struct: {
            const auto& src = std::get<StructValue>(v_).members;
            StructValue out;
            out.members.reserve(src.size());
            for (const auto& m : src)
                out.members.push_back(NamedValue{m.path, m.name, m.effective_path, m.value.to_handler_value(),
                                                 m.span_start, m.span_end, m.node_id});
            return FieldValue(std::move(out));
        }
        case Kind::Array: {
            const auto& src = std::get<ArrayValue>(v_).elements;
            ArrayValue out;
            out.elements.reserve(src.size());
            for (const auto& e : src) out.elements.push_back(e.to_handler_value());
            return FieldValue(std::move(out));
        }
        default: return *this;  // numbers, form ids, enumerations, flags: nothing borrows from the record
    }
}

// Consumes the value and converts each borrowed string or bytes in place, reusing the existing
// struct and array containers instead of building new ones as to_handler_value does.
FieldValue FieldValue::into_record_value() && {
    switch (kind()) {
        case Kind::String: {
            auto& t = std::get<StringValue>(v_).text;
            t = std::move(t).to_owned();
            break;
        }
        case Kind::Bytes: {
            auto& b = std::get<BytesValue>(v_).bytes;
            b = std::move(b).to_owned();
            break;
        }
        case Kind::Struct:
            for (auto& m : std::get<StructValue>(v_).members) m.value = std::move(m.value).into_record_value();
            break;
        case Kind::Array:
            for (auto& e : std::get<ArrayValue>(v_).elements) e = std::move(e).into_record_value();
            break;
        default: break;
    }
    return std::move(*this);
}

// Kinds are compared first, so the per-kind accessors below find the matching alternative on both
// sides.
bool operator==(const OwnedFieldValue& a, const OwnedFieldValue& b) noexcept {
    if (a.kind() != b.kind()) return false;
    using OwnedKind = OwnedFieldValue::Kind;
    switch (a.kind()) {
        case OwnedKind::Int: return *a.get_if<std::int64_t>() == *b.get_if<std::int64_t>();
        case OwnedKind::Uint: return *a.get_if<std::uint64_t>() == *b.get_if<std::uint64_t>();
        // Plain double comparison: NaN never equals itself, and 0.0 equals -0.0.
        case OwnedKind::Float: return *a.get_if<double>() == *b.get_if<double>();
        case OwnedKind::String: return *a.get_if<std::string>() == *b.get_if<std::string>();
        // Form ids compare by their form_id member alone.
        case OwnedKind::FormId: return a.get_if<OwnedFieldValue::FormId>()->form_id == b.get_if<OwnedFieldValue::FormId>()->form_id;
        case OwnedKind::Bytes: return *a.get_if<io::Bytes>() == *b.get_if<io::Bytes>();
        case OwnedKind::Struct: return a.get_if<OwnedFieldValue::Struct>()->members == b.get_if<OwnedFieldValue::Struct>()->members;
        case OwnedKind::Array: return a.get_if<OwnedFieldValue::Array>()->elements == b.get_if<OwnedFieldValue::Array>()->elements;
        case OwnedKind::Absent: return true;
    }
    return false;
}

// Takes the value by value so nested members and elements can be moved from. Enumerations become
// plain integers and flags plain unsigned bits, so the owned value no longer tells an enum from an
// int. Struct members keep only their values, in order, dropping paths, names, spans and node ids.
// Strings and bytes are copied into owned storage.
OwnedFieldValue handler_to_owned_value(FieldValue value) {
    using ValueKind = FieldValue::Kind;
    auto& v = value.variant();
    switch (value.kind()) {
        case ValueKind::Int: return OwnedFieldValue::from_int(std::get<std::int64_t>(v));
        case ValueKind::Uint: return OwnedFieldValue::from_uint(std::get<std::uint64_t>(v));
        case ValueKind::Float: return OwnedFieldValue::from_float(std::get<double>(v));
        case ValueKind::String: return OwnedFieldValue::from_string(std::string(std::get<StringValue>(v).text.text()));
        case ValueKind::FormId: return OwnedFieldValue::from_form_id(std::get<FormIdValue>(v).form_id);
        case ValueKind::Enum: return OwnedFieldValue::from_int(std::get<EnumValue>(v).value);
        case ValueKind::Flags: return OwnedFieldValue::from_uint(std::get<FlagsValue>(v).bits);
        case ValueKind::Bytes: {
            auto b = std::get<BytesValue>(v).bytes.bytes();
            return OwnedFieldValue::from_bytes(io::Bytes(b.begin(), b.end()));
        }
        case ValueKind::Struct: {
            OwnedFieldValue::Struct out;
            auto& members = std::get<StructValue>(v).members;
            out.members.reserve(members.size());
            for (auto& m : members) out.members.push_back(handler_to_owned_value(std::move(m.value)));
            return OwnedFieldValue(std::move(out));
        }
        case ValueKind::Array: {
            OwnedFieldValue::Array out;
            auto& elements = std::get<ArrayValue>(v).elements;
            out.elements.reserve(elements.size());
            for (auto& e : elements) out.elements.push_back(handler_to_owned_value(std::move(e)));
            return OwnedFieldValue(std::move(out));
        }
        // Absent, and any kind not listed, gives an absent owned value.
        case ValueKind::Absent: break;
    }
    return OwnedFieldValue::absent();
}

}  // namespace orvex::semantic

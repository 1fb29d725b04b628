#include "schema/types.hpp"

#include "schema/typed_reader.hpp"
#include "schema/read_util.hpp"
#include "schema/types_reader.hpp"

namespace orvex::schema {

using cbor::DecodeResult;
using cbor::Item;
using typed::Member;
using typed::Presence;
using detail::assign;

namespace {

constexpr std::string_view kSignatureExpecting = "an array of length 4";

template <class F>
auto optional_of(F read) {
    return [read](const Item& item) { return typed::read_optional(item, read); };
}

// A list of (number, name) pairs read as a sequence of pairs, into one NamedValues.
template <class T, class ReadNumber>
DecodeResult<NamedValues<T>> read_named_values(const Item& item, ReadNumber read_number) {
    if (!item.is_array()) return std::unexpected(typed::invalid_type(item, "a sequence"));
    NamedValues<T> out;
    std::size_t text_bytes = 0;
    for (const Item& e : item.elements())
        if (e.elements().size() >= 2) text_bytes += e.elements()[1].as_string().size();
    out.reserve(item.elements().size(), text_bytes);
    for (const Item& e : item.elements()) {
        // The usual shape, a number and a text, taken directly; anything else (and any failure)
        // goes through the pair reader for its exact message.
        if (const auto el = e.elements(); el.size() == 2 && el[1].kind() == Item::Kind::Text) {
            if (auto number = read_number(el[0])) {
                out.emplace_back(*number, el[1].as_string());
                continue;
            }
        }
        auto pair = typed::read_pair(e, read_number, typed::read_text_view);
        if (!pair) return std::unexpected(std::move(pair.error()));
        out.emplace_back(pair->first, pair->second);
    }
    return out;
}

}  // namespace

DecodeResult<SchemaSignature> read_signature(const Item& item) {
    if (!item.is_array()) return std::unexpected(typed::invalid_type(item, kSignatureExpecting));
    auto elems = item.elements();
    SchemaSignature sig;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i >= elems.size()) return std::unexpected(typed::invalid_length(i, kSignatureExpecting));
        auto b = typed::read_u8(elems[i]);
        if (!b) return std::unexpected(std::move(b.error()));
        sig.bytes[i] = *b;
    }
    if (elems.size() > 4) return std::unexpected(typed::invalid_length(elems.size(), typed::elements_in_sequence(4)));
    return sig;
}

DecodeResult<SchemaSignature> read_signature(cbor::Reader& reader) {
    auto seq = reader.begin_seq();
    if (!seq) return std::unexpected(std::move(seq.error()));
    SchemaSignature sig;
    if (seq->is_bytes) {
        const std::size_t n = seq->bytes.size();
        if (n < 4) return std::unexpected(typed::invalid_length(n, kSignatureExpecting));
        if (n > 4) return std::unexpected(typed::invalid_length(n, typed::elements_in_sequence(4)));
        for (std::size_t i = 0; i < 4; ++i) sig.bytes[i] = std::uint8_t(seq->bytes[i]);
        return sig;
    }
    std::uint64_t n = 0;
    for (;;) {
        auto more = reader.next(seq->array);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (n < 4) {
            auto b = reader.read_u8();
            if (!b) return std::unexpected(std::move(b.error()));
            sig.bytes[n] = *b;
        } else if (auto s = reader.skip(); !s) {
            return std::unexpected(std::move(s.error()));
        }
        ++n;
    }
    reader.end();
    if (n < 4) return std::unexpected(typed::invalid_length(n, kSignatureExpecting));
    if (n > 4) return std::unexpected(typed::invalid_length(n, typed::elements_in_sequence(4)));
    return sig;
}

DecodeResult<ByteOrder> read_byte_order(const Item& item) {
    auto v = typed::read_unit_enum(item, kByteOrderNames);
    if (!v) return std::unexpected(std::move(v.error()));
    return ByteOrder(*v);
}

DecodeResult<IntegerType> read_integer_type(const Item& item) {
    static constexpr Member kMembers[] = {{"width"}, {"signed"}, {"byte_order"}};
    IntegerType t;
    auto r = typed::read_record(item, "struct IntegerType", kMembers, [&](std::size_t i, const Item& v) -> DecodeResult<void> {
        switch (i) {
            case 0: return assign(t.width, typed::read_u8(v));
            case 1: return assign(t.is_signed, typed::read_bool(v));
            default: return assign(t.byte_order, read_byte_order(v));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return t;
}

DecodeResult<StringLengthPrefix> read_string_length_prefix(const Item& item) {
    static constexpr Member kMembers[] = {{"width"}, {"offset"}};
    StringLengthPrefix p;
    auto r = typed::read_record(item, "struct StringLengthPrefix", kMembers,
                             [&](std::size_t i, const Item& v) -> DecodeResult<void> {
                                 return i == 0 ? assign(p.width, typed::read_u8(v)) : assign(p.offset, typed::read_u8(v));
                             });
    if (!r) return std::unexpected(std::move(r.error()));
    return p;
}

DecodeResult<StringType> read_string_type(const Item& item) {
    static constexpr Member kMembers[] = {
        {"encoding"},
        {"localized", Presence::Defaulted},
        {"zero_terminated"},
        {"fixed_length", Presence::Optional},
        {"length_prefix", Presence::Optional},
        {"trailing_terminator", Presence::Optional},
        {"allowed_values", Presence::Defaulted},
    };
    StringType s;
    auto r = typed::read_record(item, "struct StringType", kMembers, [&](std::size_t i, const Item& v) -> DecodeResult<void> {
        switch (i) {
            case 0: return assign(s.encoding, typed::read_text(v));
            case 1: return assign(s.localized, typed::read_bool(v));
            case 2: return assign(s.zero_terminated, typed::read_bool(v));
            case 3: return assign(s.fixed_length, typed::read_optional(v, typed::read_u32));
            case 4: return assign(s.length_prefix, typed::read_optional(v, read_string_length_prefix));
            case 5: return assign(s.trailing_terminator, typed::read_optional(v, typed::read_u8));
            default: return assign(s.allowed_values, typed::read_list(v, typed::read_text));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return s;
}

DecodeResult<PrimitiveType> read_primitive_type(const Item& item) {
    static constexpr typed::UnionShape kShape{"type", "internally tagged enum PrimitiveType", kPrimitiveTypeNames};
    auto tagged = typed::read_tagged(item, kShape);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    const typed::Tagged& t = *tagged;
    using PrimitiveKind = PrimitiveType::Kind;
    PrimitiveType out;
    DecodeResult<void> r;
    switch (PrimitiveKind(t.variant)) {
        case PrimitiveKind::Integer: {
            static constexpr Member kMembers[] = {{"integer"}};
            primitive::Integer v;
            r = typed::read_variant(t, "struct variant PrimitiveType::Integer", kMembers,
                                 [&](std::size_t, const Item& x) { return assign(v.integer, read_integer_type(x)); });
            out.value = std::move(v);
            break;
        }
        case PrimitiveKind::PackedUnsigned:
            r = typed::read_variant(t, "struct variant PrimitiveType::PackedUnsigned", {},
                                 [](std::size_t, const Item&) -> DecodeResult<void> { return {}; });
            out.value = primitive::PackedUnsigned{};
            break;
        case PrimitiveKind::Float: {
            static constexpr Member kMembers[] = {
                {"width"}, {"byte_order"}, {"scale", Presence::Defaulted}, {"digits", Presence::Defaulted}};
            primitive::Float v;
            r = typed::read_variant(t, "struct variant PrimitiveType::Float", kMembers,
                                 [&](std::size_t i, const Item& x) -> DecodeResult<void> {
                                     switch (i) {
                                         case 0: return assign(v.width, typed::read_u8(x));
                                         case 1: return assign(v.byte_order, read_byte_order(x));
                                         case 2: return assign(v.scale, typed::read_f64(x));
                                         default: return assign(v.digits, typed::read_i32(x));
                                     }
                                 });
            out.value = v;
            break;
        }
        case PrimitiveKind::String: {
            static constexpr Member kMembers[] = {{"string"}};
            primitive::String v;
            r = typed::read_variant(t, "struct variant PrimitiveType::String", kMembers,
                                 [&](std::size_t, const Item& x) { return assign(v.string, read_string_type(x)); });
            out.value = std::move(v);
            break;
        }
        case PrimitiveKind::Bytes: {
            static constexpr Member kMembers[] = {{"length", Presence::Optional}};
            primitive::Bytes v;
            r = typed::read_variant(t, "struct variant PrimitiveType::Bytes", kMembers, [&](std::size_t, const Item& x) {
                return assign(v.length, typed::read_optional(x, typed::read_u32));
            });
            out.value = v;
            break;
        }
        case PrimitiveKind::FormId: {
            static constexpr Member kMembers[] = {{"targets"}};
            primitive::FormId v;
            r = typed::read_variant(t, "struct variant PrimitiveType::FormId", kMembers, [&](std::size_t, const Item& x) {
                return assign(v.targets, typed::read_list(x, [](const Item& e) { return read_signature(e); }));
            });
            out.value = std::move(v);
            break;
        }
        case PrimitiveKind::Enumeration: {
            static constexpr Member kMembers[] = {{"integer"}, {"values"}};
            primitive::Enumeration v;
            r = typed::read_variant(t, "struct variant PrimitiveType::Enumeration", kMembers,
                                 [&](std::size_t i, const Item& x) -> DecodeResult<void> {
                                     if (i == 0) return assign(v.integer, read_integer_type(x));
                                     return assign(v.values, read_named_values<std::int64_t>(x, typed::read_i64));
                                 });
            out.value = std::move(v);
            break;
        }
        case PrimitiveKind::Flags: {
            static constexpr Member kMembers[] = {{"integer"}, {"bits"}};
            primitive::Flags v;
            r = typed::read_variant(t, "struct variant PrimitiveType::Flags", kMembers,
                                 [&](std::size_t i, const Item& x) -> DecodeResult<void> {
                                     if (i == 0) return assign(v.integer, read_integer_type(x));
                                     return assign(v.bits, read_named_values<std::uint8_t>(x, typed::read_u8));
                                 });
            out.value = std::move(v);
            break;
        }
        case PrimitiveKind::Unused: {
            static constexpr Member kMembers[] = {{"length"}};
            primitive::Unused v;
            r = typed::read_variant(t, "struct variant PrimitiveType::Unused", kMembers,
                                 [&](std::size_t, const Item& x) { return assign(v.length, typed::read_u32(x)); });
            out.value = v;
            break;
        }
    }
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace orvex::schema

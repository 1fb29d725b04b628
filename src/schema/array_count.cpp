#include "schema/array_count.hpp"

#include "schema/array_count_reader.hpp"
#include "schema/typed_reader.hpp"
#include "schema/expression_reader.hpp"
#include "schema/read_util.hpp"
#include "schema/types_reader.hpp"

namespace orvex::schema {

using cbor::DecodeResult;
using cbor::Item;
using typed::Member;
using typed::Presence;
using detail::assign;

namespace {

DecodeResult<std::optional<std::uint8_t>> read_terminator(const Item& item) { return typed::read_optional(item, typed::read_u8); }

template <class T>
DecodeResult<void> read_integer_prefixed(const typed::Tagged& t, std::string_view expecting, T& v) {
    static constexpr Member kMembers[] = {{"integer"}, {"terminator", Presence::Optional}};
    return typed::read_variant(t, expecting, kMembers, [&](std::size_t i, const Item& x) {
        return i == 0 ? assign(v.integer, read_integer_type(x)) : assign(v.terminator, read_terminator(x));
    });
}

}  // namespace

DecodeResult<ArrayCount> read_array_count(const Item& item) {
    static constexpr typed::UnionShape kShape{"kind", "internally tagged enum ArrayCount", kArrayCountNames};
    auto tagged = typed::read_tagged(item, kShape);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    const typed::Tagged& t = *tagged;
    using CountKind = ArrayCount::Kind;
    ArrayCount out;
    DecodeResult<void> r;
    switch (CountKind(t.variant)) {
        case CountKind::Fixed: {
            static constexpr Member kMembers[] = {{"count"}};
            count::Fixed v;
            r = typed::read_variant(t, "struct variant ArrayCount::Fixed", kMembers,
                                 [&](std::size_t, const Item& x) { return assign(v.count, typed::read_u32(x)); });
            out.value = v;
            break;
        }
        case CountKind::Prefixed: {
            count::Prefixed v;
            r = read_integer_prefixed(t, "struct variant ArrayCount::Prefixed", v);
            out.value = v;
            break;
        }
        case CountKind::PackedPrefixed: {
            static constexpr Member kMembers[] = {{"square"}, {"terminator", Presence::Optional}};
            count::PackedPrefixed v;
            r = typed::read_variant(t, "struct variant ArrayCount::PackedPrefixed", kMembers, [&](std::size_t i, const Item& x) {
                return i == 0 ? assign(v.square, typed::read_bool(x)) : assign(v.terminator, read_terminator(x));
            });
            out.value = v;
            break;
        }
        case CountKind::SquaredPrefixed: {
            count::SquaredPrefixed v;
            r = read_integer_prefixed(t, "struct variant ArrayCount::SquaredPrefixed", v);
            out.value = v;
            break;
        }
        case CountKind::Expression: {
            static constexpr Member kMembers[] = {{"expression"}};
            count::ExpressionCount v;
            r = typed::read_variant(t, "struct variant ArrayCount::Expression", kMembers,
                                 [&](std::size_t, const Item& x) { return assign(v.expression, read_expression(x)); });
            out.value = std::move(v);
            break;
        }
        case CountKind::Callback: {
            static constexpr Member kMembers[] = {{"callback_id"}};
            count::Callback v;
            r = typed::read_variant(t, "struct variant ArrayCount::Callback", kMembers,
                                 [&](std::size_t, const Item& x) { return assign(v.callback_id, typed::read_text(x)); });
            out.value = std::move(v);
            break;
        }
        case CountKind::Remainder:
            r = typed::read_variant(t, "struct variant ArrayCount::Remainder", {},
                                 [](std::size_t, const Item&) -> DecodeResult<void> { return {}; });
            out.value = count::Remainder{};
            break;
    }
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace orvex::schema

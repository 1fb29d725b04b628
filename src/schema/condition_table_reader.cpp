// Reading the condition-function table from the package stream.
#include <limits>

#include "schema/condition_table.hpp"
#include "schema/condition_table_reader.hpp"
#include "schema/stream_map.hpp"

namespace orvex::schema {
namespace {

using cbor::Container;
using cbor::DecodeResult;
using cbor::Reader;

constexpr std::array<std::string_view, 3> kTableFields = {"alias_variant", "packdata_variant", "functions"};
constexpr std::array<std::string_view, 5> kFunctionFields = {"index", "name", "description", "parameter_variants",
                                                             "aliasable_parameters"};
constexpr std::string_view kThree = "an array of length 3";

DecodeResult<std::uint16_t> read_variant_code(Reader& reader) {
    auto v = reader.read_u64();
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(typed::custom("integer too large"));
    return static_cast<std::uint16_t>(*v);
}

DecodeResult<std::optional<std::uint16_t>> read_optional_variant_code(Reader& reader) {
    auto null = reader.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<std::uint16_t>{};
    auto v = read_variant_code(reader);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::uint16_t>(*v);
}

// Reads the three elements of an open array by `read_element`, then requires the array to end
// there; a wrong length fails with "invalid length {}, expected an array of length 3".
template <class T, class F>
DecodeResult<std::array<T, 3>> read_three(Reader& reader, Container& array, F&& read_element) {
    std::array<T, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto more = reader.next(array);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(typed::invalid_length(i, kThree));
        auto v = read_element();
        if (!v) return std::unexpected(std::move(v.error()));
        out[i] = *v;
    }
    // Count what is left to report the whole length.
    std::uint64_t extra = 0;
    if (array.remaining) {
        extra = *array.remaining;
    } else {
        for (;;) {
            auto more = reader.next(array);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (auto s = reader.skip(); !s) return std::unexpected(std::move(s.error()));
            ++extra;
        }
    }
    if (extra != 0) return std::unexpected(typed::invalid_length(3 + extra, kThree));
    reader.end();
    return out;
}

DecodeResult<std::array<std::uint16_t, 3>> read_parameter_variants(Reader& reader) {
    auto seq = reader.begin_seq();
    if (!seq) return std::unexpected(std::move(seq.error()));
    if (seq->is_bytes) {
        // The first three bytes are the codes; further bytes are not looked at.
        if (seq->bytes.size() < 3) return std::unexpected(typed::invalid_length(seq->bytes.size(), kThree));
        return std::array<std::uint16_t, 3>{std::uint8_t(seq->bytes[0]), std::uint8_t(seq->bytes[1]),
                                            std::uint8_t(seq->bytes[2])};
    }
    return read_three<std::uint16_t>(reader, seq->array, [&] { return read_variant_code(reader); });
}

DecodeResult<std::array<bool, 3>> read_aliasable_parameters(Reader& reader) {
    auto seq = reader.begin_seq();
    if (!seq) return std::unexpected(std::move(seq.error()));
    if (seq->is_bytes) {
        if (seq->bytes.empty()) return std::unexpected(typed::invalid_length(0, kThree));
        return std::unexpected(typed::invalid_type(typed::describe_unsigned(std::uint8_t(seq->bytes[0])), "a boolean"));
    }
    return read_three<bool>(reader, seq->array, [&] { return reader.read_bool(); });
}

DecodeResult<std::int32_t> read_index(Reader& reader) {
    auto v = reader.read_i64();
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(typed::invalid_value(typed::describe_signed(*v), "i32"));
    return static_cast<std::int32_t>(*v);
}

DecodeResult<ConditionFunction> read_function(Reader& reader, Container& map) {
    ConditionFunction f;
    stream::FieldsSeen seen;
    auto r = stream::read_fields(reader, map, kFunctionFields, seen, [&](std::size_t i) -> DecodeResult<void> {
        switch (i) {
            case 0:
                return detail::assign(f.index, read_index(reader));
            case 1:
                return detail::assign(f.name, reader.read_string());
            case 2:
                return detail::assign(f.description, reader.read_string());
            case 3:
                return detail::assign(f.parameter_variants, read_parameter_variants(reader));
            default:
                return detail::assign(f.aliasable_parameters, read_aliasable_parameters(reader));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto m = stream::check_missing(seen, kFunctionFields, {0, 1, 2, 3, 4}); !m)
        return std::unexpected(std::move(m.error()));
    return f;
}

}  // namespace

DecodeResult<ConditionFunctionTable> read_condition_function_table(Reader& reader, Container& map) {
    ConditionFunctionTable t;
    stream::FieldsSeen seen;
    auto r = stream::read_fields(reader, map, kTableFields, seen, [&](std::size_t i) -> DecodeResult<void> {
        switch (i) {
            case 0:
                return detail::assign(t.alias_variant, read_optional_variant_code(reader));
            case 1:
                return detail::assign(t.packdata_variant, read_optional_variant_code(reader));
            default:
                return detail::assign(t.functions,
                                      stream::read_map_list<ConditionFunction>(
                                          reader, "struct ConditionFunction", stream::kMebibyteOf<ConditionFunction>,
                                          [&](Container& m) { return read_function(reader, m); }));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto m = stream::check_missing(seen, kTableFields, {2}); !m) return std::unexpected(std::move(m.error()));
    return t;
}

}  // namespace orvex::schema

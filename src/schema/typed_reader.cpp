#include "schema/typed_reader.hpp"

#include "text/escape.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "text/utf8.hpp"

namespace orvex::schema::typed {

namespace {

// Key and variant names are short and mostly differ in length or first byte: both are looked
// at before the bytes are compared.
inline bool same_name(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

}  // namespace

std::string quoted(std::string_view text) { return text::quoted(text); }

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto err = text::validate_utf8(bytes);
        if (!err) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, err->valid_up_to));
        out.append("\xEF\xBF\xBD");
        if (!err->error_len) break;  // an incomplete sequence at the end
        bytes.remove_prefix(err->valid_up_to + *err->error_len);
    }
    return out;
}

std::string one_of(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_float(double v) {
    if (std::isnan(v)) return "floating point `NaN`";
    if (std::isinf(v)) return v < 0 ? "floating point `-inf`" : "floating point `inf`";
    // Shortest digits that read back as the same double, laid out without an exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int n = int(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(std::size_t(point - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, std::size_t(point));
        out += '.';
        out += digits.substr(std::size_t(point));
    }
    return fmt::format("floating point `{}`", out);
}

std::string describe_string(std::string_view text) { return "string " + quoted(text); }

std::string describe(const Item& item) {
    switch (item.kind()) {
        case Item::Kind::Unsigned: return describe_unsigned(item.as_unsigned());
        case Item::Kind::Negative: return describe_signed(item.as_negative());
        case Item::Kind::Float: return describe_float(item.as_float());
        case Item::Kind::Bool: return item.as_bool() ? "boolean `true`" : "boolean `false`";
        case Item::Kind::Null: return "Option value";
        case Item::Kind::Text: return describe_string(item.as_string());
        case Item::Kind::Bytes: return "byte array";
        case Item::Kind::Array: return "sequence";
        case Item::Kind::Map: return "map";
    }
    return "map";
}

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string with_elements(std::string_view expecting, std::size_t n) {
    return n == 1 ? fmt::format("{} with 1 element", expecting) : fmt::format("{} with {} elements", expecting, n);
}

std::string variant_index(std::size_t count) { return fmt::format("variant index 0 <= i < {}", count); }

DecodeError missing_field(std::string_view field) { return DecodeError::semantic(fmt::format("missing field `{}`", field)); }
DecodeError duplicate_field(std::string_view field) {
    return DecodeError::semantic(fmt::format("duplicate field `{}`", field));
}
DecodeError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    if (names.empty()) return DecodeError::semantic(fmt::format("unknown variant `{}`, there are no variants", found));
    return DecodeError::semantic(fmt::format("unknown variant `{}`, expected {}", found, one_of(names)));
}
DecodeError invalid_type(std::string_view unexpected, std::string_view expected) {
    return DecodeError::semantic(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
DecodeError invalid_type(const Item& found, std::string_view expected) { return invalid_type(describe(found), expected); }
DecodeError invalid_value(std::string_view unexpected, std::string_view expected) {
    return DecodeError::semantic(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
DecodeError invalid_value(const Item& found, std::string_view expected) { return invalid_value(describe(found), expected); }
DecodeError invalid_length(std::uint64_t len, std::string_view expected) {
    return DecodeError::semantic(fmt::format("invalid length {}, expected {}", len, expected));
}
DecodeError custom(std::string message) { return DecodeError::semantic(std::move(message)); }

namespace {

template <class T>
DecodeResult<T> read_integer(const Item& item, std::string_view name) {
    if (item.kind() == Item::Kind::Unsigned) {
        const std::uint64_t v = item.as_unsigned();
        if (v <= std::uint64_t(std::numeric_limits<T>::max())) return T(v);
        return std::unexpected(invalid_value(describe_unsigned(v), name));
    }
    if (item.kind() == Item::Kind::Negative) {
        const std::int64_t v = item.as_negative();
        if constexpr (std::is_signed_v<T>) {
            if (v >= std::int64_t(std::numeric_limits<T>::min())) return T(v);
        }
        return std::unexpected(invalid_value(describe_signed(v), name));
    }
    return std::unexpected(invalid_type(item, name));
}

}  // namespace

DecodeResult<std::uint8_t> read_u8(const Item& item) { return read_integer<std::uint8_t>(item, "u8"); }
DecodeResult<std::uint16_t> read_u16(const Item& item) { return read_integer<std::uint16_t>(item, "u16"); }
DecodeResult<std::uint32_t> read_u32(const Item& item) { return read_integer<std::uint32_t>(item, "u32"); }
DecodeResult<std::uint64_t> read_u64(const Item& item) { return read_integer<std::uint64_t>(item, "u64"); }
DecodeResult<std::int32_t> read_i32(const Item& item) { return read_integer<std::int32_t>(item, "i32"); }
DecodeResult<std::int64_t> read_i64(const Item& item) { return read_integer<std::int64_t>(item, "i64"); }

DecodeResult<double> read_f64(const Item& item) {
    switch (item.kind()) {
        case Item::Kind::Float: return item.as_float();
        case Item::Kind::Unsigned: return double(item.as_unsigned());
        case Item::Kind::Negative: return double(item.as_negative());
        default: return std::unexpected(invalid_type(item, "f64"));
    }
}

DecodeResult<bool> read_bool(const Item& item) {
    if (item.kind() == Item::Kind::Bool) return item.as_bool();
    return std::unexpected(invalid_type(item, "a boolean"));
}

DecodeResult<std::string_view> read_text_view(const Item& item) {
    if (item.kind() == Item::Kind::Text) return item.as_string();
    if (item.kind() == Item::Kind::Bytes) {
        if (text::is_utf8(item.as_string())) return item.as_string();
        return std::unexpected(invalid_value("byte array", "a string"));
    }
    return std::unexpected(invalid_type(item, "a string"));
}

DecodeResult<std::string> read_text(const Item& item) {
    auto v = read_text_view(item);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::string(*v);
}

DecodeResult<std::optional<std::size_t>> identify_member(const Item& key, std::span<const Member> members) {
    switch (key.kind()) {
        case Item::Kind::Text:
        case Item::Kind::Bytes:
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (same_name(key.as_string(), members[i].name)) return std::optional<std::size_t>(i);
            }
            return std::optional<std::size_t>{};
        case Item::Kind::Unsigned:
            if (key.as_unsigned() < members.size()) return std::optional<std::size_t>(std::size_t(key.as_unsigned()));
            return std::optional<std::size_t>{};
        default: return std::unexpected(invalid_type(key, "field identifier"));
    }
}

namespace {

// The map form of a record over n entries given by key(i) and value(i).
template <class KeyAt, class ValueAt>
DecodeResult<void> read_entries(std::size_t n, KeyAt key, ValueAt value, std::span<const Member> members, MemberReader read) {
    // Records have few members: a bit per member, no allocation.
    if (members.size() > 64) throw std::logic_error("record with more than 64 members");
    std::uint64_t seen = 0;
    for (std::size_t e = 0; e < n; ++e) {
        auto idx = identify_member(key(e), members);
        if (!idx) return std::unexpected(std::move(idx.error()));
        if (!*idx) continue;
        const std::size_t i = **idx;
        if (seen & (std::uint64_t(1) << i)) return std::unexpected(duplicate_field(members[i].name));
        seen |= std::uint64_t(1) << i;
        if (auto r = read(i, value(e)); !r) return r;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!(seen & (std::uint64_t(1) << i)) && members[i].presence == Presence::Required) {
            return std::unexpected(missing_field(members[i].name));
        }
    }
    return {};
}

}  // namespace

DecodeResult<void> read_record_entries(std::span<const EntryRef> entries, std::span<const Member> members,
                                       MemberReader read) {
    return read_entries(
        entries.size(), [&](std::size_t i) -> const Item& { return *entries[i].key; },
        [&](std::size_t i) -> const Item& { return *entries[i].value; }, members, read);
}

DecodeResult<void> read_record_elements(std::span<const Item> elements, std::string_view expecting,
                                        std::span<const Member> members, MemberReader read) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i < elements.size()) {
            if (auto r = read(i, elements[i]); !r) return r;
        } else if (members[i].presence != Presence::Defaulted) {
            return std::unexpected(invalid_length(i, with_elements(expecting, members.size())));
        }
    }
    if (elements.size() > members.size()) {
        return std::unexpected(invalid_length(elements.size(), elements_in_sequence(members.size())));
    }
    return {};
}

DecodeResult<void> read_record(const Item& item, std::string_view expecting, std::span<const Member> members,
                               MemberReader read) {
    if (item.is_map()) {
        return read_entries(
            item.map_size(), [&](std::size_t i) -> const Item& { return item.key(i); },
            [&](std::size_t i) -> const Item& { return item.value(i); }, members, read);
    }
    if (item.is_array()) return read_record_elements(item.elements(), expecting, members, read);
    return std::unexpected(invalid_type(item, expecting));
}

DecodeResult<std::size_t> read_variant_identifier(const Item& tag_value, std::span<const std::string_view> names,
                                                  bool allow_index) {
    switch (tag_value.kind()) {
        case Item::Kind::Text:
        case Item::Kind::Bytes:
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (same_name(tag_value.as_string(), names[i])) return i;
            }
            if (tag_value.kind() == Item::Kind::Text) return std::unexpected(unknown_variant(tag_value.as_string(), names));
            return std::unexpected(unknown_variant(lossy_utf8(tag_value.as_string()), names));
        case Item::Kind::Unsigned:
            if (!allow_index) break;
            if (tag_value.as_unsigned() < names.size()) return std::size_t(tag_value.as_unsigned());
            return std::unexpected(invalid_value(describe_unsigned(tag_value.as_unsigned()), variant_index(names.size())));
        default: break;
    }
    return std::unexpected(invalid_type(tag_value, "variant identifier"));
}

DecodeResult<Tagged> read_tagged(const Item& item, const UnionShape& shape) {
    Tagged t;
    if (item.is_map()) {
        bool found = false;
        t.entries.reserve(item.map_size());
        for (std::size_t i = 0; i < item.map_size(); ++i) {
            const Item& key = item.key(i);
            if (key.is_name(shape.tag)) {
                if (found) return std::unexpected(duplicate_field(shape.tag));
                auto v = read_variant_identifier(item.value(i), shape.variants);
                if (!v) return std::unexpected(std::move(v.error()));
                t.variant = *v;
                found = true;
            } else {
                t.entries.push_back({&key, &item.value(i)});
            }
        }
        if (!found) return std::unexpected(missing_field(shape.tag));
        return t;
    }
    if (item.is_array()) {
        auto elems = item.elements();
        if (elems.empty()) return std::unexpected(missing_field(shape.tag));
        auto v = read_variant_identifier(elems[0], shape.variants);
        if (!v) return std::unexpected(std::move(v.error()));
        t.variant = *v;
        t.is_array = true;
        t.rest = elems.subspan(1);
        return t;
    }
    return std::unexpected(invalid_type(item, shape.expecting));
}

DecodeResult<void> read_variant(const Tagged& tagged, std::string_view expecting, std::span<const Member> members,
                                MemberReader read) {
    if (tagged.is_array) return read_record_elements(tagged.rest, expecting, members, read);
    // A variant without members skips every entry, whatever its key.
    if (members.empty()) return {};
    return read_record_entries(tagged.entries, members, read);
}

DecodeResult<std::size_t> read_unit_enum(const Item& item, std::span<const std::string_view> names) {
    if (item.kind() == Item::Kind::Text || item.kind() == Item::Kind::Bytes) {
        return read_variant_identifier(item, names, false);
    }
    if (item.is_map()) {
        if (item.map_size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
        auto v = read_variant_identifier(item.key(0), names);
        if (!v) return v;
        const Item& value = item.value(0);
        if (!value.is_map() || value.map_size() != 0) return std::unexpected(invalid_type(value, "unit"));
        return v;
    }
    return std::unexpected(invalid_type(item, "string or map"));
}

}  // namespace orvex::schema::typed

#pragma once
// The error kind of plugins, load orders and string tables.
#include <cstdint>
#include <expected>
#include <string>

#include "io/error.hpp"
#include "io/result.hpp"

namespace orvex::core {

struct CoreError {
    enum class Kind {
        Io,
        InvalidSignature,
        InvalidGroupType,
        InvalidGroupOrder,
        UnexpectedEof,
        LoadOrderIndexOverflow,
        LightSlotOverflow,
        InvalidStringTable,
        InvalidEncoding,
    };

    Kind kind = Kind::Io;
    io::IoError io;          // Io
    std::string expected;    // InvalidSignature
    std::string text;        // InvalidSignature (found), InvalidGroupOrder/InvalidStringTable/InvalidEncoding (reason), UnexpectedEof (phrase)
    std::int32_t group_type = 0;  // InvalidGroupType

    CoreError() = default;
    // Wraps an I/O error (kind Io), kept as it is: results lift through this (io/result.hpp).
    explicit CoreError(io::IoError e) : kind(Kind::Io), io(std::move(e)) {}

    static CoreError from_io(io::IoError e) { return CoreError(std::move(e)); }
    static CoreError invalid_signature(std::string expected, std::string found) {
        CoreError c;
        c.kind = Kind::InvalidSignature;
        c.expected = std::move(expected);
        c.text = std::move(found);
        return c;
    }
    static CoreError invalid_group_type(std::int32_t t) {
        CoreError c;
        c.kind = Kind::InvalidGroupType;
        c.group_type = t;
        return c;
    }
    static CoreError with_text(Kind k, std::string t) {
        CoreError c;
        c.kind = k;
        c.text = std::move(t);
        return c;
    }
    static CoreError invalid_group_order(std::string reason) { return with_text(Kind::InvalidGroupOrder, std::move(reason)); }
    static CoreError unexpected_eof(std::string phrase) { return with_text(Kind::UnexpectedEof, std::move(phrase)); }
    static CoreError invalid_string_table(std::string reason) { return with_text(Kind::InvalidStringTable, std::move(reason)); }
    static CoreError invalid_encoding(std::string reason) { return with_text(Kind::InvalidEncoding, std::move(reason)); }
    static CoreError load_order_index_overflow() { return with_text(Kind::LoadOrderIndexOverflow, {}); }
    static CoreError light_slot_overflow() { return with_text(Kind::LightSlotOverflow, {}); }

    std::string to_string() const;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// The input ends `count` bytes short of what the reader at `offset` needs.
inline CoreError eof_at(std::uint64_t offset, std::uint64_t count) {
    return CoreError::from_io(io::IoError::unexpected_eof(offset, count));
}

}  // namespace orvex::core

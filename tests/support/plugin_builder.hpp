#pragma once
// Builds plugin bytes for tests, independently of the library's own writer.
//
//   using namespace orvex::test;
//   Bytes file = cat(tes4_header({.masters = {"Skyrim.esm"}}),
//                    group_top("WEAP", record("WEAP", 0x800, {subrecord("EDID", zstr("Sword"))})));
#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::test {

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& b, std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
inline void put_u32(Bytes& b, std::uint32_t v) {
    b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}
inline void put_u64(Bytes& b, std::uint64_t v) {
    put_u32(b, std::uint32_t(v));
    put_u32(b, std::uint32_t(v >> 32));
}
inline void put_f32(Bytes& b, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(b, v);
}
inline void put_sig(Bytes& b, std::string_view sig) {
    if (sig.size() != 4) throw std::invalid_argument("signature must be 4 bytes");
    b.insert(b.end(), sig.begin(), sig.end());
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}
inline Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}

inline Bytes u8s(std::initializer_list<std::uint8_t> v) { return Bytes(v); }
inline Bytes le16(std::uint16_t v) { Bytes b; put_u16(b, v); return b; }
inline Bytes le32(std::uint32_t v) { Bytes b; put_u32(b, v); return b; }
inline Bytes lef32(float v) { Bytes b; put_f32(b, v); return b; }
inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A NUL-terminated string.
inline Bytes zstr(std::string_view s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// zlib-format compression (level 6) through libdeflate directly.
inline Bytes zlib_compress(const Bytes& data, int level = 6) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
    std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    if (n == 0) throw std::runtime_error("compression failed");
    out.resize(n);
    return out;
}

// One subrecord; payloads over 65,535 bytes get the "XXXX" size subrecord before them.
inline Bytes subrecord(std::string_view sig, const Bytes& data) {
    Bytes b;
    if (data.size() > 0xFFFF) {
        put_sig(b, "XXXX");
        put_u16(b, 4);
        put_u32(b, std::uint32_t(data.size()));
        put_sig(b, sig);
        put_u16(b, 0);
    } else {
        put_sig(b, sig);
        put_u16(b, std::uint16_t(data.size()));
    }
    append(b, data);
    return b;
}

struct RecordOptions {
    std::uint32_t flags = 0;
    std::uint32_t form_id = 0;
    std::uint16_t form_version = 44;
    std::uint32_t timestamp = 0;  // timestamp and version-control info, as one u32
    std::uint16_t unknown = 0;
    bool compress = false;       // sets 0x40000 and stores u32 size + zlib data
};

// A record with a 24-byte header around a raw payload.
inline Bytes record_raw(std::string_view sig, const Bytes& payload, RecordOptions o = {}) {
    Bytes data = payload;
    std::uint32_t flags = o.flags;
    if (o.compress) {
        Bytes c;
        put_u32(c, std::uint32_t(payload.size()));
        append(c, zlib_compress(payload));
        data = std::move(c);
        flags |= 0x40000;
    }
    Bytes b;
    put_sig(b, sig);
    put_u32(b, std::uint32_t(data.size()));
    put_u32(b, flags);
    put_u32(b, o.form_id);
    put_u32(b, o.timestamp);
    put_u16(b, o.form_version);
    put_u16(b, o.unknown);
    append(b, data);
    return b;
}

inline Bytes record(std::string_view sig, const std::vector<Bytes>& subrecords, RecordOptions o = {}) {
    return record_raw(sig, cat(subrecords), o);
}

// A group: "GRUP", total size (header included), label, type, stamp, unknown, children.
inline Bytes group_raw(const Bytes& label4, std::int32_t type, const Bytes& children, std::uint32_t stamp = 0) {
    Bytes b;
    put_sig(b, "GRUP");
    put_u32(b, std::uint32_t(24 + children.size()));
    append(b, label4);
    put_u32(b, std::uint32_t(type));
    put_u32(b, stamp);
    put_u32(b, 0);
    append(b, children);
    return b;
}
// A top-level group (type 0) labelled with a record signature.
inline Bytes group_top(std::string_view sig, const Bytes& children) { return group_raw(str(sig), 0, children); }
inline Bytes group_top(std::string_view sig, const std::vector<Bytes>& children) { return group_top(sig, cat(children)); }
// A group labelled with a u32 (a FormID or a block number).
inline Bytes group_u32(std::uint32_t label, std::int32_t type, const Bytes& children) {
    return group_raw(le32(label), type, children);
}

struct HeaderOptions {
    float version = 1.7f;
    std::uint32_t num_records = 0;
    std::uint32_t next_object_id = 0x800;
    std::vector<std::string> masters;
    std::string author;
    std::string description;
    std::uint32_t flags = 0;
    std::uint16_t form_version = 44;
    bool with_hedr = true;
    std::vector<Bytes> extra;  // further subrecords after the masters
};

// The "TES4" file-header record.
inline Bytes tes4_header(const HeaderOptions& h = {}) {
    std::vector<Bytes> subs;
    if (h.with_hedr) subs.push_back(subrecord("HEDR", cat({lef32(h.version), le32(h.num_records), le32(h.next_object_id)})));
    if (!h.author.empty()) subs.push_back(subrecord("CNAM", zstr(h.author)));
    if (!h.description.empty()) subs.push_back(subrecord("SNAM", zstr(h.description)));
    for (const auto& m : h.masters) {
        subs.push_back(subrecord("MAST", zstr(m)));
        subs.push_back(subrecord("DATA", Bytes(8, 0)));
    }
    for (const auto& e : h.extra) subs.push_back(e);
    RecordOptions o;
    o.flags = h.flags;
    o.form_version = h.form_version;
    return record("TES4", subs, o);
}

}  // namespace orvex::test

#pragma once
// Builds archive bytes for tests, independently of the library: Morrowind BSA, TES4-family BSA
// and BA2 (GNRL, DX10). Stored bytes are given as they should lie in the file, so tests can
// build broken archives as easily as good ones. Hash fields are written as 0.
#include <lz4frame.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin_builder.hpp"

namespace orvex::test {

// Little-endian fields of archive bytes, by offset.
struct At {
    const Bytes& b;
    template <class T>
    T le(std::size_t o) const {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b.at(o + i)) << (8 * i));
        return v;
    }
    std::uint64_t u64(std::size_t o) const { return le<std::uint64_t>(o); }
    std::uint32_t u32(std::size_t o) const { return le<std::uint32_t>(o); }
    std::uint16_t u16(std::size_t o) const { return le<std::uint16_t>(o); }
    std::uint8_t u8(std::size_t o) const { return b.at(o); }
    std::string str(std::size_t o, std::size_t n) const { return std::string(b.begin() + o, b.begin() + o + n); }
    std::string zstr(std::size_t o) const { return std::string(reinterpret_cast<const char*>(b.data() + o)); }
    Bytes range(std::size_t o, std::size_t n) const { return Bytes(b.begin() + o, b.begin() + o + n); }
};

// LZ4 frame as version-105 BSA archives store it (no checksums, no content size).
inline Bytes lz4_frame(const Bytes& data) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    Bytes out(LZ4F_compressFrameBound(data.size(), &prefs));
    const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    if (LZ4F_isError(n)) throw std::runtime_error("lz4 compression failed");
    out.resize(n);
    return out;
}

// An LZ4 frame of `data` that declares blocks of up to 4 MiB, however small `data` is: whoever
// reads it makes buffers that large. (LZ4F_compressFrame would choose smaller blocks.)
inline Bytes lz4_frame_of_large_blocks(const Bytes& data) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    LZ4F_cctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION))) throw std::runtime_error("no LZ4 context");
    Bytes out(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(data.size(), &prefs));
    std::size_t n = 0;
    for (int step = 0; step < 3; ++step) {
        std::uint8_t* at = out.data() + n;
        const std::size_t room = out.size() - n;
        const std::size_t r = step == 0   ? LZ4F_compressBegin(ctx, at, room, &prefs)
                              : step == 1 ? LZ4F_compressUpdate(ctx, at, room, data.data(), data.size(), nullptr)
                                          : LZ4F_compressEnd(ctx, at, room, nullptr);
        if (LZ4F_isError(r)) throw std::runtime_error("lz4 compression failed");
        n += r;
    }
    LZ4F_freeCompressionContext(ctx);
    out.resize(n);
    return out;
}

// ----- Morrowind BSA -----------------------------------------------------------------------

struct Tes3File {
    std::string name;
    Bytes data;
};

inline Bytes tes3_archive(const std::vector<Tes3File>& files) {
    const std::uint32_t n = static_cast<std::uint32_t>(files.size());
    Bytes names, offsets, records, data;
    for (const auto& f : files) {
        put_u32(records, static_cast<std::uint32_t>(f.data.size()));
        put_u32(records, static_cast<std::uint32_t>(data.size()));
        put_u32(offsets, static_cast<std::uint32_t>(names.size()));
        append(names, zstr(f.name));
        append(data, f.data);
    }
    Bytes out = u8s({0x00, 0x01, 0x00, 0x00});
    put_u32(out, static_cast<std::uint32_t>(records.size() + offsets.size() + names.size()));
    put_u32(out, n);
    append(out, records);
    append(out, offsets);
    append(out, names);
    for (std::uint32_t i = 0; i < n; ++i) put_u64(out, 0);
    append(out, data);
    return out;
}

// ----- TES4-family BSA ---------------------------------------------------------------------

struct Tes4File {
    std::string name;
    Bytes stored;         // the bytes at the data offset (embedded name, length prefix, stream)
    bool toggle = false;  // bit 30 of the size: the opposite of the archive's default compression
    std::optional<std::uint32_t> offset_override{};  // data offset to write instead of the real one
};
struct Tes4Folder {
    std::string name;  // stored with a NUL; "" gives a block with length byte 1
    std::vector<Tes4File> files;
};

// Stored bytes of a compressed file: the unpacked length, then zlib (103/104) or LZ4 (105).
inline Bytes tes4_compressed(const Bytes& data, std::uint32_t version) {
    Bytes out;
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    append(out, version == 105 ? lz4_frame(data) : zlib_compress(data));
    return out;
}
// An embedded name in front of stored bytes.
inline Bytes tes4_embed(const std::string& name, const Bytes& rest) {
    Bytes out{static_cast<std::uint8_t>(name.size())};
    append(out, str(name));
    append(out, rest);
    return out;
}

inline Bytes tes4_archive(std::uint32_t version, std::uint32_t flags, const std::vector<Tes4Folder>& folders) {
    const std::size_t record_size = version == 105 ? 24 : 16;
    std::size_t file_count = 0, blocks_size = 0, names_size = 0;
    for (const auto& f : folders) {
        blocks_size += 1 + f.name.size() + 1 + 16 * f.files.size();
        file_count += f.files.size();
        for (const auto& file : f.files) names_size += file.name.size() + 1;
    }
    std::size_t data_at = 36 + record_size * folders.size() + blocks_size + names_size;

    Bytes out = str(std::string("BSA\0", 4));
    put_u32(out, version);
    put_u32(out, 36);
    put_u32(out, flags);
    put_u32(out, static_cast<std::uint32_t>(folders.size()));
    put_u32(out, static_cast<std::uint32_t>(file_count));
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(names_size));
    put_u32(out, 0);
    for (const auto& f : folders) {
        put_u64(out, 0);
        put_u32(out, static_cast<std::uint32_t>(f.files.size()));
        if (version == 105) {
            put_u32(out, 0);
            put_u64(out, 0);
        } else {
            put_u32(out, 0);
        }
    }
    Bytes data, names;
    for (const auto& f : folders) {
        out.push_back(static_cast<std::uint8_t>(f.name.size() + 1));
        append(out, zstr(f.name));
        for (const auto& file : f.files) {
            put_u64(out, 0);
            put_u32(out, static_cast<std::uint32_t>(file.stored.size()) | (file.toggle ? 1u << 30 : 0));
            put_u32(out, file.offset_override.value_or(static_cast<std::uint32_t>(data_at + data.size())));
            append(data, file.stored);
            append(names, zstr(file.name));
        }
    }
    append(out, names);
    append(out, data);
    return out;
}

// ----- BA2 ---------------------------------------------------------------------------------

struct Ba2GnrlFile {
    std::string name;
    Bytes stored;
    std::uint32_t packed = 0;  // length of the zlib stream, 0 = raw
    std::uint32_t unpacked = 0;
};

// A raw or zlib-compressed GNRL file.
inline Ba2GnrlFile ba2_file(std::string name, const Bytes& data, bool compress) {
    if (!compress) return {std::move(name), data, 0, static_cast<std::uint32_t>(data.size())};
    Bytes z = zlib_compress(data);
    const auto packed = static_cast<std::uint32_t>(z.size());
    return {std::move(name), std::move(z), packed, static_cast<std::uint32_t>(data.size())};
}

inline Bytes ba2_header(std::uint32_t version, std::string_view kind, std::uint32_t n, std::uint64_t names_at) {
    Bytes out = str("BTDX");
    put_u32(out, version);
    put_sig(out, kind);
    put_u32(out, n);
    put_u64(out, names_at);
    return out;
}

inline Bytes ba2_names(const std::vector<std::string>& names) {
    Bytes out;
    for (const auto& n : names) {
        put_u16(out, static_cast<std::uint16_t>(n.size()));
        append(out, str(n));
    }
    return out;
}

inline Bytes ba2_gnrl(std::uint32_t version, const std::vector<Ba2GnrlFile>& files) {
    const std::size_t n = files.size();
    std::uint64_t data_at = 24 + 36 * n;
    std::uint64_t data_size = 0;
    for (const auto& f : files) data_size += f.stored.size();
    std::vector<std::string> names;
    Bytes out = ba2_header(version, "GNRL", static_cast<std::uint32_t>(n), data_at + data_size);
    for (const auto& f : files) {
        put_u32(out, 0);
        append(out, str(std::string("txt\0", 4)));
        put_u32(out, 0);
        put_u32(out, 0x00100100);
        put_u64(out, data_at);
        put_u32(out, f.packed);
        put_u32(out, f.unpacked);
        put_u32(out, 0xBAADF00D);
        data_at += f.stored.size();
        names.push_back(f.name);
    }
    for (const auto& f : files) append(out, f.stored);
    append(out, ba2_names(names));
    return out;
}

struct Ba2Chunk {
    Bytes stored;
    std::uint32_t packed = 0;
    std::uint32_t unpacked = 0;
};
inline Ba2Chunk ba2_chunk(const Bytes& pixels, bool compress) {
    if (!compress) return {pixels, 0, static_cast<std::uint32_t>(pixels.size())};
    Bytes z = zlib_compress(pixels);
    const auto packed = static_cast<std::uint32_t>(z.size());
    return {std::move(z), packed, static_cast<std::uint32_t>(pixels.size())};
}
struct Ba2Texture {
    std::string name;
    std::uint16_t width = 4, height = 4;
    std::uint8_t mips = 1;
    std::uint8_t format = 71;
    std::uint8_t cube_byte = 0, tile_byte = 0;
    std::vector<Ba2Chunk> chunks;
};

inline Bytes ba2_dx10(std::uint32_t version, const std::vector<Ba2Texture>& textures) {
    std::uint64_t data_at = 24;
    for (const auto& t : textures) data_at += 24 + 24 * t.chunks.size();
    std::uint64_t data_size = 0;
    for (const auto& t : textures)
        for (const auto& c : t.chunks) data_size += c.stored.size();
    std::vector<std::string> names;
    Bytes out = ba2_header(version, "DX10", static_cast<std::uint32_t>(textures.size()), data_at + data_size);
    for (const auto& t : textures) {
        put_u32(out, 0);
        append(out, str(std::string("dds\0", 4)));
        put_u32(out, 0);
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(t.chunks.size()));
        put_u16(out, 24);
        put_u16(out, t.height);
        put_u16(out, t.width);
        out.push_back(t.mips);
        out.push_back(t.format);
        out.push_back(t.cube_byte);
        out.push_back(t.tile_byte);
        for (const auto& c : t.chunks) {
            put_u64(out, data_at);
            put_u32(out, c.packed);
            put_u32(out, c.unpacked);
            put_u16(out, 0);
            put_u16(out, 0);
            put_u32(out, 0xBAADF00D);
            data_at += c.stored.size();
        }
        names.push_back(t.name);
    }
    for (const auto& t : textures)
        for (const auto& c : t.chunks) append(out, c.stored);
    append(out, ba2_names(names));
    return out;
}

}  // namespace orvex::test

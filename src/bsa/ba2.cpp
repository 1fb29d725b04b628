#include "bsa/ba2.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "bsa/dds.hpp"
#include "io/byte_reader.hpp"
#include "io/decompress.hpp"
#include "text/utf8.hpp"

namespace orvex::bsa {

namespace {

constexpr std::size_t kArchiveHeaderSize = 24;
constexpr std::size_t kGnrlRecordSize = 36;
constexpr std::size_t kDx10RecordSize = 24;
constexpr std::size_t kDx10ChunkSize = 24;

using io::u32_at;
using io::u64_at;

// [start, start + len) inside a file of `size` bytes, without wrap-around.
bool in_file(std::uint64_t start, std::uint64_t len, std::uint64_t size) { return start <= size && len <= size - start; }

struct NameTexts {
    const char* length;  // i, position
    const char* string;  // i
    const char* utf8;    // i
};
constexpr NameTexts kGnrlNames{"name table entry {} length out of bounds at {}", "name table entry {} string out of bounds",
                               "name table entry {} non-UTF-8"};
constexpr NameTexts kDx10Names{"DX10 name table entry {} out of bounds at {}", "DX10 name table entry {} string out of bounds",
                               "DX10 name table entry {} non-UTF-8"};

// Reads n names from `offset`: a u16 length, then that many bytes of UTF-8.
BsaResult<void> read_names(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint32_t n,
                                       const NameTexts& texts, std::vector<std::string_view>& names) {
    const std::uint64_t size = bytes.size();
    names.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, size / 2)));
    std::uint64_t p = offset;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!in_file(p, 2, size)) return std::unexpected(BsaError::corrupt(fmt::format(fmt::runtime(texts.length), i, p)));
        const std::uint16_t len = io::load_le<std::uint16_t>(bytes.data() + p);
        p += 2;
        if (!in_file(p, len, size)) return std::unexpected(BsaError::corrupt(fmt::format(fmt::runtime(texts.string), i)));
        const std::string_view name(reinterpret_cast<const char*>(bytes.data() + p), len);
        if (!text::is_utf8(name)) return std::unexpected(BsaError::corrupt(fmt::format(fmt::runtime(texts.utf8), i)));
        names.push_back(name);
        p += len;
    }
    return {};
}

}  // namespace

BsaResult<std::unique_ptr<Ba2Archive>> Ba2Archive::from_mmap(io::MappedFilePtr file) {
    const auto bytes = file->bytes();
    const std::uint64_t size = bytes.size();
    if (size < kArchiveHeaderSize) return std::unexpected(BsaError::corrupt("file too small to be a BA2"));
    if (std::memcmp(bytes.data(), "BTDX", 4) != 0) {
        return std::unexpected(BsaError::invalid_magic({bytes[0], bytes[1], bytes[2], bytes[3]}));
    }
    const std::uint32_t version = u32_at(bytes, 4);
    if (version != 1 && version != 7 && version != 8) return std::unexpected(BsaError::unsupported_version(version));
    Kind kind;
    if (std::memcmp(bytes.data() + 8, "GNRL", 4) == 0) {
        kind = Kind::General;
    } else if (std::memcmp(bytes.data() + 8, "DX10", 4) == 0) {
        kind = Kind::Textures;
    } else {
        return std::unexpected(BsaError::unsupported_ba2_sub_type({bytes[8], bytes[9], bytes[10], bytes[11]}));
    }
    const std::uint32_t n = u32_at(bytes, 12);
    const std::uint64_t names_offset = u64_at(bytes, 16);

    std::vector<GnrlRecord> gnrl;
    std::vector<Dx10Record> dx10;
    std::vector<Dx10Chunk> chunks;
    std::vector<std::string_view> names;
    EntryListBuilder list;

    if (kind == Kind::General) {
        if (kArchiveHeaderSize + kGnrlRecordSize * std::uint64_t{n} > size) {
            return std::unexpected(BsaError::corrupt("GNRL file records out of bounds"));
        }
    }
    // Offset 0 is the header itself: the archive was written without names.
    if (n > 0 && names_offset == 0) {
        return std::unexpected(BsaError::corrupt("name table offset is 0 (the archive stores no file names)"));
    }
    if (auto r = read_names(bytes, names_offset, n, kind == Kind::General ? kGnrlNames : kDx10Names, names); !r) {
        return std::unexpected(std::move(r.error()));
    }
    list.reserve(names.size());

    if (kind == Kind::General) {
        gnrl.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            // +0 name hash, +4 extension (4 ASCII bytes), +8 directory hash, +12 flags,
            // +16 data offset (u64), +24 packed size, +28 unpacked size, +32 tail.
            const std::size_t at = kArchiveHeaderSize + kGnrlRecordSize * i;
            const std::uint32_t tail = u32_at(bytes, at + 32);
            if (tail != kBa2RecordTail) {
                return std::unexpected(BsaError::corrupt(
                    fmt::format("GNRL record {}: expected tail {:#010x}, got {:#010x}", i, kBa2RecordTail, tail)));
            }
            const GnrlRecord rec{u64_at(bytes, at + 16), u32_at(bytes, at + 24), u32_at(bytes, at + 28)};
            gnrl.push_back(rec);
            list.begin_path();
            list.add_path_part(names[i]);
            list.end_entry(rec.packed != 0 ? std::optional<std::uint32_t>(rec.packed) : std::nullopt, rec.unpacked);
        }
    } else {
        dx10.reserve(std::min<std::uint64_t>(n, (size - kArchiveHeaderSize) / kDx10RecordSize));
        std::uint64_t cursor = kArchiveHeaderSize;
        for (std::uint32_t i = 0; i < n; ++i) {
            // +0 name hash, +4 extension, +8 directory hash, +12 unused byte, +13 chunk count,
            // +14 chunk record size, +16 height, +18 width, +20 mip count, +21 DXGI format,
            // +22 cubemap byte, +23 tile byte.
            if (!in_file(cursor, kDx10RecordSize, size)) {
                return std::unexpected(BsaError::corrupt(fmt::format("DX10 record {} header out of bounds at {}", i, cursor)));
            }
            const auto* h = bytes.data() + cursor;
            Dx10Record rec{};
            rec.first_chunk = static_cast<std::uint32_t>(chunks.size());
            rec.chunk_count = h[13];
            rec.height = io::load_le<std::uint16_t>(h + 16);
            rec.width = io::load_le<std::uint16_t>(h + 18);
            rec.mip_count = h[20];
            rec.dxgi_format = h[21];
            rec.flags = static_cast<std::uint16_t>(h[22] | (h[23] << 8));
            cursor += kDx10RecordSize;

            std::uint64_t total = dds_header_size(rec.dxgi_format);
            for (std::uint32_t c = 0; c < rec.chunk_count; ++c) {
                if (!in_file(cursor, kDx10ChunkSize, size)) {
                    return std::unexpected(BsaError::corrupt(fmt::format("DX10 record {} chunk {} out of bounds", i, c)));
                }
                const std::size_t at = static_cast<std::size_t>(cursor);
                const std::uint32_t tail = u32_at(bytes, at + 20);
                if (tail != kBa2RecordTail) {
                    return std::unexpected(
                        BsaError::corrupt(fmt::format("DX10 record {} chunk {}: bad tail {:#010x}", i, c, tail)));
                }
                const Dx10Chunk chunk{u64_at(bytes, at), u32_at(bytes, at + 8), u32_at(bytes, at + 12),
                                      io::load_le<std::uint16_t>(bytes.data() + at + 16),
                                      io::load_le<std::uint16_t>(bytes.data() + at + 18)};
                chunks.push_back(chunk);
                total += chunk.unpacked;
                cursor += kDx10ChunkSize;
            }
            dx10.push_back(rec);
            list.begin_path();
            list.add_path_part(names[i]);
            list.end_entry(std::nullopt, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)));
        }
    }

    std::unique_ptr<Ba2Archive> a(new Ba2Archive(std::move(file), std::move(list).finish(), kind));
    a->gnrl_ = std::move(gnrl);
    a->dx10_ = std::move(dx10);
    a->chunks_ = std::move(chunks);
    return a;
}

BsaResult<Extracted> Ba2Archive::extract_at(std::size_t i) const {
    const auto data = bytes();
    const std::uint64_t size = data.size();
    if (kind_ == Kind::General) {
        const GnrlRecord& rec = gnrl_[i];
        if (rec.packed != 0) {
            if (!in_file(rec.offset, rec.packed, size)) {
                return std::unexpected(BsaError::corrupt(fmt::format("GNRL compressed data [{}..{}] out of bounds",
                                                                     rec.offset, rec.offset + rec.packed)));
            }
            ORVEX_ASSIGN_OR_RETURN(
                auto out, io::decompress_zlib(data.subspan(static_cast<std::size_t>(rec.offset), rec.packed), rec.unpacked));
            return Extracted::owned(std::move(out));
        }
        if (!in_file(rec.offset, rec.unpacked, size)) {
            return std::unexpected(BsaError::corrupt(
                fmt::format("GNRL file data [{}..{}] out of bounds", rec.offset, rec.offset + rec.unpacked)));
        }
        return Extracted::borrowed(data.subspan(static_cast<std::size_t>(rec.offset), rec.unpacked));
    }

    const Dx10Record& rec = dx10_[i];
    const DdsHeader header = build_dds_header(rec.width, rec.height, rec.mip_count, rec.dxgi_format, rec.flags);
    const std::span<const Dx10Chunk> chunks(chunks_.data() + rec.first_chunk, rec.chunk_count);

    // Reserve the header plus the declared chunk sizes, but only as much as the stored chunks
    // could produce and never past the ceiling: declared sizes are a hint. Extraction stops at
    // the first chunk whose stored range is not in the file, so nothing is reserved from there.
    std::uint64_t want = header.size;
    for (const Dx10Chunk& c : chunks) {
        if (!in_file(c.offset, c.packed != 0 ? c.packed : c.unpacked, size)) break;
        const std::uint64_t possible = c.packed != 0 ? std::uint64_t{c.packed} * 1032 + 1024 : c.unpacked;
        want += std::min<std::uint64_t>(c.unpacked, possible);
    }
    io::Buffer out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, io::kMaxInflatedSize)));
    out.append(header.bytes.data(), header.size);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const Dx10Chunk& ch = chunks[c];
        const std::size_t budget = io::kMaxInflatedSize - std::min(out.size(), io::kMaxInflatedSize);
        if (ch.packed != 0) {
            if (!in_file(ch.offset, ch.packed, size)) {
                return std::unexpected(BsaError::corrupt(fmt::format("DX10 chunk {} compressed data out of bounds", c)));
            }
            ORVEX_TRY(io::decompress_zlib_into(data.subspan(static_cast<std::size_t>(ch.offset), ch.packed), ch.unpacked,
                                               out, budget));
        } else {
            if (!in_file(ch.offset, ch.unpacked, size)) {
                return std::unexpected(BsaError::corrupt(fmt::format("DX10 chunk {} data out of bounds", c)));
            }
            if (ch.unpacked > budget) {
                return std::unexpected(BsaError::from_io(io::IoError::too_large(io::kMaxInflatedSize)));
            }
            out.append(data.data() + ch.offset, ch.unpacked);
        }
    }
    return Extracted::owned(std::move(out));
}

}  // namespace orvex::bsa

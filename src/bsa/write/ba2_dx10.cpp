#include "bsa/write/ba2_dx10.hpp"

#include <fmt/format.h>

#include "bsa/hash.hpp"
#include "bsa/write/ba2_common.hpp"
#include "bsa/write/compress.hpp"
#include "bsa/write/output.hpp"
#include "bsa/write/pool.hpp"

namespace orvex::bsa::ba2_dx10 {

namespace {
constexpr std::uint64_t kRecordSize = 24;
constexpr std::uint64_t kChunkSize = 24;
// The tile-mode byte the games' texture archives hold for every texture.
constexpr std::uint8_t kTileByte = 8;
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
}  // namespace

BsaResult<TexRecord> prepare(Dx10Entry&& entry, bool compress, Compression& compression) {
    if (entry.path.size() > 0xFFFF) {
        return std::unexpected(BsaError::corrupt(fmt::format("BA2 path of {} bytes exceeds 65535 bytes", entry.path.size())));
    }
    if (entry.data.size() > kU32Max) {
        return std::unexpected(
            BsaError::corrupt(fmt::format("BA2 texture {} of {} bytes exceeds 4 GiB", entry.path, entry.data.size())));
    }
    TexRecord t;
    t.unpacked_size = static_cast<std::uint32_t>(entry.data.size());
    if (compress) {
        auto packed = compression.zlib(entry.data.span());
        if (!packed) return std::unexpected(std::move(packed.error()));
        if (packed->size() > kU32Max) {
            return std::unexpected(BsaError::corrupt(fmt::format("BA2 texture {} compresses to more than 4 GiB", entry.path)));
        }
        t.packed_size = static_cast<std::uint32_t>(packed->size());
        t.stored = std::move(*packed);
    } else {
        t.stored = StoredBytes(std::move(entry.data));
    }
    t.path = std::move(entry.path);
    t.width = entry.width;
    t.height = entry.height;
    t.flags = entry.flags;
    t.mip_count = entry.mip_count;
    t.dxgi_format = entry.dxgi_format;
    return t;
}

BsaResult<void> write(std::vector<Dx10Entry>&& queue, bool compress, std::uint8_t version_code,
                      const std::string& dest) {
    const auto version = ba2_version(version_code);
    if (!version) return std::unexpected(version.error());
    if (queue.empty()) return std::unexpected(BsaError::empty_archive());
    if (queue.size() > kU32Max) return std::unexpected(BsaError::corrupt("BA2 holds more than 4294967295 textures"));

    WriteBlocks blocks;  // first: the write's memory goes back to it before it ends
    Compression compression;
    auto prepared = prepare_in_parallel<TexRecord>(std::move(queue), blocks, [&](Dx10Entry&& e) { return prepare(std::move(e), compress, compression); });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const std::vector<TexRecord>& textures = *prepared;

    const std::uint64_t data_start = kBa2HeaderSize + (kRecordSize + kChunkSize) * textures.size();
    std::uint64_t name_table = data_start;
    for (const auto& t : textures) name_table += t.stored.size();

    return write_archive_file(dest, [&](FieldWriter& out) {
        out.text("BTDX");
        out.le<std::uint32_t>(*version);
        out.text("DX10");
        out.le<std::uint32_t>(static_cast<std::uint32_t>(textures.size()));
        out.le<std::uint64_t>(name_table);

        std::uint64_t offset = data_start;
        for (const auto& t : textures) {
            const auto [dir, name] = split_dir_filename(t.path);
            const auto [stem, ext] = split_stem_ext(name);
            out.le<std::uint32_t>(hash_fo4(stem));
            out.bytes(ba2_extension_field(ext));
            out.le<std::uint32_t>(hash_fo4(dir));
            out.le<std::uint8_t>(0);
            out.le<std::uint8_t>(1);  // one chunk
            out.le<std::uint16_t>(static_cast<std::uint16_t>(kChunkSize));
            out.le<std::uint16_t>(t.height);
            out.le<std::uint16_t>(t.width);
            out.le<std::uint8_t>(t.mip_count);
            out.le<std::uint8_t>(t.dxgi_format);
            out.le<std::uint8_t>(t.flags == kCubemapFlags ? 1 : 0);
            out.le<std::uint8_t>(kTileByte);

            out.le<std::uint64_t>(offset);
            out.le<std::uint32_t>(t.packed_size);
            out.le<std::uint32_t>(t.unpacked_size);
            out.le<std::uint16_t>(0);
            out.le<std::uint16_t>(static_cast<std::uint16_t>(t.mip_count == 0 ? 0 : t.mip_count - 1));
            out.le<std::uint32_t>(kBa2Tail);
            offset += t.stored.size();
        }
        for (const auto& t : textures) out.bytes(t.stored.span());
        for (const auto& t : textures) {
            out.le<std::uint16_t>(static_cast<std::uint16_t>(t.path.size()));
            out.text(backslashed(t.path));
        }
    });
}

}  // namespace orvex::bsa::ba2_dx10

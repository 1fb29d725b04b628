#include "bsa/write/ba2_gnrl.hpp"

#include <fmt/format.h>

#include "bsa/hash.hpp"
#include "bsa/write/ba2_common.hpp"
#include "bsa/write/compress.hpp"
#include "bsa/write/output.hpp"
#include "bsa/write/pool.hpp"

namespace orvex::bsa::ba2_gnrl {

namespace {
constexpr std::uint64_t kRecordSize = 36;
// The word at +12 of every general-file record in the games' archives.
constexpr std::uint32_t kRecordFlags = 0x00100100;
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
}  // namespace

BsaResult<GnrlFile> prepare(BuilderEntry&& entry, bool compress, Compression& compression) {
    if (entry.path.size() > 0xFFFF) {
        return std::unexpected(BsaError::corrupt(fmt::format("BA2 path of {} bytes exceeds 65535 bytes", entry.path.size())));
    }
    if (entry.data.size() > kU32Max) {
        return std::unexpected(
            BsaError::corrupt(fmt::format("BA2 file {} of {} bytes exceeds 4 GiB", entry.path, entry.data.size())));
    }
    GnrlFile f;
    f.unpacked_size = static_cast<std::uint32_t>(entry.data.size());
    if (entry.compressed(compress)) {
        auto packed = compression.zlib(entry.data.span());
        if (!packed) return std::unexpected(std::move(packed.error()));
        if (packed->size() > kU32Max) {
            return std::unexpected(BsaError::corrupt(fmt::format("BA2 file {} compresses to more than 4 GiB", entry.path)));
        }
        f.packed_size = static_cast<std::uint32_t>(packed->size());
        f.stored = std::move(*packed);
    } else {
        f.stored = StoredBytes(std::move(entry.data));
    }
    f.path = std::move(entry.path);
    return f;
}

BsaResult<void> write(std::vector<BuilderEntry>&& queue, bool compress, std::uint8_t version_code,
                      const std::string& dest) {
    const auto version = ba2_version(version_code);
    if (!version) return std::unexpected(version.error());
    if (queue.empty()) return std::unexpected(BsaError::empty_archive());
    if (queue.size() > kU32Max) return std::unexpected(BsaError::corrupt("BA2 holds more than 4294967295 files"));

    WriteBlocks blocks;  // first: the write's memory goes back to it before it ends
    Compression compression;
    auto prepared = prepare_in_parallel<GnrlFile>(std::move(queue), blocks, [&](BuilderEntry&& e) { return prepare(std::move(e), compress, compression); });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const std::vector<GnrlFile>& files = *prepared;

    const std::uint64_t data_start = kBa2HeaderSize + kRecordSize * files.size();
    std::uint64_t name_table = data_start;
    for (const auto& f : files) name_table += f.stored.size();

    return write_archive_file(dest, [&](FieldWriter& out) {
        out.text("BTDX");
        out.le<std::uint32_t>(*version);
        out.text("GNRL");
        out.le<std::uint32_t>(static_cast<std::uint32_t>(files.size()));
        out.le<std::uint64_t>(name_table);

        std::uint64_t offset = data_start;
        for (const auto& f : files) {
            const auto [dir, name] = split_dir_filename(f.path);
            const auto [stem, ext] = split_stem_ext(name);
            out.le<std::uint32_t>(hash_fo4(stem));
            out.bytes(ba2_extension_field(ext));
            out.le<std::uint32_t>(hash_fo4(dir));
            out.le<std::uint32_t>(kRecordFlags);
            out.le<std::uint64_t>(offset);
            out.le<std::uint32_t>(f.packed_size);
            out.le<std::uint32_t>(f.unpacked_size);
            out.le<std::uint32_t>(kBa2Tail);
            offset += f.stored.size();
        }
        for (const auto& f : files) out.bytes(f.stored.span());
        for (const auto& f : files) {
            out.le<std::uint16_t>(static_cast<std::uint16_t>(f.path.size()));
            out.text(backslashed(f.path));
        }
    });
}

}  // namespace orvex::bsa::ba2_gnrl

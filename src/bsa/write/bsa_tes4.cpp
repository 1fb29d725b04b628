#include "bsa/write/bsa_tes4.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bsa/hash.hpp"
#include "bsa/write/compress.hpp"
#include "bsa/write/output.hpp"
#include "bsa/write/pool.hpp"

namespace orvex::bsa::bsa_tes4 {

namespace {

constexpr std::uint32_t kHeaderSize = 36;
constexpr std::uint32_t kFlagFolderNames = 0x1;
constexpr std::uint32_t kFlagFileNames = 0x2;
constexpr std::uint32_t kFlagCompressed = 0x4;
constexpr std::uint32_t kFlagEmbedNames = 0x100;
constexpr std::uint32_t kToggleCompression = 1u << 30;
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
// A size field's bit 30 toggles compression, so stored sizes stay below it.
constexpr std::uint64_t kMaxStoredSize = kToggleCompression - 1;

// Top-level files are kept in the folder "." (what the games look such files up under).
constexpr std::string_view kRootFolder = ".";

struct Folder {
    std::size_t first = 0;  // into the sorted files
    std::size_t count = 0;
    std::string name;  // with '\' separators
};

}  // namespace

std::uint32_t file_flag(std::string_view file_name) noexcept {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    const std::string_view ext = file_name.substr(dot);
    static constexpr std::pair<std::string_view, std::uint32_t> table[] = {
        {".nif", 0x1},  {".btr", 0x1},  {".bto", 0x1},  {".kf", 0x1},   {".dds", 0x2},  {".swf", 0x4},
        {".gfx", 0x4},  {".xml", 0x4},  {".wav", 0x8},  {".xwm", 0x8},  {".mp3", 0x8},  {".fuz", 0x10},
        {".lip", 0x10}, {".fx", 0x20},  {".hlsl", 0x20}, {".spt", 0x40}, {".lst", 0x40}, {".fnt", 0x80},
        {".otf", 0x80}, {".ttf", 0x80},
    };
    for (const auto& [e, flag] : table) {
        if (e == ext) return flag;
    }
    return 0x100;
}

BsaResult<FileEntry> prepare(BuilderEntry&& entry, const Settings& settings, Compression& compression) {
    FileEntry f;
    const auto [folder, file_name] = split_dir_filename(entry.path);
    f.folder = folder.empty() ? std::string(kRootFolder) : std::string(folder);
    f.file_name = std::string(file_name);
    const std::string folder_stored = backslashed(f.folder);
    if (folder_stored.size() > 254) {
        return std::unexpected(BsaError::corrupt(
            fmt::format("BSA folder name of {} bytes exceeds 254 bytes: {}", folder_stored.size(), f.folder)));
    }
    f.folder_hash = hash_tes4_file(folder_stored, {});
    const auto [stem, ext] = split_stem_ext(file_name);
    f.file_hash = hash_tes4_file(stem, ext);
    f.compressed = entry.compressed(settings.compress);

    if (settings.embed_names) {
        // The full path, as the games read it back; top-level files carry their name alone.
        const std::string embedded = folder.empty() ? f.file_name : folder_stored + '\\' + f.file_name;
        if (embedded.size() > 255) {
            return std::unexpected(BsaError::corrupt(
                fmt::format("BSA embedded name of {} bytes exceeds 255 bytes: {}", embedded.size(), entry.path)));
        }
        f.prefix.push_back(static_cast<char>(embedded.size()));
        f.prefix += embedded;
    }
    if (f.compressed) {
        if (entry.data.size() > kU32Max) {
            return std::unexpected(BsaError::corrupt(
                fmt::format("BSA file {} of {} bytes is too large to store compressed", entry.path, entry.data.size())));
        }
        char len[4];
        io::store_le(reinterpret_cast<std::uint8_t*>(len), static_cast<std::uint32_t>(entry.data.size()));
        f.prefix.append(len, 4);
        auto packed = settings.version == 105 ? compression.lz4_frame(entry.data.span()) : compression.zlib(entry.data.span());
        if (!packed) return std::unexpected(std::move(packed.error()));
        f.body = std::move(*packed);
    } else {
        f.body = StoredBytes(std::move(entry.data));
    }
    if (f.stored_size() > kMaxStoredSize) {
        return std::unexpected(BsaError::corrupt(fmt::format(
            "BSA file {} stores {} bytes, more than the size field can hold ({})", entry.path, f.stored_size(), kMaxStoredSize)));
    }
    return f;
}

BsaResult<void> write(std::vector<BuilderEntry>&& queue, bool compress, bool embed_names, std::uint32_t version,
                      const std::string& dest) {
    const Settings settings{compress, embed_names && version != 103, version};
    WriteBlocks blocks;  // first: the write's memory goes back to it before it ends
    Compression compression;
    auto prepared = prepare_in_parallel<FileEntry>(std::move(queue), blocks, [&](BuilderEntry&& e) { return prepare(std::move(e), settings, compression); });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    std::vector<FileEntry>& files = *prepared;
    if (files.size() > kU32Max) return std::unexpected(BsaError::corrupt("BSA holds more than 4294967295 files"));

    std::stable_sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) {
        return a.folder_hash != b.folder_hash ? a.folder_hash < b.folder_hash : a.file_hash < b.file_hash;
    });

    // Folders: runs of equal folder hash. Two different names with one hash cannot both be
    // stored (the games find folders by hash alone).
    std::vector<Folder> folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (folders.empty() || files[folders.back().first].folder_hash != files[i].folder_hash) {
            folders.push_back({i, 0, backslashed(files[i].folder)});
        } else if (files[i].folder != files[folders.back().first].folder) {
            return std::unexpected(BsaError::corrupt(fmt::format("BSA folders {} and {} have the same hash {:#018x}",
                                                                 files[folders.back().first].folder, files[i].folder,
                                                                 files[i].folder_hash)));
        }
        ++folders.back().count;
    }

    std::uint32_t archive_flags = kFlagFolderNames | kFlagFileNames;
    if (compress) archive_flags |= kFlagCompressed;
    if (settings.embed_names) archive_flags |= kFlagEmbedNames;
    std::uint32_t file_flags = 0;
    std::uint64_t file_names_total = 0;
    for (const auto& f : files) {
        file_flags |= file_flag(f.file_name);
        file_names_total += f.file_name.size() + 1;
    }
    std::uint64_t folder_names_total = 0;
    for (const auto& d : folders) folder_names_total += d.name.size() + 1;
    if (file_names_total > kU32Max || folder_names_total > kU32Max)
        return std::unexpected(BsaError::corrupt("BSA name tables exceed 4 GiB"));

    // Positions: folder records, folder blocks, file names, data.
    const std::uint64_t record_size = version == 105 ? 24 : 16;
    std::vector<std::uint64_t> block_pos(folders.size());
    std::uint64_t pos = kHeaderSize + record_size * folders.size();
    for (std::size_t k = 0; k < folders.size(); ++k) {
        block_pos[k] = pos;
        pos += 1 + folders[k].name.size() + 1 + 16 * std::uint64_t{folders[k].count};
    }
    pos += file_names_total;
    std::vector<std::uint32_t> data_offsets(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (pos > kU32Max) return std::unexpected(BsaError::corrupt("BSA file data offset exceeds 4 GiB (u32 limit)"));
        data_offsets[i] = static_cast<std::uint32_t>(pos);
        pos += files[i].stored_size();
    }

    return write_archive_file(dest, [&](FieldWriter& out) {
        out.text(std::string_view("BSA\0", 4));
        out.le<std::uint32_t>(version);
        out.le<std::uint32_t>(kHeaderSize);
        out.le<std::uint32_t>(archive_flags);
        out.le<std::uint32_t>(static_cast<std::uint32_t>(folders.size()));
        out.le<std::uint32_t>(static_cast<std::uint32_t>(files.size()));
        out.le<std::uint32_t>(static_cast<std::uint32_t>(folder_names_total));
        out.le<std::uint32_t>(static_cast<std::uint32_t>(file_names_total));
        out.le<std::uint32_t>(file_flags);

        for (std::size_t k = 0; k < folders.size(); ++k) {
            // Every block ends before the first data offset, which fits in 32 bits.
            const std::uint64_t offset = block_pos[k] + file_names_total;
            out.le<std::uint64_t>(files[folders[k].first].folder_hash);
            out.le<std::uint32_t>(static_cast<std::uint32_t>(folders[k].count));
            if (version == 105) {
                out.le<std::uint32_t>(0);
                out.le<std::uint64_t>(offset);
            } else {
                out.le<std::uint32_t>(static_cast<std::uint32_t>(offset));
            }
        }
        for (const auto& d : folders) {
            out.le<std::uint8_t>(static_cast<std::uint8_t>(d.name.size() + 1));
            out.text(d.name);
            out.le<std::uint8_t>(0);
            for (std::size_t i = d.first; i < d.first + d.count; ++i) {
                const auto& f = files[i];
                std::uint32_t size = static_cast<std::uint32_t>(f.stored_size());
                if (f.compressed != compress) size |= kToggleCompression;
                out.le<std::uint64_t>(f.file_hash);
                out.le<std::uint32_t>(size);
                out.le<std::uint32_t>(data_offsets[i]);
            }
        }
        for (const auto& f : files) {
            out.text(f.file_name);
            out.le<std::uint8_t>(0);
        }
        for (const auto& f : files) {
            out.text(f.prefix);
            out.bytes(f.body.span());
        }
    });
}

}  // namespace orvex::bsa::bsa_tes4

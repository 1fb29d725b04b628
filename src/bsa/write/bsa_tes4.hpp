#pragma once
// Writing TES4-family BSA archives (versions 103, 104 and 105).
//
// Layout: 36-byte header, folder records (16 bytes, 24 in v105), folder blocks (name, then the
// folder's file records), the file names block, then the data. Folders are ordered by folder
// hash and files within a folder by file hash. Folder names are stored with '\' separators;
// files at the top level go into the folder ".". A folder record's offset is the position of
// its block plus the total length of the file names, as the games expect.
//
// Each file's data is, in order: its embedded name when names are embedded ("folder\file" as a
// length-prefixed string; v104 and v105 only), the unpacked length (u32) when compressed, then
// the bytes, compressed as one zlib stream (level 6; v103, v104) or one LZ4 frame (v105).
#include <cstdint>
#include <string>
#include <vector>

#include "bsa/error.hpp"
#include "bsa/write/builder_entry.hpp"
#include "bsa/write/compress.hpp"

namespace orvex::bsa::bsa_tes4 {

// One prepared file: hashed and compressed, ready to be laid out.
struct FileEntry {
    std::string folder;     // normalised folder path, "." for files at the top level
    std::string file_name;  // the part after the last '/'
    std::string prefix;     // embedded name and unpacked length, as stored before the body
    StoredBytes body;        // the compressed stream, or the queued bytes themselves
    std::uint64_t folder_hash = 0;
    std::uint64_t file_hash = 0;
    bool compressed = false;

    std::uint64_t stored_size() const noexcept { return prefix.size() + body.size(); }
};

struct Settings {
    bool compress = false;  // the archive's default, and the choice of entries that inherit it
    bool embed_names = false;
    std::uint32_t version = 104;
};

// The per-file job: splits and hashes the path, adds the prefixes and compresses.
[[nodiscard]] BsaResult<FileEntry> prepare(BuilderEntry&& entry, const Settings& settings);

// Prepares the queue on the worker pool, then sorts, groups and writes it. `embed_names` must
// already be off for version 103. The caller has refused an empty queue.
[[nodiscard]] BsaResult<void> write(std::vector<BuilderEntry>&& queue, bool compress, bool embed_names, std::uint32_t version,
                      const std::string& dest);

// The header's file flags bit for a file name (by its extension), 0 for a name without '.'.
std::uint32_t file_flag(std::string_view file_name) noexcept;

}  // namespace orvex::bsa::bsa_tes4

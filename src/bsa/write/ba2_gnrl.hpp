#pragma once
// Writing general-file ("GNRL") BA2 archives.
//
// Layout: 24-byte header ("BTDX", version, "GNRL", count, name-table offset), one 36-byte
// record per file (name hash, extension, directory hash, flags, data offset, packed size or 0
// when raw, unpacked size, 0xBAADF00D), the files' bytes in queue order, then the name table
// (u16 length and the path with '\' separators, per file).
#include <cstdint>
#include <string>
#include <vector>

#include "bsa/error.hpp"
#include "bsa/write/builder_entry.hpp"
#include "bsa/write/compress.hpp"

namespace orvex::bsa::ba2_gnrl {

// One prepared file.
struct GnrlFile {
    std::string path;
    StoredBytes stored;  // the zlib stream, or the queued bytes themselves
    std::uint32_t unpacked_size = 0;
    std::uint32_t packed_size = 0;  // 0 when stored raw
};

// The per-file job: compresses (zlib, level 6) when the entry's choice, or the writer's flag
// for entries that inherit it, says so; checks the name and sizes fit their fields.
[[nodiscard]] BsaResult<GnrlFile> prepare(BuilderEntry&& entry, bool compress);

// Writes the queue (prepared on the worker pool) in queue order. Version codes 0, 1, 2 write
// BA2 versions 1, 7, 8; others fail with "unsupported archive version". An empty queue fails.
[[nodiscard]] BsaResult<void> write(std::vector<BuilderEntry>&& queue, bool compress, std::uint8_t version_code,
                      const std::string& dest);

}  // namespace orvex::bsa::ba2_gnrl

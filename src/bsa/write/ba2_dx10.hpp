#pragma once
// Writing texture ("DX10") BA2 archives from parsed DDS images (dds_parse).
//
// Layout: 24-byte header ("BTDX", version, "DX10", count, name-table offset), per texture a
// 24-byte record (name hash, "dds\0", directory hash, 0, chunk count 1, chunk record size 24,
// height, width, mip count, DXGI format, cube-map byte, tile byte 8) followed by its one 24-byte
// chunk record (data offset, packed size or 0, unpacked size, first mip 0, last mip,
// 0xBAADF00D), then the pixel data in queue order, then the name table.
#include <cstdint>
#include <string>
#include <vector>

#include "bsa/error.hpp"
#include "bsa/write/compress.hpp"
#include "bsa/write/dds_parse.hpp"

namespace orvex::bsa::ba2_dx10 {

// One prepared texture.
struct TexRecord {
    std::string path;
    StoredBytes stored;  // the zlib stream, or the pixel data itself
    std::uint32_t unpacked_size = 0;
    std::uint32_t packed_size = 0;  // 0 when stored raw
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t flags = 0;
    std::uint8_t mip_count = 0;
    std::uint8_t dxgi_format = 0;
};

// The per-texture job: the whole pixel data becomes one chunk, compressed (zlib, level 6) when
// the writer's flag is set.
[[nodiscard]] BsaResult<TexRecord> prepare(Dx10Entry&& entry, bool compress);

// Writes the queue (prepared on the worker pool) in queue order. Version codes 0, 1, 2 write
// BA2 versions 1, 7, 8; others fail with "unsupported archive version". An empty queue fails.
[[nodiscard]] BsaResult<void> write(std::vector<Dx10Entry>&& queue, bool compress, std::uint8_t version_code,
                      const std::string& dest);

}  // namespace orvex::bsa::ba2_dx10

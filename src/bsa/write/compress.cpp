#include "bsa/write/compress.hpp"

#include <libdeflate.h>
#include <lz4frame.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace orvex::bsa {

namespace {

constexpr int kZlibLevel = 6;

struct DeflateFree {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
struct Lz4Free {
    void operator()(LZ4F_cctx* c) const noexcept { LZ4F_freeCompressionContext(c); }
};

libdeflate_compressor* thread_deflater() {
    thread_local std::unique_ptr<libdeflate_compressor, DeflateFree> c(libdeflate_alloc_compressor(kZlibLevel));
    return c.get();
}

LZ4F_cctx* thread_lz4() {
    thread_local std::unique_ptr<LZ4F_cctx, Lz4Free> c([] {
        LZ4F_cctx* ctx = nullptr;
        if (LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION))) return static_cast<LZ4F_cctx*>(nullptr);
        return ctx;
    }());
    return c.get();
}

// Compressors write into a per-thread scratch buffer sized to the worst case, and the result is
// copied out at its real size: the stored buffer holds no slack, and the worst-case room is
// allocated (and faulted in) once per thread instead of once per entry.
// A scratch buffer grown past kKeptScratch for one large entry is released afterwards, so an
// idle worker thread does not hold on to it.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;

io::Buffer& scratch_buffer() {
    thread_local io::Buffer scratch;
    return scratch;
}

io::Buffer& thread_scratch(std::size_t room) {
    io::Buffer& scratch = scratch_buffer();
    scratch.resize_uninit(room);
    return scratch;
}

io::Buffer exact_copy(io::Buffer& scratch, std::size_t n) {
    io::Buffer out(n);
    if (n > 0) std::memcpy(out.data(), scratch.data(), n);
    if (scratch.capacity() > kKeptScratch) scratch = io::Buffer();
    return out;
}

}  // namespace

BsaResult<io::Buffer> compress_zlib(std::span<const std::uint8_t> data) {
    libdeflate_compressor* c = thread_deflater();
    if (!c) return std::unexpected(BsaError::io_write("zlib compressor could not be created"));
    io::Buffer& out = thread_scratch(libdeflate_zlib_compress_bound(c, data.size()));
    const std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
    if (n == 0) return std::unexpected(BsaError::io_write("zlib compression failed"));
    return exact_copy(out, n);
}

BsaResult<io::Buffer> compress_lz4_frame(std::span<const std::uint8_t> data) {
    LZ4F_cctx* ctx = thread_lz4();
    if (!ctx) return std::unexpected(BsaError::io_write("LZ4 compressor could not be created"));
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    prefs.frameInfo.contentSize = 0;
    prefs.frameInfo.blockSizeID = data.size() <= (64u << 10)    ? LZ4F_max64KB
                                  : data.size() <= (256u << 10) ? LZ4F_max256KB
                                                                : LZ4F_max4MB;
    io::Buffer& out = thread_scratch(LZ4F_compressFrameBound(data.size(), &prefs));
    auto fail = [](std::size_t code) {
        return std::unexpected(BsaError::io_write(fmt::format("LZ4 compression failed: {}", LZ4F_getErrorName(code))));
    };
    std::size_t pos = LZ4F_compressBegin(ctx, out.data(), out.size(), &prefs);
    if (LZ4F_isError(pos)) return fail(pos);
    if (!data.empty()) {
        const std::size_t n = LZ4F_compressUpdate(ctx, out.data() + pos, out.size() - pos, data.data(), data.size(), nullptr);
        if (LZ4F_isError(n)) return fail(n);
        pos += n;
    }
    const std::size_t end = LZ4F_compressEnd(ctx, out.data() + pos, out.size() - pos, nullptr);
    if (LZ4F_isError(end)) return fail(end);
    return exact_copy(out, pos + end);
}

}  // namespace orvex::bsa

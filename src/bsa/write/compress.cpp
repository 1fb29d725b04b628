#include "bsa/write/compress.hpp"

#include <libdeflate.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "bsa/write/pool.hpp"
#include "io/decompress.hpp"

namespace orvex::bsa {

namespace {

constexpr int kZlibLevel = 6;

// The blocks that hold a thread's compressed streams: 256 KiB first, each next one twice the last
// up to 16 MiB, so that a write of a few small entries takes little and a large one a few blocks
// backed by huge pages, which the write gives back whole when it is done (the pages of a block
// that were never written were never taken). A stream of 1 MiB or more takes a block of its own.
constexpr std::size_t kFirstRun = 256 * io::thread_memory::kKiB;
constexpr std::size_t kLastRun = 16 * io::thread_memory::kMiB;
constexpr std::size_t kOwnBlockFrom = 1 * io::thread_memory::kMiB;

struct DeflateFree {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
struct Lz4Free {
    void operator()(LZ4F_cctx* c) const noexcept { LZ4F_freeCompressionContext(c); }
};

// The thread's compressor. Made on first use; it fails only when there is no memory for it
// (std::bad_alloc), and is then made again by the thread's next call.
struct ThreadDeflater {
    std::unique_ptr<libdeflate_compressor, DeflateFree> c;
};
struct ThreadLz4 {
    std::unique_ptr<LZ4F_cctx, Lz4Free> c;
};

libdeflate_compressor* thread_deflater() {
    auto& c = io::thread_memory::ThreadLocal<ThreadDeflater>::get().c;
    if (!c) {
        c.reset(libdeflate_alloc_compressor(kZlibLevel));
        if (!c) throw std::bad_alloc();
    }
    return c.get();
}

// The thread's LZ4 frame context, made like the compressor above. Every block is flushed as soon
// as it is given (autoFlush), so the context never buffers a block: it holds its compression
// state alone, whatever the block size (io::thread_memory::kLz4Compressor).
LZ4F_cctx* thread_lz4() {
    auto& c = io::thread_memory::ThreadLocal<ThreadLz4>::get().c;
    if (!c) {
        LZ4F_cctx* ctx = nullptr;
        if (LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION))) throw std::bad_alloc();
        c.reset(ctx);
    }
    return c.get();
}

}  // namespace

Compression::Compression() : scratch_(std::make_unique<Scratch[]>(pool_threads())) {}

Compression::Scratch& Compression::scratch() noexcept { return scratch_[participant()]; }

std::uint8_t* Compression::Scratch::room(std::size_t size) {
    if (block_.size < size) {
        // Compressed entries are copied out at their real size: the stored buffer holds no
        // slack, and the worst-case room is taken (and faulted in) once per thread and write.
        io::thread_memory::give_block(std::exchange(block_.data, nullptr), std::exchange(block_.size, 0));
        block_ = io::thread_memory::take_block(size);
    }
    return static_cast<std::uint8_t*>(block_.data);
}

Compression::Scratch::~Scratch() {
    io::thread_memory::give_block(block_.data, block_.size);
    io::thread_memory::give_block(run_.data, run_.size);
    for (const io::thread_memory::Block& b : kept_) io::thread_memory::give_block(b.data, b.size);
}

std::uint8_t* Compression::Scratch::place(std::size_t n) {
    using namespace io::thread_memory;
    auto* run = static_cast<std::uint8_t*>(run_.data);
    if (run_.size - filled_ >= n) return run + std::exchange(filled_, filled_ + n);
    kept_.reserve(kept_.size() + 1);  // so that nothing below fails once a block is taken
    if (n >= kOwnBlockFrom) {
        kept_.push_back(take_block(n));
        return static_cast<std::uint8_t*>(kept_.back().data);
    }
    const Block fresh = take_block(std::max(granule_size(n), std::clamp(run_.size * 2, kFirstRun, kLastRun)));
    if (run != nullptr) kept_.push_back(run_);
    run_ = fresh;
    filled_ = n;
    return static_cast<std::uint8_t*>(run_.data);
}

StoredBytes Compression::Scratch::keep(std::size_t n) {
    if (n == 0) return {};
    std::uint8_t* to = place(n);
    std::memcpy(to, block_.data, n);
    return StoredBytes(std::span<const std::uint8_t>(to, n));
}

BsaResult<StoredBytes> Compression::zlib(std::span<const std::uint8_t> data) {
    libdeflate_compressor* c = thread_deflater();
    Scratch& mine = scratch();
    const std::size_t bound = libdeflate_zlib_compress_bound(c, data.size());
    const std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), mine.room(bound), bound);
    if (n == 0) return std::unexpected(BsaError::io_write("zlib compression failed"));
    return mine.keep(n);
}

BsaResult<StoredBytes> Compression::lz4_frame(std::span<const std::uint8_t> data) {
    LZ4F_cctx* ctx = thread_lz4();
    LZ4F_preferences_t prefs{};
    prefs.autoFlush = 1;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    prefs.frameInfo.contentSize = 0;
    prefs.frameInfo.blockSizeID = data.size() <= (64u << 10)    ? LZ4F_max64KB
                                  : data.size() <= (256u << 10) ? LZ4F_max256KB
                                                                : LZ4F_max4MB;
    Scratch& mine = scratch();
    const std::size_t bound = LZ4F_compressFrameBound(data.size(), &prefs);
    std::uint8_t* out = mine.room(bound);
    auto fail = [](std::size_t code) {
        return std::unexpected(BsaError::io_write(fmt::format("LZ4 compression failed: {}", LZ4F_getErrorName(code))));
    };
    std::size_t pos = LZ4F_compressBegin(ctx, out, bound, &prefs);
    io::throw_if_lz4_out_of_memory(pos);  // the context's state is made at the first frame
    if (LZ4F_isError(pos)) return fail(pos);
    if (!data.empty()) {
        const std::size_t n = LZ4F_compressUpdate(ctx, out + pos, bound - pos, data.data(), data.size(), nullptr);
        if (LZ4F_isError(n)) return fail(n);
        pos += n;
    }
    const std::size_t end = LZ4F_compressEnd(ctx, out + pos, bound - pos, nullptr);
    if (LZ4F_isError(end)) return fail(end);
    return mine.keep(pos + end);
}

}  // namespace orvex::bsa

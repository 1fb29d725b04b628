#include "bsa/write/compress.hpp"

#include <libdeflate.h>
#include <lz4frame.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "io/thread_memory.hpp"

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

// The thread's LZ4 frame context. It keeps the buffers of the largest blocks it has written; a
// context that wrote blocks over 256 KiB is let go after that frame (drop_lz4).
std::unique_ptr<LZ4F_cctx, Lz4Free>& thread_lz4_slot() {
    thread_local std::unique_ptr<LZ4F_cctx, Lz4Free> c;
    return c;
}

LZ4F_cctx* thread_lz4() {
    auto& c = thread_lz4_slot();
    if (!c) {
        LZ4F_cctx* ctx = nullptr;
        if (LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION))) return nullptr;
        c.reset(ctx);
    }
    return c.get();
}

// Compressors write into a per-thread scratch buffer sized to the worst case, and the result is
// copied out at its real size: the stored buffer holds no slack, and the worst-case room is
// allocated (and faulted in) once per thread instead of once per entry. A scratch buffer grown
// past io::thread_memory::kCompressScratch for one large entry is released when the entry is
// done, whether it succeeded or not, so an idle worker thread does not hold on to it.
class Scratch {
public:
    explicit Scratch(std::size_t room) : buffer_(buffer()) { buffer_.resize_uninit(room); }
    ~Scratch() {
        if (const std::size_t capacity = buffer_.capacity(); capacity > io::thread_memory::kCompressScratch)
            io::thread_memory::free_block(buffer_.release(), capacity);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    io::Buffer& operator*() const noexcept { return buffer_; }
    io::Buffer* operator->() const noexcept { return &buffer_; }

    // The first `n` bytes, copied into a buffer of their own.
    io::Buffer copy(std::size_t n) const {
        io::Buffer out(n);
        if (n > 0) std::memcpy(out.data(), buffer_.data(), n);
        return out;
    }

private:
    static io::Buffer& buffer() {
        thread_local io::Buffer b;
        return b;
    }
    io::Buffer& buffer_;
};

}  // namespace

BsaResult<io::Buffer> compress_zlib(std::span<const std::uint8_t> data) {
    libdeflate_compressor* c = thread_deflater();
    if (!c) return std::unexpected(BsaError::io_write("zlib compressor could not be created"));
    Scratch out(libdeflate_zlib_compress_bound(c, data.size()));
    const std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out->data(), out->size());
    if (n == 0) return std::unexpected(BsaError::io_write("zlib compression failed"));
    return out.copy(n);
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
    // A context whose buffers grew for 4 MB blocks is let go when the frame is done.
    struct DropContext {
        bool drop;
        ~DropContext() {
            if (drop) thread_lz4_slot().reset();
        }
    } const drop_context{prefs.frameInfo.blockSizeID == LZ4F_max4MB};
    Scratch out(LZ4F_compressFrameBound(data.size(), &prefs));
    auto fail = [](std::size_t code) {
        return std::unexpected(BsaError::io_write(fmt::format("LZ4 compression failed: {}", LZ4F_getErrorName(code))));
    };
    std::size_t pos = LZ4F_compressBegin(ctx, out->data(), out->size(), &prefs);
    if (LZ4F_isError(pos)) return fail(pos);
    if (!data.empty()) {
        const std::size_t n = LZ4F_compressUpdate(ctx, out->data() + pos, out->size() - pos, data.data(), data.size(), nullptr);
        if (LZ4F_isError(n)) return fail(n);
        pos += n;
    }
    const std::size_t end = LZ4F_compressEnd(ctx, out->data() + pos, out->size() - pos, nullptr);
    if (LZ4F_isError(end)) return fail(end);
    return out.copy(pos + end);
}

}  // namespace orvex::bsa

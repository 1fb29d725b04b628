#include "io/decompress.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <optional>
#include <span>

// For the frame context whose memory the library gives (LZ4F_createDecompressionContext_advanced).
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <fmt/format.h>

#include "io/thread_memory.hpp"

namespace orvex::io {

namespace {

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
struct Lz4Deleter {
    void operator()(LZ4F_dctx* d) const noexcept { LZ4F_freeDecompressionContext(d); }
};

// Made on first use; when there is no memory for it, the thread's next call tries again.
struct ThreadDecompressor {
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d;
};

libdeflate_decompressor* thread_decompressor() {
    auto& d = thread_memory::ThreadLocal<ThreadDecompressor>::get().d;
    if (!d) {
        d.reset(libdeflate_alloc_decompressor());
        if (!d) throw std::bad_alloc();
    }
    return d.get();
}

// The memory of LZ4 frame contexts: working memory of the library's (io::thread_memory), so that
// the buffers of a context that read large blocks are blocks of the thread's, which the next
// such context reuses, and never sit in the C library's heap.
void* lz4_allocate(void*, std::size_t size) {
    try {
        return thread_memory::take_sized(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* lz4_allocate_zeroed(void* state, std::size_t size) {
    void* p = lz4_allocate(state, size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

void lz4_free(void*, void* p) { thread_memory::give_sized(p); }

// The thread's LZ4 frame context. It keeps the buffers of the largest blocks it has read; a
// context that read blocks over 64 KiB is let go after that input (io::thread_memory), and its
// buffers go back to the thread's blocks.
struct ThreadLz4 {
    std::unique_ptr<LZ4F_dctx, Lz4Deleter> ctx;
};

std::unique_ptr<LZ4F_dctx, Lz4Deleter>& thread_lz4_slot() { return thread_memory::ThreadLocal<ThreadLz4>::get().ctx; }

LZ4F_dctx* thread_lz4() {
    auto& ctx = thread_lz4_slot();
    if (!ctx) {
        const LZ4F_CustomMem memory{lz4_allocate, lz4_allocate_zeroed, lz4_free, nullptr};
        LZ4F_dctx* c = LZ4F_createDecompressionContext_advanced(memory, LZ4F_VERSION);
        if (c == nullptr) throw std::bad_alloc();
        ctx.reset(c);
    }
    return ctx.get();
}

// Whether the LZ4 frame that starts `frame` declares blocks over 64 KiB (its block size code,
// in the descriptor's second byte, above 4).
bool declares_large_blocks(std::span<const std::uint8_t> frame) {
    return frame.size() >= 6 && ((frame[5] >> 4) & 7) > 4;
}

// The advance reservation: the declared size, but never more than the input could produce
// (deflate expands at most ~1032:1, LZ4 ~255:1) and never more than the ceiling.
std::size_t reservation(std::uint64_t declared, std::size_t input, std::size_t max_ratio, std::size_t limit) {
    const std::uint64_t possible = static_cast<std::uint64_t>(input) * max_ratio + 1024;
    return static_cast<std::size_t>(std::min<std::uint64_t>({declared, possible, limit}));
}

// Makes room for at least one more LZ4 block, within the limit.
bool grow(Buffer& out, std::size_t limit) {
    if (out.size() >= limit) return false;
    out.reserve(std::max<std::size_t>(out.capacity() * 2, out.size() + 128 * 1024));
    return true;
}

}  // namespace

void throw_if_lz4_out_of_memory(std::size_t lz4f_result) {
    if (LZ4F_isError(lz4f_result) && LZ4F_getErrorCode(lz4f_result) == LZ4F_ERROR_allocation_failed) throw std::bad_alloc();
}

IoResult<void> decompress_zlib_into(std::span<const std::uint8_t> data, std::uint64_t expected_size, Buffer& out,
                                    std::size_t limit) {
    libdeflate_decompressor* d = thread_decompressor();
    const std::size_t base = out.size();
    std::size_t room = std::min(std::max<std::size_t>(reservation(expected_size, data.size(), 1032, limit), 64), limit);
    for (;;) {
        out.resize_uninit(base + room);
        std::size_t in_used = 0, produced = 0;
        const libdeflate_result r = libdeflate_zlib_decompress_ex(d, data.data(), data.size(), out.data() + base,
                                                                  room, &in_used, &produced);
        if (r == LIBDEFLATE_SUCCESS) {
            out.resize_uninit(base + produced);
            return {};
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) {
            out.resize_uninit(base);
            return std::unexpected(IoError::decompression("corrupt deflate stream"));
        }
        if (room >= limit) {
            out.resize_uninit(base);
            return std::unexpected(IoError::too_large(limit));
        }
        room = std::min(room * 2, limit);
    }
}

IoResult<Buffer> decompress_zlib(std::span<const std::uint8_t> data, std::uint64_t expected_size,
                                std::size_t limit) {
    Buffer out;
    if (auto r = decompress_zlib_into(data, expected_size, out, limit); !r) return std::unexpected(std::move(r.error()));
    return out;
}

IoResult<Buffer> decompress_lz4_frame(std::span<const std::uint8_t> data, std::uint64_t expected_size,
                                     std::size_t limit) {
    if (data.empty()) return std::unexpected(IoError::decompression("truncated LZ4 frame"));
    LZ4F_dctx* ctx = thread_lz4();
    LZ4F_resetDecompressionContext(ctx);
    // A context whose buffers grew for large blocks is let go when the input is done.
    struct DropContext {
        bool drop = false;
        ~DropContext() {
            if (drop) thread_lz4_slot().reset();
        }
    } large;
    Buffer out;
    out.reserve(std::max<std::size_t>(reservation(expected_size, data.size(), 255, limit), 64));
    std::size_t pos = 0;
    std::size_t hint = 1;  // 0 once a frame is complete
    // One codec call over the rest of the input (none once it is used up, to drain what the
    // codec still holds). Returns false with `err` set on failure, or when no progress was made.
    std::optional<IoError> err;
    auto step = [&]() -> bool {
        if (out.capacity() - out.size() < 64 * 1024 && !grow(out, limit)) {
            err = IoError::too_large(limit);
            return false;
        }
        std::size_t dst = out.capacity() - out.size();
        std::size_t src = data.size() - pos;
        if (pos == 0 || hint == 0) large.drop |= declares_large_blocks(data.subspan(pos));  // a frame starts
        hint = LZ4F_decompress(ctx, out.data() + out.size(), &dst, src ? data.data() + pos : nullptr, &src, nullptr);
        throw_if_lz4_out_of_memory(hint);
        if (LZ4F_isError(hint)) {
            err = IoError::decompression(LZ4F_getErrorName(hint));
            return false;
        }
        out.resize_uninit(out.size() + dst);
        if (out.size() > limit) {
            err = IoError::too_large(limit);
            return false;
        }
        pos += src;
        return src != 0 || dst != 0;
    };
    while (pos < data.size() && step()) {
    }
    while (!err && hint != 0 && step()) {
    }
    if (err) {
        LZ4F_resetDecompressionContext(ctx);
        return std::unexpected(std::move(*err));
    }
    if (hint != 0) {
        LZ4F_resetDecompressionContext(ctx);
        return std::unexpected(IoError::decompression("truncated LZ4 frame"));
    }
    return out;
}

}  // namespace orvex::io

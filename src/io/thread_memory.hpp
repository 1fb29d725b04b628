#pragma once
// The memory a thread keeps between calls into the library, item by item, and the means by which
// larger memory is given back at the end of the call that needed it.
//
// Each figure is the most that one item of a thread may hold between calls: the capacity it
// keeps, whether or not its pages have been touched. The item's code keeps to its figure (a cap
// it checks, or a size fixed by its type); the sizes of another library's contexts are measured
// ones. A call re-entered on the same thread (a handler that decodes another record) works with
// storage of its own, released when it returns. The sum is the figure orvex.h states.
#include <cstddef>
#include <memory>
#include <new>

namespace orvex::io::thread_memory {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// Blocks from this size on are blocks of whole huge pages, backed by huge pages where the system
// offers them on request (a large block is written front to back once, and faulting it in 4 KiB
// at a time costs more than writing it), and are given back to the system whole when they are
// freed (free_block, unmap_block). Smaller blocks come from the C library's heap as usual.
inline constexpr std::size_t kLargeFrom = 512 * kKiB;
inline constexpr std::size_t kHugePage = 2 * kMiB;
// The size of a large block: whole huge pages.
constexpr std::size_t large_block_size(std::size_t size) noexcept {
    return (size + kHugePage - 1) & ~(kHugePage - 1);
}

// semantic/json_text.cpp: two blocks of texts released with orvex_string_free, for the next
// texts this thread writes: the largest of up to 512 KiB, and one large block of one huge page.
inline constexpr std::size_t kKeptSmallText = kLargeFrom;
inline constexpr std::size_t kKeptTexts = kKeptSmallText + kHugePage;
// core/scratch_resource: the block that the values of a decoded record are made in.
inline constexpr std::size_t kValueScratch = 4 * kMiB;
// ffi/record_view_values.cpp: the chunk of the last C record view this thread freed.
inline constexpr std::size_t kViewChunk = kLargeFrom;
// The C library's heap: it keeps free memory at the top of a thread's heap up to twice the
// largest block that was freed to it whole (and the pad it leaves when it trims), and the
// library's working blocks of kLargeFrom or more are never freed to it whole (free_block, the
// lists' and the values' mapped blocks).
inline constexpr std::size_t kHeapTop = 2 * kLargeFrom + 128 * kKiB;
// semantic/snapshot.cpp: the node texts' four direct-mapped tables (their entries), the texts
// they hold, and a document's working texts.
inline constexpr std::size_t kNodeTextTables = 368 * kKiB;
inline constexpr std::size_t kNodeTexts = 1 * kMiB;
inline constexpr std::size_t kDocumentScratch = 320 * kKiB;
// semantic/address.cpp: the structure streams remembered with their digests, and the buffer a
// stream is written into.
inline constexpr std::size_t kStructureStreams = 2 * kMiB;
inline constexpr std::size_t kStructureBuffer = 64 * kKiB;
// semantic/grammar.cpp: the remembered matches (entries and their lists), and a match's working
// vectors.
inline constexpr std::size_t kMatchMemo = 1 * kMiB;
inline constexpr std::size_t kMatchScratch = 384 * kKiB;
// semantic/view.cpp: the two occurrence tables, and a decoding run's field map and lists.
inline constexpr std::size_t kOccurrenceTables = 384 * kKiB;
inline constexpr std::size_t kDecodeRun = 128 * kKiB;
// bsa/write/compress.cpp: the compression scratch buffer, libdeflate's compressor (level 6) and
// an LZ4 frame context that has written blocks of up to 256 KiB (one with larger blocks is not
// kept).
inline constexpr std::size_t kCompressScratch = 1 * kMiB;
inline constexpr std::size_t kDeflateCompressor = 672 * kKiB;
inline constexpr std::size_t kLz4Compressor = 288 * kKiB;
// io/decompress.cpp: libdeflate's decompressor and an LZ4 frame context that has read blocks of
// up to 64 KiB (one that read larger blocks is not kept).
inline constexpr std::size_t kInflater = 16 * kKiB;
inline constexpr std::size_t kLz4Decompressor = 272 * kKiB;
// ffi/frame.cpp and the rest: the last error message, the package digest's text, small fixed
// state.
inline constexpr std::size_t kSmall = 32 * kKiB;

inline constexpr std::size_t kTotal = kKeptTexts + kValueScratch + kViewChunk + kHeapTop + kNodeTextTables + kNodeTexts +
                                      kDocumentScratch + kStructureStreams + kStructureBuffer + kMatchMemo +
                                      kMatchScratch + kOccurrenceTables + kDecodeRun + kCompressScratch +
                                      kDeflateCompressor + kLz4Compressor + kInflater + kLz4Decompressor + kSmall;
static_assert(kTotal <= 16 * kMiB, "a thread keeps at most 16 MiB between calls");

// A malloc'd block of at least `size` bytes (freed with free() or free_block), with its size: a
// large one is one of whole huge pages (large_block_size) starting on a huge page. Throws
// std::bad_alloc when there is no memory.
struct Block {
    void* data;
    std::size_t size;
};
Block allocate_block(std::size_t size);
// Asks for huge pages for a malloc'd block that realloc grew to `size` bytes.
void advise_huge_pages(void* block, std::size_t size) noexcept;

// Frees a malloc'd block of at least `size` bytes. A large one's whole pages are first given
// back to the system: the C library keeps a freed block that does not lie at the end of its heap
// (or that its heap does not yet think worth trimming) in memory, so that without this a block
// freed at the end of a call could stay resident for as long as the thread lives.
void free_block(void* block, std::size_t size) noexcept;

// A large block (of large_block_size(size) bytes, size at least kLargeFrom) mapped from the
// system apart from the C library's heap, zero-filled; throws std::bad_alloc when there is no
// memory. Unmapping (with the same size) gives it back whole, and leaves the heap's own sizing
// (the block size from which it maps blocks, and how much free memory it keeps) untouched.
void* map_block(std::size_t size);
void unmap_block(void* block, std::size_t size) noexcept;

// The allocator of the lists a call makes as long as a record (its fields, its subrecords'
// matches): a list from kLargeFrom bytes on is a block of its own (map_block), so that a very
// long record's lists go back to the system whole when the call is done with them, however the
// C library would have sized or placed them. Shorter lists come from the heap as usual.
template <class T>
struct ListAllocator {
    using value_type = T;

    ListAllocator() = default;
    template <class U>
    ListAllocator(const ListAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) >= kLargeFrom) return static_cast<T*>(map_block(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= kLargeFrom) unmap_block(p, n * sizeof(T));
        else std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const ListAllocator&, const ListAllocator&) noexcept { return true; }
};

}  // namespace orvex::io::thread_memory

#pragma once
// The memory a thread keeps between calls into the library, item by item, and the blocks in
// which the library takes its larger working memory.
//
// "Between calls" is between two calls of the C interface on one thread: what a call takes and
// gives back before it returns (a worker of the archive writers' pool works inside the write
// that it helps) is not kept. Each figure is the most that one item of a thread may hold between
// calls: the capacity it keeps, whether or not its pages have been touched. The item's code keeps
// to its figure (a cap it checks, or a size fixed by its type); the sizes of another library's
// contexts are measured ones. A call re-entered on the same thread (a handler that decodes
// another record) works with storage of its own, released when it returns. The sum is the figure
// orvex.h states.
#include <cstddef>
#include <memory>
#include <new>

namespace orvex::io::thread_memory {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// Working memory from this size on is taken in blocks that the library maps itself (take_block),
// not from the C library's heap, and smaller memory from the heap as usual.
inline constexpr std::size_t kLargeFrom = 512 * kKiB;
inline constexpr std::size_t kHugePage = 2 * kMiB;

// ---- What a thread keeps ----

// Blocks the thread freed (give_block), kept for its next calls: whatever a call needs of
// kLargeFrom or more (a record's long lists, the values of a large record, a large view's
// memory, a large byte buffer) then reuses pages the system has already faulted in.
inline constexpr std::size_t kKeptBlocks = 4 * kMiB + 512 * kKiB;
// semantic/json_text.cpp: two blocks of texts released with orvex_string_free, for the next
// texts this thread writes: the largest of up to 512 KiB, and one of up to a huge page.
inline constexpr std::size_t kKeptSmallText = kLargeFrom;
inline constexpr std::size_t kKeptTexts = kKeptSmallText + kHugePage;
// core/scratch_resource: the block that the values of a decoded record are made in, when it is
// smaller than kLargeFrom (a larger one is a block given back to the thread's kept blocks).
inline constexpr std::size_t kValueScratch = kLargeFrom;
// ffi/record_view_values.cpp: the chunk of the last C record view this thread freed, when it is
// smaller than kLargeFrom (the same).
inline constexpr std::size_t kViewChunk = kLargeFrom;
// The C library's heap: it keeps free memory at the top of a thread's heap up to twice the
// largest block that was freed to it whole (and the pad it leaves when it trims), and the
// library frees no block of kLargeFrom or more to it whole (blocks of that size are mapped by
// the library, and a large text is shrunk before it is freed: free_heap_block).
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
// bsa/write/compress.cpp: libdeflate's compressor (level 6) and an LZ4 frame context, which
// flushes every block and so holds no block buffer. The compression scratch belongs to the
// write, not to the thread.
inline constexpr std::size_t kDeflateCompressor = 672 * kKiB;
inline constexpr std::size_t kLz4Compressor = 32 * kKiB;
// io/decompress.cpp: libdeflate's decompressor and an LZ4 frame context that has read blocks of
// up to 64 KiB (one that read larger blocks is not kept).
inline constexpr std::size_t kInflater = 16 * kKiB;
inline constexpr std::size_t kLz4Decompressor = 272 * kKiB;
// ffi/frame.cpp and the rest: the last error message, the package digest's text, small fixed
// state.
inline constexpr std::size_t kSmall = 32 * kKiB;

inline constexpr std::size_t kTotal = kKeptBlocks + kKeptTexts + kValueScratch + kViewChunk + kHeapTop +
                                      kNodeTextTables + kNodeTexts + kDocumentScratch + kStructureStreams +
                                      kStructureBuffer + kMatchMemo + kMatchScratch + kOccurrenceTables + kDecodeRun +
                                      kDeflateCompressor + kLz4Compressor + kInflater + kLz4Decompressor + kSmall;
static_assert(kTotal <= 16 * kMiB, "a thread keeps at most 16 MiB between calls");

// ---- Blocks the library maps itself ----

struct Block {
    void* data;
    std::size_t size;
};

// A block of at least `size` bytes: the smallest of the thread's kept blocks that is large
// enough (its bytes are what they were), or else a fresh mapping of block_size(size) bytes.
// Throws std::bad_alloc when there is no memory.
Block take_block(std::size_t size);
// Gives back a block that take_block handed out (on any thread), with its whole size: the calling
// thread keeps it, within kKeptBlocks in all (the largest blocks are the ones kept), else it is
// unmapped. Null is ignored.
void give_block(void* data, std::size_t size) noexcept;
// The block resized to block_size(size) bytes, its first bytes kept (moved by the system, not
// copied); a block of that size already is returned as it is. Throws std::bad_alloc when there
// is no memory (the block is then unchanged).
Block resize_block(Block block, std::size_t size);
// The bytes of the blocks the calling thread keeps.
std::size_t kept_bytes() noexcept;
// The size of a fresh block for `size` bytes: whole 64 KiB below a huge page, whole huge pages
// from there on. A block of huge pages starts on a huge page and is backed by huge pages where
// the system offers them on request: a large block mapped afresh (one larger than the thread
// keeps) is faulted in several times faster that way than 4 KiB at a time.
std::size_t block_size(std::size_t size) noexcept;

// Working memory of at least `size` bytes, with its size: from the C library's heap below
// kLargeFrom (exactly `size` bytes), a block (take_block) from there on. Throws std::bad_alloc
// when there is no memory.
Block take_memory(std::size_t size);
// Gives back what take_memory handed out, with the size it gave. Null is ignored.
void give_memory(void* data, std::size_t size) noexcept;

// The allocator of the lists a call makes as long as a record (its fields, its subrecords'
// matches): a list from kLargeFrom bytes on is a block (take_block), so that a very long
// record's lists reuse the thread's kept blocks and never go to the C library's heap. Shorter
// lists come from the heap as usual.
template <class T>
struct ListAllocator {
    using value_type = T;
    // The block's size is kept in front of a list that is a block.
    static constexpr std::size_t kHeader = 16;
    static_assert(alignof(T) <= kHeader);

    ListAllocator() = default;
    template <class U>
    ListAllocator(const ListAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kLargeFrom) return std::allocator<T>().allocate(n);
        // (A kept block may be larger than asked.)
        const Block b = take_block(kHeader + n * sizeof(T));
        *static_cast<std::size_t*>(b.data) = b.size;
        return reinterpret_cast<T*>(static_cast<char*>(b.data) + kHeader);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLargeFrom) return std::allocator<T>().deallocate(p, n);
        char* block = reinterpret_cast<char*>(p) - kHeader;
        give_block(block, *reinterpret_cast<std::size_t*>(block));
    }
    friend bool operator==(const ListAllocator&, const ListAllocator&) noexcept { return true; }
};

// ---- Large blocks on the C library's heap ----
//
// Texts handed to the host are blocks of the C library's heap (every release function of
// orvex.h frees them with the heap), so a large one is placed and given back with care:

// A malloc'd block of at least `size` bytes, with its size: from kLargeFrom on, one of whole
// huge pages starting on a huge page, with huge pages asked for. Throws
// std::bad_alloc when there is no memory.
Block allocate_heap_block(std::size_t size);
// Asks for huge pages for a malloc'd block that realloc grew to `size` bytes.
void advise_huge_pages(void* block, std::size_t size) noexcept;
// Frees a malloc'd block of at least `size` bytes. From kLargeFrom on, its whole pages are first
// given back to the system (a block that is not at the end of the heap would otherwise stay in
// memory), and it is shrunk before it is freed: glibc takes the size of a block it mapped for
// itself, when that block is freed, as the size from which it maps blocks (and lets twice as
// much free memory stay in its heaps).
void free_heap_block(void* block, std::size_t size) noexcept;

}  // namespace orvex::io::thread_memory

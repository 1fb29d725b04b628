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
//
// The C library's heap is an item too: a call's working memory is blocks of the thread's or small
// pieces of the heap freed by the end of the call, and the caches that outlive a call keep their
// pieces from one entry to the next, so that once a thread has made its largest calls, repeating
// them neither grows nor shrinks the heap.
//
// When a thread ends, what it keeps is freed after the destructors of its C++ thread-local
// objects have run, the host's included, and after any thread-specific data destructor of the
// host's that released memory of the library's; what it releases after that is freed at once.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace orvex::io::thread_memory {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// Working memory from this size on is taken in blocks that the library maps itself (take_block),
// not from the C library's heap, and smaller memory from the heap as usual. The heap maps a
// request of 128 KiB or more on its own and unmaps it when it is freed, and gives back the free
// memory at its top beyond 128 KiB (glibc's defaults, which hosts often fix): memory that a call
// takes and frees in pieces of that size would be faulted in afresh by every call. Blocks from
// 64 KiB on, which the thread keeps, leave the heap only what stays well below both.
inline constexpr std::size_t kLargeFrom = 64 * kKiB;
// Lists (ListAllocator: a record's fields, its subrecords' matches, union choices, indexes) are
// blocks from this size on: a call's longer lists, which come and go in the middle of its small
// pieces, would otherwise leave the heap in pieces that the next call's lists do not fit.
inline constexpr std::size_t kListBlockFrom = 16 * kKiB;
inline constexpr std::size_t kHugePage = 2 * kMiB;

// ---- What a thread keeps ----

// Blocks the thread freed (give_block), kept for its next calls: whatever a call needs of
// kLargeFrom or more (the values' scratch of a decoded record and the lists of its fields and
// matches, a view's memory, a text, a byte buffer) then reuses pages the system has already
// faulted in. 20 MiB holds what the largest calls on ordinary plugins use at once: the snapshot
// of a record whose document is 15 MB takes that text beside 2-4 MiB of values and lists (the
// text starts in the largest kept block: see snapshot.cpp), and extracting a 6 MB archive entry
// takes its buffer and, for LZ4 frames of 4 MiB blocks, the frame context's two block buffers.
// With 16 MiB, a pass of snapshots over the real plugins whose documents are all under 16 MiB
// maps and unmaps memory again every time it is repeated; with 20, nothing.
inline constexpr std::size_t kKeptBlocks = 20 * kMiB;
// core/scratch_resource: the block that the values of a decoded record are made in, kept from
// one record to the next up to this size (a larger one goes back to the kept blocks).
inline constexpr std::size_t kValueScratch = 256 * kKiB;
// ffi/record_view_values.cpp: the chunk of the last C record view this thread freed, when it is
// smaller than kLargeFrom (a larger one is a block).
inline constexpr std::size_t kViewChunk = kLargeFrom;
// The C library's heap: the free memory it keeps at the top of a thread's heap, 128 KiB beyond
// the pad it leaves when it trims (another 128 KiB). The library frees no block of kLargeFrom or
// more to it (such memory is a block: io::List, io::Buffer, the scratch, a view's chunks, a
// text), so glibc never raises that figure on the library's account.
inline constexpr std::size_t kHeapTop = 256 * kKiB;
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
// up to 64 KiB (one that read larger blocks is not kept: its buffers are blocks, which go back
// to the kept blocks).
inline constexpr std::size_t kInflater = 16 * kKiB;
inline constexpr std::size_t kLz4Decompressor = 272 * kKiB;
// ffi/frame.cpp and the rest: the last error message, the package digest's text, small fixed
// state.
inline constexpr std::size_t kSmall = 32 * kKiB;

inline constexpr std::size_t kTotal = kKeptBlocks + kValueScratch + kViewChunk + kHeapTop +
                                      kNodeTextTables + kNodeTexts + kDocumentScratch + kStructureStreams +
                                      kStructureBuffer + kMatchMemo + kMatchScratch + kOccurrenceTables + kDecodeRun +
                                      kDeflateCompressor + kLz4Compressor + kInflater + kLz4Decompressor + kSmall;
// About 27.2 MiB; orvex.h states 32.
static_assert(kTotal <= 32 * kMiB, "a thread keeps at most 32 MiB between calls");

// ---- Blocks the library maps itself ----
//
// A block is a run of whole pages of an anonymous mapping. Blocks are handed out and given back
// in whole granules (64 KiB): a block can be cut in two (the part not needed goes back) and two
// blocks that meet are joined again, whichever mappings they came from, so that memory a thread
// keeps serves requests of any size up to what it holds together.

inline constexpr std::size_t kGranule = 64 * kKiB;

struct Block {
    void* data;
    std::size_t size;
};

// The size in whole granules of a block that holds `size` bytes.
constexpr std::size_t granule_size(std::size_t size) noexcept {
    return size == 0 ? kGranule : (size + kGranule - 1) & ~(kGranule - 1);
}

// A block of exactly granule_size(size) bytes: cut from the smallest of the kept blocks that
// holds it (its bytes are what they were), or else from a fresh mapping of at least
// block_size(size) bytes, the rest of which the thread keeps. Throws std::bad_alloc when there is
// no memory.
Block take_block(std::size_t size);
// Gives back a block (or any run of whole granules of one) that take_block or resize_block
// handed out, on any thread, with its whole size: the calling thread keeps it, joined to the
// kept blocks it meets, within kKeptBlocks in all (the smallest kept blocks are unmapped first
// to make room), else it is unmapped. Null is ignored.
void give_block(void* data, std::size_t size) noexcept;
// The block with room for at least `size` bytes, its first bytes kept. Shrinking gives back all
// but granule_size(size) bytes (the block keeps its place and is then exactly that size);
// growing extends it in place where the kept block after it allows, else moves it (to a kept
// block, or by the system without copying, into whole huge pages that the block keeps for its
// further growth, or into a fresh block). Throws std::bad_alloc when there is no memory (the
// block is then unchanged).
Block resize_block(Block block, std::size_t size);
// The bytes of the blocks the calling thread keeps.
std::size_t kept_bytes() noexcept;
// The bytes of the largest block the calling thread keeps (which take_block can hand out whole).
std::size_t largest_kept() noexcept;
// The bytes the calling thread has mapped afresh for blocks, all told.
std::size_t mapped_bytes() noexcept;
// The size of a fresh mapping for `size` bytes: whole granules below a huge page, whole huge
// pages from there on. A block of huge pages starts on a huge page and is backed by huge pages
// where the system offers them on request: a large block mapped afresh is faulted in several
// times faster that way than 4 KiB at a time.
std::size_t block_size(std::size_t size) noexcept;

// Working memory of at least `size` bytes, with its size: from the C library's heap below
// kLargeFrom (exactly `size` bytes), a block (take_block) from there on. Throws std::bad_alloc
// when there is no memory.
Block take_memory(std::size_t size);
// Gives back what take_memory handed out, with the size it gave. Null is ignored.
void give_memory(void* data, std::size_t size) noexcept;
// Grows what take_memory (or this) handed out, `memory`, to at least `size` bytes (more than it
// holds), its first `used` bytes kept: on the heap while below kLargeFrom, else a block (grown
// in place where it can be). Throws std::bad_alloc when there is no memory (`memory` is then
// unchanged).
Block grow_memory(Block memory, std::size_t used, std::size_t size);

// Working memory as take_memory gives it, for users that free it by its pointer alone: its size
// is kept in kSizedHeader bytes in front of it. Throws std::bad_alloc when there is no memory.
inline constexpr std::size_t kSizedHeader = 16;
void* take_sized(std::size_t size);
// Gives back what take_sized handed out. Null is ignored.
void give_sized(void* data) noexcept;

// Kept blocks: runs of whole granules ordered by address, runs that meet joined into one, at
// most `limit` bytes in all in at most Runs runs. A thread keeps one set (Shelf); the threads of
// a parallel job may share another (SharedBlocks), which holds more runs: the job's inputs, freed
// one by one in no order, stay there to serve its outputs instead of being unmapped in turn.
template <std::size_t Runs>
class BasicShelf {
public:
    static constexpr std::size_t kRuns = Runs;

    constexpr explicit BasicShelf(std::size_t limit) noexcept : limit_(limit) {}
    BasicShelf(const BasicShelf&) = delete;
    BasicShelf& operator=(const BasicShelf&) = delete;

    std::size_t held() const noexcept { return held_; }
    // The size of the largest run (0: none).
    std::size_t largest() const noexcept;
    // `size` bytes (whole granules) cut from the front of the smallest run that holds them, or
    // {nullptr, 0} when none does.
    Block take(std::size_t size) noexcept;
    // Grows `block` in place to `size` bytes (whole granules) when the run right after it holds
    // the difference; whether it did.
    bool extend(Block& block, std::size_t size) noexcept;
    // Keeps [data, data + size) (whole granules). Past the limit (or the number of runs), the
    // smallest runs are unmapped first and the last one cut back; a block larger than the limit
    // is unmapped.
    void give(void* data, std::size_t size) noexcept;
    // Unmaps every run.
    void clear() noexcept;
    // Hands every run to `to`, which keeps what its limit allows.
    template <std::size_t ToRuns>
    void move_to(BasicShelf<ToRuns>& to) noexcept {
        for (std::size_t i = 0; i < count_; ++i) to.give(runs_[i].data, runs_[i].size);
        count_ = 0;
        held_ = 0;
    }

private:
    struct Run {
        char* data;
        std::size_t size;
    };
    void erase(std::size_t i) noexcept;
    std::size_t smallest() const noexcept;
    void keep_within_limit() noexcept;

    Run runs_[Runs]{};  // by address
    std::size_t count_ = 0;
    std::size_t held_ = 0;
    std::size_t limit_;
};
using Shelf = BasicShelf<32>;
using JobShelf = BasicShelf<256>;

// Blocks shared by the threads of one parallel job (the preparation of an archive writer's
// entries on the worker pool): while a thread works for the job (Use), the blocks it takes and
// gives back come from and go to the job's set instead of its own, so that a block freed by one
// worker serves the next entry of another, and no worker keeps anything once the job is done.
// When the job's set goes, its blocks go to the calling thread's kept blocks, within its share,
// and the rest back to the system.
class SharedBlocks {
public:
    explicit SharedBlocks(std::size_t limit) noexcept;
    ~SharedBlocks();
    SharedBlocks(const SharedBlocks&) = delete;
    SharedBlocks& operator=(const SharedBlocks&) = delete;

    // While it lives, the calling thread takes and gives back blocks through `shared`.
    class Use {
    public:
        explicit Use(SharedBlocks& shared) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        SharedBlocks* previous_;
    };

    Block take(std::size_t size) noexcept;
    bool extend(Block& block, std::size_t size) noexcept;
    void give(void* data, std::size_t size) noexcept;

private:
    std::mutex mutex_;
    JobShelf shelf_;
};

// ---- Heap blocks kept by kind ----
//
// One malloc'd block per kind, kept by the thread that freed it for the next one of the kind
// (core::KeptBlock). The kinds and their caps are in the ledger above.
enum class HeapKind : std::size_t { ViewChunk };
inline constexpr std::size_t kHeapKinds = 1;

struct HeapSlot {
    void* data;
    std::size_t size;
};
// The calling thread's slot of the kind, or null once the thread is ending (its kept memory has
// been freed, and what it releases from then on is freed at once).
HeapSlot* heap_slot(HeapKind kind) noexcept;

// The allocator of the lists a call makes as long as a record (its fields, its subrecords'
// matches): a list from kListBlockFrom bytes on is a block (take_block), so that a long record's
// lists reuse the thread's kept blocks and never go to the C library's heap. Shorter lists come
// from the heap as usual.
template <class T>
struct ListAllocator {
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    ListAllocator() = default;
    template <class U>
    ListAllocator(const ListAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kListBlockFrom) return std::allocator<T>().allocate(n);
        return static_cast<T*>(take_block(n * sizeof(T)).data);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kListBlockFrom) return std::allocator<T>().deallocate(p, n);
        give_block(p, granule_size(n * sizeof(T)));  // the size take_block gave
    }
    friend bool operator==(const ListAllocator&, const ListAllocator&) noexcept { return true; }
};

// ---- The library's end ----

// Set when the library's static objects are destroyed (the library is unloaded, or the process
// ends): a call made after that, from a static destructor of the host's that runs later, has
// neither the library's static objects nor those of the libraries it uses that clean up at exit.
inline constinit std::atomic<bool> g_unloaded{false};
inline bool unloaded() noexcept { return g_unloaded.load(std::memory_order_relaxed); }

// ---- Objects a thread keeps ----
//
// The library's per-thread objects (caches, contexts, the last error) are made on first use and
// destroyed when their thread ends, by the thread-specific key that frees the thread's kept
// memory (made when the library loads), before that memory. They are reached through a C++
// thread-local pointer, which has no destructor: making one registers nothing with the C
// runtime, whose registration of a thread-local destructor ends the process when it finds no
// memory. A thread that uses the library after it has ended (from a later thread-specific
// destructor of the host's) gets objects that a further round of those destructors frees.

struct ThreadObject {
    ThreadObject* next = nullptr;
    void (*destroy)(ThreadObject*) noexcept = nullptr;
};
// Whether the calling thread keeps objects until it ends, noting it for the key now if need be:
// false once the library has been unloaded (or when the system has no memory to note it).
bool keeps_objects() noexcept;
// Hands `object` to the calling thread, which destroys it when it ends. A thread that cannot be
// noted for that (keeps_objects) never destroys it: at most one object per type, which its
// later uses reuse.
void keep_until_thread_end(ThreadObject& object) noexcept;

// The calling thread's T (a type of the caller's own, one object per type and thread):
//
//   struct Memo { ... };
//   Memo& memo = ThreadLocal<Memo>::get();   // throws std::bad_alloc when there is no memory
template <class T>
class ThreadLocal {
public:
    // Made (value-initialized) on the thread's first use. Throws std::bad_alloc when there is no
    // memory for it.
    static T& get() {
        T* value = t_value_;
        return value != nullptr ? *value : make();
    }
    // The calling thread's T, or null when it has none yet.
    static T* find() noexcept { return t_value_; }

private:
    struct Holder final : ThreadObject {
        T value{};
    };
    static T& make() {
        auto* holder = new Holder();
        holder->destroy = [](ThreadObject* o) noexcept {
            t_value_ = nullptr;
            delete static_cast<Holder*>(o);
        };
        keep_until_thread_end(*holder);
        t_value_ = &holder->value;
        return holder->value;
    }
    static constinit inline thread_local T* t_value_ = nullptr;
};

// Frees what the calling thread keeps (its objects, then its blocks) now rather than when it
// ends; from then on it keeps nothing, and what it releases is freed at once. For a thread of
// the library's own that is about to end: what it frees is freed while the library is there.
void end_thread() noexcept;

// ---- Blocks handed out behind a pointer alone ----
//
// A long text handed to the host is a block, which the host releases with its pointer alone (any
// of the string release functions of orvex.h): the block is recorded when it is handed out, so
// that its release finds its size. Texts are told apart from malloc'd strings by the record.

// Records a block handed out as it is. Throws std::bad_alloc when there is no memory.
void hand_out(Block block);
// When `data` is a block handed out (hand_out), forgets it and gives it back (give_block); else
// returns false and does nothing.
bool give_back_handed_out(void* data) noexcept;

}  // namespace orvex::io::thread_memory

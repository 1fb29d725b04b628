#include "io/thread_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "io/at_load.hpp"

namespace orvex::io::thread_memory {

namespace {

constexpr std::uintptr_t kPage = 4096;

constexpr std::size_t round_up(std::size_t size, std::size_t to) noexcept { return (size + to - 1) & ~(to - 1); }

void unmap(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) (void)::munmap(data, size);
}

constinit thread_local std::size_t t_mapped = 0;

// A fresh mapping of `size` bytes (a size block_size gives), backed by huge pages where the
// system offers them when `huge` (and the size is at least one).
void* map_fresh(std::size_t size, bool huge = true) {
    t_mapped += size;
    if (size < kHugePage || !huge) {
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return block;
    }
    // Mapped with a huge page's room to spare, which is unmapped again around the aligned block.
    void* room = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(room);
    const std::uintptr_t block = round_up(start, kHugePage);
    if (block > start) (void)::munmap(room, block - start);
    if (const std::uintptr_t end = start + size + kHugePage; end > block + size)
        (void)::munmap(reinterpret_cast<void*>(block + size), end - (block + size));
    // Advice only: where the system has no huge pages the block is used all the same.
    (void)::madvise(reinterpret_cast<void*>(block), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(block);
}

// What a thread keeps. Plain data with no destructor, so that it stays usable while the thread
// ends: the thread's kept memory is freed by a thread-specific key's destructor, which the
// system runs after every C++ thread-local destructor, and again (in a further round) when a
// later destructor of the host's has released memory into it. Once it has run, the thread
// keeps nothing: what it releases is freed at once.
struct ThreadState {
    ThreadObject* objects = nullptr;  // newest first
    Shelf blocks{kKeptBlocks};
    HeapSlot heap[kHeapKinds]{};
    SharedBlocks* shared = nullptr;  // the job the thread works for (SharedBlocks::Use)
    bool registered = false;         // the key holds this state, so its destructor will run
    bool ended = false;              // the thread's kept memory has been freed for good
};

constinit thread_local ThreadState t_state;

}  // namespace

void end_thread() noexcept {
    ThreadState& t = t_state;
    // The thread's objects first: what they free goes to the kept memory, which goes next.
    while (ThreadObject* o = t.objects) {
        t.objects = o->next;
        o->destroy(o);
    }
    t.blocks.clear();
    for (HeapSlot& slot : t.heap) std::free(std::exchange(slot.data, nullptr));
    t.registered = false;
    t.ended = true;
}

namespace {

void on_thread_exit(void*) { end_thread(); }

// The key whose destructor frees a thread's objects and kept memory, made when the library loads
// (or on first use, should another library's loading call in before). Once deleted it is never
// used again: the system may hand its number to another key.
struct ThreadKey {
    pthread_key_t key{};
    std::atomic<bool> live{false};
    ThreadKey() noexcept { live.store(::pthread_key_create(&key, on_thread_exit) == 0, std::memory_order_release); }
};

ThreadKey& thread_key() noexcept {
    static ThreadKey key;
    return key;
}

[[maybe_unused]] const bool thread_key_made_at_load = make_at_load(thread_key);

// Notes the calling thread for the key's destructor; whether it is (or was already).
bool register_thread(ThreadState& t) noexcept {
    if (t.registered) return true;
    ThreadKey& k = thread_key();
    if (!k.live.load(std::memory_order_acquire) || ::pthread_setspecific(k.key, &t) != 0) return false;
    t.registered = true;
    return true;
}

// The process ends (or the library is unloaded): the calling thread's objects and kept memory
// are freed, and the key is deleted, so that no thread ending later runs its destructor, whose
// code may be gone.
struct AtUnload {
    ~AtUnload() {
        g_unloaded.store(true, std::memory_order_relaxed);
        end_thread();
        if (ThreadKey& k = thread_key(); k.live.exchange(false, std::memory_order_acq_rel)) (void)::pthread_key_delete(k.key);
    }
} at_unload;

// The calling thread's state, ready to keep memory; null once the thread has ended (or when the
// system cannot run a destructor for it, in which case it keeps nothing).
ThreadState* keeping_state() noexcept {
    ThreadState& t = t_state;
    if (t.ended || !register_thread(t)) return nullptr;
    return &t;
}

}  // namespace

// ---- Objects ---------------------------------------------------------------------------------

bool keeps_objects() noexcept { return register_thread(t_state); }

void keep_until_thread_end(ThreadObject& object) noexcept {
    ThreadState& t = t_state;
    (void)register_thread(t);
    object.next = t.objects;
    t.objects = &object;
}

// ---- Shelf ---------------------------------------------------------------------------------------

template <std::size_t Runs>
Block BasicShelf<Runs>::take(std::size_t size) noexcept {
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i)
        if (runs_[i].size >= size && (best == count_ || runs_[i].size < runs_[best].size)) best = i;
    if (best == count_) return {nullptr, 0};
    Run& r = runs_[best];
    const Block out{r.data, size};
    r.data += size;
    r.size -= size;
    held_ -= size;
    if (r.size == 0) erase(best);
    return out;
}

template <std::size_t Runs>
bool BasicShelf<Runs>::extend(Block& block, std::size_t size) noexcept {
    const std::size_t more = size - block.size;
    char* end = static_cast<char*>(block.data) + block.size;
    for (std::size_t i = 0; i < count_; ++i) {
        Run& r = runs_[i];
        if (r.data != end) continue;
        if (r.size < more) return false;
        r.data += more;
        r.size -= more;
        held_ -= more;
        if (r.size == 0) erase(i);
        block.size = size;
        return true;
    }
    return false;
}

template <std::size_t Runs>
void BasicShelf<Runs>::give(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    if (size > limit_) {
        unmap(data, size);
        return;
    }
    char* p = static_cast<char*>(data);
    std::size_t at = 0;  // the first run after the block
    while (at < count_ && runs_[at].data < p) ++at;
    const bool joins_before = at > 0 && runs_[at - 1].data + runs_[at - 1].size == p;
    const bool joins_after = at < count_ && p + size == runs_[at].data;
    if (joins_before && joins_after) {
        runs_[at - 1].size += size + runs_[at].size;
        erase(at);
    } else if (joins_before) {
        runs_[at - 1].size += size;
    } else if (joins_after) {
        runs_[at].data = p;
        runs_[at].size += size;
    } else {
        if (count_ == kRuns) {
            // No room for another run: the smallest goes, unless this block is no larger.
            const std::size_t s = smallest();
            if (runs_[s].size < size) {
                unmap(runs_[s].data, runs_[s].size);
                held_ -= runs_[s].size;
                erase(s);
                if (s < at) --at;
            } else {
                unmap(p, size);
                return;
            }
        }
        std::copy_backward(runs_ + at, runs_ + count_, runs_ + count_ + 1);
        runs_[at] = {p, size};
        ++count_;
    }
    held_ += size;
    keep_within_limit();
}

template <std::size_t Runs>
void BasicShelf<Runs>::keep_within_limit() noexcept {
    while (held_ > limit_) {
        const std::size_t s = smallest();
        Run& r = runs_[s];
        const std::size_t excess = held_ - limit_;
        if (r.size <= excess) {
            unmap(r.data, r.size);
            held_ -= r.size;
            erase(s);
        } else {
            // Cut back from its end, so that a run that starts on a huge page still does.
            const std::size_t cut = std::min(r.size, round_up(excess, kGranule));
            unmap(r.data + r.size - cut, cut);
            r.size -= cut;
            held_ -= cut;
            if (r.size == 0) erase(s);
        }
    }
}

template <std::size_t Runs>
void BasicShelf<Runs>::clear() noexcept {
    for (std::size_t i = 0; i < count_; ++i) unmap(runs_[i].data, runs_[i].size);
    count_ = 0;
    held_ = 0;
}

template <std::size_t Runs>
void BasicShelf<Runs>::erase(std::size_t i) noexcept {
    std::copy(runs_ + i + 1, runs_ + count_, runs_ + i);
    --count_;
}

template <std::size_t Runs>
std::size_t BasicShelf<Runs>::largest() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n = std::max(n, runs_[i].size);
    return n;
}

template <std::size_t Runs>
std::size_t BasicShelf<Runs>::smallest() const noexcept {
    std::size_t s = 0;
    for (std::size_t i = 1; i < count_; ++i)
        if (runs_[i].size < runs_[s].size) s = i;
    return s;
}

template class BasicShelf<Shelf::kRuns>;
template class BasicShelf<JobShelf::kRuns>;

// ---- Shared blocks -------------------------------------------------------------------------------

SharedBlocks::SharedBlocks(std::size_t limit) noexcept : shelf_(limit) {}

SharedBlocks::~SharedBlocks() {
    if (ThreadState* t = keeping_state(); t != nullptr && t->shared == nullptr) shelf_.move_to(t->blocks);
    else shelf_.clear();
}

SharedBlocks::Use::Use(SharedBlocks& shared) noexcept : previous_(std::exchange(t_state.shared, &shared)) {}

SharedBlocks::Use::~Use() { t_state.shared = previous_; }

Block SharedBlocks::take(std::size_t size) noexcept {
    std::lock_guard lock(mutex_);
    return shelf_.take(size);
}

bool SharedBlocks::extend(Block& block, std::size_t size) noexcept {
    std::lock_guard lock(mutex_);
    return shelf_.extend(block, size);
}

void SharedBlocks::give(void* data, std::size_t size) noexcept {
    std::lock_guard lock(mutex_);
    shelf_.give(data, size);
}

// ---- Blocks --------------------------------------------------------------------------------------

std::size_t block_size(std::size_t size) noexcept {
    return size < kHugePage ? granule_size(size) : round_up(size, kHugePage);
}

std::size_t kept_bytes() noexcept { return t_state.blocks.held(); }

std::size_t largest_kept() noexcept { return t_state.blocks.largest(); }

std::size_t mapped_bytes() noexcept { return t_mapped; }

namespace {

// The first `want` bytes of `mapped` bytes at `data`; the rest is given back.
Block cut(void* data, std::size_t mapped, std::size_t want) noexcept {
    if (mapped > want) give_block(static_cast<char*>(data) + want, mapped - want);
    return {data, want};
}

}  // namespace

Block take_block(std::size_t size) {
    if (size > std::size_t(-1) / 2) throw std::bad_alloc();
    const std::size_t want = granule_size(size);
    ThreadState& t = t_state;
    if (t.shared != nullptr) {
        if (const Block kept = t.shared->take(want); kept.data != nullptr) return kept;
        const std::size_t fresh = block_size(size);
        return cut(map_fresh(fresh), fresh, want);
    }
    if (const Block kept = t.blocks.take(want); kept.data != nullptr) return kept;
    // A fresh mapping takes in the whole huge pages of the room the thread's kept blocks have
    // left, the rest of which it keeps: the blocks that later calls cut from it join again when
    // they come back, so a run of calls that fits in the share ends up served from one or a few
    // mappings, whatever the order of its sizes. Its pages are faulted in when first used (as
    // huge pages only for a block of at least one: blocks that live long, such as a plugin's
    // records, are cut from it too, and a small one should take no more than it touches).
    const std::size_t fresh = block_size(size);
    const std::size_t room = t.ended ? 0 : (kKeptBlocks - t.blocks.held()) & ~(kHugePage - 1);
    if (room > fresh) {
        try {
            return cut(map_fresh(room, want >= kHugePage), room, want);
        } catch (const std::bad_alloc&) {
            // Memory is short: no more than the block.
        }
    }
    return cut(map_fresh(fresh), fresh, want);
}

void give_block(void* data, std::size_t size) noexcept {
    if (data == nullptr) return;
    ThreadState& t = t_state;
    if (t.shared != nullptr) {
        t.shared->give(data, size);
    } else if (ThreadState* keeping = keeping_state()) {
        keeping->blocks.give(data, size);
    } else {
        unmap(data, size);
    }
}

Block resize_block(Block block, std::size_t size) {
    if (size > std::size_t(-1) / 2) throw std::bad_alloc();
    const std::size_t want = granule_size(size);
    if (want == block.size) return block;
    if (want < block.size) {
        give_block(static_cast<char*>(block.data) + want, block.size - want);
        return {block.data, want};
    }
    ThreadState& t = t_state;
    if (t.shared != nullptr ? t.shared->extend(block, want) : t.blocks.extend(block, want)) return block;
    // A kept block that holds it: its pages are faulted in already, which is worth a copy.
    if (const Block kept = t.shared != nullptr ? t.shared->take(want) : t.blocks.take(want); kept.data != nullptr) {
        std::memcpy(kept.data, block.data, block.size);
        give_block(block.data, block.size);
        return kept;
    }
    const std::size_t to = block_size(size);
    if (void* moved = ::mremap(block.data, block.size, to, MREMAP_MAYMOVE); moved != MAP_FAILED) {
        // A block grown into huge pages asks for them like a fresh one.
        if (to >= kHugePage && block.size < kHugePage) (void)::madvise(moved, to, MADV_HUGEPAGE);
        return {moved, to};
    }
    // The system cannot move it (it spans two mappings that were joined, or memory is short).
    const Block fresh = take_block(size);
    std::memcpy(fresh.data, block.data, block.size);
    give_block(block.data, block.size);
    return fresh;
}

Block take_memory(std::size_t size) {
    if (size >= kLargeFrom) return take_block(size);
    void* data = std::malloc(size);
    if (data == nullptr) throw std::bad_alloc();
    return {data, size};
}

void give_memory(void* data, std::size_t size) noexcept {
    if (size >= kLargeFrom) give_block(data, size);
    else std::free(data);
}

Block grow_memory(Block memory, std::size_t used, std::size_t size) {
    if (size < kLargeFrom) {
        void* data = std::realloc(memory.data, size);
        if (data == nullptr) throw std::bad_alloc();
        return {data, size};
    }
    if (memory.size >= kLargeFrom) return resize_block(memory, size);
    const Block block = take_block(size);
    if (used != 0) std::memcpy(block.data, memory.data, used);
    std::free(memory.data);
    return block;
}

void* take_sized(std::size_t size) {
    if (size > std::size_t(-1) / 2) throw std::bad_alloc();
    // (A kept block may be larger than asked: its whole size is kept.)
    const Block b = take_memory(kSizedHeader + size);
    std::memcpy(b.data, &b.size, sizeof b.size);
    return static_cast<char*>(b.data) + kSizedHeader;
}

void give_sized(void* data) noexcept {
    if (data == nullptr) return;
    char* memory = static_cast<char*>(data) - kSizedHeader;
    std::size_t size = 0;
    std::memcpy(&size, memory, sizeof size);
    give_memory(memory, size);
}

// ---- Heap blocks ---------------------------------------------------------------------------------

HeapSlot* heap_slot(HeapKind kind) noexcept {
    ThreadState* t = keeping_state();
    return t == nullptr ? nullptr : &t->heap[static_cast<std::size_t>(kind)];
}

namespace {

// The blocks handed out behind a pointer alone, by address: any thread may release one. Made when
// the library loads and never destroyed, as texts may be released while the process's static
// objects are torn down. Its lock is shared by threads working on any handles: it is taken
// around a fork, so that the child never starts with it held by a thread that the child does not
// have, nor with the table half changed.
struct HandedOut {
    std::mutex mutex;
    std::unordered_map<const void*, std::size_t> sizes;
    HandedOut() noexcept;
};

HandedOut& handed_out() noexcept {
    static NeverDestroyed<HandedOut> blocks;
    return blocks.value;
}

HandedOut::HandedOut() noexcept {
    (void)::pthread_atfork([] { handed_out().mutex.lock(); }, [] { handed_out().mutex.unlock(); },
                           [] { handed_out().mutex.unlock(); });
}

[[maybe_unused]] const bool handed_out_made_at_load = make_at_load(handed_out);

}  // namespace

void hand_out(Block block) {
    HandedOut& h = handed_out();
    const std::lock_guard lock(h.mutex);
    h.sizes.emplace(block.data, block.size);
}

bool give_back_handed_out(void* data) noexcept {
    // Blocks start on a page; a malloc'd string seldom does, and is then not found.
    if (reinterpret_cast<std::uintptr_t>(data) % kPage != 0) return false;
    std::size_t size = 0;
    {
        HandedOut& h = handed_out();
        const std::lock_guard lock(h.mutex);
        const auto it = h.sizes.find(data);
        if (it == h.sizes.end()) return false;
        size = it->second;
        h.sizes.erase(it);
    }
    give_block(data, size);
    return true;
}

}  // namespace orvex::io::thread_memory

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "io/buffer.hpp"
#include "io/thread_memory.hpp"

using namespace orvex::io::thread_memory;

namespace thread_memory_test {

// Each case runs on a thread of its own, which starts with no kept blocks.
template <class F>
void on_fresh_thread(F f) {
    std::thread t([&] {
        ASSERT_EQ(kept_bytes(), 0u);
        f();
    });
    t.join();
}

// Whether the block's pages are still mapped.
bool mapped(const Block& b) {
    std::vector<unsigned char> pages(b.size / 4096);
    return ::mincore(b.data, b.size, pages.data()) == 0 || errno != ENOMEM;
}

TEST(ThreadMemory, AThreadMapsItsShareOnceAndCutsBlocksOfWholeGranulesFromIt) {
    // Fresh mappings are whole granules below a huge page and whole huge pages from there on.
    struct Case {
        std::size_t asked, size;
    } const sizes[] = {
        {1, kGranule},
        {kLargeFrom, kLargeFrom},
        {kLargeFrom + 1, kLargeFrom + kGranule},
        {kHugePage - 1, kHugePage},
        {kHugePage + 1, 2 * kHugePage},
        {3 * kMiB, 4 * kMiB},
    };
    for (const Case& c : sizes) EXPECT_EQ(block_size(c.asked), c.size) << c.asked;

    for (const std::size_t asked : {std::size_t{1}, kLargeFrom + 1, kHugePage + 1, 3 * kMiB}) {
        on_fresh_thread([&] {
            // The thread's first block is cut from a mapping of its whole share; the rest is kept.
            const Block b = take_block(asked);
            EXPECT_EQ(b.size, granule_size(asked)) << asked;
            EXPECT_EQ(kept_bytes(), kKeptBlocks - b.size) << asked;
            std::memset(b.data, 0xA5, b.size);  // all of it is the caller's
            give_block(b.data, b.size);
            EXPECT_EQ(kept_bytes(), kKeptBlocks) << asked;  // joined again
            const Block again = take_block(asked);
            EXPECT_EQ(again.data, b.data) << asked;
            EXPECT_EQ(static_cast<unsigned char*>(again.data)[again.size - 1], 0xA5) << asked;
            give_block(again.data, again.size);
        });
    }

    // A block larger than the share is cut from a mapping of its own, of whole huge pages
    // starting on one, whose last granules the thread keeps; the block is unmapped when it comes
    // back.
    on_fresh_thread([] {
        const Block b = take_block(kKeptBlocks + 1);
        EXPECT_EQ(b.size, granule_size(kKeptBlocks + 1));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % kHugePage, 0u);
        EXPECT_EQ(kept_bytes(), block_size(kKeptBlocks + 1) - b.size);
        give_block(b.data, b.size);
        EXPECT_EQ(kept_bytes(), block_size(kKeptBlocks + 1) - b.size);
        EXPECT_FALSE(mapped(b));
    });
}

// No system maps this much: every way of asking fails with bad_alloc and changes nothing.
constexpr std::size_t kUnmappable = std::size_t{1} << 62;

TEST(ThreadMemory, MemoryThatCannotBeMappedIsRefusedWithBadAlloc) {
    on_fresh_thread([] {
        EXPECT_THROW((void)take_block(kUnmappable), std::bad_alloc);
        EXPECT_THROW((void)take_block(std::size_t(-1)), std::bad_alloc);
        EXPECT_THROW((void)take_memory(kUnmappable), std::bad_alloc);
        const Block b = take_block(kLargeFrom);
        EXPECT_THROW((void)resize_block(b, kUnmappable), std::bad_alloc);
        static_cast<char*>(b.data)[b.size - 1] = 1;  // still the caller's, whole
        give_block(b.data, b.size);

        orvex::io::Buffer buffer;
        buffer.append("abc", 3);
        EXPECT_THROW(buffer.reserve(kUnmappable), std::bad_alloc);
        buffer.reserve(kLargeFrom);  // into a block, and then past what can be mapped
        EXPECT_THROW(buffer.reserve(kUnmappable), std::bad_alloc);
        ASSERT_EQ(buffer.size(), 3u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), 3), "abc");
    });
}

// A fresh mapping of `granules` granules, for the shelf tests to cut up.
char* map_granules(std::size_t granules) {
    void* p = ::mmap(nullptr, granules * kGranule, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<char*>(p);
}

TEST(Shelf, JoinsBlocksThatMeetAndCutsARequestFromTheSmallestRunThatHoldsIt) {
    constexpr std::size_t g = kGranule;
    // Two runs that do not meet: parts of one mapping, apart.
    char* m = map_granules(20);
    char* a = m;
    char* b = m + 14 * g;
    Shelf shelf(64 * g);
    shelf.give(a, 4 * g);
    shelf.give(a + 8 * g, 4 * g);
    shelf.give(b, 6 * g);
    shelf.give(a + 4 * g, 4 * g);  // meets both of a's runs: one run of 12 granules
    EXPECT_EQ(shelf.held(), 18 * g);

    // The smallest run that holds a request serves it from its front.
    Block x = shelf.take(5 * g);
    EXPECT_EQ(x.data, b);
    EXPECT_EQ(x.size, 5 * g);
    Block y = shelf.take(2 * g);
    EXPECT_EQ(y.data, a);
    EXPECT_EQ(shelf.take(11 * g).data, nullptr);  // no run holds it
    // A block grows in place into the run that follows it, as far as that run goes.
    EXPECT_TRUE(shelf.extend(y, 5 * g));
    EXPECT_EQ(y.data, a);
    EXPECT_FALSE(shelf.extend(y, 13 * g));
    EXPECT_EQ(shelf.held(), 18 * g - 5 * g - 5 * g);
    shelf.give(x.data, x.size);
    shelf.give(y.data, y.size);
    EXPECT_EQ(shelf.held(), 18 * g);
    EXPECT_EQ(shelf.take(12 * g).data, a);  // whole again
    EXPECT_EQ(shelf.take(6 * g).data, b);
    EXPECT_EQ(shelf.held(), 0u);
    ASSERT_EQ(::munmap(m, 20 * g), 0);
}

TEST(Shelf, UnmapsTheSmallestRunsFirstAndCutsBackTheLastToStayWithinItsLimit) {
    constexpr std::size_t g = kGranule;
    Shelf shelf(10 * g);
    // Runs that do not meet: parts of one mapping, apart.
    char* m = map_granules(32);
    char* small = m;
    char* middle = m + 3 * g;
    char* large = m + 7 * g;
    char* more = m + 14 * g;
    char* huge = m + 18 * g;
    shelf.give(small, 2 * g);
    shelf.give(middle, 3 * g);
    shelf.give(large, 6 * g);  // one granule over: the smallest run is cut back by one
    EXPECT_EQ(shelf.held(), 10 * g);
    EXPECT_TRUE(mapped({small, g}));
    EXPECT_FALSE(mapped({small + g, g}));
    shelf.give(more, 3 * g);  // three over: the smallest goes, then the next is cut back by two
    EXPECT_EQ(shelf.held(), 10 * g);
    EXPECT_FALSE(mapped({small, g}));
    EXPECT_TRUE(mapped({middle, g}));
    EXPECT_FALSE(mapped({middle + g, 2 * g}));
    EXPECT_TRUE(mapped({large, 6 * g}));
    EXPECT_TRUE(mapped({more, 3 * g}));

    // A block larger than the limit is not kept at all.
    shelf.give(huge, 11 * g);
    EXPECT_EQ(shelf.held(), 10 * g);
    EXPECT_FALSE(mapped({huge, 11 * g}));
    shelf.clear();
    EXPECT_EQ(shelf.held(), 0u);
    EXPECT_FALSE(mapped({large, 6 * g}));
    (void)::munmap(m, 32 * g);
}

TEST(Shelf, KeepsTheLargerBlocksWhenItHasNoRoomForAnotherRun) {
    constexpr std::size_t g = kGranule;
    Shelf shelf(1024 * g);
    // Runs that do not meet: every other granule of one mapping, then a larger one apart.
    char* m = map_granules(2 * Shelf::kRuns + 4);
    for (std::size_t i = 0; i < Shelf::kRuns; ++i) shelf.give(m + 2 * i * g, g);
    EXPECT_EQ(shelf.held(), Shelf::kRuns * g);
    char* larger = m + 2 * Shelf::kRuns * g;
    shelf.give(larger, 2 * g);  // takes the place of a one-granule run
    EXPECT_EQ(shelf.held(), (Shelf::kRuns + 1) * g);
    EXPECT_TRUE(mapped({larger, 2 * g}));
    EXPECT_FALSE(mapped({m, g}));
    char* last = m + (2 * Shelf::kRuns + 3) * g;
    shelf.give(last, g);  // no larger than any run: not kept
    EXPECT_FALSE(mapped({last, g}));
    EXPECT_EQ(shelf.held(), (Shelf::kRuns + 1) * g);
    shelf.clear();
    (void)::munmap(m, (2 * Shelf::kRuns + 4) * g);
}

// The page faults the calling thread has taken so far.
long faults() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// Byte buffers of mixed sizes made one after another and handed out, as extracting an archive's
// entries does, and long lists beside them: once a pass has run, the next maps nothing new,
// whatever the order of the sizes.
TEST(ThreadMemory, ARepeatedRunOfMixedSizesFaultsInNothingNew) {
    on_fresh_thread([] {
        std::mt19937 rng(5);
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 40; ++i) sizes.push_back(kLargeFrom + rng() % (6 * kMiB - kLargeFrom));
        std::size_t mapped = 0;
        auto pass = [&] {
            const long before = faults();
            mapped = mapped_bytes();
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                orvex::io::Buffer b;
                b.reserve(sizes[i] + sizes[i] / 4);  // an entry's declared size, larger than it turns out
                b.resize_uninit(sizes[i]);
                std::memset(b.data(), int(i), b.size());
                std::vector<std::uint32_t, ListAllocator<std::uint32_t>> list(sizes[(i + 7) % sizes.size()] / 4, 1);
                std::uint8_t* out = b.release();
                orvex::io::Buffer::free_released(out, sizes[i]);
            }
            mapped = mapped_bytes() - mapped;
            return faults() - before;
        };
        const long first = pass();
        EXPECT_GT(mapped, 0u);
        // The second pass maps nothing; it may still fault in kept pages the first left untouched,
        // as its blocks are cut from the kept ones in other places. The third faults in nothing.
        const long second = pass();
        EXPECT_EQ(mapped, 0u);
        EXPECT_LT(second, first / 4);
        const long third = pass();
        EXPECT_EQ(mapped, 0u);
        EXPECT_LE(third, 4) << "the first pass took " << first << ", the second " << second;
        EXPECT_LE(kept_bytes(), kKeptBlocks);
    });
}

TEST(ThreadMemory, ABlockGrowsInPlaceFromAKeptRunOrMovesWithItsBytes) {
    on_fresh_thread([] {
        // Two mappings that meet, kept as one run: one half asks for huge pages, so that the system
        // keeps them apart and cannot move a block that spans both.
        char* m = map_granules(32);
        ASSERT_EQ(::madvise(m, 16 * kGranule, MADV_HUGEPAGE), 0);
        give_block(m, 32 * kGranule);
        Block b = take_block(24 * kGranule);  // spans both
        ASSERT_EQ(b.data, m);
        std::memset(b.data, 0x5A, b.size);
        b = resize_block(b, 28 * kGranule);  // in place, into the rest of the run
        EXPECT_EQ(b.data, m);
        EXPECT_EQ(b.size, 28 * kGranule);
        EXPECT_EQ(kept_bytes(), 4 * kGranule);
        b = resize_block(b, 40 * kGranule);  // moved: copied, as the system cannot move it
        EXPECT_NE(b.data, m);
        EXPECT_EQ(static_cast<unsigned char*>(b.data)[24 * kGranule - 1], 0x5A);
        b = resize_block(b, 20 * kGranule + 1);  // shrunk: the rest is kept
        EXPECT_EQ(b.size, 21 * kGranule);
        give_block(b.data, b.size);
    });
}

TEST(ThreadMemory, ALongListIsABlockThatTheNextListOfItsLengthReuses) {
    on_fresh_thread([] {
        using List = std::vector<std::uint64_t, ListAllocator<std::uint64_t>>;
        const std::size_t n = kListBlockFrom / sizeof(std::uint64_t);
        const std::uint64_t* first = nullptr;
        std::size_t kept = 0;
        {
            List list(n, 7);
            first = list.data();
            kept = kept_bytes();
            EXPECT_LT(kept, kKeptBlocks);
        }
        EXPECT_EQ(kept_bytes(), kept + granule_size(n * sizeof(std::uint64_t)));
        List again(n, 9);
        EXPECT_EQ(again.data(), first);
        EXPECT_EQ(again.back(), 9u);
        EXPECT_EQ(kept_bytes(), kept);
        List shorter(n / 2, 1);  // from the heap, as usual
        EXPECT_EQ(kept_bytes(), kept);
    });
}

// The threads of a parallel job take and give back blocks through the job's set: what one frees,
// another reuses; none keeps anything of its own; the set's blocks go to the thread that made it.
TEST(ThreadMemory, ThreadsWorkingForAJobShareItsBlocksAndKeepNone) {
    on_fresh_thread([] {
        std::vector<std::size_t> kept_by_workers;
        void* freed_by_first = nullptr;
        {
            SharedBlocks shared(4 * kKeptBlocks);
            auto work = [&](bool first) {
                std::size_t kept = 0;
                std::thread worker([&] {
                    const SharedBlocks::Use use(shared);
                    const Block b = take_block(3 * kMiB);
                    if (first) freed_by_first = b.data;
                    else EXPECT_EQ(b.data, freed_by_first);  // the first worker's block
                    give_block(b.data, b.size);
                    kept = kept_bytes();
                });
                worker.join();
                kept_by_workers.push_back(kept);
            };
            work(true);
            work(false);
            EXPECT_EQ(kept_bytes(), 0u);
        }
        EXPECT_EQ(kept_by_workers, (std::vector<std::size_t>{0, 0}));
        EXPECT_EQ(kept_bytes(), block_size(3 * kMiB));  // handed to this thread by the job's set
        const Block again = take_block(3 * kMiB);
        EXPECT_EQ(again.data, freed_by_first);
        give_block(again.data, again.size);
    });
}

// Blocks given back while a thread ends: by a thread-local object of the host's made before the
// thread's first block (so destroyed after the library's own thread-local objects), and by a
// thread-specific data destructor (which the system runs after every thread-local destructor).
// Both are unmapped by the time the thread is gone.
struct GivesBackAtThreadEnd {
    Block block{nullptr, 0};
    ~GivesBackAtThreadEnd() { give_block(block.data, block.size); }
};

void give_back_from_key(void* block) {
    const auto* b = static_cast<Block*>(block);
    give_block(b->data, b->size);
}

TEST(ThreadMemory, BlocksGivenBackWhileTheThreadEndsAreUnmapped) {
    pthread_key_t key;
    ASSERT_EQ(::pthread_key_create(&key, give_back_from_key), 0);
    Block by_object{nullptr, 0}, by_key{nullptr, 0};
    std::thread t([&] {
        thread_local GivesBackAtThreadEnd holder;
        holder.block = by_object = take_block(kLargeFrom);
        const Block kept = take_block(kLargeFrom);
        give_block(kept.data, kept.size);
        thread_local Block keyed;
        keyed = by_key = take_block(2 * kLargeFrom);
        ASSERT_EQ(::pthread_setspecific(key, &keyed), 0);
    });
    t.join();
    ASSERT_NE(by_object.data, nullptr);
    EXPECT_FALSE(mapped(by_object));
    EXPECT_FALSE(mapped(by_key));
    ::pthread_key_delete(key);
}

// An object of a thread's that holds a block until it is destroyed, and counts its kind's lives.
struct HoldsABlock {
    static inline std::atomic<int> made{0}, destroyed{0};
    Block block{nullptr, 0};
    HoldsABlock() { ++made; }
    ~HoldsABlock() {
        give_block(block.data, block.size);
        ++destroyed;
    }
};

// A thread's objects are made on first use, one of a kind per thread, and destroyed when the
// thread ends, before its kept memory is freed: what they give back then is unmapped with it.
TEST(ThreadMemory, AThreadsObjectsLiveFromTheirFirstUseToTheThreadsEnd) {
    Block held{nullptr, 0};
    on_fresh_thread([&] {
        EXPECT_EQ(ThreadLocal<HoldsABlock>::find(), nullptr);
        HoldsABlock& object = ThreadLocal<HoldsABlock>::get();
        EXPECT_EQ(&ThreadLocal<HoldsABlock>::get(), &object);
        EXPECT_EQ(ThreadLocal<HoldsABlock>::find(), &object);
        object.block = held = take_block(kLargeFrom);
        std::thread([&] { EXPECT_NE(&ThreadLocal<HoldsABlock>::get(), &object); }).join();  // another thread's own
        EXPECT_EQ(HoldsABlock::destroyed, 1);
    });
    EXPECT_EQ(HoldsABlock::made, 2);
    EXPECT_EQ(HoldsABlock::destroyed, 2);
    EXPECT_FALSE(mapped(held));
}

}  // namespace thread_memory_test

namespace buffer_test {

using orvex::io::Buffer;

// A buffer keeps its bytes as it grows from the heap into a block and from block to block, and
// what release() gives up is exactly what free_released() takes back for the buffer's size:
// a short text in a large block moves to the heap, a large one keeps a block of its size.
TEST(Buffer, GrowsAcrossTheLargeSizeKeepingItsBytesAndReleasesWhatFreeReleasedTakes) {
    struct Case {
        std::size_t reserve, size;
        bool block_after;  // whether the released memory is a block
    } const cases[] = {
        {100, 100, false},
        {kLargeFrom, 100, false},
        {kLargeFrom, kLargeFrom, true},
        {8 * kMiB, 3 * kMiB, true},
    };
    thread_memory_test::on_fresh_thread([&] {
        for (const Case& c : cases) {
            Buffer b;
            for (std::size_t i = 0; i < c.size; ++i) {
                const auto byte = static_cast<std::uint8_t>(i * 7);
                b.append(&byte, 1);
            }
            b.reserve(c.reserve);
            ASSERT_EQ(b.size(), c.size);
            for (std::size_t i = 0; i < c.size; i += 4099) ASSERT_EQ(b.data()[i], static_cast<std::uint8_t>(i * 7)) << i;
            const std::size_t kept = kept_bytes();
            std::uint8_t* p = b.release();
            EXPECT_EQ(b.size(), 0u);
            EXPECT_EQ(p[c.size - 1], static_cast<std::uint8_t>((c.size - 1) * 7));
            if (c.block_after) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u) << c.size;
                EXPECT_TRUE(thread_memory_test::mapped({p, block_size(c.size)})) << c.size;
            }
            EXPECT_GE(kept_bytes(), kept) << c.size;  // a block left behind was kept, not lost
            Buffer::free_released(p, c.size);
        }
    });
}

}  // namespace buffer_test

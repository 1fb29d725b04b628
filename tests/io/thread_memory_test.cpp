#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

TEST(ThreadMemory, FreshBlocksAreWhole64KiBBelowAHugePageAndAlignedHugePagesFromThere) {
    struct Case {
        std::size_t asked, size;
    } const cases[] = {
        {1, 64 * kKiB},
        {kLargeFrom, kLargeFrom},
        {kLargeFrom + 1, kLargeFrom + 64 * kKiB},
        {kHugePage - 1, kHugePage},
        {kHugePage + 1, 2 * kHugePage},
        {3 * kMiB, 4 * kMiB},
    };
    on_fresh_thread([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(block_size(c.asked), c.size) << c.asked;
            const Block b = take_block(c.asked);
            EXPECT_EQ(b.size, c.size) << c.asked;
            if (b.size >= kHugePage) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % kHugePage, 0u) << c.asked;
            }
            std::memset(b.data, 0xA5, b.size);  // all of it is the caller's
            // Given back, it is kept and comes back as it was.
            give_block(b.data, b.size);
            EXPECT_EQ(kept_bytes(), b.size) << c.asked;
            const Block again = take_block(c.asked);
            EXPECT_EQ(again.data, b.data) << c.asked;
            EXPECT_EQ(static_cast<unsigned char*>(again.data)[b.size - 1], 0xA5) << c.asked;
            EXPECT_EQ(kept_bytes(), 0u);
            ASSERT_EQ(::munmap(again.data, again.size), 0);
        }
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

TEST(ThreadMemory, KeepsTheLargestBlocksWithinItsShareAndTakesTheSmallestThatFits) {
    on_fresh_thread([] {
        const Block small = take_block(kLargeFrom);
        // As many huge pages as the share holds are kept; one more, no larger, is let go.
        const std::size_t fit = kKeptBlocks / kHugePage;
        std::vector<Block> pages;
        for (std::size_t i = 0; i <= fit; ++i) pages.push_back(take_block(kHugePage));
        for (const Block& b : pages) give_block(b.data, b.size);
        EXPECT_EQ(kept_bytes(), fit * kHugePage);
        EXPECT_FALSE(mapped(pages.back()));

        // A larger block is kept in the place of smaller ones.
        const Block large = take_block(2 * kHugePage);
        give_block(large.data, large.size);
        EXPECT_TRUE(mapped(large));
        EXPECT_LE(kept_bytes(), kKeptBlocks);
        EXPECT_GE(kept_bytes(), large.size);
        EXPECT_FALSE(mapped(pages.front()));  // the first of the smaller ones went to make room

        // A block larger than the share is never kept.
        const std::size_t before = kept_bytes();
        const Block too_large = take_block(kKeptBlocks + 1);
        give_block(too_large.data, too_large.size);
        EXPECT_EQ(kept_bytes(), before);
        EXPECT_FALSE(mapped(too_large));

        // A request takes the smallest kept block that holds it.
        give_block(small.data, small.size);
        EXPECT_EQ(take_block(1).data, small.data);
        EXPECT_EQ(take_block(3 * kHugePage / 2).data, large.data);
        give_block(small.data, small.size);
        give_block(large.data, large.size);
    });
}

TEST(ThreadMemory, ALongListIsABlockThatTheNextListOfItsLengthReuses) {
    on_fresh_thread([] {
        using List = std::vector<std::uint64_t, ListAllocator<std::uint64_t>>;
        const std::size_t n = kLargeFrom / sizeof(std::uint64_t);
        const std::uint64_t* first = nullptr;
        {
            List list(n, 7);
            first = list.data();
            EXPECT_EQ(kept_bytes(), 0u);
        }
        EXPECT_GT(kept_bytes(), n * sizeof(std::uint64_t));
        List again(n, 9);
        EXPECT_EQ(again.data(), first);
        EXPECT_EQ(again.back(), 9u);
        List shorter(n / 2, 1);  // from the heap, as usual
        EXPECT_EQ(kept_bytes(), 0u);
    });
}

// A block given back by a thread-local object that outlives the thread's kept blocks (made
// before them, so destroyed after them) is unmapped at once.
struct GivesBackAtThreadEnd {
    Block block{nullptr, 0};
    Block* seen = nullptr;
    ~GivesBackAtThreadEnd() {
        *seen = block;
        give_block(block.data, block.size);
    }
};

TEST(ThreadMemory, ABlockGivenBackAfterTheThreadsKeptBlocksIsUnmapped) {
    Block given{nullptr, 0};
    std::thread t([&] {
        thread_local GivesBackAtThreadEnd holder;
        holder.seen = &given;
        holder.block = take_block(kLargeFrom);
        const Block kept = take_block(kLargeFrom);
        give_block(kept.data, kept.size);
    });
    t.join();
    ASSERT_NE(given.data, nullptr);
    EXPECT_FALSE(mapped(given));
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

#include <gtest/gtest.h>

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "core/scratch_resource.hpp"
#include "core/thread_scratch.hpp"

using namespace orvex::core;

namespace scratch_cases {

struct Counted {
    int uses = 0;
    int trims = 0;
    void trim() { ++trims; }
};

}  // namespace scratch_cases

TEST(ScratchResource, AllocatesAlignedAndStartsARoundWithOneBlockAsLargeAsTheLastRoundNeeded) {
    ScratchResource arena;
    // Every alignment is met, and memory from one round stays put while it grows.
    std::vector<void*> got;
    for (std::size_t align : {1u, 2u, 8u, 16u, 64u, 4096u}) {
        void* p = arena.allocate(3, align);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << align;
        got.push_back(p);
    }
    std::pmr::vector<std::uint64_t> numbers(&arena);
    for (std::uint64_t i = 0; i < 100000; ++i) numbers.push_back(i);  // takes several blocks
    for (std::uint64_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
    EXPECT_GE(arena.allocated(), 100000 * sizeof(std::uint64_t));

    // The next round starts from nothing and reuses one block as large as this round took.
    numbers = std::pmr::vector<std::uint64_t>(&arena);
    arena.trim();
    EXPECT_EQ(arena.allocated(), 0u);
    void* first = arena.allocate(16, 8);
    void* second = arena.allocate(512 * 1024, 8);
    EXPECT_EQ(static_cast<char*>(second), static_cast<char*>(first) + 16);  // one block holds both

    // A request beyond the cap works.
    void* huge = arena.allocate(ScratchResource::kFirstUpTo + 1, 8);
    static_cast<char*>(huge)[ScratchResource::kFirstUpTo] = 1;
    arena.trim();
    EXPECT_EQ(arena.allocated(), 0u);
    EXPECT_THROW((void)arena.allocate(std::size_t(-1) / 2, 8), std::bad_alloc);
}

TEST(ThreadScratch, ReusedPerThreadTrimmedOnReleaseAndFreshWhenReentered) {
    using scratch_cases::Counted;
    Counted* shared = nullptr;
    {
        ThreadScratch<Counted> outer;
        shared = &*outer;
        outer->uses++;
        {
            ThreadScratch<Counted> inner;  // the thread's value is leased: a fresh one
            EXPECT_NE(&*inner, shared);
            EXPECT_EQ(inner->uses, 0);
        }
        EXPECT_EQ(shared->trims, 0);
    }
    ThreadScratch<Counted> again;
    EXPECT_EQ(&*again, shared);
    EXPECT_EQ(again->uses, 1);
    EXPECT_EQ(again->trims, 1);
}

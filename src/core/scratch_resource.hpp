#pragma once
// A memory resource for short-lived trees of values: allocation bumps a pointer, deallocation
// does nothing, and trim() releases everything at once. Its memory is blocks of the thread's
// (io::thread_memory::take_block), never the C library's heap. A round starts with one block as
// large as the last round needed (up to a cap), so that a thread decoding record after record
// stops asking for memory once it has seen its largest record. One block of up to
// io::thread_memory::kValueScratch is kept between rounds; larger ones go back to the thread's
// kept blocks at the end of the round and are taken again at the start of the next, so that a
// very large round leaves nothing behind.
//
// Values made in it must be destroyed before trim(); nothing is freed one by one.
#include <cstddef>
#include <memory_resource>

#include "io/thread_memory.hpp"

namespace orvex::core {

class ScratchResource final : public std::pmr::memory_resource {
public:
    // The largest first block of a round (a world-space record's height map takes about 1.5 MB of
    // values).
    static constexpr std::size_t kFirstUpTo = 4 * io::thread_memory::kMiB;

    ScratchResource() = default;
    ScratchResource(const ScratchResource&) = delete;
    ScratchResource& operator=(const ScratchResource&) = delete;
    ~ScratchResource() override { release(); }

    // Ends a round: every allocation made since the last trim is gone.
    void trim() noexcept;
    // The bytes handed out since the last trim.
    std::size_t allocated() const noexcept { return allocated_; }

private:
    struct Block {
        Block* next;
        std::size_t size;  // bytes of the block, header included
    };
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    void* allocate_in_new_block(std::size_t bytes, std::size_t alignment);
    void add_block(std::size_t size);
    void release() noexcept;

    Block* blocks_ = nullptr;  // newest first
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t allocated_ = 0;
    std::size_t first_ = 0;  // the usable bytes of the next round's first block (0: one granule)
};

}  // namespace orvex::core

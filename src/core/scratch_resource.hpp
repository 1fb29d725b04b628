#pragma once
// A memory resource for short-lived trees of values: allocation bumps a pointer, deallocation
// does nothing, and trim() releases everything at once. It keeps one block, as large as the
// last round needed (up to a cap), so that a thread decoding record after record stops calling
// malloc once it has seen its largest record. Large blocks are mapped from the system apart from
// the C library's heap and unmapped when released, so that a very large round leaves nothing
// resident behind it.
//
// Values made in it must be destroyed before trim(); nothing is freed one by one.
#include <cstddef>
#include <memory_resource>

#include "io/thread_memory.hpp"

namespace orvex::core {

class ScratchResource final : public std::pmr::memory_resource {
public:
    // The largest block kept between rounds, header included (a world-space record's height map
    // takes about 1.5 MB of values).
    static constexpr std::size_t kKeep = io::thread_memory::kValueScratch;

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
    static void free_block(Block* b) noexcept;
    void release() noexcept;

    Block* blocks_ = nullptr;  // newest first
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t allocated_ = 0;
};

}  // namespace orvex::core

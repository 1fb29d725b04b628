#pragma once
// One freed malloc'd block of at most `Cap` bytes that each thread keeps for its next use of the
// same kind (`Tag`), so that a loop that takes and releases large buffers reuses memory the
// system has already mapped instead of faulting in fresh pages every time. The largest block
// offered is kept; one over the cap never is, and goes back to the system whole. The caller
// decides when a kept one fits.
#include <cstddef>
#include <utility>

#include "io/thread_memory.hpp"

namespace orvex::core {

template <class Tag, std::size_t Cap>
class KeptBlock {
public:
    static constexpr std::size_t kCap = Cap;

    // The calling thread's block.
    static KeptBlock& of_thread() {
        thread_local KeptBlock kept;
        return kept;
    }
    ~KeptBlock() { io::thread_memory::free_heap_block(data_, size_); }

    void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // Keeps `block` (`size` usable bytes, from malloc) in place of the one kept before, which is
    // freed, when it is larger and within the cap; else frees `block`.
    void keep(void* block, std::size_t size) noexcept {
        if (size > Cap || size <= size_) {
            io::thread_memory::free_heap_block(block, size);
            return;
        }
        io::thread_memory::free_heap_block(std::exchange(data_, block), std::exchange(size_, size));
    }
    // Hands the kept block over (null when there is none).
    void* take() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    KeptBlock() = default;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace orvex::core

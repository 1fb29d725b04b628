#pragma once
// One freed malloc'd block that each thread keeps for its next use of the same kind (`Tag`), so
// that a loop that takes and releases large buffers reuses memory the system has already mapped
// instead of faulting in fresh pages every time. The caller decides which block to keep and when
// a kept one fits.
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace orvex::core {

template <class Tag>
class KeptBlock {
public:
    // The calling thread's block.
    static KeptBlock& of_thread() {
        thread_local KeptBlock kept;
        return kept;
    }
    ~KeptBlock() { std::free(data_); }

    void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // Keeps `block` (`size` bytes, from malloc), freeing the one kept before.
    void keep(void* block, std::size_t size) noexcept {
        std::free(std::exchange(data_, block));
        size_ = size;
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

#pragma once
// One freed malloc'd block of at most `Cap` bytes (at most io::thread_memory::kLargeFrom) that
// each thread keeps for its next use of the same kind, so that a loop that takes and releases
// large buffers reuses memory the system has already mapped instead of faulting in fresh pages
// every time. The largest block offered is kept; one over the cap never is, and goes back to the
// system whole. The caller decides when a kept one fits. A block offered while its thread ends
// is freed at once (io::thread_memory).
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "io/thread_memory.hpp"

namespace orvex::core {

template <io::thread_memory::HeapKind Kind, std::size_t Cap>
class KeptBlock {
public:
    static constexpr std::size_t kCap = Cap;
    static_assert(Cap <= io::thread_memory::kLargeFrom);

    // The size of the calling thread's kept block (0 when there is none).
    static std::size_t size() noexcept {
        const io::thread_memory::HeapSlot* slot = io::thread_memory::heap_slot(Kind);
        return slot == nullptr ? 0 : slot->size;
    }
    // Keeps `block` (`size` usable bytes, from malloc) in place of the thread's kept one, which
    // is freed, when it is larger and within the cap; else frees `block`.
    static void keep(void* block, std::size_t size) noexcept {
        io::thread_memory::HeapSlot* slot = io::thread_memory::heap_slot(Kind);
        if (slot == nullptr || size > Cap || size <= slot->size) {
            std::free(block);
            return;
        }
        std::free(std::exchange(slot->data, block));
        slot->size = size;
    }
    // Hands the thread's kept block over (null when there is none).
    static void* take() noexcept {
        io::thread_memory::HeapSlot* slot = io::thread_memory::heap_slot(Kind);
        if (slot == nullptr) return nullptr;
        slot->size = 0;
        return std::exchange(slot->data, nullptr);
    }
};

}  // namespace orvex::core

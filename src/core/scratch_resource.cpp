#include "core/scratch_resource.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace orvex::core {

namespace {

char* align_up(char* p, std::size_t alignment) noexcept {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<char*>((v + alignment - 1) & ~(std::uintptr_t(alignment) - 1));
}

}  // namespace

void* ScratchResource::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (next_ != nullptr) {
        char* p = align_up(next_, alignment);
        if (p <= end_ && bytes <= std::size_t(end_ - p)) {
            next_ = p + bytes;
            allocated_ += bytes;
            return p;
        }
    }
    return allocate_in_new_block(bytes, alignment);
}

void* ScratchResource::allocate_in_new_block(std::size_t bytes, std::size_t alignment) {
    if (bytes > (std::size_t(-1) >> 2) || alignment > (std::size_t{1} << 12)) throw std::bad_alloc();
    // The round's first block is as large as the last round needed; each further block at least
    // doubles the one before, so a large round takes few blocks.
    const std::size_t last = blocks_ != nullptr ? 2 * (blocks_->size - sizeof(Block)) : first_;
    add_block(std::max({bytes + alignment, last, io::thread_memory::kGranule - sizeof(Block)}));
    char* p = align_up(next_, alignment);
    next_ = p + bytes;
    allocated_ += bytes;
    return p;
}

void ScratchResource::add_block(std::size_t usable) {
    const io::thread_memory::Block block = io::thread_memory::take_block(sizeof(Block) + usable);
    auto* b = static_cast<Block*>(block.data);
    b->next = blocks_;
    b->size = block.size;
    blocks_ = b;
    next_ = reinterpret_cast<char*>(b + 1);
    end_ = reinterpret_cast<char*>(b) + block.size;
}

void ScratchResource::release() noexcept {
    for (Block* b = blocks_; b != nullptr;) {
        Block* next = b->next;
        io::thread_memory::give_block(b, b->size);
        b = next;
    }
    blocks_ = nullptr;
    next_ = end_ = nullptr;
}

void ScratchResource::trim() noexcept {
    const std::size_t used = std::exchange(allocated_, 0);
    if (blocks_ == nullptr) return;
    if (blocks_->next == nullptr && blocks_->size <= io::thread_memory::kValueScratch) {
        // One block within the kept size: it simply starts over.
        next_ = reinterpret_cast<char*>(blocks_ + 1);
        return;
    }
    // Several, or a large one: they go back to the thread's blocks, and the next round takes
    // one as large as this round needed (with room for alignment), within the cap.
    release();
    first_ = std::min(used + used / 16, kFirstUpTo);
}

}  // namespace orvex::core

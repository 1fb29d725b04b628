#pragma once
// A growable byte buffer whose new bytes are left uninitialised, so that codecs can write into
// it without a prior memset. A small buffer lives on the C library's heap; from
// thread_memory::kLargeFrom bytes on it is a block the library maps (thread_memory::take_block),
// so that large buffers neither sit in the heap nor move its sizing when they are freed, and a
// freed one is kept by the thread for its next large buffer. Its memory can be handed to C
// callers (release), who give it back with its size (free_released).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "io/thread_memory.hpp"

namespace orvex::io {

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t size) { resize_uninit(size); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            free_storage(data_, cap_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~Buffer() { free_storage(data_, cap_); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }

    void reserve(std::size_t cap) {
        if (cap <= cap_) return;
        const thread_memory::Block b = thread_memory::grow_memory({data_, cap_}, size_, cap);
        data_ = static_cast<std::uint8_t*>(b.data);
        cap_ = b.size;
    }
    // Grows or shrinks the size; new bytes are not initialised.
    void resize_uninit(std::size_t size) {
        if (size > cap_) reserve(size);
        size_ = size;
    }
    void append(const void* p, std::size_t n) {
        if (n == 0) return;
        if (size_ + n > cap_) reserve(std::max(size_ + n, cap_ * 2));
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    void clear() noexcept { size_ = 0; }

    // Gives up the memory, holding the bytes and no more room than free_released(data, size())
    // gives back; the buffer is left empty. Throws std::bad_alloc when there is no memory (the
    // buffer is then unchanged).
    std::uint8_t* release() {
        if (is_block(cap_) && !is_block(size_)) {
            // A short buffer in a large block: its bytes are copied onto the heap.
            auto* p = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size_, 1)));
            if (p == nullptr) throw std::bad_alloc();
            if (size_ > 0) std::memcpy(p, data_, size_);
            free_storage(std::exchange(data_, p), cap_);
        } else if (is_block(cap_)) {
            data_ = static_cast<std::uint8_t*>(thread_memory::resize_block({data_, cap_}, size_).data);
        } else if (cap_ > size_ && size_ > 0) {
            if (void* p = std::realloc(data_, size_)) data_ = static_cast<std::uint8_t*>(p);
        }
        size_ = cap_ = 0;
        return std::exchange(data_, nullptr);
    }
    // Frees memory that release() gave up, `size` being the buffer's size then.
    static void free_released(std::uint8_t* data, std::size_t size) noexcept {
        if (is_block(size)) thread_memory::give_block(data, thread_memory::granule_size(size));
        else std::free(data);
    }

private:
    static bool is_block(std::size_t bytes) noexcept { return bytes >= thread_memory::kLargeFrom; }
    static void free_storage(std::uint8_t* data, std::size_t cap) noexcept { thread_memory::give_memory(data, cap); }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace orvex::io

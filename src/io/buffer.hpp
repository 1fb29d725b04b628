#pragma once
// A growable byte buffer on malloc whose new bytes are left uninitialised, so that codecs can
// write into it without a prior memset, and whose memory can be handed to C callers as is
// (they release it with free()).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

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
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~Buffer() { std::free(data_); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }

    void reserve(std::size_t cap) {
        if (cap <= cap_) return;
        void* p = std::realloc(data_, cap);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        cap_ = cap;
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

    // Gives up the memory (malloc'd, to be released with free()); the buffer is left empty.
    std::uint8_t* release() noexcept {
        size_ = cap_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace orvex::io

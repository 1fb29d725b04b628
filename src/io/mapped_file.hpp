#pragma once
// A read-only mapping of a whole file, shared by reference count by whatever borrows its bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "io/buffer.hpp"
#include "io/error.hpp"

namespace orvex::io {

class MappedFile {
public:
    // Maps the whole file read-only. An empty file opens and exposes no bytes.
    [[nodiscard]] static IoResult<std::shared_ptr<const MappedFile>> open(const std::string& path);
    // A copy of bytes in memory (for readers given a buffer instead of a path).
    static std::shared_ptr<const MappedFile> from_bytes(std::span<const std::uint8_t> bytes);
    // Takes over a buffer's bytes.
    static std::shared_ptr<const MappedFile> adopt(Buffer bytes);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    MappedFile() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* map_ = nullptr;  // non-null when the bytes are a mapping
    int fd_ = -1;
    Buffer owned_;  // the bytes when they are not a mapping
};

using MappedFilePtr = std::shared_ptr<const MappedFile>;

}  // namespace orvex::io

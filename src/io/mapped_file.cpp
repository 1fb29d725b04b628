#include "io/mapped_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::io {

IoResult<std::shared_ptr<const MappedFile>> MappedFile::open(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it is then refused as unmappable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(IoError::from_errno(e));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(IoError::from_errno(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(IoError::from_errno(ENODEV));
    }
    std::shared_ptr<MappedFile> mf(new MappedFile());
    mf->fd_ = fd;
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
        mf->map_ = p;
        mf->data_ = static_cast<const std::uint8_t*>(p);
        mf->size_ = static_cast<std::size_t>(st.st_size);
    }
    return std::shared_ptr<const MappedFile>(std::move(mf));
}

std::shared_ptr<const MappedFile> MappedFile::from_bytes(std::span<const std::uint8_t> bytes) {
    Buffer copy;
    copy.append(bytes.data(), bytes.size());
    return adopt(std::move(copy));
}

std::shared_ptr<const MappedFile> MappedFile::adopt(Buffer bytes) {
    std::shared_ptr<MappedFile> mf(new MappedFile());
    mf->owned_ = std::move(bytes);
    mf->data_ = mf->owned_.data();
    mf->size_ = mf->owned_.size();
    return mf;
}

MappedFile::~MappedFile() {
    if (map_) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvex::io

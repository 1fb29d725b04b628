#include "io/atomic_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orvex::io {

namespace {
constexpr std::size_t kSinkBuffer = 1 << 20;
}

bool FileSink::write_through(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            error_ = IoError::from_errno(errno);
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool FileSink::write(std::span<const std::uint8_t> bytes) {
    if (failed_) return false;
    written_ += bytes.size();
    if (bytes.size() >= kSinkBuffer) {
        return flush() && write_through(bytes.data(), bytes.size());
    }
    if (buf_.size() + bytes.size() > kSinkBuffer && !flush()) return false;
    buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool FileSink::flush() {
    if (failed_) return false;
    bool ok = write_through(reinterpret_cast<const std::uint8_t*>(buf_.data()), buf_.size());
    buf_.clear();
    return ok;
}

IoResult<bool> write_file_atomically(const std::string& path, const FileProducer& produce) {
    if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
    // Write beside the file the path finally names, so that a symbolic link keeps pointing at it.
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) target = resolved;
    }
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) return std::unexpected(IoError::from_errno(EISDIR));

    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    // Renaming would replace a file the caller may not write to; refuse it as writing in
    // place would have.
    if (exists && ::access(target.c_str(), W_OK) != 0) return std::unexpected(IoError::from_errno(errno));

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::uint64_t r = 0;
        if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(::getpid()) * 2654435761u + attempt;
        tmp = fmt::format("{}/.{}.{:016x}.tmp", dir, base.substr(0, 200), r);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    }
    if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));

    auto fail = [&](IoError e) -> IoResult<bool> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);

    FileSink sink(fd);
    bool keep = false;
    try {
        keep = produce(sink);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (sink.failed()) return fail(sink.error());
    if (!keep) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (!sink.flush()) return fail(sink.error());
    if (::fdatasync(fd) != 0) return fail(IoError::from_errno(errno));
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(IoError::from_errno(e));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(IoError::from_errno(e));
    }
    return true;
}

IoResult<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto r = write_file_atomically(path, [&](FileSink& s) { return s.write(bytes); });
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

IoResult<void> create_directories(const std::string& path) {
    if (path.empty()) return {};
    std::string cur;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        i = j + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
    return {};
}

}  // namespace orvex::io

#include "schema/package_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>


namespace orvex::schema {
namespace {

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::unexpected<SchemaError> os_error(int err) { return std::unexpected(SchemaError::from_io(io::IoError::from_errno(err))); }

// Opens, examines and reads the file; `what` names it in the limit message.
SchemaResult<io::Buffer> read_limited(const std::string& path, std::uint64_t limit, std::string_view what) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a file is then refused.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        io::IoError e;
        e.kind = io::IoError::Kind::Io;
        e.message = "not a regular file";
        return std::unexpected(SchemaError::from_io(std::move(e)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit)
        return std::unexpected(SchemaError::limit_exceeded(fmt::format("{} is {} bytes, limit is {}", what, size, limit)));

    // The size examined bounds what is read: a file that grows meanwhile is read up to that size,
    // one that shrinks up to its end.
    io::Buffer out(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize_uninit(done);
    return out;
}

}  // namespace

std::uint64_t max_bundle_bytes(const SchemaLimits& limits) noexcept {
    constexpr std::uint64_t kGames = 11;
    std::uint64_t entry = 0, total = 0;
    if (__builtin_add_overflow(limits.max_package_bytes, std::uint64_t{8}, &entry) ||
        __builtin_mul_overflow(entry, kGames, &total) || __builtin_add_overflow(total, std::uint64_t{12}, &total))
        return UINT64_MAX;
    return total;
}

SchemaResult<io::Buffer> read_package_file(const std::string& path, const SchemaLimits& limits) {
    return read_limited(path, limits.max_package_bytes, "package");
}

SchemaResult<io::Buffer> read_bundle_file(const std::string& path, const SchemaLimits& limits) {
    return read_limited(path, max_bundle_bytes(limits), "bundle");
}

}  // namespace orvex::schema

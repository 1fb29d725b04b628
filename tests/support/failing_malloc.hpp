#pragma once
// The C library's allocator and anonymous mappings, replaced for one program so that the n-th
// allocation of a thread's armed calls fails: malloc and its kin return NULL (errno ENOMEM), so
// operator new throws std::bad_alloc and the C and C++ runtimes' own allocations fail too, and
// an anonymous mmap or an mremap gives MAP_FAILED. Other threads, and a thread outside its
// armed calls, allocate as usual. Include this header in exactly one source of a test program
// (one that is not built with a sanitizer, which replaces the allocator itself).
//
//   failing_malloc::fail_in(n);                       // the n-th armed allocation from now fails
//   auto* view = failing_malloc::armed([&] { return orvex_record_view_new(...); });
//   bool came = failing_malloc::failure_came();       // whether the n-th one came
//   failing_malloc::fail_in(0);
#include <errno.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "libc_allocator.hpp"

namespace orvex::test::failing_malloc {
namespace {

// Plain thread-locals of the program: reading them allocates nothing.
thread_local long t_fail_in = 0;  // armed allocations left until the one that fails; 0: none
thread_local bool t_armed = false;

bool fails_now() noexcept {
    if (!t_armed || t_fail_in <= 0 || --t_fail_in != 0) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

// From now on, the n-th allocation made by the calling thread inside `armed` fails (0: none).
inline void fail_in(long n) noexcept { t_fail_in = n; }
// Whether the failure set by fail_in has come.
inline bool failure_came() noexcept { return t_fail_in == 0; }

// Runs `call` with the calling thread's allocations counted towards the failure.
template <class Call>
auto armed(Call&& call) {
    struct Disarm {
        ~Disarm() { t_armed = false; }
    } disarm;
    t_armed = true;
    return call();
}

}  // namespace orvex::test::failing_malloc

extern "C" {

void* malloc(std::size_t n) {
    return orvex::test::failing_malloc::fails_now() ? nullptr : __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    return orvex::test::failing_malloc::fails_now() ? nullptr : __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    return orvex::test::failing_malloc::fails_now() ? nullptr : __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t n) {
    return orvex::test::failing_malloc::fails_now() ? nullptr : __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0 && orvex::test::failing_malloc::fails_now()) return MAP_FAILED;
    return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    return mmap(address, length, protection, flags, fd, offset);
}
void* mremap(void* old_address, std::size_t old_size, std::size_t new_size, int flags, ...) {
    void* new_address = nullptr;
    if ((flags & MREMAP_FIXED) != 0) {
        va_list args;
        va_start(args, flags);
        new_address = va_arg(args, void*);
        va_end(args);
    }
    if (orvex::test::failing_malloc::fails_now()) return MAP_FAILED;
    return reinterpret_cast<void*>(::syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}

}  // extern "C"

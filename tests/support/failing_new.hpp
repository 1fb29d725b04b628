#pragma once
// A global operator new whose n-th allocation from a chosen moment throws std::bad_alloc (the
// nothrow forms return NULL); unarmed, it is malloc. It replaces the program's own: include this
// header in exactly one source of a test program, which then runs its calls with each of their
// allocations failing in turn.
#include <cstdlib>
#include <new>

namespace orvex::test::failing_new {

// Allocations left until the one that fails; 0: none fails.
inline long g_fail_in = 0;

inline void* allocate(std::size_t n) {
    if (g_fail_in > 0 && --g_fail_in == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

// Runs `call` with its n-th allocation failing (n >= 1); whether that allocation came. An
// exception from `call` passes through, the operator disarmed.
template <class Call>
bool with_failing_allocation(long n, Call&& call) {
    struct Disarm {
        ~Disarm() { g_fail_in = 0; }
    } disarm;
    g_fail_in = n;
    call();
    return g_fail_in == 0;
}

}  // namespace orvex::test::failing_new

void* operator new(std::size_t n) { return orvex::test::failing_new::allocate(n); }
void* operator new[](std::size_t n) { return orvex::test::failing_new::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return orvex::test::failing_new::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

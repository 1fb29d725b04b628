#pragma once
// Objects the whole process shares, made when the library loads.
//
// A function-local static is made on its first use, and other threads that reach it meanwhile
// wait on its guard until it is made. A child forked while a thread of its parent's was making
// one would wait on that guard for ever: the thread is not in the child. So each object of the
// library's that the whole process shares is made when the library loads, before any call can
// reach it, and its first use by a call only reads it:
//
//   const Table& table() {
//       static const Table t = build();
//       return t;
//   }
//   [[maybe_unused]] const bool table_made_at_load = io::make_at_load(table);
//
// Such an object may still be reached from another library's static initializers before the
// library's own have run: the function-local static makes it then, whatever the order.
#include <utility>

namespace orvex::io {

// Calls `make` (the function that hands the object out) while the library loads. Where that
// fails (it throws: no memory), the object is made on its first use instead.
template <class Make>
bool make_at_load(Make&& make) noexcept {
    try {
        (void)std::forward<Make>(make)();
    } catch (...) {
    }
    return true;
}

// A T made in place (at load, or constant-initialized when T allows) and never destroyed: for an
// object that a host may still reach while the process's static objects are torn down.
template <class T>
union NeverDestroyed {
    T value;
    constexpr NeverDestroyed() : value() {}
    ~NeverDestroyed() {}
};

}  // namespace orvex::io

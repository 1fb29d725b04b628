#pragma once
// Working storage that each thread keeps between calls, so that a loop over records reuses the
// vectors' capacity instead of allocating afresh per record.
//
//   ThreadScratch<MatchScratch> scratch;   // this thread's set, or a fresh one when it is in use
//   scratch->refs.clear();
//
// A call that re-enters while the thread's value is leased (a handler that decodes another
// record) gets a value of its own. When the lease ends, T::trim() (if T has one) may drop
// storage that grew too large to keep. The thread's value is made on its first lease (which
// throws std::bad_alloc when there is no memory for it) and destroyed when the thread ends.
#include <memory>

#include "io/thread_memory.hpp"

namespace orvex::core {

template <class T>
class ThreadScratch {
public:
    ThreadScratch() {
        Slot& s = io::thread_memory::ThreadLocal<Slot>::get();
        if (s.busy) {
            own_ = std::make_unique<T>();
            value_ = own_.get();
        } else {
            s.busy = true;
            slot_ = &s;
            value_ = &s.value;
        }
    }
    ~ThreadScratch() {
        if (slot_ == nullptr) return;
        if constexpr (requires(T& t) { t.trim(); }) value_->trim();
        slot_->busy = false;
    }
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

private:
    struct Slot {
        T value;
        bool busy = false;
    };
    Slot* slot_ = nullptr;  // the thread's, while this lease holds it
    T* value_ = nullptr;
    std::unique_ptr<T> own_;
};

}  // namespace orvex::core

#pragma once
// Parallel preparation of an archive writer's queue.
//
// Every queued entry is handed to one job (hashing, compressing, adding prefixes). The calling
// thread and the library's worker threads take the entries one at a time in queue order until
// none is left; the results come back in queue order, whichever thread prepared which entry. The
// first failure in time stops the rest of the work and becomes the outcome, and then no prepared
// entry is returned at all.
//
// The workers are the library's own: a host's threads, thread pools or TBB arenas neither run
// the library's jobs nor have their own work run inside a write. They are started when a write
// first needs them, at most one fewer than the processors the process may run on, and wait for
// the next write between writes. A worker that cannot be started (no memory for its stack or its
// thread data) is not needed: a write takes the workers it can have, and the calling thread
// alone prepares every entry when it has none, which gives the same archive.
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "bsa/error.hpp"
#include "io/thread_memory.hpp"

namespace orvex::bsa {

// The blocks of one write, from the preparation of its entries to its end: the workers take and
// give back their large blocks through this set (io::thread_memory::SharedBlocks), and so does
// the calling thread while it lives. An entry's copy freed on one worker serves another entry's
// output, and the write's memory (the entries' copies, the compressed streams) comes back to the
// one set, which keeps all of it until the write is done (never more than the write held at
// once), so that its runs join again: its blocks then go to the calling thread's kept blocks,
// within its share, and the rest back to the system in a few large runs instead of one by one,
// each a system call that stops every thread of the process. No worker keeps any of it.
class WriteBlocks {
public:
    WriteBlocks();
    WriteBlocks(const WriteBlocks&) = delete;
    WriteBlocks& operator=(const WriteBlocks&) = delete;

    io::thread_memory::SharedBlocks& shared() noexcept { return blocks_; }

private:
    io::thread_memory::SharedBlocks blocks_;
    io::thread_memory::SharedBlocks::Use use_{blocks_};
};

// The most threads that work on one preparation, the calling thread included: the processors
// the process may run on when the pool is first asked (at least 1).
std::size_t pool_threads() noexcept;
// The calling thread's place among the threads of the preparation it works for: 0 for the thread
// that started it, 1 to pool_threads() - 1 for the workers; 0 outside a preparation.
std::size_t participant() noexcept;

// While it lives, preparations started (on any thread) take at most `threads` threads, the
// calling thread included: 1 prepares every entry on the calling thread. For tests and
// benchmarks; limits nest, the innermost holding.
class ThreadLimit {
public:
    explicit ThreadLimit(std::size_t threads) noexcept;
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    std::size_t previous_;
};

namespace pool {

// The items of one preparation, taken one at a time by the threads that work on it.
class Items {
public:
    explicit Items(std::size_t count) noexcept : count_(count) {}
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    // The next item to do, or count() when none is left.
    std::size_t take() noexcept {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        return i < count_ ? i : count_;
    }
    // Whether an item is left to take.
    bool left() const noexcept { return next_.load(std::memory_order_relaxed) < count_; }
    // Leaves no item for anyone to take.
    void close() noexcept { next_.store(count_, std::memory_order_relaxed); }
    std::size_t count() const noexcept { return count_; }

private:
    std::atomic<std::size_t> next_{0};
    std::size_t count_;
};

// Runs `work(context)` on the calling thread and on each worker that joins it (no more than the
// items and the thread limit call for), each taking `items` until none is left, and returns when
// every one of them is done. The first exception thrown by `work` on any thread closes the items
// and is rethrown here once all are done.
void run(Items& items, void (*work)(void*), void* context);

}  // namespace pool

// Runs `job` (In&& -> BsaResult<Out>) once per queued entry on the worker pool and waits for it.
// The queue is consumed: each entry is moved into its job, and entries that no job took because
// the preparation stopped are released unprocessed. The outcome is every prepared entry in queue
// order, or the one error that reached the error slot first. An exception thrown by a job (a
// broken invariant, bad_alloc) is carried back to the caller. The jobs' blocks are the write's
// (`write`).
template <class Out, class In, class Job>
[[nodiscard]] BsaResult<std::vector<Out>> prepare_in_parallel(std::vector<In>&& queue, WriteBlocks& write, const Job& job) {
    static_assert(std::is_default_constructible_v<Out>, "prepared entries are placed by index");
    std::vector<In> entries = std::move(queue);
    std::vector<Out> prepared(entries.size());
    std::atomic<bool> slot_taken{false};  // the first failure claims the error slot
    std::optional<BsaError> first_error;
    pool::Items items(entries.size());

    struct Context {
        std::vector<In>& entries;
        std::vector<Out>& prepared;
        std::atomic<bool>& slot_taken;
        std::optional<BsaError>& first_error;
        pool::Items& items;
        WriteBlocks& write;
        const Job& job;
    } context{entries, prepared, slot_taken, first_error, items, write, job};

    pool::run(items, [](void* p) {
        Context& c = *static_cast<Context*>(p);
        const io::thread_memory::SharedBlocks::Use use(c.write.shared());
        for (std::size_t i; (i = c.items.take()) != c.items.count();) {
            BsaResult<Out> out = c.job(std::move(c.entries[i]));
            c.entries[i] = In{};  // the job's input is released as soon as it is done with
            if (!out) {
                if (!c.slot_taken.exchange(true, std::memory_order_acq_rel)) c.first_error = std::move(out.error());
                c.items.close();
                return;
            }
            c.prepared[i] = std::move(*out);
        }
    }, &context);
    if (first_error) return std::unexpected(std::move(*first_error));
    return prepared;
}

}  // namespace orvex::bsa

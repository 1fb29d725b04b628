#pragma once
// Parallel preparation of an archive writer's queue.
//
// Every queued entry is handed to one job (hashing, compressing, adding prefixes) on the
// library's worker pool. The results come back in queue order, whichever thread prepared which
// entry; the first failure in time stops the rest of the work and becomes the outcome, and then
// no prepared entry is returned at all. The pool is oneTBB's work-stealing scheduler inside an
// arena of our own, so a host that uses TBB itself neither sees our tasks nor has its own tasks
// run inside a write.
#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "bsa/error.hpp"
#include "io/thread_memory.hpp"

namespace orvex::bsa {

// The process-wide arena the writers prepare entries in: created on first use, sized by TBB's
// default (the processors available to the process), never configured by the library.
tbb::task_arena& worker_arena();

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
    const std::size_t n = entries.size();
    std::vector<Out> prepared(n);
    std::atomic<bool> stop{false};
    std::atomic<bool> slot_taken{false};  // the first failure claims the error slot
    std::optional<BsaError> first_error;

    auto run_range = [&](const tbb::blocked_range<std::size_t>& range) {
        const io::thread_memory::SharedBlocks::Use use(write.shared());
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            // Checked before every job: a range started before a failure stops at its next entry.
            if (stop.load(std::memory_order_relaxed)) return;
            BsaResult<Out> out = job(std::move(entries[i]));
            entries[i] = In{};  // the job's input is released as soon as it is done with
            if (!out) {
                if (!slot_taken.exchange(true, std::memory_order_acq_rel)) first_error = std::move(out.error());
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            if (stop.load(std::memory_order_relaxed)) return;  // discarded: another entry failed
            prepared[i] = std::move(*out);
        }
    };
    worker_arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), run_range, tbb::auto_partitioner());
    });
    if (first_error) return std::unexpected(std::move(*first_error));
    return prepared;
}

}  // namespace orvex::bsa

#include "bsa/write/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace orvex::bsa {

// No limit: the set holds no more than the write has taken at once.
WriteBlocks::WriteBlocks() : blocks_(std::numeric_limits<std::size_t>::max()) {}

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constinit std::atomic<std::size_t> g_threads{0};  // pool_threads(), once known
constinit std::atomic<std::size_t> g_limit{kNoLimit};
constinit thread_local std::size_t t_participant = 0;

// One preparation, as the pool sees it. Lives on its caller's stack; the pool's mutex guards the
// counts and the link.
struct Job {
    Job(pool::Items& i, void (*w)(void*), void* c) noexcept : items(i), work(w), context(c) {}

    pool::Items& items;
    void (*work)(void*);
    void* context;
    std::size_t wanted = 0;  // workers that may still join
    std::size_t joined = 0;  // workers that joined: their places are 1, 2, ...
    std::size_t active = 0;  // workers at work in it
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first exception, set by the thread that claimed `failed`
    Job* next = nullptr;
};

// Runs the job's work on the calling thread, in place `place`.
void participate(Job& job, std::size_t place) noexcept {
    const std::size_t previous = std::exchange(t_participant, place);
    try {
        job.work(job.context);
    } catch (...) {
        if (!job.failed.exchange(true, std::memory_order_acq_rel)) job.error = std::current_exception();
        job.items.close();
    }
    t_participant = previous;
}

// The workers and the jobs they may join.
class Pool {
public:
    explicit Pool(std::size_t workers) { threads_.reserve(workers); }

    // Offers `job` to the workers, `wanted` of which may join it, starting workers up to that
    // number where the pool has fewer, unless it is stopping.
    void open(Job& job, std::size_t wanted) noexcept {
        const std::lock_guard lock(mutex_);
        job.wanted = wanted;
        Job** end = &jobs_;
        while (*end != nullptr) end = &(*end)->next;
        *end = &job;
        while (!stopping_ && threads_.size() < wanted) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (...) {
                break;  // no memory for another thread now: the job runs with the workers there are
            }
        }
        for (std::size_t i = 0; i < std::min(wanted, idle_); ++i) work_.notify_one();
    }

    // Takes the job back from the workers and waits until those that joined it are done.
    void close(Job& job) noexcept {
        std::unique_lock lock(mutex_);
        for (Job** at = &jobs_; *at != nullptr; at = &(*at)->next) {
            if (*at == &job) {
                *at = job.next;
                break;
            }
        }
        done_.wait(lock, [&] { return job.active == 0; });
    }

    // A caller's use of the pool, from the_pool() to its last touch of it.
    void enter() noexcept { callers_.fetch_add(1, std::memory_order_relaxed); }
    void leave() noexcept { callers_.fetch_sub(1, std::memory_order_release); }

    // Ends the workers once the jobs they are in are done, and waits for every one of them: from
    // here on the pool starts none (a caller that entered before may still open its job, which it
    // then prepares with the workers there are, if any). Whether no job's caller is inside the
    // pool (which may then be deleted).
    bool stop() noexcept {
        std::vector<std::thread> threads;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
            work_.notify_all();
        }
        for (std::thread& t : threads) t.join();
        return callers_.load(std::memory_order_acquire) == 0;
    }

private:
    // A worker's life: it joins the oldest job that wants workers and has items left, and waits
    // for one when there is none.
    void serve() noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            Job* job = jobs_;
            while (job != nullptr && (job->wanted == 0 || !job->items.left())) job = job->next;
            if (job == nullptr) {
                if (stopping_) break;
                ++idle_;
                work_.wait(lock);
                --idle_;
                continue;
            }
            --job->wanted;
            ++job->active;
            const std::size_t place = ++job->joined;
            lock.unlock();
            participate(*job, place);
            lock.lock();
            if (--job->active == 0) done_.notify_all();
        }
        lock.unlock();
        // Its compressors and blocks go now, while the library is still there to free them.
        io::thread_memory::end_thread();
    }

    std::mutex mutex_;
    std::condition_variable work_;  // idle workers wait here for a job
    std::condition_variable done_;  // callers wait here for their job's workers
    Job* jobs_ = nullptr;           // the open jobs, oldest first
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::atomic<std::size_t> callers_{0};
    bool stopping_ = false;
};

// The pool, made on first use. When the library is unloaded (or the process ends) its workers
// are ended and joined, and later writes run on their calling thread alone.
constinit std::mutex g_mutex;
constinit Pool* g_pool = nullptr;
constinit bool g_stopped = false;

// The pool, entered (Pool::leave when done with it), or null when it is stopped or there is no
// memory to make it.
Pool* the_pool() noexcept {
    const std::lock_guard lock(g_mutex);
    if (g_pool == nullptr && !g_stopped) {
        try {
            g_pool = new Pool(pool_threads() - 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    if (g_pool != nullptr) g_pool->enter();
    return g_pool;
}

struct StopAtUnload {
    // A forked child has none of the parent's workers: it makes a pool of its own when it writes.
    StopAtUnload() noexcept {
        (void)::pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); },
                               [] {
                                   g_pool = nullptr;
                                   g_mutex.unlock();
                               });
    }
    ~StopAtUnload() {
        Pool* pool = nullptr;
        {
            const std::lock_guard lock(g_mutex);
            g_stopped = true;
            pool = std::exchange(g_pool, nullptr);
        }
        // A pool that a write on another thread is still in at the process's end is left to it.
        if (pool != nullptr && pool->stop()) delete pool;
    }
} g_stop_at_unload;

std::size_t processors() noexcept {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

std::size_t pool_threads() noexcept {
    std::size_t n = g_threads.load(std::memory_order_relaxed);
    if (n == 0) {
        n = processors();
        g_threads.store(n, std::memory_order_relaxed);
    }
    return n;
}

std::size_t participant() noexcept { return t_participant; }

ThreadLimit::ThreadLimit(std::size_t threads) noexcept
    : previous_(g_limit.exchange(std::max<std::size_t>(threads, 1), std::memory_order_relaxed)) {}

ThreadLimit::~ThreadLimit() { g_limit.store(previous_, std::memory_order_relaxed); }

void pool::run(Items& items, void (*work)(void*), void* context) {
    Job job{items, work, context};
    const std::size_t threads = std::min(pool_threads(), g_limit.load(std::memory_order_relaxed));
    const std::size_t wanted = items.count() > 1 ? std::min(threads, items.count()) - 1 : 0;
    Pool* pool = wanted > 0 ? the_pool() : nullptr;
    if (pool != nullptr) pool->open(job, wanted);
    participate(job, 0);
    if (pool != nullptr) {
        pool->close(job);
        pool->leave();
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace orvex::bsa

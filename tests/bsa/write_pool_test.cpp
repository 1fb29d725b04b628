// Parallel entry preparation: queue order, the first failure, releasing entries, isolation
// from a host's own TBB work, the memory the workers keep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "bsa/write/pool.hpp"
#include "io/buffer.hpp"
#include "io/thread_memory.hpp"

using orvex::bsa::BsaError;
using orvex::bsa::BsaResult;
using orvex::bsa::prepare_in_parallel;

namespace {

// Counts live objects, to show that every queued and prepared entry is released.
std::atomic<long> g_live{0};
struct Tracked {
    int value = -1;
    Tracked() { ++g_live; }
    explicit Tracked(int v) : value(v) { ++g_live; }
    Tracked(Tracked&& o) noexcept : value(o.value) { ++g_live; }
    Tracked& operator=(Tracked&& o) noexcept {
        value = o.value;
        return *this;
    }
    ~Tracked() { --g_live; }
};

std::vector<Tracked> queue_of(int n) {
    std::vector<Tracked> q;
    q.reserve(n);
    for (int i = 0; i < n; ++i) q.emplace_back(i);
    return q;
}

BsaResult<Tracked> square(Tracked&& t) {
    volatile int spin = 0;
    for (int k = 0; k < (t.value % 7) * 100; ++k) spin = spin + k;  // uneven work
    return Tracked(t.value * t.value);
}

// A preparation that is a write of its own.
template <class Out, class In, class Job>
BsaResult<std::vector<Out>> prepare(std::vector<In>&& queue, const Job& job) {
    orvex::bsa::WriteBlocks write;
    return prepare_in_parallel<Out>(std::move(queue), write, job);
}

}  // namespace

TEST(WritePool, ResultsKeepQueueOrderWhateverTheThreadCount) {
    for (int threads : {0, 1, 2}) {
        std::unique_ptr<tbb::global_control> limit;
        if (threads > 0) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
        for (int n : {1, 2, 1000}) {
            auto r = prepare<Tracked>(queue_of(n), square);
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_EQ(r->size(), static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) ASSERT_EQ((*r)[i].value, i * i) << "threads " << threads << " n " << n;
        }
    }
    EXPECT_EQ(g_live.load(), 0);
}

TEST(WritePool, OneFailureIsTheOutcomeAndEveryEntryIsReleased) {
    std::atomic<int> ran{0};
    {
        auto r = prepare<Tracked>(queue_of(20000), [&](Tracked&& t) -> BsaResult<Tracked> {
            ++ran;
            if (t.value == 777) return std::unexpected(BsaError::corrupt("entry 777"));
            return Tracked(t.value);
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "corrupt archive: entry 777");
    }
    EXPECT_EQ(g_live.load(), 0);
    // The entries after the failing one in its own range never run, whatever the partition.
    EXPECT_LT(ran.load(), 20000);
}

TEST(WritePool, SeveralFailuresGiveOneOfThem) {
    auto r = prepare<Tracked>(queue_of(5000), [](Tracked&& t) -> BsaResult<Tracked> {
        if (t.value % 100 == 3) return std::unexpected(BsaError::corrupt("bad " + std::to_string(t.value)));
        return Tracked(t.value);
    });
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    ASSERT_EQ(text.rfind("corrupt archive: bad ", 0), 0u) << text;
    EXPECT_EQ(std::stoi(text.substr(21)) % 100, 3);
    EXPECT_EQ(g_live.load(), 0);
}

TEST(WritePool, AJobsExceptionReachesTheCaller) {
    // As it was thrown: the C boundary tells running out of memory from a broken invariant.
    EXPECT_THROW((void)prepare<Tracked>(queue_of(100),
                                                    [](Tracked&& t) -> BsaResult<Tracked> {
                                                        if (t.value == 50) throw std::runtime_error("broken");
                                                        return Tracked(t.value);
                                                    }),
                 std::runtime_error);
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_THROW((void)prepare<Tracked>(queue_of(100),
                                                    [](Tracked&& t) -> BsaResult<Tracked> {
                                                        if (t.value == 50) throw std::bad_alloc();
                                                        return Tracked(t.value);
                                                    }),
                 std::bad_alloc);
    EXPECT_EQ(g_live.load(), 0);
}

TEST(WritePool, RunsInItsOwnArenaWhenCalledFromAHostsTbbWork) {
    // A host arena of two threads running its own parallel loop calls a writer in each task.
    tbb::task_arena host(2);
    std::atomic<int> ok{0};
    const int pool_concurrency = orvex::bsa::worker_arena().max_concurrency();
    host.execute([&] {
        tbb::parallel_for(0, 8, [&](int) {
            std::atomic<int> seen_concurrency{0};
            auto r = prepare<Tracked>(queue_of(200), [&](Tracked&& t) -> BsaResult<Tracked> {
                seen_concurrency = tbb::this_task_arena::max_concurrency();
                return Tracked(t.value + 1);
            });
            if (r && r->size() == 200 && (*r)[199].value == 200 && seen_concurrency == pool_concurrency) ++ok;
        });
    });
    EXPECT_EQ(ok.load(), 8);
}

// The jobs' large buffers (an entry's copy, its compressed bytes) are blocks of the write:
// whatever thread frees one, the write's set holds it until the write is done, no worker keeps
// any, and then what is left goes to the calling thread's kept blocks.
TEST(WritePool, WorkersKeepNoneOfThePreparationsBlocks) {
    namespace tm = orvex::io::thread_memory;
    std::thread([] {
        {
            orvex::bsa::WriteBlocks write;
            std::vector<orvex::io::Buffer> queue;
            for (int i = 0; i < 64; ++i) queue.emplace_back(std::size_t(1 + i % 5) << 20);
            auto r = prepare_in_parallel<orvex::io::Buffer>(std::move(queue), write,
                                                            [](orvex::io::Buffer&& in) -> BsaResult<orvex::io::Buffer> {
                                                                orvex::io::Buffer out(in.size() / 3);
                                                                std::memset(out.data(), 1, out.size());
                                                                return out;
                                                            });
            ASSERT_TRUE(r);
            r->clear();
            EXPECT_EQ(tm::kept_bytes(), 0u) << "the write's blocks are the write's until it is done";
        }
        EXPECT_GT(tm::kept_bytes(), 0u);
        // Each worker of the pool that takes a task tells what it keeps; the calling thread waits
        // in its tasks (for a second at most) until a worker has.
        const auto caller = std::this_thread::get_id();
        std::mutex m;
        std::map<std::thread::id, std::size_t> kept;
        std::atomic<bool> seen{false};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        orvex::bsa::worker_arena().execute([&] {
            tbb::parallel_for(0, 64, [&](int) {
                if (std::this_thread::get_id() == caller) {
                    while (!seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                    return;
                }
                const std::lock_guard lock(m);
                kept[std::this_thread::get_id()] = tm::kept_bytes();
                seen = true;
            });
        });
        if (kept.empty()) GTEST_SKIP() << "no worker of the pool took part";
        for (const auto& [id, bytes] : kept) EXPECT_EQ(bytes, 0u);
    }).join();
}

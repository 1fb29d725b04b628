// Parallel entry preparation: queue order, the first failure, releasing entries, preparations
// from several threads at once, a forked child, the memory the workers keep.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    for (std::size_t threads : {std::size_t(0), std::size_t(1), std::size_t(2)}) {
        std::unique_ptr<orvex::bsa::ThreadLimit> limit;
        if (threads > 0) limit = std::make_unique<orvex::bsa::ThreadLimit>(threads);
        for (int n : {1, 2, 1000}) {
            std::mutex m;
            std::set<std::thread::id> ran_on;
            auto r = prepare<Tracked>(queue_of(n), [&](Tracked&& t) {
                {
                    const std::lock_guard lock(m);
                    ran_on.insert(std::this_thread::get_id());
                }
                return square(std::move(t));
            });
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_EQ(r->size(), static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) ASSERT_EQ((*r)[i].value, i * i) << "threads " << threads << " n " << n;
            if (threads > 0) {
                EXPECT_LE(ran_on.size(), threads);
            }
            if (threads == 1) {
                EXPECT_TRUE(ran_on.contains(std::this_thread::get_id()));
            }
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

TEST(WritePool, PreparationsFromSeveralThreadsAtOnceShareTheWorkers) {
    // Each preparation's threads have places of their own: 0 for its caller, the rest distinct
    // and below pool_threads(), as a compressor's buffers are indexed.
    const std::size_t threads = orvex::bsa::pool_threads();
    std::atomic<int> ok{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 8; ++h) {
        hosts.emplace_back([&, h] {
            for (int round = 0; round < 20; ++round) {
                std::mutex m;
                std::map<std::size_t, std::set<std::thread::id>> places;
                const auto caller = std::this_thread::get_id();
                auto r = prepare<Tracked>(queue_of(200 + h), [&](Tracked&& t) -> BsaResult<Tracked> {
                    const std::lock_guard lock(m);
                    places[orvex::bsa::participant()].insert(std::this_thread::get_id());
                    return Tracked(t.value + 1);
                });
                bool good = r && r->size() == std::size_t(200 + h) && (*r)[199].value == 200;
                for (const auto& [place, ids] : places) good = good && place < threads && ids.size() == 1;
                good = good && (!places.contains(0) || places[0] == std::set{caller});
                if (good) ++ok;
            }
        });
    }
    for (std::thread& t : hosts) t.join();
    EXPECT_EQ(ok.load(), 8 * 20);
    EXPECT_EQ(g_live.load(), 0);
}

// A child forked after the pool has started has none of its workers: its preparations run
// and it ends normally (its end stops a pool of its own, not the parent's).
TEST(WritePool, AForkedChildPreparesAndEnds) {
    ASSERT_TRUE(prepare<Tracked>(queue_of(100), square));
    const pid_t child = ::fork();
    if (child == 0) {
        auto r = prepare<Tracked>(queue_of(1000), square);
        const int code = r && r->size() == 1000 && (*r)[999].value == 999 * 999 ? 0 : 1;
#if defined(__SANITIZE_ADDRESS__)
        // The leak checker would count the objects of the parent's workers, which are in the
        // child's memory but reachable from none of its threads.
        ::_exit(code);
#endif
        std::exit(code);
    }
    int status = -1;
    for (int waited = 0; waited < 3000 && ::waitpid(child, &status, WNOHANG) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (status == -1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end within 30 s";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
        // Each worker of the pool that takes an entry of a further preparation tells what it
        // keeps of its own; the calling thread waits in its entries (for a second at most) until
        // a worker has.
        const auto caller = std::this_thread::get_id();
        std::mutex m;
        std::map<std::thread::id, std::size_t> kept;
        std::atomic<bool> seen{false};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        auto r = prepare<Tracked>(queue_of(64), [&](Tracked&& t) -> BsaResult<Tracked> {
            if (std::this_thread::get_id() == caller) {
                while (!seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            } else {
                const std::lock_guard lock(m);
                kept[std::this_thread::get_id()] = tm::kept_bytes();
                seen = true;
            }
            return std::move(t);
        });
        ASSERT_TRUE(r);
        if (kept.empty()) GTEST_SKIP() << "no worker of the pool took part";
        for (const auto& [id, bytes] : kept) EXPECT_EQ(bytes, 0u);
    }).join();
}

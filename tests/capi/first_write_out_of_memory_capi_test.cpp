// A process's first archive write running out of memory, through the public header. Each point
// is a process of its own, forked from this program, which never writes an archive itself: in
// it the n-th allocation that the calling thread makes in its first write fails (the C library's
// allocator, operator new through it, anonymous mappings), whether that allocation is the
// library's own, the worker pool's set-up or the start of a worker thread. The write fails with
// "out of memory in <function>" or succeeds with the bytes of a write that never failed; then
// the same write is made again on that thread and on a new one, and both give those bytes. The
// parent waits for each point under a watchdog: a write that never returns fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "failing_malloc.hpp"
#include "orvex.h"
#include "own_process.hpp"
#include "owned.hpp"
#include "temp_dir.hpp"

namespace first_write_out_of_memory_capi_test {
namespace {

using namespace orvex::test;
namespace failing = orvex::test::failing_malloc;
using Bytes = std::vector<std::uint8_t>;

// Files enough for the preparation to be spread over the pool, of sizes that compress.
std::vector<std::pair<std::string, Bytes>> files() {
    std::vector<std::pair<std::string, Bytes>> out;
    for (int i = 0; i < 12; ++i) {
        std::string text;
        for (int line = 0; line < 40 * (i + 1); ++line) text += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
        out.emplace_back("meshes/set" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".nif", Bytes(text.begin(), text.end()));
    }
    return out;
}

// One write of the files to `dest`, `armed` (failing::armed) or not: 0, or -1 with the message
// in orvex_last_error().
struct Format {
    const char* name;
    int (*write)(const char* dest, bool armed);
};

template <class Call>
int maybe_armed(bool armed, Call&& call) {
    return armed ? failing::armed(call) : call();
}

int write_bsa(std::uint32_t format, const char* dest, bool armed) {
    Owned<OrvexBsaWriter> w(orvex_bsa_writer_new(format));
    if (!w || orvex_bsa_writer_set_compress(w.get(), true) != 0) return -1;
    for (const auto& [path, data] : files())
        if (orvex_bsa_writer_add(w.get(), path.c_str(), data.data(), data.size()) != 0) return -1;
    return maybe_armed(armed, [&] { return orvex_bsa_writer_write_to(w.get(), dest); });
}

const Format kFormats[] = {
    {"BSA 105 (LZ4)", [](const char* dest, bool armed) { return write_bsa(ORVEX_BSA_FORMAT_TES4_105, dest, armed); }},
    {"BSA 104 (zlib)", [](const char* dest, bool armed) { return write_bsa(ORVEX_BSA_FORMAT_TES4_104, dest, armed); }},
    {"BA2 general files",
     [](const char* dest, bool armed) {
         Owned<OrvexBa2GnrlWriter> w(orvex_ba2_gnrl_writer_new(ORVEX_BA2_VERSION_1));
         if (!w) return -1;
         for (const auto& [path, data] : files())
             if (orvex_ba2_gnrl_writer_add(w.get(), path.c_str(), data.data(), data.size()) != 0) return -1;
         return maybe_armed(armed, [&] { return orvex_ba2_gnrl_writer_write_to(w.get(), dest); });
     }},
};

// What a write gave: its bytes, or the message of its failure.
std::string outcome(const Format& format, const std::string& dest, bool armed) {
    if (format.write(dest.c_str(), armed) != 0) return std::string("failed: ") + orvex_last_error();
    const Bytes bytes = read_file(dest);
    return std::string(bytes.begin(), bytes.end());
}

TEST(FirstWriteOutOfMemory, EveryAllocationOfAProcesssFirstWriteFailedInTurnThenWritesAgain) {
    const TempDir dir;
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.name);
        // The bytes of a write that never fails, made in a process of its own too: this one sets
        // up no pool.
        const std::string expected =
            in_own_process([&](const auto& say) { say(outcome(format, dir.file("expected"), false)); });
        ASSERT_EQ(expected.rfind("failed", 0), std::string::npos) << expected;
        ASSERT_GT(expected.size(), 100u) << expected;
        long failures = 0;
        for (long n = 1;; ++n) {
            const std::string said = in_own_process([&](const auto& say) {
                const std::string at = std::to_string(n);
                failing::fail_in(n);
                const std::string first = outcome(format, dir.file("first" + at), true);
                const bool came = failing::failure_came();
                failing::fail_in(0);
                say(came ? "came\n" : "none\n");
                if (first != expected && first.rfind("failed: out of memory in orvex_", 0) != 0)
                    say("the failed write said: " + first.substr(0, 200) + "\n");
                if (outcome(format, dir.file("again" + at), false) != expected) say("the write again on its thread differs\n");
                std::string other;
                std::thread([&] { other = outcome(format, dir.file("thread" + at), false); }).join();
                if (other != expected) say("the write on a new thread differs\n");
            });
            const bool came = said.rfind("came\n", 0) == 0;
            if (said != (came ? "came\n" : "none\n")) ADD_FAILURE() << "allocation " << n << ":\n" << said;
            if (!came) break;
            ++failures;
        }
        EXPECT_GT(failures, 0);
    }
}

}  // namespace
}  // namespace first_write_out_of_memory_capi_test

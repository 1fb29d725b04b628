// Inflating record-sized zlib streams and LZ4 frames through the library, against calling
// libdeflate and liblz4 directly on the same streams.
#include <libdeflate.h>
#include <lz4frame.h>

#include <memory>
#include <random>

#include "io/decompress.hpp"
#include "plugin_builder.hpp"
#include "ratio.hpp"

using orvex::test::Bytes;

namespace {

struct Stream {
    Bytes packed;
    std::size_t size;
};

// About 4 MB of record-like payloads of 200 B to 40 KB: text, small numbers and repeats.
std::vector<Bytes> payloads() {
    std::mt19937 rng(42);
    std::vector<Bytes> out;
    std::size_t total = 0;
    while (total < (4u << 20)) {
        std::size_t n = 200 + rng() % 40000;
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 97 < 60 ? 'a' + rng() % 8 : rng() % 4);
        total += n;
        out.push_back(std::move(b));
    }
    return out;
}

const std::vector<Stream>& zlib_streams() {
    static std::vector<Stream> s = [] {
        std::vector<Stream> v;
        for (auto& p : payloads()) v.push_back({orvex::test::zlib_compress(p), p.size()});
        return v;
    }();
    return s;
}

const std::vector<Stream>& lz4_streams() {
    static std::vector<Stream> s = [] {
        std::vector<Stream> v;
        LZ4F_preferences_t prefs{};
        prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
        for (auto& p : payloads()) {
            Bytes out(LZ4F_compressFrameBound(p.size(), &prefs));
            out.resize(LZ4F_compressFrame(out.data(), out.size(), p.data(), p.size(), &prefs));
            v.push_back({std::move(out), p.size()});
        }
        return v;
    }();
    return s;
}

std::int64_t total_bytes(const std::vector<Stream>& s) {
    std::int64_t t = 0;
    for (auto& x : s) t += static_cast<std::int64_t>(x.size);
    return t;
}

void BM_ZlibLibrary(benchmark::State& state) {
    const auto& streams = zlib_streams();
    for (auto _ : state) {
        for (const auto& s : streams) {
            auto r = orvex::io::decompress_zlib(s.packed, s.size);
            benchmark::DoNotOptimize(r->data());
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(streams));
}

void BM_ZlibDirect(benchmark::State& state) {
    const auto& streams = zlib_streams();
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const auto& s : streams) {
            // What a caller would do by hand: a buffer of the declared size, one call.
            std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[s.size]);
            std::size_t n = 0;
            libdeflate_zlib_decompress(d, s.packed.data(), s.packed.size(), out.get(), s.size, &n);
            benchmark::DoNotOptimize(out.get());
        }
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(state.iterations() * total_bytes(streams));
}

void BM_Lz4Library(benchmark::State& state) {
    const auto& streams = lz4_streams();
    for (auto _ : state) {
        for (const auto& s : streams) {
            auto r = orvex::io::decompress_lz4_frame(s.packed, s.size);
            benchmark::DoNotOptimize(r->data());
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(streams));
}

void BM_Lz4Direct(benchmark::State& state) {
    const auto& streams = lz4_streams();
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    for (auto _ : state) {
        for (const auto& s : streams) {
            std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[s.size]);
            std::size_t dst = s.size, src = s.packed.size();
            LZ4F_decompress(ctx, out.get(), &dst, s.packed.data(), &src, nullptr);
            benchmark::DoNotOptimize(out.get());
        }
    }
    LZ4F_freeDecompressionContext(ctx);
    state.SetBytesProcessed(state.iterations() * total_bytes(streams));
}

BENCHMARK(BM_ZlibLibrary);
BENCHMARK(BM_ZlibDirect);
BENCHMARK(BM_Lz4Library);
BENCHMARK(BM_Lz4Direct);

}  // namespace

int main(int argc, char** argv) {
    return orvex::bench::run(argc, argv,
                             {{"BM_ZlibLibrary", "BM_ZlibDirect", "zlib speed, library vs libdeflate (goal >= 0.95)", true},
                              {"BM_Lz4Library", "BM_Lz4Direct", "lz4 speed, library vs liblz4 (goal >= 0.95)", true}});
}

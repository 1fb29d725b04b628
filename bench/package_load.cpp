// Loading a schema package (header checks, SHA-256, decoding, validation) against SHA-256 of the
// same bytes alone; and a package ten times larger against a smaller one, to show that the
// load grows linearly.
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>

#include "package_container.hpp"
#include "ratio.hpp"
#include "ffi/builtin_package.hpp"
#include "schema/package.hpp"
#include "semantic/context.hpp"
#include "semantic/decoder.hpp"
#include "handlers/builtin.hpp"

using orvex::test::Bytes;
using orvex::test::Cbor;
using orvex::test::CborEntries;

namespace {

// Record signatures "R000".."R999", "S000"..: four printable bytes per record.
std::string signature_of(std::size_t i) {
    char s[5];
    std::snprintf(s, sizeof s, "%c%03zu", char('A' + (i / 1000) % 26), i % 1000);
    return s;
}

struct Generator {
    std::uint32_t next_id = 0;
    std::mt19937 rng{7};

    Cbor node(const std::string& path, std::string name, std::string_view kind, CborEntries fields,
              std::optional<Cbor> condition = std::nullopt) {
        CborEntries e = {{"id", next_id++},
                         {"path", path},
                         {"name", std::move(name)},
                         {"required", false},
                         {"conflict_priority", "normal"},
                         {"condition", condition ? *condition : Cbor::null()},
                         {"kind", kind}};
        e.insert(e.end(), fields.begin(), fields.end());
        return Cbor::map(e);
    }

    // A payload field: integers, floats, form ids and the odd enumeration with its value names.
    Cbor field(const std::string& path, std::size_t i, bool rich, std::optional<Cbor> c = std::nullopt) {
        using orvex::test::integer_type;
        using orvex::test::tagged;
        const std::string name = "Field number " + std::to_string(i);
        auto node = [&](const std::string& p, std::string n, std::string_view k, CborEntries f) {
            return this->node(p, std::move(n), k, std::move(f), c);
        };
        switch (rng() % (rich ? 5 : 4)) {
            case 0:
                return node(path, name, "primitive", {{"primitive", tagged("type", "integer", {{"integer", integer_type(4)}})}});
            case 1:
                return node(path, name, "primitive",
                            {{"primitive", tagged("type", "float", {{"width", 4}, {"byte_order", "little_endian"},
                                                                     {"scale", 1.0}, {"digits", 4}})}});
            case 2:
                return node(path, name, "primitive",
                            {{"primitive", tagged("type", "form_id", {{"targets", Cbor::array({orvex::test::sig("WEAP"),
                                                                                              orvex::test::sig("ARMO")})}})}});
            case 3:
                return node(path, name, "primitive",
                            {{"primitive", tagged("type", "flags", {{"integer", integer_type(2)},
                                                                     {"bits", Cbor::array({Cbor::array({0, "Playable"}),
                                                                                           Cbor::array({2, "Unknown 2"})})}})}});
            default: {
                std::vector<Cbor> values;
                for (int v = 0; v < 48; ++v) values.push_back(Cbor::array({v, "Enumerated value name " + std::to_string(v)}));
                return node(path, name, "primitive",
                            {{"primitive", tagged("type", "enumeration",
                                                  {{"integer", integer_type(4)}, {"values", Cbor::array(values)}})}});
            }
        }
    }

    // A record of `subrecords` subrecords; each payload a struct whose first field is a type
    // that a union at the end selects on, and whose fields read form_version in conditions.
    Bytes record(std::size_t index, std::size_t subrecords, std::size_t fields, bool rich) {
        const std::string sig = signature_of(index);
        std::vector<Cbor> children;
        for (std::size_t s = 0; s < subrecords; ++s) {
            const std::string sub = sig + "/" + std::to_string(s) + ":Subrecord data " + std::to_string(s);
            const std::string payload = sub + "/payload";
            std::vector<Cbor> members;
            for (std::size_t f = 0; f + 1 < fields; ++f) {
                std::optional<Cbor> cond;
                if (f % 3 == 2)
                    cond = orvex::test::op("less_than", {{"left", orvex::test::op("int", {{"value", 40}})},
                                                         {"right", orvex::test::op("form_version")}});
                members.push_back(field(payload + "/" + std::to_string(f) + ":Field", f, rich, cond));
            }
            const std::string u = payload + "/" + std::to_string(fields - 1) + ":Variant";
            const Cbor selector = orvex::test::op(
                "select", {{"condition", orvex::test::op("equal", {{"left", orvex::test::op("read_field", {{"path", payload + "/0:Field"}})},
                                                                  {"right", orvex::test::op("int", {{"value", 1}})}})},
                           {"if_true", orvex::test::op("int", {{"value", 0}})},
                           {"if_false", orvex::test::op("int", {{"value", 1}})}});
            Cbor v0 = field(u + "/0:Int", 0, false);
            Cbor v1 = field(u + "/1:Other", 1, false);
            members.push_back(node(u, "Variant", "union", {{"selector", selector}, {"variants", Cbor::array({v0, v1})}}));
            Cbor body = node(payload, "Data", "struct", {{"fields", Cbor::array(std::move(members))}});
            Cbor sr = node(sub, "Data", "subrecord", {{"signature", orvex::test::sig("DATA")}, {"payload", std::move(body)}});
            children.push_back(Cbor::raw(sr.encode()));
        }
        Cbor root = node(sig, "Record " + sig, "sequence", {{"children", Cbor::array(std::move(children))}});
        return Cbor::map({{"signature", orvex::test::sig(sig)}, {"name", "Record " + sig}, {"root", std::move(root)}}).encode();
    }
};

struct Package {
    Bytes bytes;
    std::uint32_t nodes;
};

// records * (subrecords * (fields + 4) + 1) nodes, with one built-in binding per record.
Package make_package(std::size_t records, std::size_t subrecords, std::size_t fields, bool rich) {
    Generator g;
    std::vector<Cbor> recs, bindings;
    for (std::size_t r = 0; r < records; ++r) {
        recs.push_back(Cbor::raw(g.record(r, subrecords, fields, rich)));
        bindings.push_back(Cbor::map({{"path", signature_of(r)},
                                      {"callback_id", "record.normalize"},
                                      {"callback_slot", Cbor::null()},
                                      {"implementation_fingerprint", std::string(64, 'a')},
                                      {"implementation", orvex::test::tagged("kind", "built_in",
                                                                             {{"operation", Cbor::map({{"id", "select.union"},
                                                                                                       {"minimum_version", 1},
                                                                                                       {"configuration", Cbor::null()}})}})}}));
    }
    Cbor payload = orvex::test::package_payload(std::move(recs), std::move(bindings));
    return {orvex::test::package_container(payload.encode()), g.next_id};
}

const Package& built_in_sized() {
    static const Package p = [] {
        Package pkg = make_package(134, 15, 5, true);
        std::printf("package: %u nodes, %zu bytes\n", pkg.nodes, pkg.bytes.size());
        return pkg;
    }();
    return p;
}

orvex::schema::SchemaLimits large_limits() {
    orvex::schema::SchemaLimits l;
    l.max_package_bytes = std::uint64_t(1) << 32;
    l.max_nodes = 2'000'000;
    return l;
}

const Package& nodes_100k() {
    static const Package p = make_package(1000, 11, 5, false);
    return p;
}
const Package& nodes_1m() {
    static const Package p = [] {
        Package pkg = make_package(4000, 28, 5, false);
        std::printf("scaling: %u vs %u nodes, %zu vs %zu bytes\n", pkg.nodes, nodes_100k().nodes, pkg.bytes.size(),
                    nodes_100k().bytes.size());
        return pkg;
    }();
    return p;
}

void load(benchmark::State& state, const Package& pkg, const orvex::schema::SchemaLimits& limits) {
    for (auto _ : state) {
        auto r = orvex::schema::SchemaPackage::from_bytes_with_limits(pkg.bytes, limits);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(r->get());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pkg.bytes.size()));
}

void BM_LoadPackage(benchmark::State& state) { load(state, built_in_sized(), {}); }

void BM_Sha256(benchmark::State& state) {
    const Bytes& b = built_in_sized().bytes;
    for (auto _ : state) {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}

// The package built into the library: its load against SHA-256 of its bytes, and a semantic
// context on it (the package loaded once and shared) against the load.
void BM_LoadEmbedded(benchmark::State& state) {
    const auto bytes = orvex::ffi::builtin_package_bytes();
    for (auto _ : state) {
        auto r = orvex::schema::SchemaPackage::from_bytes_with_limits(bytes, {});
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(r->get());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

void BM_Sha256Embedded(benchmark::State& state) {
    const auto bytes = orvex::ffi::builtin_package_bytes();
    for (auto _ : state) {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

void BM_ContextOnEmbedded(benchmark::State& state) {
    auto package = orvex::schema::SchemaPackage::from_bytes_with_limits(orvex::ffi::builtin_package_bytes(), {});
    if (!package) {
        state.SkipWithError(package.error().to_string().c_str());
        return;
    }
    for (auto _ : state) {
        auto c = orvex::semantic::SemanticContext::new_with_handlers(*package, orvex::semantic::DecoderRegistry::builtin(),
                                                                     orvex::handlers::builtin_registry());
        if (!c) {
            state.SkipWithError(c.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(&*c);
    }
}

void BM_Load100kNodes(benchmark::State& state) { load(state, nodes_100k(), large_limits()); }
void BM_Load1MNodes(benchmark::State& state) { load(state, nodes_1m(), large_limits()); }

BENCHMARK(BM_LoadPackage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEmbedded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Embedded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextOnEmbedded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load100kNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load1MNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return orvex::bench::run(argc, argv,
                             {{"BM_LoadPackage", "BM_Sha256", "package load / sha256 of the same bytes (goal <= 5)"},
                              {"BM_LoadEmbedded", "BM_Sha256Embedded", "built-in package load / sha256 of its bytes (goal <= 5)"},
                              {"BM_ContextOnEmbedded", "BM_LoadEmbedded", "semantic context on the built-in package / its load (goal <= 2)"},
                              {"BM_Load1MNodes/iterations:3", "BM_Load100kNodes", "1M-node load / 100k-node load (goal <= 12)"}});
}

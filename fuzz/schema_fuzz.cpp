// Schema package and bundle open. Input: a mode byte, then the file's bytes. Mode bit 0 reads
// the file as a bundle ("OVCT") instead of a package ("OVSC"); bit 1 first sets each
// package's payload length and SHA-256 to match its payload, so that the fuzzer reaches the
// CBOR payload instead of stopping at the digest.
// Checks: every failure leaves a message; a package that opens gives its manifest and graph as
// JSON and a semantic context or a message; every package of a bundle gives its manifest.
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "harness.hpp"

namespace {

using namespace orvex::fuzz;

constexpr std::size_t kPackageHeader = 48;

std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void store_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Makes the package file in [at, at + size) carry its payload's length and digest.
void seal_package(std::uint8_t* at, std::size_t size) {
    if (size < kPackageHeader) return;
    store_u64(at + 8, size - kPackageHeader);
    SHA256(at + kPackageHeader, size - kPackageHeader, at + 16);
}

// Each package of a bundle: a u64 length, then that many bytes (cut at the end of the file).
void seal_bundle(Bytes& file) {
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::uint64_t declared = load_u64(file.data() + at);
        at += 8;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(declared, file.size() - at));
        seal_package(file.data() + at, size);
        at += size;
    }
}

void read_package(const OrvexSchemaPackage* package, bool with_context) {
    ORVEX_FUZZ_CHECK(outline_json(orvex_schema_package_manifest_json(package), "manifest").has("game", "string"), "manifest");
    if (!with_context) return;
    ORVEX_FUZZ_CHECK(outline_json(orvex_schema_package_graph_json(package), "graph").has("records", "array"), "graph");
    arm_error_slot();
    if (OrvexSemanticContext* context = orvex_semantic_context_new(package)) {
        orvex_semantic_context_free(context);
    } else {
        check_failure("orvex_semantic_context_new");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(ByteSpan(data, size));
    const std::uint8_t mode = in.u8();
    const ByteSpan rest = in.rest();
    Bytes file(rest.begin(), rest.end());
    const bool bundle = (mode & 1) != 0;
    if ((mode & 2) != 0) {
        if (bundle) {
            seal_bundle(file);
        } else {
            seal_package(file.data(), file.size());
        }
    }
    static const std::string path = temp_path("fuzz.ovsc");
    write_file(path, file);

    arm_error_slot();
    if (!bundle) {
        OrvexSchemaPackage* package = orvex_schema_package_open(path.c_str());
        if (package == nullptr) {
            check_failure("orvex_schema_package_open");
            return 0;
        }
        read_package(package, true);
        orvex_schema_package_free(package);
        return 0;
    }
    OrvexSchemaCatalog* catalog = orvex_schema_catalog_open(path.c_str());
    if (catalog == nullptr) {
        check_failure("orvex_schema_catalog_open");
        return 0;
    }
    for (OrvexGame game = 0; game <= ORVEX_GAME_STARFIELD; ++game) {
        arm_error_slot();
        OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, game);
        if (package == nullptr) {
            check_failure("orvex_schema_catalog_package");
            continue;
        }
        read_package(package, false);
        orvex_schema_package_free(package);
    }
    orvex_schema_catalog_free(catalog);
    return 0;
}

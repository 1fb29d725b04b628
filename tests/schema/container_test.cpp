// The package container: header checks in their order, digest, decoding and the forming of the
// package; the file reader's checks before reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "package_container.hpp"
#include "schema/container.hpp"
#include "schema/package_file.hpp"
#include "temp_dir.hpp"

using namespace orvex::schema;
using orvex::test::Bytes;
using orvex::test::package_container;

namespace {

std::string load_text(const Bytes& bytes, const SchemaLimits& limits = {}) {
    auto r = SchemaPackage::from_bytes_with_limits(bytes, limits);
    return r ? std::string("ok") : r.error().to_string();
}

void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

TEST(Sha256, KnownVectors) {
    auto hex = [](const Sha256Digest& d) {
        std::string s;
        for (auto b : d) s += fmt::format("{:02x}", b);
        return s;
    };
    EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackageContainer, ValidPackageLoadsWithItsDigest) {
    const Bytes payload = orvex::test::minimal_payload();
    auto pkg = SchemaPackage::from_bytes_with_limits(package_container(payload), {});
    ASSERT_TRUE(pkg) << pkg.error().to_string();
    EXPECT_EQ((*pkg)->payload_sha256(), orvex::test::sha256_of(payload));
    EXPECT_EQ((*pkg)->manifest().game, SchemaGame::SkyrimSe);
    ASSERT_EQ((*pkg)->records().size(), 1u);
    EXPECT_EQ((*pkg)->records()[0].signature, SchemaSignature("TES4"));
}

TEST(PackageContainer, HeaderChecksFailInOrderWithTheirTexts) {
    const Bytes payload = orvex::test::minimal_payload();
    const Bytes good = package_container(payload);

    Bytes bad_magic = good;
    bad_magic[3] = 'D';
    Bytes wrong_magic_and_version = package_container(payload, 2);
    wrong_magic_and_version[0] = 'X';
    Bytes overflow = good;
    put_u64(overflow, 8, 0xFFFFFFFFFFFFFFD0ull);
    Bytes largest = good;
    put_u64(largest, 8, 0xFFFFFFFFFFFFFFCFull);
    Bytes appended = package_container(Bytes(10, 0));
    appended.push_back(0);
    Bytes short_payload = package_container(payload);
    short_payload.pop_back();
    Bytes flipped = good;
    flipped[48 + payload.size() / 2] ^= 0x04;
    Bytes version2_bad_hash = package_container(payload, 2);
    version2_bad_hash.back() ^= 1;

    struct Row {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    const Row rows[] = {
        {"47 bytes", Bytes(good.begin(), good.begin() + 47), "invalid schema magic header"},
        {"empty", Bytes{}, "invalid schema magic header"},
        {"last magic byte", Bytes(bad_magic.begin(), bad_magic.begin() + 48), "invalid schema magic header"},
        {"magic before version", wrong_magic_and_version, "invalid schema magic header"},
        {"version 2", package_container(payload, 2), "unsupported schema format version 2"},
        {"version before digest", version2_bad_hash, "unsupported schema format version 2"},
        {"length overflow", overflow, "schema limit exceeded: payload length overflowed"},
        {"largest length",
         largest,
         fmt::format("invalid schema graph: header declares 18446744073709551567 payload bytes, actual length is {}",
                     payload.size())},
        {"byte appended", appended, "invalid schema graph: header declares 10 payload bytes, actual length is 11"},
        {"byte missing",
         short_payload,
         fmt::format("invalid schema graph: header declares {} payload bytes, actual length is {}", payload.size(),
                     payload.size() - 1)},
        {"flipped payload bit", flipped, "schema payload hash mismatch"},
        {"empty payload", package_container({}),
         R"(invalid schema CBOR: Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))"},
    };
    for (const Row& r : rows) EXPECT_EQ(load_text(r.bytes), r.text) << r.name;
}

TEST(PackageContainer, SizeLimitComesBeforeAnyLookAtTheContent) {
    // 64 MiB + 1 bytes of zeros: no magic, yet the size is what fails.
    const Bytes huge(67'108'865, 0);
    EXPECT_EQ(load_text(huge), "schema limit exceeded: package is 67108865 bytes, limit is 67108864");
    SchemaLimits small;
    small.max_package_bytes = 47;
    EXPECT_EQ(load_text(Bytes(48, 0), small), "schema limit exceeded: package is 48 bytes, limit is 47");
    EXPECT_EQ(load_text(Bytes(47, 0), small), "invalid schema magic header");
}

TEST(PackageContainer, ReservedBytesAndTrailingBytesInsideThePayloadAreIgnored) {
    EXPECT_EQ(load_text(package_container(orvex::test::minimal_payload(), 3, 0xBEEF)), "ok");
    Bytes payload = orvex::test::minimal_payload();
    payload.insert(payload.end(), {0xFF, 0x00, 0x13});  // covered by the digest, never decoded
    EXPECT_EQ(load_text(package_container(payload)), "ok");
}

TEST(PackageContainer, ValidationRunsWithTheCallersLimits) {
    const Bytes pkg = package_container(orvex::test::minimal_payload());
    SchemaLimits limits;
    limits.max_nodes = 1;
    EXPECT_EQ(load_text(pkg, limits), "schema limit exceeded: schema node count exceeds 1");
    limits.max_nodes = 2;
    EXPECT_EQ(load_text(pkg, limits), "ok");
}

// ---- Reading files ----

std::string read_text(const SchemaResult<orvex::io::Buffer>& r) {
    return r ? fmt::format("ok {}", r->size()) : r.error().to_string();
}

TEST(PackageFile, RefusesWhatIsNotARegularFileOrTooLargeBeforeReading) {
    orvex::test::TempDir dir;
    const std::string small = dir.file("small.ovsc");
    { std::ofstream(small, std::ios::binary) << "OVSC"; }
    EXPECT_EQ(read_text(read_package_file(small)), "ok 4");

    // A sparse file one byte over the limit: refused by its size, nothing read.
    const std::string big = dir.file("big.ovsc");
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 67'108'865), 0);
        ::close(fd);
    }
    EXPECT_EQ(read_text(read_package_file(big)), "schema limit exceeded: package is 67108865 bytes, limit is 67108864");

    const std::string fifo = dir.file("pipe.ovsc");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_text(read_package_file(fifo)), "schema I/O error: not a regular file");
    EXPECT_EQ(read_text(read_bundle_file(fifo)), "schema I/O error: not a regular file");
    EXPECT_EQ(read_text(read_package_file("/dev/zero")), "schema I/O error: not a regular file");
    EXPECT_EQ(read_text(read_package_file(dir.path().string())), "schema I/O error: Is a directory (os error 21)");
    EXPECT_EQ(read_text(read_package_file(dir.file("missing.ovsc"))),
              "schema I/O error: No such file or directory (os error 2)");
}

TEST(PackageFile, BundleLimitIsElevenPackagesWithTheirHeaders) {
    EXPECT_EQ(max_bundle_bytes({}), 12u + 11u * (8u + 67'108'864u));
    SchemaLimits huge;
    huge.max_package_bytes = UINT64_MAX - 4;
    EXPECT_EQ(max_bundle_bytes(huge), UINT64_MAX);

    orvex::test::TempDir dir;
    const std::string big = dir.file("big.ovct");
    SchemaLimits limits;
    limits.max_package_bytes = 10;  // bundle limit 12 + 11 * 18 = 210
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 211), 0);
        ::close(fd);
    }
    EXPECT_EQ(read_text(read_bundle_file(big, limits)), "schema limit exceeded: bundle is 211 bytes, limit is 210");
    ASSERT_EQ(::truncate(big.c_str(), 210), 0);
    EXPECT_EQ(read_text(read_bundle_file(big, limits)), "ok 210");
}

}  // namespace

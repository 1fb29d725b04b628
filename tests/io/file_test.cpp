#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "io/atomic_file.hpp"
#include "io/byte_reader.hpp"
#include "io/mapped_file.hpp"
#include "temp_dir.hpp"

using namespace orvex;

namespace {

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(MappedFile, MapsWholeFilesAndEmptyOnes) {
    test::TempDir dir;
    std::ofstream(dir.file("a")) << "hello";
    std::ofstream(dir.file("empty"));
    auto a = io::MappedFile::open(dir.file("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string((*a)->bytes().begin(), (*a)->bytes().end()), "hello");
    auto e = io::MappedFile::open(dir.file("empty"));
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->size(), 0u);
}

TEST(MappedFile, FailuresCarryTheSystemText) {
    test::TempDir dir;
    auto missing = io::MappedFile::open(dir.file("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
    auto folder = io::MappedFile::open(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, io::IoError::Kind::Io);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    auto fifo = io::MappedFile::open(dir.file("fifo"));  // must not block
    ASSERT_FALSE(fifo);
}

TEST(AtomicFile, ReplacesTheTargetAndKeepsMappedBytes) {
    test::TempDir dir;
    const auto path = dir.file("out.bin");
    std::ofstream(path) << "old contents";
    auto mapped = io::MappedFile::open(path);
    ASSERT_TRUE(mapped);
    const std::string fresh = "new";
    ASSERT_TRUE(io::write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size())));
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(std::string((*mapped)->bytes().begin(), (*mapped)->bytes().end()), "old contents");
}

TEST(AtomicFile, AbandonedOrFailedWritesLeaveTheTargetAndNoTemporary) {
    test::TempDir dir;
    const auto path = dir.file("keep.bin");
    std::ofstream(path) << "precious";
    auto r = io::write_file_atomically(path, [](io::FileSink& s) {
        s.write("partial", 7);
        return false;
    });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(slurp(path), "precious");
    auto bad = io::write_file_atomically(dir.file("no/such/folder/x"), std::span<const std::uint8_t>());
    EXPECT_FALSE(bad);
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ByteReader, ReportsWhereAReadRanOut) {
    const std::uint8_t bytes[] = {1, 0, 2, 0, 0};
    io::ByteReader r(bytes, 100);
    EXPECT_EQ(*r.u16(), 1);
    auto v = r.u32();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "Unexpected end of data at offset 102");
    EXPECT_FALSE(io::checked_add(SIZE_MAX, 2));
}

}  // namespace

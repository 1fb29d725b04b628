// The writers against the corpus: loose folders packed in every kind and version reopen with
// the library's readers and extract byte for byte, and written archives hold the same fields
// as the real archives made from the same files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bsa/archive.hpp"
#include "bsa/path.hpp"
#include "bsa/write/ba2_dx10.hpp"
#include "bsa/write/ba2_gnrl.hpp"
#include "bsa/write/bsa_writer.hpp"
#include "bsa/write/dds_parse.hpp"
#include "corpus.hpp"
#include "io/byte_reader.hpp"
#include "io/decompress.hpp"
#include "archive_bytes.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

using namespace orvex;
using test::Bytes;

namespace {

using test::read_file;

std::string archives(const std::string& rel) { return test::corpus_path("archives/" + rel); }

// The files under a loose folder: path relative to it (with '/') and bytes, in path order.
std::vector<std::pair<std::string, Bytes>> loose_folder(const std::string& rel) {
    const std::filesystem::path root = archives(rel);
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.emplace_back(e.path().lexically_relative(root).generic_string(), read_file(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::unique_ptr<bsa::Archive> reopen(const std::string& path) {
    auto a = bsa::open_archive(path);
    if (!a) ADD_FAILURE() << a.error().to_string();
    return a ? std::move(*a) : nullptr;
}

// Every queued file is listed under its normalised path and extracts to its bytes.
void expect_round_trip(const std::string& archive, const std::vector<std::pair<std::string, Bytes>>& files) {
    auto a = reopen(archive);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->file_count(), files.size());
    std::vector<std::string> listed;
    for (const auto& e : a->entries()) listed.emplace_back(e.path);
    for (const auto& [path, bytes] : files) {
        const std::string key = bsa::normalise_path(path);
        EXPECT_NE(std::find(listed.begin(), listed.end(), key), listed.end()) << key;
        auto r = a->extract(path);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->has_value()) << path;
        EXPECT_TRUE(std::ranges::equal((*r)->bytes(), bytes)) << path;
    }
}

// A BSA of `code` (compressed or not) written from `files` round-trips.
void expect_bsa_round_trip(std::uint32_t code, bool compress, const std::vector<std::pair<std::string, Bytes>>& files,
                           const std::string& dest) {
    bsa::BsaWriter w(code);
    w.set_compress(compress);
    for (const auto& [p, b] : files) w.add(p, b);
    auto r = std::move(w).write_to(dest);
    ASSERT_TRUE(r) << r.error().to_string();
    expect_round_trip(dest, files);
}

// The writers' queue of `files`.
std::vector<bsa::BuilderEntry> queue_of(const std::vector<std::pair<std::string, Bytes>>& files) {
    std::vector<bsa::BuilderEntry> q;
    for (const auto& [p, b] : files) {
        bsa::BuilderEntry e;
        e.path = bsa::normalise_path(p);
        e.data.append(b.data(), b.size());
        q.push_back(std::move(e));
    }
    return q;
}

using test::At;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(WriteCorpus, BsaOfEveryFormatRoundTrips) {
    ORVEX_REQUIRE_CORPUS("archives/tes4_flags_test/data");
    ORVEX_REQUIRE_CORPUS("archives/tes3_write_test/data");
    test::TempDir dir;
    for (std::uint32_t code : {0u, 1u, 2u, 3u}) {
        const auto files = loose_folder(code == 0 ? "tes3_write_test/data" : "tes4_flags_test/data");
        for (bool compress : {false, true}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " compress " << compress);
            expect_bsa_round_trip(code, compress, files, dir.file("out.bsa"));
        }
    }
}

TEST(WriteCorpus, GeneralBa2OfEveryVersionRoundTrips) {
    ORVEX_REQUIRE_CORPUS("archives/fo4_write_test/data");
    test::TempDir dir;
    const auto files = loose_folder("fo4_write_test/data");
    for (std::uint8_t code : {0, 1, 2}) {
        for (bool compress : {false, true}) {
            SCOPED_TRACE(testing::Message() << "code " << int(code) << " compress " << compress);
            const std::string dest = dir.file("out.ba2");
            auto r = bsa::ba2_gnrl::write(queue_of(files), compress, code, dest);
            ASSERT_TRUE(r) << r.error().to_string();
            expect_round_trip(dest, files);
        }
    }
}

// Compressed streams are kept one after the other in the write's memory, in blocks that grow
// from one to the next, a long one in a block of its own: files of every size, some that
// compress well and some that do not, reopen byte for byte from a BSA of each compressor and a
// general BA2.
TEST(WriteCorpus, ManyCompressedFilesOfEverySizeRoundTrip) {
    test::TempDir dir;
    std::vector<std::pair<std::string, Bytes>> files;
    std::uint32_t seed = 12345;
    const std::size_t sizes[] = {1, 700, 40'000, 300'000, 1'300'000, 2'600'000};
    for (std::size_t i = 0; i < 60; ++i) {
        Bytes b(sizes[i % std::size(sizes)] + i);
        const bool noise = i % 4 == 3;  // incompressible: a long stream of its own
        for (std::size_t k = 0; k < b.size(); ++k) {
            seed = seed * 1664525u + 1013904223u;
            b[k] = static_cast<std::uint8_t>(noise || k % 64 < 24 ? seed >> 24 : k / 64);
        }
        files.emplace_back(fmt::format("data/f{}/file{:03}.nif", i % 7, i), std::move(b));
    }
    std::sort(files.begin(), files.end());
    for (std::uint32_t code : {2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        expect_bsa_round_trip(code, true, files, dir.file("many.bsa"));
    }
    const std::string dest = dir.file("many.ba2");
    auto r = bsa::ba2_gnrl::write(queue_of(files), true, 0, dest);
    ASSERT_TRUE(r) << r.error().to_string();
    expect_round_trip(dest, files);
}

TEST(WriteCorpus, TextureBa2KeepsFormatSizeMipsAndPixels) {
    ORVEX_REQUIRE_CORPUS("archives/fo4_dds_test/Fence006_1K_Roughness.dds");
    ORVEX_REQUIRE_CORPUS("archives/fo4_chunk_test/test.dds");
    test::TempDir dir;
    std::vector<std::pair<std::string, Bytes>> files = {
        {"Textures\\Fence.dds", read_file(archives("fo4_dds_test/Fence006_1K_Roughness.dds"))},
        {"textures/chunk/test.dds", read_file(archives("fo4_chunk_test/test.dds"))},
    };
    // A small cube map: 4x4 BC1, one mip, six faces.
    Bytes cube(128, 0);
    std::memcpy(cube.data(), "DDS ", 4);
    io::store_le<std::uint32_t>(cube.data() + 4, 124);
    io::store_le<std::uint32_t>(cube.data() + 12, 4);
    io::store_le<std::uint32_t>(cube.data() + 16, 4);
    io::store_le<std::uint32_t>(cube.data() + 80, 0x4);
    std::memcpy(cube.data() + 84, "DXT1", 4);
    io::store_le<std::uint32_t>(cube.data() + 112, 0xFE00);
    for (int i = 0; i < 48; ++i) cube.push_back(static_cast<std::uint8_t>(i));
    files.emplace_back("textures/sky/cube.dds", cube);

    for (std::uint8_t code : {0, 1, 2}) {
        for (bool compress : {false, true}) {
            SCOPED_TRACE(testing::Message() << "code " << int(code) << " compress " << compress);
            std::vector<bsa::Dx10Entry> q;
            std::vector<bsa::Dx10Entry> expected;
            for (const auto& [p, b] : files) {
                auto e = bsa::dds_parse(b, bsa::normalise_path(p));
                ASSERT_TRUE(e) << e.error().to_string();
                expected.push_back(*bsa::dds_parse(b, e->path));
                q.push_back(std::move(*e));
            }
            const std::string dest = dir.file("out.ba2");
            auto r = bsa::ba2_dx10::write(std::move(q), compress, code, dest);
            ASSERT_TRUE(r) << r.error().to_string();
            auto a = reopen(dest);
            ASSERT_TRUE(a);
            ASSERT_EQ(a->file_count(), files.size());
            for (const auto& want : expected) {
                auto x = a->extract(want.path);
                ASSERT_TRUE(x && x->has_value()) << want.path;
                // The rebuilt DDS file describes the same texture and holds the same pixels.
                auto got = bsa::dds_parse((*x)->bytes(), want.path);
                ASSERT_TRUE(got) << got.error().to_string();
                EXPECT_EQ(got->width, want.width);
                EXPECT_EQ(got->height, want.height);
                EXPECT_EQ(got->mip_count, want.mip_count);
                EXPECT_EQ(got->dxgi_format, want.dxgi_format);
                EXPECT_EQ(got->flags, want.flags);
                EXPECT_TRUE(std::ranges::equal(got->data.span(), want.data.span())) << want.path;
            }
        }
    }
}

// Morrowind archives hold no compressed streams, so the written archive equals the real one
// byte for byte when the files are queued in the order the real archive laid out their data.
TEST(WriteCorpus, MorrowindArchiveEqualsTheRealOne) {
    ORVEX_REQUIRE_CORPUS("archives/tes3_read_test/test.bsa");
    test::TempDir dir;
    bsa::BsaWriter w(0);
    w.add("characters/character_0000.png", read_file(archives("tes3_read_test/characters/character_0000.png")));
    w.add("share/License.txt", read_file(archives("tes3_read_test/share/License.txt")));
    ASSERT_TRUE(std::move(w).write_to(dir.file("t.bsa")));
    EXPECT_EQ(read_file(dir.file("t.bsa")), read_file(archives("tes3_read_test/test.bsa")));
}

// The real v104/v105 archives hold Preview.png and License.txt at the top level, compressed,
// with embedded names. Everything but the compressed streams (and so the sizes and the later
// offsets) must agree; the archive flags differ only in 0x8 and 0x10 ("retain directory/file
// names"), which the real archives' tool sets and this writer does not.
TEST(WriteCorpus, Tes4ArchivesMatchTheRealLayout) {
    ORVEX_REQUIRE_CORPUS("archives/tes4_compression_test/test_104.bsa");
    test::TempDir dir;
    const Bytes preview = read_file(archives("tes4_compression_test/Preview.png"));
    const Bytes license = read_file(archives("tes4_compression_test/License.txt"));
    for (std::uint32_t code : {2u, 3u}) {
        const std::uint32_t version = 102 + code;
        SCOPED_TRACE(version);
        bsa::BsaWriter w(code);
        w.set_compress(true);
        w.add("License.txt", license);
        w.add("Preview.png", preview);
        ASSERT_TRUE(std::move(w).write_to(dir.file("t.bsa")));
        const Bytes ours = read_file(dir.file("t.bsa"));
        const Bytes real = read_file(archives(fmt::format("tes4_compression_test/test_{}.bsa", version)));
        At o{ours}, r{real};
        EXPECT_EQ(o.range(0, 12), r.range(0, 12));
        EXPECT_EQ(o.u32(12), r.u32(12) & ~0x18u);
        EXPECT_EQ(o.range(16, 20), r.range(16, 20)) << "counts, name lengths and file flags";
        // Folder record, folder block with its file records, file names: equal except the
        // file sizes and the second file's offset.
        const std::size_t folder_record = version == 105 ? 24 : 16;
        const std::size_t records = 36 + folder_record + 3;  // after the block's name ".\0"
        // The v105 folder record's padding word holds leftover bytes in the real archive ("g\0r\0");
        // it is written as zero here.
        EXPECT_EQ(o.range(36, 12), r.range(36, 12)) << "folder hash and file count";
        EXPECT_EQ(o.range(36 + folder_record - (version == 105 ? 8 : 4), (version == 105 ? 8 : 4) + 3),
                  r.range(36 + folder_record - (version == 105 ? 8 : 4), (version == 105 ? 8 : 4) + 3))
            << "folder offset and block name";
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(o.u64(records + 16 * i), r.u64(records + 16 * i)) << "file hash " << i;
        }
        const std::uint32_t first_data = o.u32(records + 12);
        EXPECT_EQ(first_data, r.u32(records + 12));
        EXPECT_EQ(o.range(records + 32, first_data - records - 32), r.range(records + 32, first_data - records - 32))
            << "file names block";
        // Each file's data: embedded name and unpacked length as in the real archive, and a
        // stream that inflates to the same bytes.
        for (std::size_t i = 0; i < 2; ++i) {
            const std::uint32_t oo = o.u32(records + 16 * i + 12), ro = r.u32(records + 16 * i + 12);
            const std::size_t prefix = 1 + ours[oo] + 4;
            EXPECT_EQ(o.range(oo, prefix), r.range(ro, prefix));
            const Bytes& want = i == 0 ? preview : license;
            const std::span<const std::uint8_t> stream{ours.data() + oo + prefix, o.u32(records + 16 * i + 8) - prefix};
            auto inflated = version == 105 ? io::decompress_lz4_frame(stream, want.size()) : io::decompress_zlib(stream, want.size());
            ASSERT_TRUE(inflated);
            EXPECT_TRUE(std::ranges::equal(inflated->span(), want));
        }
    }
}

// normal.ba2 (v1) holds 19 files under characters\ and share\ with lower-case names. Records
// agree in every field but the packed sizes and the offsets that follow them; the name table
// is the same.
TEST(WriteCorpus, GeneralBa2MatchesTheRealLayout) {
    ORVEX_REQUIRE_CORPUS("archives/fo4_compression_test/normal.ba2");
    const Bytes real = read_file(archives("fo4_compression_test/normal.ba2"));
    At r{real};
    const std::uint32_t n = r.u32(12);
    std::vector<std::string> names;
    for (std::size_t p = r.u64(16), i = 0; i < n; ++i) {
        const std::uint16_t len = r.u16(p);
        names.emplace_back(real.begin() + p + 2, real.begin() + p + 2 + len);
        p += 2 + len;
    }
    std::vector<bsa::BuilderEntry> q;
    for (const auto& name : names) {
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const Bytes b = read_file(archives("fo4_compression_test/data/" + rel));
        bsa::BuilderEntry e;
        e.path = bsa::normalise_path(name);
        e.data.append(b.data(), b.size());
        q.push_back(std::move(e));
    }
    test::TempDir dir;
    ASSERT_TRUE(bsa::ba2_gnrl::write(std::move(q), true, 0, dir.file("t.ba2")));
    const Bytes ours = read_file(dir.file("t.ba2"));
    At o{ours};
    EXPECT_EQ(o.range(0, 16), r.range(0, 16));
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t rec = 24 + 36 * i;
        EXPECT_EQ(o.range(rec, 16), r.range(rec, 16)) << "hashes, extension and flags of " << names[i];
        EXPECT_EQ(o.u32(rec + 28), r.u32(rec + 28)) << "unpacked size of " << names[i];
        EXPECT_EQ(o.u32(rec + 32), r.u32(rec + 32));
        if (i == 0) {
            EXPECT_EQ(o.u64(rec + 16), r.u64(rec + 16)) << "first data offset";
        }
    }
    const std::size_t on = o.u64(16), rn = r.u64(16);
    EXPECT_EQ(Bytes(ours.begin() + on, ours.end()), Bytes(real.begin() + rn, real.end())) << "name table";
}

// The real texture archive splits its texture into three chunks; this writer stores one. The
// texture record agrees in every other field, and the pixel data is the same.
TEST(WriteCorpus, TextureBa2MatchesTheRealLayout) {
    ORVEX_REQUIRE_CORPUS("archives/fo4_dds_test/in.ba2");
    const Bytes real = read_file(archives("fo4_dds_test/in.ba2"));
    const Bytes dds = read_file(archives("fo4_dds_test/Fence006_1K_Roughness.dds"));
    auto e = bsa::dds_parse(dds, "fence006_1k_roughness.dds");
    ASSERT_TRUE(e);
    std::vector<bsa::Dx10Entry> q;
    q.push_back(std::move(*e));
    test::TempDir dir;
    ASSERT_TRUE(bsa::ba2_dx10::write(std::move(q), false, 0, dir.file("t.ba2")));
    const Bytes ours = read_file(dir.file("t.ba2"));
    At o{ours}, r{real};
    EXPECT_EQ(o.range(0, 16), r.range(0, 16));
    EXPECT_EQ(o.range(24, 13), r.range(24, 13)) << "hashes, extension, reserved byte";
    EXPECT_EQ(ours[37], 1);
    EXPECT_EQ(real[37], 3);
    EXPECT_EQ(o.range(38, 10), r.range(38, 10)) << "chunk record size, height, width, mips, format, cube and tile bytes";
    // Chunks: ours covers mips 0..10 in one piece; the real ones 0, 1 and 2..10.
    EXPECT_EQ(o.u16(64), r.u16(48 + 16));
    EXPECT_EQ(o.u16(66), r.u16(48 + 48 + 18));
    std::uint64_t total = 0;
    Bytes real_pixels;
    for (int c = 0; c < 3; ++c) {
        const std::size_t chunk = 48 + 24 * c;
        const std::uint32_t len = r.u32(chunk + 12);
        const Bytes piece = r.range(static_cast<std::size_t>(r.u64(chunk)), len);
        real_pixels.insert(real_pixels.end(), piece.begin(), piece.end());
        total += len;
    }
    EXPECT_EQ(o.u32(60), total);
    EXPECT_EQ(o.range(static_cast<std::size_t>(o.u64(48)), static_cast<std::size_t>(total)), real_pixels);
    const std::size_t on = o.u64(16), rn = r.u64(16);
    EXPECT_EQ(lower(std::string(ours.begin() + on, ours.end())), lower(std::string(real.begin() + rn, real.end())))
        << "name table";
}

// Top-level files go into the folder "." as in the real archives; the reader lists them by
// their names alone, so they come back under the path they were queued with.
TEST(WriteCorpus, TopLevelFilesRoundTripThroughTheDotFolder) {
    test::TempDir dir;
    bsa::BsaWriter w(2);
    w.add("Root.txt", Bytes{'r'});
    w.add("sub/file.txt", Bytes{'s'});
    ASSERT_TRUE(std::move(w).write_to(dir.file("t.bsa")));
    auto a = reopen(dir.file("t.bsa"));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->file_count(), 2u);
    for (const auto& [query, want] : {std::pair{"Root.txt", 'r'}, std::pair{"SUB\\file.txt", 's'}}) {
        auto x = a->extract(query);
        ASSERT_TRUE(x && x->has_value()) << query;
        EXPECT_EQ((*x)->bytes()[0], want);
    }
    std::vector<std::string> paths;
    for (const auto& e : a->entries()) paths.emplace_back(e.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"root.txt", "sub/file.txt"}));
}

// An empty file stored raw at the very end of an archive extracts as empty.
TEST(WriteCorpus, EmptyFilesRoundTripInEveryBsaFormat) {
    test::TempDir dir;
    for (std::uint32_t code : {0u, 1u, 2u, 3u}) {
        for (bool compress : {false, true}) {
            for (bool embed : {false, true}) {
                SCOPED_TRACE(testing::Message() << "code " << code << " compress " << compress << " embed " << embed);
                bsa::BsaWriter w(code);
                w.set_compress(compress);
                w.set_embed_names(embed);
                w.add("a/empty.txt", Bytes{});
                const std::string dest = dir.file("e.bsa");
                ASSERT_TRUE(std::move(w).write_to(dest));
                auto a = reopen(dest);
                ASSERT_TRUE(a);
                auto r = a->extract("a/empty.txt");
                ASSERT_TRUE(r) << r.error().to_string();
                ASSERT_TRUE(r->has_value());
                EXPECT_TRUE((*r)->bytes().empty());
            }
        }
    }
}

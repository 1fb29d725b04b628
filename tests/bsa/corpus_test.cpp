// The real archives of the corpus, read in place.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "bsa/archive.hpp"
#include "bsa/ba2.hpp"
#include "bsa/hash.hpp"
#include "corpus.hpp"
#include "temp_dir.hpp"
#include "io/byte_reader.hpp"
#include "plugin_builder.hpp"

using namespace orvex;
using orvex::test::Bytes;

namespace {

using test::read_file;

std::unique_ptr<bsa::Archive> open(const std::string& rel) {
    auto a = bsa::open_archive(test::corpus_path("archives/" + rel));
    if (!a) ADD_FAILURE() << rel << ": " << a.error().to_string();
    return a ? std::move(*a) : nullptr;
}

struct Expected {
    std::string archive;
    std::string format;
    std::vector<std::pair<std::string, std::string>> files;  // listed path, loose file beside it
};

std::vector<Expected> plain_archives() {
    std::vector<std::pair<std::string, std::string>> pngs;
    for (int i = 0; i < 18; ++i) {
        const std::string name = fmt::format("character_{:04}.png", i);
        pngs.emplace_back("characters/" + name, "fo4_compression_test/data/characters/" + name);
    }
    pngs.emplace_back("share/license.txt", "fo4_compression_test/data/share/license.txt");
    return {
        {"tes3_read_test/test.bsa", "BSA TES3",
         {{"share/license.txt", "tes3_read_test/share/License.txt"},
          {"characters/character_0000.png", "tes3_read_test/characters/character_0000.png"}}},
        // Both hold their files in a folder named "." (the archive's root), listed by name alone.
        {"tes4_compression_test/test_104.bsa", "BSA TES4/FO3/SSE",
         {{"preview.png", "tes4_compression_test/Preview.png"}, {"license.txt", "tes4_compression_test/License.txt"}}},
        {"tes4_compression_test/test_105.bsa", "BSA TES4/FO3/SSE",
         {{"preview.png", "tes4_compression_test/Preview.png"}, {"license.txt", "tes4_compression_test/License.txt"}}},
        {"fo4_next_gen_test/gnrl_v7.ba2", "BA2 GNRL",
         {{"license.txt", "fo4_next_gen_test/gnrl/License.txt"}, {"samplea.png", "fo4_next_gen_test/gnrl/SampleA.png"}}},
        {"fo4_next_gen_test/gnrl_v8.ba2", "BA2 GNRL",
         {{"license.txt", "fo4_next_gen_test/gnrl/License.txt"}, {"samplea.png", "fo4_next_gen_test/gnrl/SampleA.png"}}},
        {"fo4_compression_test/normal.ba2", "BA2 GNRL", pngs},
        {"fo4_compression_test/xbox.ba2", "BA2 GNRL", pngs},
        // Differs from a good archive only in the record's flags word, which readers ignore.
        {"fo4_invalid_test/invalid_size.ba2", "BA2 GNRL",
         {{"misc/example.txt", "fo4_missing_string_table_test/data/misc/example.txt"}}},
    };
}

TEST(Corpus, ArchivesListAndExtractTheirLooseFiles) {
    ORVEX_REQUIRE_CORPUS("archives");
    for (const auto& ex : plain_archives()) {
        SCOPED_TRACE(ex.archive);
        auto a = open(ex.archive);
        if (!a) continue;
        EXPECT_STREQ(a->format_name(), ex.format.c_str());
        ASSERT_EQ(a->file_count(), ex.files.size());
        for (std::size_t i = 0; i < ex.files.size(); ++i) {
            const auto& [path, loose] = ex.files[i];
            const auto& entry = a->entries()[i];
            EXPECT_EQ(entry.path, path);
            const Bytes want = read_file(test::corpus_path("archives/" + loose));
            ASSERT_FALSE(want.empty()) << loose;
            EXPECT_EQ(entry.uncompressed_size, want.size()) << path;
            // Looked up by the loose file's own spelling, with backslashes and capitals.
            std::string query = loose.substr(loose.find('/') + 1);
            if (ex.archive.starts_with("fo4_compression_test")) query = query.substr(5);  // data/
            if (ex.archive.starts_with("fo4_next_gen_test")) query = query.substr(5);      // gnrl/
            if (ex.archive.starts_with("fo4_invalid_test")) query = "MISC\\Example.TXT";
            std::replace(query.begin(), query.end(), '/', '\\');
            auto r = a->extract(query);
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_TRUE(r->has_value()) << query;
            EXPECT_TRUE(std::ranges::equal((*r)->bytes(), want)) << path;
        }
    }
}

TEST(Corpus, CompressedEntriesListTheirStoredSize) {
    ORVEX_REQUIRE_CORPUS("archives");
    auto bsa104 = open("tes4_compression_test/test_104.bsa");
    auto ba2 = open("fo4_compression_test/normal.ba2");
    ASSERT_TRUE(bsa104 && ba2);
    for (const auto& e : bsa104->entries()) {
        ASSERT_TRUE(e.compressed_size) << e.path;
        EXPECT_LT(*e.compressed_size, e.uncompressed_size + 64) << e.path;
    }
    // The GNRL records store the zlib stream length beside the unpacked length.
    for (const auto& e : ba2->entries()) EXPECT_TRUE(e.compressed_size.has_value()) << e.path;
    auto raw = open("fo4_next_gen_test/gnrl_v8.ba2");
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->entries()[0].compressed_size.has_value());  // license.txt is packed
}

// DX10 textures come back as DDS files: pixel data byte for byte, and the header equal to the
// reference except where the reference holds what the archive does not store.
TEST(Corpus, TexturesRebuildTheirDdsFiles) {
    ORVEX_REQUIRE_CORPUS("archives");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"fo4_dds_test/in.ba2", "fence006_1k_roughness.dds", "fo4_dds_test/Fence006_1K_Roughness.dds"},  // BC7, raw chunks
        {"fo4_chunk_test/in.ba2", "test.dds", "fo4_chunk_test/test.dds"},  // BC1, three zlib chunks
        {"fo4_next_gen_test/dx10_v7.ba2", "fence006_1k_roughness.dds", "fo4_next_gen_test/dx10/Fence006_1K_Roughness.dds"},
        {"fo4_next_gen_test/dx10_v8.ba2", "fence006_1k_roughness.dds", "fo4_next_gen_test/dx10/Fence006_1K_Roughness.dds"},
    };
    for (const auto& [archive, path, loose] : cases) {
        SCOPED_TRACE(archive);
        auto a = open(archive);
        ASSERT_TRUE(a);
        EXPECT_STREQ(a->format_name(), "BA2 DX10");
        ASSERT_EQ(a->file_count(), 1u);
        EXPECT_EQ(a->entries()[0].path, path);
        EXPECT_FALSE(a->entries()[0].compressed_size.has_value());
        const Bytes want = read_file(test::corpus_path("archives/" + loose));
        auto r = a->extract(path);
        ASSERT_TRUE(r && r->has_value());
        const auto got = (*r)->bytes();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(a->entries()[0].uncompressed_size, want.size());
        const std::size_t header = io::load_le<std::uint32_t>(want.data() + 84) == 0x30315844 ? 148 : 128;
        EXPECT_TRUE(std::equal(got.begin() + header, got.end(), want.begin() + header)) << "pixel data";
        // Fields the archive does not store: dwReserved1 (bytes 32..75), where the references
        // carry their writer's tag ("NVT3" at 68), and the DX10 extension's miscFlags2 (bytes
        // 144..147, the alpha mode: 1 "straight" in the references, 0 "unknown" rebuilt).
        // Everything else in the header is rebuilt exactly.
        for (std::size_t i = 0; i < header; ++i) {
            if ((i >= 32 && i < 76) || i >= 144) continue;
            EXPECT_EQ(got[i], want[i]) << "header byte " << i;
        }
    }
}

// ----- stored hashes ----------------------------------------------------------------------

TEST(Corpus, MorrowindHashesMatch) {
    ORVEX_REQUIRE_CORPUS("archives/tes3_read_test/test.bsa");
    const Bytes b = read_file(test::corpus_path("archives/tes3_read_test/test.bsa"));
    const auto h = io::load_le<std::uint32_t>(b.data() + 4);
    const auto n = io::load_le<std::uint32_t>(b.data() + 8);
    std::size_t name_at = 12 + 12 * n;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string name(reinterpret_cast<const char*>(b.data() + name_at));
        name_at += name.size() + 1;
        EXPECT_EQ(bsa::load_tes3_hash(b.data() + 12 + h + 8 * i), bsa::hash_tes3_name(name)) << name;
    }
}

TEST(Corpus, Tes4HashesMatch) {
    ORVEX_REQUIRE_CORPUS("archives");
    for (const char* rel : {"tes4_compression_test/test_104.bsa", "tes4_compression_test/test_105.bsa"}) {
        SCOPED_TRACE(rel);
        const Bytes b = read_file(test::corpus_path(std::string("archives/") + rel));
        const auto version = io::load_le<std::uint32_t>(b.data() + 4);
        const auto folders = io::load_le<std::uint32_t>(b.data() + 16);
        const std::size_t record = version == 105 ? 24 : 16;
        // Folder blocks, then the file names in the same order as the file records.
        std::size_t at = 36 + record * folders;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> file_hashes;  // (stored, folder index)
        std::vector<std::string> folder_names;
        for (std::uint32_t f = 0; f < folders; ++f) {
            const std::uint8_t len = b[at];
            folder_names.emplace_back(reinterpret_cast<const char*>(b.data() + at + 1), len - 1);
            at += 1 + len;
            const auto count = io::load_le<std::uint32_t>(b.data() + 36 + record * f + 8);
            EXPECT_EQ(io::load_le<std::uint64_t>(b.data() + 36 + record * f), bsa::hash_tes4_file(folder_names.back(), ""));
            for (std::uint32_t i = 0; i < count; ++i, at += 16) file_hashes.emplace_back(io::load_le<std::uint64_t>(b.data() + at), f);
        }
        for (const auto& [stored, folder] : file_hashes) {
            const std::string name(reinterpret_cast<const char*>(b.data() + at));
            at += name.size() + 1;
            const auto dot = name.rfind('.');
            EXPECT_EQ(stored, bsa::hash_tes4_file(name.substr(0, dot), name.substr(dot))) << name;
        }
    }
}

TEST(Corpus, Ba2HashesMatch) {
    ORVEX_REQUIRE_CORPUS("archives");
    for (const char* rel : {"fo4_next_gen_test/gnrl_v8.ba2", "fo4_compression_test/normal.ba2", "fo4_dds_test/in.ba2",
                            "fo4_chunk_test/in.ba2", "fo4_next_gen_test/dx10_v7.ba2"}) {
        SCOPED_TRACE(rel);
        const Bytes b = read_file(test::corpus_path(std::string("archives/") + rel));
        auto a = open(rel);
        ASSERT_TRUE(a);
        const bool general = std::string_view(reinterpret_cast<const char*>(b.data() + 8), 4) == "GNRL";
        std::size_t at = 24;
        for (const auto& e : a->entries()) {
            const std::string path(e.path);
            const auto slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
            const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
            const auto dot = file.rfind('.');
            EXPECT_EQ(io::load_le<std::uint32_t>(b.data() + at), bsa::hash_fo4(file.substr(0, dot))) << path;
            // The extension is stored as text without its dot, not hashed.
            std::string ext = file.substr(dot + 1);
            ext.resize(4, '\0');
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + at + 4), 4), ext) << path;
            EXPECT_EQ(io::load_le<std::uint32_t>(b.data() + at + 8), bsa::hash_fo4(dir)) << path;
            at += general ? 36 : 24 + 24 * b[at + 13];
        }
    }
}

// ----- broken archives --------------------------------------------------------------------

TEST(Corpus, BrokenArchivesFailWithTheirReason) {
    ORVEX_REQUIRE_CORPUS("archives");
    const std::string no_names = "corrupt archive: archive flags 0x0 say it holds no folder or file names; it cannot be listed";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tes3_invalid_test/invalid_magic.bsa", "invalid archive magic: [0, 2, 0, 0]"},
        {"tes4_invalid_test/invalid_magic.bsa", "invalid archive magic: [66, 65, 50, 0]"},
        {"tes4_invalid_test/invalid_version.bsa", "unsupported archive version: 0x2a"},
        {"tes4_invalid_test/invalid_exhausted.bsa", no_names},
        {"tes4_invalid_test/invalid_size.bsa", no_names},
        {"fo4_invalid_test/invalid_magic.ba2", "invalid archive magic: [66, 76, 65, 72]"},
        {"fo4_invalid_test/invalid_version.ba2", "unsupported archive version: 0x101"},
        {"fo4_invalid_test/invalid_format.ba2", "unsupported BA2 sub-type: [66, 76, 65, 72]"},
        {"fo4_invalid_test/invalid_sentinel.ba2", "corrupt archive: GNRL record 0: expected tail 0xbaadf00d, got 0xdeadbeef"},
        {"fo4_invalid_test/invalid_exhausted.ba2",
         "corrupt archive: name table entry 0 length out of bounds at 14757395258967641292"},
        {"fo4_missing_string_table_test/in.ba2",
         "corrupt archive: name table offset is 0 (the archive stores no file names)"},
    };
    for (const auto& [rel, text] : cases) {
        auto a = bsa::open_archive(test::corpus_path("archives/" + rel));
        ASSERT_FALSE(a) << rel;
        EXPECT_EQ(a.error().to_string(), text) << rel;
    }
    // The Morrowind archive whose hash-table offset points far past the end opens (the data
    // section is only located) and fails when its file is extracted.
    auto a = bsa::open_archive(test::corpus_path("archives/tes3_invalid_test/invalid_exhausted.bsa"));
    ASSERT_TRUE(a);
    ASSERT_EQ((*a)->file_count(), 1u);
    EXPECT_EQ((*a)->entries()[0].path, "misc/hello.txt");
    auto r = (*a)->extract("misc/hello.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "corrupt archive: TES3 file data out of bounds at offset 3435973856");
}

}  // namespace

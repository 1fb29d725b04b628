// Readers on archives built by the tests: layouts, sizes, lookups, and every failure.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "archive_bytes.hpp"
#include "bsa/archive.hpp"
#include "bsa/dds.hpp"
#include "io/byte_reader.hpp"
#include "plugin_builder.hpp"

namespace {
namespace reader_cases {

using namespace orvex;
using namespace orvex::test;

bsa::BsaResult<std::unique_ptr<bsa::Archive>> open(Bytes b) { return bsa::open_archive(io::MappedFile::from_bytes(std::move(b))); }

std::unique_ptr<bsa::Archive> must_open(Bytes b) {
    auto a = open(std::move(b));
    if (!a) ADD_FAILURE() << a.error().to_string();
    return a ? std::move(*a) : nullptr;
}

std::string open_error(Bytes b) {
    auto a = open(std::move(b));
    return a ? "opened" : a.error().to_string();
}

// Extracted bytes, or the error text, or "absent".
std::string extract(const bsa::Archive& a, std::string_view path) {
    auto r = a.extract(path);
    if (!r) return "error: " + r.error().to_string();
    if (!*r) return "absent";
    auto b = (*r)->bytes();
    return std::string(b.begin(), b.end());
}

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + (i * seed + i / 7) % 26);
    return b;
}

std::string s(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every prefix of a valid archive either fails to open with an error or opens; extraction of
// every entry then answers without crashing. Run under ASan this also shows nothing is read
// outside the file.
void every_prefix_is_safe(const Bytes& full) {
    for (std::size_t n = 0; n < full.size(); ++n) {
        auto a = open(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
        if (!a) continue;
        for (const auto& e : (*a)->entries()) (void)(*a)->extract(e.path);
    }
}

// ----- detection --------------------------------------------------------------------------

TEST(Detect, TooSmallUnknownAndVersionTexts) {
    EXPECT_EQ(open_error({1, 2, 3}), "corrupt archive: file too small to detect archive format");
    EXPECT_EQ(open_error({}), "corrupt archive: file too small to detect archive format");
    EXPECT_EQ(open_error({'B', 'S', 'A', 0, 1, 2, 3}), "corrupt archive: file too small to be a BSA");
    EXPECT_EQ(open_error({0, 1, 0, 0, 1, 2, 3}), "corrupt archive: file too small to be a BSA");
    EXPECT_EQ(open_error(str("ZIP!ZIP!")), "invalid archive magic: [90, 73, 80, 33]");
    EXPECT_EQ(open_error(cat({str(std::string("BSA\0", 4)), le32(106), Bytes(28, 0)})), "unsupported archive version: 0x6a");
    EXPECT_EQ(open_error(str("BTDX")), "corrupt archive: file too small to be a BA2");
    auto missing = bsa::open_archive("/nonexistent/dir/x.bsa");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("I/O error: I/O error: No such file or directory"))
        << missing.error().to_string();
}

// ----- Morrowind --------------------------------------------------------------------------

TEST(Tes3, ListsAndExtractsAsViews) {
    auto a = must_open(tes3_archive({{"Meshes\\A.NIF", str("first")}, {"empty.txt", {}}, {"meshes/a.nif", str("second")}}));
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->format_name(), "BSA TES3");
    ASSERT_EQ(a->file_count(), 3u);
    EXPECT_EQ(a->entries()[0].path, "meshes/a.nif");
    EXPECT_EQ(a->entries()[0].uncompressed_size, 5u);
    EXPECT_FALSE(a->entries()[0].compressed_size);
    // Equal paths both stay listed; lookups find the later one.
    EXPECT_EQ(extract(*a, "MESHES\\a.nif"), "second");
    EXPECT_EQ(extract(*a, "empty.txt"), "");
    EXPECT_EQ(extract(*a, "nothing"), "absent");
    auto r = a->extract("empty.txt");
    EXPECT_FALSE((*r)->is_owned());
    EXPECT_EQ(a->entries()[1].uncompressed_size, 0u);
}

TEST(Tes3, EmptyArchiveAndUnterminatedLastName) {
    auto empty = must_open(cat({u8s({0, 1, 0, 0}), le32(0), le32(0)}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->file_count(), 0u);
    EXPECT_EQ(extract(*empty, "a"), "absent");

    Bytes b = tes3_archive({{"a.txt", {}}, {"last.txt", {}}});
    b.resize(b.size() - 1 - 16);  // drop the hashes and the last name's NUL
    auto a = must_open(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->entries()[1].path, "last.txt");
}

TEST(Tes3, CorruptDirectories) {
    // Records cut short: the error names where the missing field starts.
    EXPECT_EQ(open_error(cat({u8s({0, 1, 0, 0}), le32(0), le32(2), le32(1), le32(0), le32(1)})),
              "I/O error: Unexpected end of data at offset 24");
    // Name offsets cut short.
    EXPECT_EQ(open_error(cat({u8s({0, 1, 0, 0}), le32(0), le32(2), Bytes(16, 0), le32(0), u8s({0, 0})})),
              "I/O error: Unexpected end of data at offset 32");
    // A name starting at the end of the file.
    EXPECT_EQ(open_error(cat({u8s({0, 1, 0, 0}), le32(0), le32(2), Bytes(16, 0), Bytes(8, 0), zstr("a")})),
              "I/O error: Unexpected end of data at offset 38");
    EXPECT_EQ(open_error(tes3_archive({{"bad\xFF.txt", {}}})), "corrupt archive: non-UTF-8 file name");
    // A huge count in a small file fails without reserving for it.
    EXPECT_EQ(open_error(cat({u8s({0, 1, 0, 0}), le32(0), le32(0xFFFFFFFF), Bytes(8, 0)})),
              "I/O error: Unexpected end of data at offset 20");
    // Data past the end opens and fails on extraction, naming where the data would start.
    Bytes b = tes3_archive({{"a.txt", str("abcd")}});
    b.resize(b.size() - 2);
    auto a = must_open(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(extract(*a, "a.txt"), fmt::format("error: corrupt archive: TES3 file data out of bounds at offset {}", b.size() - 2));
    every_prefix_is_safe(tes3_archive({{"dir\\a.txt", str("abcd")}, {"b", str("xyz")}}));
}

// ----- TES4 family ------------------------------------------------------------------------

constexpr std::uint32_t kNames = 0x3;

TEST(Tes4, RawAndCompressedInEveryVersion) {
    const Bytes big = pattern(70000);
    for (std::uint32_t version : {103u, 104u, 105u}) {
        SCOPED_TRACE(version);
        auto a = must_open(tes4_archive(version, kNames,
                                        {{"Textures\\Sky", {{"Clouds.DDS", str("raw bytes")}, {"z.bin", tes4_compressed(big, version), true}}},
                                         {"", {{"root.txt", str("root")}}}}));
        ASSERT_TRUE(a);
        EXPECT_STREQ(a->format_name(), "BSA TES4/FO3/SSE");
        ASSERT_EQ(a->file_count(), 3u);
        EXPECT_EQ(a->entries()[0].path, "textures/sky/clouds.dds");
        EXPECT_EQ(a->entries()[1].path, "textures/sky/z.bin");
        EXPECT_EQ(a->entries()[2].path, "root.txt");  // empty folder name: the bare file name
        EXPECT_EQ(extract(*a, "textures\\sky\\clouds.dds"), "raw bytes");
        EXPECT_EQ(extract(*a, "Textures/Sky/Z.bin"), s(big));
        EXPECT_EQ(extract(*a, "root.txt"), "root");
        // A compressed file lists its stored length and the length it inflates to.
        const Bytes stored = tes4_compressed(big, version);
        EXPECT_EQ(a->entries()[1].compressed_size, stored.size());
        EXPECT_EQ(a->entries()[1].uncompressed_size, big.size());
        EXPECT_FALSE(a->entries()[0].compressed_size);
        EXPECT_EQ(a->entries()[0].uncompressed_size, 9u);
    }
}

TEST(Tes4, DefaultCompressionAndToggleBit) {
    const Bytes data = pattern(300);
    // Flag 0x4: files are compressed unless bit 30 says otherwise.
    auto a = must_open(tes4_archive(104, kNames | 0x4, {{"f", {{"packed", tes4_compressed(data, 104)}, {"raw", str("plain"), true}}}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(extract(*a, "f/packed"), s(data));
    EXPECT_EQ(extract(*a, "f/raw"), "plain");
    EXPECT_TRUE(a->entries()[0].compressed_size);
    EXPECT_FALSE(a->entries()[1].compressed_size);
}

TEST(Tes4, EmbeddedNamesOnlyFrom104) {
    const Bytes stored = tes4_embed("f\\a.txt", str("DATA"));
    auto v104 = must_open(tes4_archive(104, kNames | 0x100, {{"f", {{"a.txt", stored}}}}));
    auto v103 = must_open(tes4_archive(103, kNames | 0x100, {{"f", {{"a.txt", stored}}}}));
    ASSERT_TRUE(v104 && v103);
    EXPECT_EQ(extract(*v104, "f/a.txt"), "DATA");
    EXPECT_EQ(v104->entries()[0].uncompressed_size, 4u);
    EXPECT_EQ(extract(*v103, "f/a.txt"), s(stored));
    EXPECT_EQ(v103->entries()[0].uncompressed_size, stored.size());

    // Embedded name and compression together (Skyrim SE).
    const Bytes data = pattern(5000);
    auto v105 = must_open(tes4_archive(105, kNames | 0x4 | 0x100, {{"f", {{"b.bin", tes4_embed("f\\b.bin", tes4_compressed(data, 105))}}}}));
    ASSERT_TRUE(v105);
    EXPECT_EQ(extract(*v105, "f/b.bin"), s(data));
    EXPECT_EQ(v105->entries()[0].uncompressed_size, 5000u);
}

TEST(Tes4, NonAsciiNamesFindTheirOwnEntry) {
    auto a = must_open(tes4_archive(104, kNames, {{"Caf\xC3\x89", {{"N\xC3\x89.txt", str("x")}}}}));
    ASSERT_TRUE(a);
    const std::string listed(a->entries()[0].path);
    EXPECT_EQ(listed, "caf\xC3\x89/n\xC3\x89.txt");
    EXPECT_EQ(extract(*a, listed), "x");
    EXPECT_EQ(extract(*a, "CAF\xC3\x89\\N\xC3\x89.TXT"), "x");
}

TEST(Tes4, DirectoryFailures) {
    EXPECT_EQ(open_error(tes4_archive(104, 0, {{"f", {{"a", str("x")}}}})),
              "corrupt archive: archive flags 0x0 say it holds no folder or file names; it cannot be listed");
    EXPECT_EQ(open_error(tes4_archive(104, 0x1, {{"f", {{"a", str("x")}}}})),
              "corrupt archive: archive flags 0x1 say it holds no folder or file names; it cannot be listed");
    Bytes far = tes4_archive(104, kNames, {});
    far[8] = 0xFF;
    EXPECT_EQ(open_error(far), "corrupt archive: folders_offset out of bounds");
    EXPECT_EQ(open_error(tes4_archive(104, kNames, {{"bad\xC0", {{"a", {}}}}})), "corrupt archive: non-UTF-8 folder name");
    EXPECT_EQ(open_error(tes4_archive(104, kNames, {{"f", {{"bad\xC0", {}}}}})), "corrupt archive: non-UTF-8 file name");
    // Cut short: offsets in the header and the file names block count from the start of the
    // file, offsets in the folder records and blocks from the folder-record offset (36 here).
    const Bytes one = tes4_archive(104, kNames, {{"f", {{"a", str("x")}}}});  // names block at 71
    Bytes huge = tes4_archive(105, kNames, {});
    huge[16] = huge[17] = huge[18] = huge[19] = 0xFF;  // a huge folder count in a small file
    const std::vector<std::pair<Bytes, std::string>> cut = {
        {Bytes(one.begin(), one.begin() + 30), "I/O error: Unexpected end of data at offset 28"},
        {huge, "I/O error: Unexpected end of data at offset 0"},
        {Bytes(one.begin(), one.begin() + 46), "I/O error: Unexpected end of data at offset 8"},   // file count
        {Bytes(one.begin(), one.begin() + 53), "I/O error: Unexpected end of data at offset 17"},  // folder name
        {Bytes(one.begin(), one.begin() + 60), "I/O error: Unexpected end of data at offset 19"},  // file record
        {Bytes(one.begin(), one.begin() + 71), "I/O error: Unexpected end of data at offset 71"},  // file name
    };
    for (const auto& [bytes, text] : cut) EXPECT_EQ(open_error(bytes), text) << bytes.size();
    every_prefix_is_safe(tes4_archive(104, kNames | 0x100, {{"d", {{"a.txt", tes4_embed("d\\a.txt", str("abc"))},
                                                                   {"b", tes4_compressed(pattern(100), 104), true}}}}));
    every_prefix_is_safe(tes4_archive(105, kNames, {{"d", {{"a.txt", str("abc")}}}, {"e", {{"z", tes4_compressed(pattern(100), 105), true}}}}));
}

TEST(Tes4, ExtractionFailuresLeaveTheArchiveUsable) {
    const Bytes z = tes4_compressed(pattern(100), 104);
    Bytes bad_stream = z;
    bad_stream[6] ^= 0xFF;
    bad_stream.back() ^= 0xFF;
    auto a = must_open(tes4_archive(104, kNames | 0x100,
                                    {{"f",
                                      {{"good", tes4_embed("n", str("ok"))},
                                       {"long", u8s({3, 'a', 'b'})},                  // name longer than the data
                                       {"small", tes4_embed("n", u8s({1, 2})), true},  // compressed, under 4 bytes
                                       {"stream", tes4_embed("n", bad_stream), true},
                                       {"far", str("xx"), false, 0x7FFFFFFF}}}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(extract(*a, "f/long"), "error: corrupt archive: embed name larger than file data");
    EXPECT_EQ(extract(*a, "f/small"), "error: corrupt archive: compressed file too small");
    EXPECT_EQ(extract(*a, "f/stream"), "error: I/O error: Decompression failed: corrupt deflate stream");
    EXPECT_EQ(extract(*a, "f/far"), "error: corrupt archive: file data offset 2147483647 out of bounds");
    EXPECT_EQ(extract(*a, "f/good"), "ok");

    // Offsets at the very end of the file, and data running past it.
    Bytes b = tes4_archive(104, kNames, {{"f", {{"end", str("abcd")}, {"packed", u8s({9, 9, 9, 9, 9, 9}), true}}}});
    const std::uint32_t size = static_cast<std::uint32_t>(b.size());
    auto at_end = must_open(tes4_archive(104, kNames, {{"f", {{"end", str("abcd"), false, size + 15}}}}));
    ASSERT_TRUE(at_end);
    EXPECT_EQ(extract(*at_end, "f/end"), fmt::format("error: corrupt archive: file data offset {} out of bounds", size + 15));
    b.resize(b.size() - 1);
    auto cut = must_open(b);
    ASSERT_TRUE(cut);
    EXPECT_EQ(extract(*cut, "f/packed"), "error: corrupt archive: compressed data out of bounds");
    Bytes c = tes4_archive(104, kNames, {{"f", {{"raw", str("abcd")}}}});
    c.resize(c.size() - 1);
    auto cut_raw = must_open(c);
    ASSERT_TRUE(cut_raw);
    EXPECT_EQ(extract(*cut_raw, "f/raw"),
              fmt::format("error: corrupt archive: file data [{}..{}] out of bounds", c.size() - 3, c.size() + 1));
    Bytes d = tes4_archive(104, kNames, {{"f", {{"p", Bytes{1, 2, 3, 4, 5}, true}}}});
    d.resize(d.size() - 3);
    auto cut_len = must_open(d);
    ASSERT_TRUE(cut_len);
    EXPECT_EQ(extract(*cut_len, "f/p"), "error: corrupt archive: uncompressed size read out of bounds");
}

// ----- BA2 --------------------------------------------------------------------------------

TEST(Ba2, GeneralFilesRawAndPacked) {
    const Bytes data = pattern(9000);
    for (std::uint32_t version : {1u, 7u, 8u}) {
        auto a = must_open(ba2_gnrl(version, {ba2_file("Meshes\\Raw.NIF", str("raw"), false), ba2_file("meshes/packed.bin", data, true)}));
        ASSERT_TRUE(a);
        EXPECT_STREQ(a->format_name(), "BA2 GNRL");
        EXPECT_EQ(a->entries()[0].path, "meshes/raw.nif");
        EXPECT_FALSE(a->entries()[0].compressed_size);
        EXPECT_EQ(a->entries()[1].compressed_size, zlib_compress(data).size());
        EXPECT_EQ(a->entries()[1].uncompressed_size, 9000u);
        auto raw = a->extract("MESHES/RAW.NIF");
        ASSERT_TRUE(raw && *raw);
        EXPECT_FALSE((*raw)->is_owned());
        EXPECT_EQ(extract(*a, "meshes\\packed.bin"), s(data));
    }
    EXPECT_EQ(open_error(ba2_gnrl(2, {})), "unsupported archive version: 0x2");
}

TEST(Ba2, EmptyArchivesAndDuplicates) {
    for (const char* kind : {"GNRL", "DX10"}) {
        auto a = must_open(ba2_header(1, kind, 0, 0));
        ASSERT_TRUE(a) << kind;
        EXPECT_EQ(a->file_count(), 0u);
    }
    auto a = must_open(ba2_gnrl(1, {ba2_file("A\\B.txt", str("one"), false), ba2_file("a/b.TXT", str("two"), false)}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->file_count(), 2u);
    EXPECT_EQ(a->entries()[0].path, a->entries()[1].path);
    EXPECT_EQ(extract(*a, "A\\B.txt"), "two");
    EXPECT_EQ(extract(*a, "a/c.txt"), "absent");
}

TEST(Ba2, GeneralFailures) {
    Bytes few = ba2_header(1, "GNRL", 2, 24);
    append(few, Bytes(36, 0));
    EXPECT_EQ(open_error(few), "corrupt archive: GNRL file records out of bounds");
    Bytes tail = ba2_gnrl(1, {ba2_file("a", str("x"), false), ba2_file("b", str("y"), false)});
    tail[24 + 36 + 32] = 0x0D + 1;
    EXPECT_EQ(open_error(tail), "corrupt archive: GNRL record 1: expected tail 0xbaadf00d, got 0xbaadf00e");
    Bytes no_table = ba2_gnrl(1, {ba2_file("a", str("x"), false)});
    std::fill(no_table.begin() + 16, no_table.begin() + 24, 0);
    EXPECT_EQ(open_error(no_table), "corrupt archive: name table offset is 0 (the archive stores no file names)");
    Bytes cut_name = ba2_gnrl(1, {ba2_file("abc", str("x"), false)});
    cut_name.pop_back();
    EXPECT_EQ(open_error(cut_name), "corrupt archive: name table entry 0 string out of bounds");
    Bytes bad_name = ba2_gnrl(1, {ba2_file("ab\xFF", str("x"), false)});
    EXPECT_EQ(open_error(bad_name), "corrupt archive: name table entry 0 non-UTF-8");
    EXPECT_EQ(open_error(ba2_header(1, "GNRL", 0, 0).size() ? cat({ba2_header(1, "GNRX", 0, 0)}) : Bytes{}),
              "unsupported BA2 sub-type: [71, 78, 82, 88]");

    // Extraction: stored ranges past the end, and a bad stream.
    Bytes b = ba2_gnrl(1, {ba2_file("raw", str("abc"), false), ba2_file("z", pattern(50), true)});
    const std::size_t rec1 = 24 + 36;
    io::store_le<std::uint64_t>(b.data() + 24 + 16, b.size() - 1);
    auto a = must_open(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(extract(*a, "raw"), fmt::format("error: corrupt archive: GNRL file data [{}..{}] out of bounds", b.size() - 1, b.size() + 2));
    Bytes c = b;
    io::store_le<std::uint64_t>(c.data() + rec1 + 16, 0xFFFFFFFFFFFFFFF0ull);
    auto wrap = must_open(c);
    ASSERT_TRUE(wrap);
    const std::uint32_t packed = io::load_le<std::uint32_t>(c.data() + rec1 + 24);
    EXPECT_EQ(extract(*wrap, "z"), fmt::format("error: corrupt archive: GNRL compressed data [{}..{}] out of bounds",
                                               0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFF0ull + packed));
    Bytes d = ba2_gnrl(1, {ba2_file("z", pattern(50), true)});
    d[24 + 36 + 3] ^= 0x55;
    auto bad = must_open(d);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(extract(*bad, "z").starts_with("error: I/O error: Decompression failed")) << extract(*bad, "z");
    every_prefix_is_safe(ba2_gnrl(8, {ba2_file("d/a.txt", str("abc"), false), ba2_file("d/b", pattern(80), true)}));
}

TEST(Ba2, TexturesRebuildDdsImages) {
    const Bytes mip0 = pattern(64, 3), mip1 = pattern(16, 5);
    Ba2Texture t{"Textures\\Sky.DDS", 8, 8, 2, 71, 0, 0, {ba2_chunk(mip0, true), ba2_chunk(mip1, false)}};
    Ba2Texture empty{"empty.dds", 4, 4, 1, 98, 0, 0, {}};
    Ba2Texture cube{"cube.dds", 4, 4, 1, 71, 1, 8, {ba2_chunk(pattern(48), false)}};
    Ba2Texture cube_byte_only{"flat1.dds", 4, 4, 1, 71, 1, 0, {ba2_chunk(pattern(8), false)}};
    Ba2Texture tile_byte_only{"flat2.dds", 4, 4, 1, 71, 0, 8, {ba2_chunk(pattern(8), false)}};
    auto a = must_open(ba2_dx10(7, {t, empty, cube, cube_byte_only, tile_byte_only}));
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->format_name(), "BA2 DX10");
    EXPECT_EQ(a->entries()[0].path, "textures/sky.dds");
    EXPECT_FALSE(a->entries()[0].compressed_size);
    EXPECT_EQ(a->entries()[0].uncompressed_size, 128u + 64 + 16);
    const auto header = bsa::build_dds_header(8, 8, 2, 71, 0);
    EXPECT_EQ(extract(*a, "textures/sky.dds"), s(Bytes(header.span().begin(), header.span().end())) + s(mip0) + s(mip1));

    // No chunks: the header alone.
    EXPECT_EQ(a->entries()[1].uncompressed_size, 148u);
    EXPECT_EQ(extract(*a, "empty.dds").size(), 148u);
    // Only flags 0x0801 make a cube map.
    const auto caps2 = [&](const char* path) { return io::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(extract(*a, path).data()) + 112); };
    EXPECT_EQ(caps2("cube.dds"), 0xFE00u);
    EXPECT_EQ(caps2("flat1.dds"), 0u);
    EXPECT_EQ(caps2("flat2.dds"), 0u);
}

TEST(Ba2, TextureFailures) {
    // A huge count in a small file fails at the first name, reserving nothing for the count.
    EXPECT_EQ(open_error(cat({ba2_header(1, "DX10", 0xFFFFFFFF, 24), le16(1), str("a")})),
              "corrupt archive: DX10 name table entry 1 out of bounds at 27");
    Bytes cut_name = ba2_dx10(1, {{"abc", 4, 4, 1, 71, 0, 0, {}}});
    cut_name.pop_back();
    EXPECT_EQ(open_error(cut_name), "corrupt archive: DX10 name table entry 0 string out of bounds");
    EXPECT_EQ(open_error(ba2_dx10(1, {{"\xFF", 4, 4, 1, 71, 0, 0, {}}})), "corrupt archive: DX10 name table entry 0 non-UTF-8");
    // Records past the end (names placed first so that they read).
    EXPECT_EQ(open_error(cat({ba2_header(1, "DX10", 1, 48), Bytes(13, 0), u8s({1}), Bytes(10, 0), ba2_names({"a"})})),
              "corrupt archive: DX10 record 0 chunk 0 out of bounds");
    Bytes tail = ba2_dx10(1, {{"a", 4, 4, 1, 71, 0, 0, {ba2_chunk(pattern(8), false), ba2_chunk(pattern(8), false)}}});
    tail[24 + 24 + 24 + 20] = 0;
    EXPECT_EQ(open_error(tail), "corrupt archive: DX10 record 0 chunk 1: bad tail 0xbaadf000");
    Bytes header_cut = cat({ba2_header(1, "DX10", 1, 24), ba2_names({"abcdefghijklmnopqrst"})});
    EXPECT_EQ(open_error(header_cut), "corrupt archive: DX10 record 0 header out of bounds at 24");

    // Extraction: chunk ranges past the end.
    Bytes b = ba2_dx10(1, {{"a", 4, 4, 1, 71, 0, 0, {ba2_chunk(pattern(8), false), ba2_chunk(pattern(500), true)}}});
    Bytes raw_far = b, packed_far = b;
    io::store_le<std::uint64_t>(raw_far.data() + 48, b.size());
    io::store_le<std::uint64_t>(packed_far.data() + 72, ~0ull);
    auto a1 = must_open(raw_far);
    auto a2 = must_open(packed_far);
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(extract(*a1, "a"), "error: corrupt archive: DX10 chunk 0 data out of bounds");
    EXPECT_EQ(extract(*a2, "a"), "error: corrupt archive: DX10 chunk 1 compressed data out of bounds");
    every_prefix_is_safe(b);
}

// Peak virtual memory of the process (kB), from /proc/self/status.
std::uint64_t vm_peak_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmPeak:")) return std::stoull(line.substr(7));
    }
    return 0;
}

TEST(Ba2, TextureExtractionReservesOnlyWhatTheFileCanHold) {
    // Chunks declaring ~4 GiB each whose stored ranges lie outside a file of a few hundred
    // bytes: extraction fails at the first one without reserving memory for the declared sizes.
    Ba2Texture t{"a", 4, 4, 1, 71, 0, 0, {}};
    for (int c = 0; c < 255; ++c) t.chunks.push_back({pattern(8), 0, 0xFFFFFFF0u});
    Ba2Texture packed{"b", 4, 4, 1, 71, 0, 0, {}};
    for (int c = 0; c < 255; ++c) packed.chunks.push_back({pattern(8), 0xFFFFFFF0u, 0xFFFFFFF0u});
    auto a = must_open(ba2_dx10(1, {t, packed}));
    ASSERT_TRUE(a);
    const std::uint64_t before = vm_peak_kib();
    EXPECT_EQ(extract(*a, "a"), "error: corrupt archive: DX10 chunk 0 data out of bounds");
    EXPECT_EQ(extract(*a, "b"), "error: corrupt archive: DX10 chunk 0 compressed data out of bounds");
    EXPECT_LT(vm_peak_kib() - before, 64u * 1024) << "kB of address space taken by a failed extraction";
}

}  // namespace reader_cases
}  // namespace

// The archive writers through the C interface: argument checks and their texts, consumption,
// ownership, and archives that reopen with orvex_archive_open.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvex.h"
#include "owned.hpp"
#include "temp_dir.hpp"

namespace {
namespace archive_writer_capi_cases {

using Bytes = std::vector<std::uint8_t>;
// The five payload bytes. Some tests pass the same pointer with a length of 0 or 3 to store an
// empty file or a prefix of these bytes.
const std::uint8_t kData[] = {'h', 'e', 'l', 'l', 'o'};
// 0xFF is never valid in UTF-8; the trailing 0 ends the array as a C string.
const char kBadUtf8[] = {'a', '\xff', 'b', 0};

using orvex::test::last_error;
using orvex::test::read_file;


// Opens the archive afresh, extracts one path and frees both the buffer and the handle. If the
// open or the extraction fails, it records a test failure and returns an empty vector instead of
// stopping the test.
Bytes extract(const std::string& archive, const char* path) {
    OrvexArchive* a = orvex_archive_open(archive.c_str());
    if (!a) {
        ADD_FAILURE() << last_error();
        return {};
    }
    std::size_t len = 0;
    std::uint8_t* p = orvex_archive_extract(a, path, &len);
    EXPECT_NE(p, nullptr) << path << ": " << last_error();
    // Guards the copy against a NULL result, so a failed extraction gives an empty vector.
    Bytes out(p, p + (p ? len : 0));
    orvex_bytes_free(p, len);
    orvex_archive_free(a);
    return out;
}

// A 4x4 BC1 texture with one mip.
Bytes small_dds() {
    // A 128-byte zeroed header: the 4-byte "DDS " magic followed by the 124-byte DDS header
    // structure.
    Bytes b(128, 0);
    auto put = [&](std::size_t o, std::uint32_t v) { std::memcpy(b.data() + o, &v, 4); };
    std::memcpy(b.data(), "DDS ", 4);
    // The header-size field, which the DDS format fixes at 124.
    put(4, 124);
    // Height at 12 and width at 16, both 4. These are the 8 bytes that the Textures test compares
    // after extraction.
    put(12, 4);
    put(16, 4);
    // The mip count, 1.
    put(28, 1);
    // The pixel-format flag saying that the format is named by the four-character code written at
    // offset 84.
    put(80, 0x4);
    std::memcpy(b.data() + 84, "DXT1", 4);
    // One 4x4 BC1 block takes 8 bytes, so the whole file is 136 bytes.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

TEST(BsaWriterCapi, ArgumentChecksAndTheirTexts) {
    // The constructor takes a version code; this one, 2, is written successfully at the end of the
    // test.
    OrvexBsaWriter* w = orvex_bsa_writer_new(2);
    ASSERT_NE(w, nullptr);
    // Each call is made in turn; none of them consumes the writer.
    struct Case {
        // Writer calls return 0 on success and -1 on failure, with the failure text left in the
        // error slot.
        std::function<int32_t()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { return orvex_bsa_writer_add(nullptr, "a", kData, 5); }, "null pointer passed to orvex_bsa_writer_add: w"},
        {[&] { return orvex_bsa_writer_add(w, nullptr, kData, 5); }, "null pointer passed to orvex_bsa_writer_add/path: path"},
        {[&] { return orvex_bsa_writer_add(w, "a", nullptr, 0); }, "null pointer passed to orvex_bsa_writer_add/data: data"},
        {[&] { return orvex_bsa_writer_set_compress(nullptr, true); }, "null pointer passed to orvex_bsa_writer_set_compress: w"},
        {[&] { return orvex_bsa_writer_set_embed_names(nullptr, true); },
         "null pointer passed to orvex_bsa_writer_set_embed_names: w"},
        {[&] { return orvex_bsa_writer_write_to(nullptr, "x"); }, "null pointer passed to orvex_bsa_writer_write_to: w"},
        {[&] { return orvex_bsa_writer_write_to(w, nullptr); }, "null pointer passed to orvex_bsa_writer_write_to/dest: dest"},
    };
    // Exact equality is used here; the UTF-8 checks below match only a prefix, since their
    // messages go on to describe the bad sequence.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(last_error(), c.text);
    }
    EXPECT_EQ(orvex_bsa_writer_add(w, kBadUtf8, kData, 5), -1);
    EXPECT_TRUE(last_error().starts_with("invalid UTF-8 in orvex_bsa_writer_add: ")) << last_error();
    EXPECT_EQ(orvex_bsa_writer_write_to(w, kBadUtf8), -1);
    EXPECT_TRUE(last_error().starts_with("invalid UTF-8 in orvex_bsa_writer_write_to: ")) << last_error();

    // None of those consumed the writer: a valid write still succeeds.
    orvex::test::TempDir dir;
    // Mixed case and a backslash; extract() below finds the file under the lower-case,
    // forward-slash path.
    EXPECT_EQ(orvex_bsa_writer_add(w, "Textures\\Sky.DDS", kData, 5), 0);
    // A length of 0 stores an empty file, but the data pointer must still be non-NULL: the case
    // above shows a NULL data pointer is rejected even with length 0.
    EXPECT_EQ(orvex_bsa_writer_add(w, "empty.txt", kData, 0), 0);
    EXPECT_EQ(orvex_bsa_writer_write_to(w, dir.file("t.bsa").c_str()), 0);
    EXPECT_EQ(extract(dir.file("t.bsa"), "textures/sky.dds"), Bytes(kData, kData + 5));
    orvex_bsa_writer_free(w);
    // Freeing NULL is accepted, the same as for archive handles.
    orvex_bsa_writer_free(nullptr);
}

TEST(BsaWriterCapi, AWriteConsumesTheWriterWhateverItsOutcome) {
    orvex::test::TempDir dir;
    OrvexBsaWriter* w = orvex_bsa_writer_new(1);
    // Writing with no files queued fails, and that failure consumes the writer just as a
    // successful write would.
    EXPECT_EQ(orvex_bsa_writer_write_to(w, dir.file("t.bsa").c_str()), -1);
    EXPECT_EQ(last_error(), "archive error: cannot write an empty archive");
    // The failed write creates no file at the destination.
    EXPECT_FALSE(std::filesystem::exists(dir.file("t.bsa")));
    // Every later call on the consumed handle fails with "writer already consumed", yet the handle
    // must still be freed.
    EXPECT_EQ(orvex_bsa_writer_write_to(w, dir.file("t.bsa").c_str()), -1);
    EXPECT_EQ(last_error(), "orvex_bsa_writer_write_to: writer already consumed");
    EXPECT_EQ(orvex_bsa_writer_add(w, "a", kData, 5), -1);
    EXPECT_EQ(last_error(), "orvex_bsa_writer_add: writer already consumed");
    EXPECT_EQ(orvex_bsa_writer_set_compress(w, true), -1);
    EXPECT_EQ(last_error(), "orvex_bsa_writer_set_compress: writer already consumed");
    EXPECT_EQ(orvex_bsa_writer_set_embed_names(w, true), -1);
    EXPECT_EQ(last_error(), "orvex_bsa_writer_set_embed_names: writer already consumed");
    orvex_bsa_writer_free(w);

    // A queued writer released without writing frees its queue (checked by the leak checker).
    OrvexBsaWriter* unused = orvex_bsa_writer_new(3);
    // The return value is ignored: only the release of the queued entry matters here.
    orvex_bsa_writer_add(unused, "a/b.txt", kData, 5);
    orvex_bsa_writer_free(unused);
}

TEST(BsaWriterCapi, FailuresKeepAnExistingDestination) {
    orvex::test::TempDir dir;
    const std::string dest = dir.file("t.bsa");
    { std::ofstream(dest) << "old"; }
    // The constructor accepts code 7; the code is only rejected when writing.
    OrvexBsaWriter* w = orvex_bsa_writer_new(7);
    orvex_bsa_writer_add(w, "a.txt", kData, 5);
    EXPECT_EQ(orvex_bsa_writer_write_to(w, dest.c_str()), -1);
    EXPECT_EQ(last_error(), "archive error: unsupported archive version: 0x7");
    orvex_bsa_writer_free(w);
    // The old three bytes remain, so the failed write neither truncated nor replaced the
    // destination.
    EXPECT_EQ(read_file(dest), (Bytes{'o', 'l', 'd'}));

    w = orvex_bsa_writer_new(0);
    orvex_bsa_writer_add(w, "a.txt", kData, 5);
    // A missing parent directory fails with the write-side I/O text, not the read-side one seen in
    // the archive tests.
    EXPECT_EQ(orvex_bsa_writer_write_to(w, dir.file("missing/t.bsa").c_str()), -1);
    EXPECT_TRUE(last_error().starts_with("archive error: I/O write error: No such file or directory")) << last_error();
    orvex_bsa_writer_free(w);
}

// Four version codes times two compression settings give eight archives, each reopened and
// checked.
TEST(BsaWriterCapi, FlagsAndFormats) {
    orvex::test::TempDir dir;
    for (uint32_t code : {0u, 1u, 2u, 3u}) {
        for (bool compress : {false, true}) {
            OrvexBsaWriter* w = orvex_bsa_writer_new(code);
            EXPECT_EQ(orvex_bsa_writer_set_compress(w, compress), 0);
            // Embedded names are turned on only for code 3 and off for the other codes.
            EXPECT_EQ(orvex_bsa_writer_set_embed_names(w, code == 3), 0);
            EXPECT_EQ(orvex_bsa_writer_add(w, "meshes/a.nif", kData, 5), 0);
            // The same path in another case and separator, now with 3 bytes. Both entries are
            // stored, and a lookup must return this later one.
            EXPECT_EQ(orvex_bsa_writer_add(w, "Meshes\\A.NIF", kData, 3), 0);
            const std::string dest = dir.file("t" + std::to_string(code) + ".bsa");
            ASSERT_EQ(orvex_bsa_writer_write_to(w, dest.c_str()), 0) << last_error();
            orvex_bsa_writer_free(w);
            // Both copies are stored; the later one is found.
            OrvexArchive* a = orvex_archive_open(dest.c_str());
            ASSERT_NE(a, nullptr) << last_error();
            // Two entries were stored even though their paths normalise to the same name.
            EXPECT_EQ(orvex_archive_file_count(a), 2u);
            EXPECT_STREQ(orvex_archive_format_name(a), "BSA");
            orvex_archive_free(a);
            // Getting 3 bytes back rather than 5 shows that the later duplicate wins the lookup.
            EXPECT_EQ(extract(dest, "meshes/a.nif"), Bytes(kData, kData + 3));
        }
    }
}

TEST(Ba2WriterCapi, GeneralFiles) {
    orvex::test::TempDir dir;
    // A NULL writer is checked before any writer exists.
    EXPECT_EQ(orvex_ba2_gnrl_writer_add(nullptr, "a", kData, 5), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_gnrl_writer_add: w");
    OrvexBa2GnrlWriter* w = orvex_ba2_gnrl_writer_new(2);
    EXPECT_EQ(orvex_ba2_gnrl_writer_add(w, nullptr, kData, 5), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_gnrl_writer_add/path: path");
    // Unlike the BSA case, this passes a NULL data pointer with a nonzero length; it is rejected
    // the same way.
    EXPECT_EQ(orvex_ba2_gnrl_writer_add(w, "a", nullptr, 5), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_gnrl_writer_add/data: data");
    EXPECT_EQ(orvex_ba2_gnrl_writer_add(w, kBadUtf8, kData, 5), -1);
    EXPECT_TRUE(last_error().starts_with("invalid UTF-8 in orvex_ba2_gnrl_writer_add: ")) << last_error();
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(nullptr, "x"), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_gnrl_writer_write_to: w");
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(w, nullptr), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_gnrl_writer_write_to/dest: dest");
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(w, kBadUtf8), -1);
    EXPECT_TRUE(last_error().starts_with("invalid UTF-8 in orvex_ba2_gnrl_writer_write_to: ")) << last_error();

    EXPECT_EQ(orvex_ba2_gnrl_writer_add(w, "Misc\\Readme.TXT", kData, 5), 0);
    EXPECT_EQ(orvex_ba2_gnrl_writer_add(w, "empty", kData, 0), 0);
    const std::string dest = dir.file("t.ba2");
    ASSERT_EQ(orvex_ba2_gnrl_writer_write_to(w, dest.c_str()), 0) << last_error();
    // A successful write consumes the writer as well, so a second write to the same destination
    // fails.
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(w, dest.c_str()), -1);
    EXPECT_EQ(last_error(), "orvex_ba2_gnrl_writer_write_to: writer already consumed");
    EXPECT_EQ(orvex_ba2_gnrl_writer_add(w, "a", kData, 5), -1);
    EXPECT_EQ(last_error(), "orvex_ba2_gnrl_writer_add: writer already consumed");
    orvex_ba2_gnrl_writer_free(w);
    orvex_ba2_gnrl_writer_free(nullptr);
    EXPECT_EQ(extract(dest, "misc/readme.txt"), Bytes(kData, kData + 5));
    // "EMPTY" finds the zero-length entry regardless of case, and extracts as an empty vector.
    EXPECT_EQ(extract(dest, "EMPTY"), Bytes{});

    // Empty writers and unknown version codes fail, and consume the writer.
    OrvexBa2GnrlWriter* empty = orvex_ba2_gnrl_writer_new(0);
    // The destination already holds the archive written above; the empty writer fails before
    // replacing it.
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(empty, dest.c_str()), -1);
    EXPECT_EQ(last_error(), "archive error: cannot write an empty archive");
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(empty, dest.c_str()), -1);
    EXPECT_EQ(last_error(), "orvex_ba2_gnrl_writer_write_to: writer already consumed");
    orvex_ba2_gnrl_writer_free(empty);
    // Code 3 is rejected by the GNRL writer at write time, although the BSA writer accepted code
    // 3.
    OrvexBa2GnrlWriter* v3 = orvex_ba2_gnrl_writer_new(3);
    orvex_ba2_gnrl_writer_add(v3, "a", kData, 5);
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(v3, dir.file("v3.ba2").c_str()), -1);
    EXPECT_EQ(last_error(), "archive error: unsupported archive version: 0x3");
    orvex_ba2_gnrl_writer_free(v3);
    // An I/O failure also consumes the writer, so the add after it fails.
    OrvexBa2GnrlWriter* lost = orvex_ba2_gnrl_writer_new(0);
    orvex_ba2_gnrl_writer_add(lost, "a", kData, 5);
    EXPECT_EQ(orvex_ba2_gnrl_writer_write_to(lost, dir.file("missing/t.ba2").c_str()), -1);
    EXPECT_TRUE(last_error().starts_with("archive error: I/O write error: ")) << last_error();
    EXPECT_EQ(orvex_ba2_gnrl_writer_add(lost, "b", kData, 5), -1);
    EXPECT_EQ(last_error(), "orvex_ba2_gnrl_writer_add: writer already consumed");
    orvex_ba2_gnrl_writer_free(lost);
}

TEST(Ba2WriterCapi, Textures) {
    orvex::test::TempDir dir;
    const Bytes dds = small_dds();
    EXPECT_EQ(orvex_ba2_dx10_writer_add(nullptr, "a", dds.data(), dds.size()), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_dx10_writer_add: w");
    OrvexBa2Dx10Writer* w = orvex_ba2_dx10_writer_new(1);
    EXPECT_EQ(orvex_ba2_dx10_writer_add(w, nullptr, dds.data(), dds.size()), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_dx10_writer_add/path: path");
    EXPECT_EQ(orvex_ba2_dx10_writer_add(w, "a", nullptr, 0), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_dx10_writer_add/data: data");
    EXPECT_EQ(orvex_ba2_dx10_writer_add(w, kBadUtf8, dds.data(), dds.size()), -1);
    EXPECT_TRUE(last_error().starts_with("invalid UTF-8 in orvex_ba2_dx10_writer_add: ")) << last_error();
    // The texture writer parses the DDS when it is added, so five bytes fail at once; the general
    // writer accepts arbitrary bytes.
    EXPECT_EQ(orvex_ba2_dx10_writer_add(w, "a.dds", kData, 5), -1);
    EXPECT_EQ(last_error(), "archive error: invalid DDS input: DDS too short for header");
    Bytes not_dds = dds;
    // With a full-length input but a wrong first magic byte, the error differs from the too-short
    // case.
    not_dds[0] = 'X';
    EXPECT_EQ(orvex_ba2_dx10_writer_add(w, "a.dds", not_dds.data(), not_dds.size()), -1);
    EXPECT_EQ(last_error(), "archive error: invalid DDS input: not a DDS file");
    EXPECT_EQ(orvex_ba2_dx10_writer_write_to(nullptr, "x"), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_dx10_writer_write_to: w");
    EXPECT_EQ(orvex_ba2_dx10_writer_write_to(w, nullptr), -1);
    EXPECT_EQ(last_error(), "null pointer passed to orvex_ba2_dx10_writer_write_to/dest: dest");

    EXPECT_EQ(orvex_ba2_dx10_writer_add(w, "Textures\\Small.dds", dds.data(), dds.size()), 0);
    const std::string dest = dir.file("t.ba2");
    // One valid texture is enough for the write to succeed; the rejected adds above left nothing
    // queued.
    ASSERT_EQ(orvex_ba2_dx10_writer_write_to(w, dest.c_str()), 0) << last_error();
    EXPECT_EQ(orvex_ba2_dx10_writer_write_to(w, dest.c_str()), -1);
    EXPECT_EQ(last_error(), "orvex_ba2_dx10_writer_write_to: writer already consumed");
    EXPECT_EQ(orvex_ba2_dx10_writer_add(w, "b.dds", dds.data(), dds.size()), -1);
    EXPECT_EQ(last_error(), "orvex_ba2_dx10_writer_add: writer already consumed");
    orvex_ba2_dx10_writer_free(w);
    orvex_ba2_dx10_writer_free(nullptr);

    // The extracted texture is a DDS image with the same size, format and pixels.
    const Bytes got = extract(dest, "textures/small.dds");
    // 136 bytes: the rebuilt header keeps the 128-byte length and the 8 pixel bytes follow.
    ASSERT_EQ(got.size(), dds.size());
    EXPECT_EQ(std::memcmp(got.data() + 12, dds.data() + 12, 8), 0) << "height and width";
    EXPECT_EQ(std::memcmp(got.data() + 84, "DXT1", 4), 0);
    // The pixel bytes after the header must match exactly.
    EXPECT_TRUE(std::equal(got.begin() + 128, got.end(), dds.begin() + 128));

    OrvexBa2Dx10Writer* empty = orvex_ba2_dx10_writer_new(0);
    // An empty texture writer fails with the same message as the other two writers.
    EXPECT_EQ(orvex_ba2_dx10_writer_write_to(empty, dest.c_str()), -1);
    EXPECT_EQ(last_error(), "archive error: cannot write an empty archive");
    orvex_ba2_dx10_writer_free(empty);
    // A texture writer freed with a queued texture, which the leak checker checks is released.
    OrvexBa2Dx10Writer* unused = orvex_ba2_dx10_writer_new(0);
    orvex_ba2_dx10_writer_add(unused, "a.dds", dds.data(), dds.size());
    orvex_ba2_dx10_writer_free(unused);
}

}  // namespace archive_writer_capi_cases
}  // namespace

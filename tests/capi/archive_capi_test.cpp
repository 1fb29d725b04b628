// orvex_archive_* through the shared library and its public header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "archive_bytes.hpp"
#include "corpus.hpp"
#include "orvex.h"
#include "owned.hpp"
#include "temp_dir.hpp"

using namespace orvex::test;

namespace {

using orvex::test::last_error;

// Leaves a known message in the slot, so that tests can see a call did not touch it.
void mark() { (void)orvex_archive_file_count(nullptr); }
// The exact text that mark() leaves behind, so an equality check against it shows that no later
// call in the test wrote a new message.
const std::string kMark = "null pointer passed to orvex_archive_file_count: archive";

// Reads the whole file as raw bytes; the default-constructed end iterator ends the range at end of
// stream.
Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh temporary directory holding one five-entry GNRL BA2 and an open handle to
// it, and TearDown releases that handle after every test.
struct Fixture : ::testing::Test {
    TempDir dir;
    // Members are initialised in declaration order, so dir exists before path is built from it.
    std::string path = dir.file("a.ba2");
    OrvexArchive* a = nullptr;
    void SetUp() override {
        // The entries cover a mixed-case backslash path, a 5000-byte compressed file, an empty
        // stored file, a name with an embedded NUL (the string is built with an explicit length of
        // 8 so the NUL survives), and an empty compressed file.
        write_file(path, ba2_gnrl(1, {ba2_file("Dir\\Raw.txt", str("raw"), false), ba2_file("dir/packed.bin", Bytes(5000, 'z'), true),
                                 ba2_file("empty", {}, false), ba2_file(std::string("nul\0name", 8), str("x"), false),
                                 ba2_file("packed-empty", {}, true)}));
        // If this assert stops SetUp, TearDown still runs with a NULL handle, which
        // orvex_archive_free accepts (ArgumentChecks calls it with nullptr).
        a = orvex_archive_open(path.c_str());
        ASSERT_NE(a, nullptr) << last_error();
    }
    void TearDown() override { orvex_archive_free(a); }
};

TEST_F(Fixture, ListsEntries) {
    mark();
    EXPECT_EQ(orvex_archive_file_count(a), 5u);
    EXPECT_STREQ(orvex_archive_format_name(a), "BA2-GNRL");
    const OrvexArchiveEntry* e = orvex_archive_entry_get(a, 0);
    ASSERT_NE(e, nullptr);
    char* p = orvex_archive_entry_path(e);
    // The entry was added as "Dir\\Raw.txt" and its listed path comes back lower-cased with
    // forward slashes.
    EXPECT_STREQ(p, "dir/raw.txt");
    // The returned path string is owned by the caller and must be released with this matching free
    // function.
    orvex_archive_entry_path_free(p);
    EXPECT_EQ(orvex_archive_entry_uncompressed_size(orvex_archive_entry_get(a, 1)), 5000u);
    EXPECT_EQ(last_error(), kMark);  // success leaves the slot alone

    // Index 5 is one past the last entry, and the message names both the index and the length.
    EXPECT_EQ(orvex_archive_entry_get(a, 5), nullptr);
    EXPECT_EQ(last_error(), "orvex_archive_entry_get: index 5 out of bounds (len = 5)");
    // Entry 3 is "nul\0name": a C string cannot carry the interior NUL, so the call returns NULL
    // with a message rather than a truncated name.
    EXPECT_EQ(orvex_archive_entry_path(orvex_archive_entry_get(a, 3)), nullptr);
    EXPECT_EQ(last_error(), "orvex_archive_entry_path: path contains an interior NUL byte");
}

TEST_F(Fixture, ExtractsToMemory) {
    mark();
    // The outputs start as junk (pointer 1, length 99), so every check below shows that the call
    // overwrote them, including on the absent path.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    size_t len = 99;
    // Lookup ignores case and separator style, so "DIR/RAW.TXT" finds the entry stored as
    // "Dir\\Raw.txt"; status 0 means found.
    EXPECT_EQ(orvex_archive_extract_status(a, "DIR/RAW.TXT", &data, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), "raw");
    // Each buffer is returned to the library together with the length it came with.
    orvex_bytes_free(data, len);
    EXPECT_EQ(orvex_archive_extract_status(a, "dir\\packed.bin", &data, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), std::string(5000, 'z'));
    orvex_bytes_free(data, len);
    // An empty file: a non-NULL pointer with length 0, accepted by orvex_bytes_free.
    EXPECT_EQ(orvex_archive_extract_status(a, "empty", &data, &len), 0);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(len, 0u);
    orvex_bytes_free(data, len);
    // The same for an empty file that was stored compressed (inflated into a buffer of its own).
    EXPECT_EQ(orvex_archive_extract_status(a, "packed-empty", &data, &len), 0);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(len, 0u);
    orvex_bytes_free(data, len);
    // Absent: 1, outputs cleared, no message.
    EXPECT_EQ(orvex_archive_extract_status(a, "missing", &data, &len), 1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    // The pointer-returning form gives NULL both for an absent path and for a failure, so only the
    // status form can tell them apart; the mark still matching shows neither call set a message.
    EXPECT_EQ(orvex_archive_extract(a, "missing", &len), nullptr);
    EXPECT_EQ(last_error(), kMark);

    uint8_t* got = orvex_archive_extract(a, "dir/raw.txt", &len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(len, 3u);
    orvex_bytes_free(got, len);
}

// The destination is written twice in a row, so a shorter second write must replace the file
// rather than overwrite its first bytes.
TEST_F(Fixture, ExtractsToFilesAtomically) {
    const std::string out = dir.file("out.bin");
    ASSERT_EQ(orvex_archive_extract_to_file(a, "dir/packed.bin", out.c_str()), 0) << last_error();
    EXPECT_EQ(read(out), Bytes(5000, 'z'));
    // The 3-byte result replaces a 5000-byte file; if the file were only overwritten in place,
    // read() would return 5000 bytes with trailing 'z's.
    ASSERT_EQ(orvex_archive_extract_to_file(a, "Dir/Raw.txt", out.c_str()), 0) << last_error();
    EXPECT_EQ(read(out), str("raw"));

    const std::string absent = dir.file("absent.bin");
    // Unlike the in-memory form, the file form treats a missing entry as an error (-1 plus a
    // message), and no destination file is created.
    EXPECT_EQ(orvex_archive_extract_to_file(a, "No/Such.txt", absent.c_str()), -1);
    EXPECT_EQ(last_error(), "orvex_archive_extract_to_file: path not found: No/Such.txt");
    EXPECT_FALSE(std::filesystem::exists(absent));

    // A destination whose parent directory does not exist fails, and the message carries the
    // operating system's error text.
    EXPECT_EQ(orvex_archive_extract_to_file(a, "dir/raw.txt", dir.file("missing/x.bin").c_str()), -1);
    EXPECT_TRUE(last_error().starts_with("I/O error: I/O error: No such file or directory")) << last_error();

    // Writing over the archive that is still open: the open archive keeps reading its old bytes.
    ASSERT_EQ(orvex_archive_extract_to_file(a, "dir/raw.txt", path.c_str()), 0) << last_error();
    // The file on disk is now the 3-byte entry, yet the next extraction through the still-open
    // handle returns the 5000-byte entry, because the handle keeps reading the archive's former
    // bytes.
    EXPECT_EQ(read(path), str("raw"));
    size_t len = 0;
    uint8_t* again = orvex_archive_extract(a, "dir/packed.bin", &len);
    ASSERT_NE(again, nullptr) << last_error();
    EXPECT_EQ(len, 5000u);
    orvex_bytes_free(again, len);
}

TEST_F(Fixture, ExtractionFailureKeepsTheArchiveUsable) {
    Bytes b = ba2_gnrl(1, {ba2_file("bad", Bytes(100, 'q'), true), ba2_file("good", str("ok"), false)});
    b[24 + 72 + 4] ^= 0xFF;  // inside the first zlib stream
    const std::string p = dir.file("bad.ba2");
    write_file(p, b);
    OrvexArchive* bad = orvex_archive_open(p.c_str());
    ASSERT_NE(bad, nullptr) << last_error();
    uint8_t* data = nullptr;
    size_t len = 0;
    // A corrupt stream gives -1, the failure status, rather than the 1 an absent path gives; the
    // output pointer is left NULL.
    EXPECT_EQ(orvex_archive_extract_status(bad, "bad", &data, &len), -1);
    EXPECT_TRUE(last_error().starts_with("archive error: I/O error: Decompression failed")) << last_error();
    EXPECT_EQ(data, nullptr);
    // A failed decompression leaves no partial destination file behind.
    EXPECT_EQ(orvex_archive_extract_to_file(bad, "bad", dir.file("o").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("o")));
    // The uncorrupted entry still extracts through the same handle, so the earlier failures did
    // not leave the archive unusable.
    EXPECT_EQ(orvex_archive_extract_status(bad, "good", &data, &len), 0);
    orvex_bytes_free(data, len);
    orvex_archive_free(bad);
}

TEST_F(Fixture, ArgumentChecks) {
    uint8_t* data = nullptr;
    size_t len = 0;
    const OrvexArchiveEntry* e = orvex_archive_entry_get(a, 0);
    // The byte 0xFF never occurs in valid UTF-8, so every call that converts this string must
    // reject it.
    const std::string bad_utf8 = "a\xFF";
    struct Check {
        std::function<bool()> call;  // true when the failure value came back
        std::string message;
    };
    // Each case pairs a call with the message prefix it must leave. Prefixes are used because the
    // UTF-8 messages go on to describe the bad sequence. A NULL archive passed to
    // orvex_archive_extract is reported under the orvex_archive_extract_status name.
    const std::vector<Check> checks = {
        {[] { return orvex_archive_open(nullptr) == nullptr; }, "null pointer passed to orvex_archive_open: path"},
        {[&] { return orvex_archive_open(bad_utf8.c_str()) == nullptr; }, "invalid UTF-8 in orvex_archive_open: "},
        {[] { return orvex_archive_file_count(nullptr) == 0; }, "null pointer passed to orvex_archive_file_count: archive"},
        {[] { return std::string(orvex_archive_format_name(nullptr)).empty(); },
         "null pointer passed to orvex_archive_format_name: archive"},
        {[] { return orvex_archive_entry_get(nullptr, 0) == nullptr; }, "null pointer passed to orvex_archive_entry_get: archive"},
        {[] { return orvex_archive_entry_path(nullptr) == nullptr; }, "null pointer passed to orvex_archive_entry_path: entry"},
        {[] { return orvex_archive_entry_uncompressed_size(nullptr) == 0; },
         "null pointer passed to orvex_archive_entry_uncompressed_size: entry"},
        {[&] { return orvex_archive_extract_status(a, "x", nullptr, &len) == -1; },
         "null pointer passed to orvex_archive_extract_status/out_data: out_data"},
        {[&] { return orvex_archive_extract_status(a, "x", &data, nullptr) == -1; },
         "null pointer passed to orvex_archive_extract_status/out_len: out_len"},
        {[&] { return orvex_archive_extract_status(nullptr, "x", &data, &len) == -1; },
         "null pointer passed to orvex_archive_extract_status/archive: archive"},
        {[&] { return orvex_archive_extract_status(a, nullptr, &data, &len) == -1; },
         "null pointer passed to orvex_archive_extract_status/path: path"},
        {[&] { return orvex_archive_extract_status(a, bad_utf8.c_str(), &data, &len) == -1; },
         "invalid UTF-8 in orvex_archive_extract_status: "},
        {[&] { return orvex_archive_extract(nullptr, "x", &len) == nullptr; },
         "null pointer passed to orvex_archive_extract_status/archive: archive"},
        {[&] { return orvex_archive_extract_to_file(nullptr, "x", "y") == -1; },
         "null pointer passed to orvex_archive_extract_to_file: archive"},
        {[&] { return orvex_archive_extract_to_file(a, nullptr, "y") == -1; },
         "null pointer passed to orvex_archive_extract_to_file/path: path"},
        {[&] { return orvex_archive_extract_to_file(a, "x", nullptr) == -1; },
         "null pointer passed to orvex_archive_extract_to_file/dest: dest"},
        {[&] { return orvex_archive_extract_to_file(a, bad_utf8.c_str(), "y") == -1; },
         "invalid UTF-8 in orvex_archive_extract_to_file: "},
        {[&] { return orvex_archive_extract_to_file(a, "x", bad_utf8.c_str()) == -1; },
         "invalid UTF-8 in orvex_archive_extract_to_file/dest: "},
    };
    // The cases run in order, and no two neighbouring cases expect the same message, so a matching
    // prefix was written by this call and not left over from the one before.
    for (const auto& c : checks) {
        EXPECT_TRUE(c.call()) << c.message;
        EXPECT_TRUE(last_error().starts_with(c.message)) << last_error();
    }
    EXPECT_NE(e, nullptr);
    // The fixture's TearDown relies on NULL being accepted here whenever SetUp failed to open the
    // archive.
    orvex_archive_free(nullptr);
}

TEST(ArchiveCApi, OpenFailuresAndFormatNames) {
    TempDir dir;
    // A missing file is reported with the operating system's text, nested under the archive error
    // prefix.
    EXPECT_EQ(orvex_archive_open(dir.file("none.bsa").c_str()), nullptr);
    EXPECT_TRUE(last_error().starts_with("archive error: I/O error: I/O error: No such file or directory")) << last_error();
    const std::string small = dir.file("small.bsa");
    // Three bytes are too few to detect a format, and this is reported differently from an
    // unrecognised magic.
    write_file(small, Bytes{'B', 'S', 'A'});
    EXPECT_EQ(orvex_archive_open(small.c_str()), nullptr);
    EXPECT_EQ(last_error(), "archive error: corrupt archive: file too small to detect archive format");
    // Eight bytes are enough to read a magic; the unknown one is reported as its first four byte
    // values in decimal.
    write_file(small, str("ZIP!...."));
    EXPECT_EQ(orvex_archive_open(small.c_str()), nullptr);
    EXPECT_EQ(last_error(), "archive error: invalid archive magic: [90, 73, 80, 33]");

    // One single-file archive per recognised layout; both BSA builders report the same format
    // name.
    const std::vector<std::pair<Bytes, std::string>> kinds = {
        {tes3_archive({{"a", str("x")}}), "BSA"},
        {tes4_archive(104, 3, {{"f", {{"a", str("x")}}}}), "BSA"},
        {ba2_gnrl(8, {ba2_file("a", str("x"), false)}), "BA2-GNRL"},
        {ba2_dx10(7, {{"a.dds", 4, 4, 1, 71, 0, 0, {}}}), "BA2-DX10"},
    };
    // Every iteration reuses the path "k", overwriting the previous archive only after its handle
    // has been freed.
    for (const auto& [bytes, name] : kinds) {
        const std::string p = dir.file("k");
        write_file(p, bytes);
        OrvexArchive* a = orvex_archive_open(p.c_str());
        ASSERT_NE(a, nullptr) << last_error();
        EXPECT_STREQ(orvex_archive_format_name(a), name.c_str());
        EXPECT_EQ(orvex_archive_file_count(a), 1u);
        orvex_archive_free(a);
    }
}

// The size an archive lists for an entry is only a hint: a compressed file whose listed length is
// wrong (the length in front of a BSA file's stream, a BA2 record's unpacked size) still extracts
// whole, and only the length extraction reports tells how many bytes came out.
TEST(ArchiveCApi, ListedSizeIsAHintNotTheExtractedLength) {
    TempDir dir;
    const Bytes content(1000, 'q');
    Bytes bsa_stored = tes4_compressed(content, 104);
    bsa_stored[0] = 16;  // the stream's declared length: 1,000 becomes 16
    bsa_stored[1] = 0;
    Ba2GnrlFile ba2_entry = ba2_file("f/a.bin", content, true);
    // The BA2 record claims 16 unpacked bytes for content that is really 1000 bytes long.
    ba2_entry.unpacked = 16;
    const std::vector<Bytes> archives = {
        tes4_archive(104, 3 | 0x4, {{"f", {{"a.bin", bsa_stored}}}}),  // 0x4: files are compressed
        ba2_gnrl(1, {ba2_entry}),
    };
    for (const Bytes& bytes : archives) {
        const std::string p = dir.file("listed");
        write_file(p, bytes);
        OrvexArchive* a = orvex_archive_open(p.c_str());
        ASSERT_NE(a, nullptr) << last_error();
        // The listed size is the declared 16, not the 1000 bytes that the extraction below
        // returns.
        EXPECT_EQ(orvex_archive_entry_uncompressed_size(orvex_archive_entry_get(a, 0)), 16u);
        uint8_t* data = nullptr;
        size_t len = 0;
        ASSERT_EQ(orvex_archive_extract_status(a, "f/a.bin", &data, &len), 0) << last_error();
        // Only the returned length tells how many bytes came out; all 1000 must match.
        EXPECT_EQ(Bytes(data, data + len), content);
        orvex_bytes_free(data, len);
        orvex_archive_free(a);
    }
}

TEST(ArchiveCApi, CorpusTextureThroughC) {
    // The test depends on a corpus file that is guarded by this macro.
    ORVEX_REQUIRE_CORPUS("archives/fo4_chunk_test/in.ba2");
    OrvexArchive* a = orvex_archive_open(corpus_path("archives/fo4_chunk_test/in.ba2").c_str());
    ASSERT_NE(a, nullptr) << last_error();
    size_t len = 0;
    // The upper-case name finds the entry, the same as in the fixture tests.
    uint8_t* dds = orvex_archive_extract(a, "TEST.DDS", &len);
    ASSERT_NE(dds, nullptr) << last_error();
    const Bytes want = read(corpus_path("archives/fo4_chunk_test/test.dds"));
    ASSERT_EQ(len, want.size());
    // The 128-byte header is left out of the comparison; the length and all the bytes after the
    // header must match the reference file.
    EXPECT_TRUE(std::equal(dds + 128, dds + len, want.begin() + 128));
    // For this texture the listed size equals the extracted length, unlike the deliberately wrong
    // sizes in the test above.
    EXPECT_EQ(orvex_archive_entry_uncompressed_size(orvex_archive_entry_get(a, 0)), len);
    orvex_bytes_free(dds, len);
    orvex_archive_free(a);
}

}  // namespace

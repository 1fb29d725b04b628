// The archive writers' layouts, field by field, and their refusals. Written archives are read
// back here by hand, independently of the library's readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bsa/hash.hpp"
#include "bsa/write/ba2_dx10.hpp"
#include "bsa/write/ba2_gnrl.hpp"
#include "bsa/write/bsa_writer.hpp"
#include "io/byte_reader.hpp"
#include "io/decompress.hpp"
#include "archive_bytes.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

using namespace orvex;
using bsa::BsaWriter;
using bsa::BuilderEntry;
using bsa::CompressChoice;
using test::Bytes;

namespace {

using test::read_file;

using test::At;

// Turns text into its bytes with no terminating NUL, so "raw bytes" gives nine bytes.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a deterministic, seed-dependent filler where each byte is (i * seed + i / 7) % 251, so
// every value stays below 251. With seed 3 it starts 0, 3, 6. Different seeds keep the files
// distinct, and the repeating pattern still compresses.
Bytes byte_pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * seed + i / 7) % 251);
    return b;
}

// Takes the writer by value because write_to consumes it. Reduces the result to "ok" or the
// error's text, so one string comparison checks both a success and the exact wording of a refusal.
std::string write_bsa(BsaWriter w, const std::string& dest) {
    auto r = std::move(w).write_to(dest);
    return r ? std::string("ok") : r.error().to_string();
}

// A TES4 archive as read back by hand.
struct Tes4File {
    // folder is the name read from the folder block, and "." for top-level files; name is filled
    // in later from the file names block.
    std::string folder, name;
    std::uint64_t hash;
    std::uint32_t size;  // with bit 30
    std::uint32_t offset;
};
// Holds the seven header words from offsets 4 to 32. The three folder vectors run parallel in
// folder-record order, and records runs in folder-block order.
struct Tes4Read {
    std::uint32_t version, flags, folders, files, folder_names, file_names, file_flags;
    std::vector<std::uint64_t> folder_hashes;
    std::vector<std::uint64_t> folder_offsets;
    std::vector<std::uint64_t> block_positions;
    std::vector<Tes4File> records;
    std::size_t names_end = 0;  // where the file names block ends
};

// Walks the archive in its on-disk order: the 36-byte header, the folder records, then each folder
// block (a length-prefixed name followed by its 16-byte file records), then the file names block.
// Failed EXPECTs do not stop the walk, so a bad archive can still yield later mismatches or
// out-of-range reads.
Tes4Read read_tes4(const Bytes& b) {
    At a{b};
    Tes4Read r{};
    EXPECT_EQ(a.str(0, 4), std::string("BSA\0", 4));
    r.version = a.u32(4);
    EXPECT_EQ(a.u32(8), 36u);
    r.flags = a.u32(12);
    r.folders = a.u32(16);
    r.files = a.u32(20);
    r.folder_names = a.u32(24);
    r.file_names = a.u32(28);
    r.file_flags = a.u32(32);
    // A v105 folder record is 24 bytes (hash 8, count 4, a padding word checked as zero, 64-bit
    // offset); older versions use 16 bytes with a 32-bit offset.
    const std::size_t rec = r.version == 105 ? 24 : 16;
    std::vector<std::uint32_t> counts;
    for (std::uint32_t f = 0; f < r.folders; ++f) {
        const std::size_t o = 36 + rec * f;
        r.folder_hashes.push_back(a.u64(o));
        counts.push_back(a.u32(o + 8));
        if (r.version == 105) {
            EXPECT_EQ(a.u32(o + 12), 0u);
            r.folder_offsets.push_back(a.u64(o + 16));
        } else {
            r.folder_offsets.push_back(a.u32(o + 12));
        }
    }
    std::size_t pos = 36 + rec * r.folders;
    for (std::uint32_t f = 0; f < r.folders; ++f) {
        r.block_positions.push_back(pos);
        // The length byte counts the trailing NUL, so "a" is stored as 2, 'a', 0: the name spans
        // len - 1 bytes and the NUL sits at pos + len.
        const std::uint8_t len = a.u8(pos);
        const std::string name = a.str(pos + 1, len - 1);
        EXPECT_EQ(a.u8(pos + len), 0);
        pos += 1 + len;
        for (std::uint32_t i = 0; i < counts[f]; ++i, pos += 16) {
            // Each file record holds an 8-byte hash, a 4-byte size and a 4-byte offset. The name
            // stays empty until the names block is read.
            r.records.push_back({name, {}, a.u64(pos), a.u32(pos + 8), a.u32(pos + 12)});
        }
    }
    // Names are taken in record order, which assumes the file names block lists files in the same
    // order as the folder blocks.
    for (auto& f : r.records) {
        f.name = a.zstr(pos);
        pos += f.name.size() + 1;
    }
    r.names_end = pos;
    return r;
}

}  // namespace

TEST(Tes4Write, LayoutOfFoldersFilesNamesAndData) {
    test::TempDir dir;
    const std::map<std::string, Bytes> files = {
        {"a/b.dds", byte_pattern(3000, 3)}, {"a/c.nif", byte_pattern(10, 5)}, {"a/readme", {}},
        {"x/y/z.txt", byte_pattern(70000, 11)}, {"root.kf", byte_pattern(5, 13)},
    };
    BsaWriter w(2);
    w.set_compress(true);
    // Queues z.txt with upper case and backslashes so the lower-case, slash-separated key used at
    // the lookup below checks that paths are normalised.
    for (const auto& [p, d] : files) w.add(p == "x/y/z.txt" ? "X\\Y\\Z.TXT" : p, d);
    ASSERT_EQ(write_bsa(std::move(w), dir.file("t.bsa")), "ok");

    const Bytes b = read_file(dir.file("t.bsa"));
    const Tes4Read r = read_tes4(b);
    EXPECT_EQ(r.version, 104u);
    EXPECT_EQ(r.flags, 0x107u);
    EXPECT_EQ(r.folders, 3u);
    EXPECT_EQ(r.files, 5u);
    EXPECT_EQ(r.folder_names, 2u + 4u + 2u);  // "a", "x\y", "." each with its NUL
    // Each term is a file name plus its NUL: b.dds 6, c.nif 6, readme 7, z.txt 6, root.kf 8, for
    // 33 bytes.
    EXPECT_EQ(r.file_names, 6u + 6u + 7u + 6u + 8u);
    // The file flags are the bits contributed by the extensions present; the
    // FileFlagsFollowExtensions cases show .txt adding 0x100 to the 0x3 from a .dds and .nif pair.
    EXPECT_EQ(r.file_flags, 0x1u | 0x2u | 0x100u);

    // Folders ascend by hash; each record's offset is its block's position plus the file names.
    for (std::size_t f = 0; f < r.folders; ++f) {
        if (f > 0) {
            EXPECT_LT(r.folder_hashes[f - 1], r.folder_hashes[f]);
        }
        EXPECT_EQ(r.folder_offsets[f], r.block_positions[f] + r.file_names);
    }
    ASSERT_EQ(r.records.size(), 5u);
    At a{b};
    std::uint64_t expected_offset = 0;
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const auto& f = r.records[i];
        // Top-level files sit in the folder ".", whose name is not part of their path.
        const std::string path = (f.folder == "." ? "" : f.folder + "\\") + f.name;
        std::string key = path;
        for (char& c : key) {
            if (c == '\\') c = '/';
        }
        ASSERT_TRUE(files.count(key)) << key;
        // The hash splits at the last dot, with the dot kept in the extension; "readme" has no dot
        // and hashes with an empty extension.
        const auto dot = f.name.rfind('.');
        EXPECT_EQ(f.hash, dot == std::string::npos ? bsa::hash_tes4_file(f.name, "")
                                                    : bsa::hash_tes4_file(f.name.substr(0, dot), f.name.substr(dot)));
        // The folder hash is recomputed from the block's name with the file hash function and an
        // empty extension, and is then looked up among the folder records' hashes.
        EXPECT_EQ(r.folder_hashes[std::find(r.folder_hashes.begin(), r.folder_hashes.end(),
                                            bsa::hash_tes4_file(f.folder, "")) -
                                  r.folder_hashes.begin()],
                  bsa::hash_tes4_file(f.folder, ""));
        // Data is contiguous: each record's offset equals the previous offset plus its size. Bit
        // 30 must be clear because every file here takes the archive-wide compression default.
        if (i == 0) expected_offset = f.offset;
        EXPECT_EQ(f.offset, expected_offset) << "data follows in record order";
        EXPECT_EQ(f.size & (1u << 30), 0u);
        expected_offset += f.size;

        // Embedded full path (the name alone at the top level), unpacked length, zlib stream.
        std::size_t p = f.offset;
        // The embedded name is a length byte followed by the path without a NUL; for root.kf it is
        // just "root.kf".
        EXPECT_EQ(a.str(p + 1, a.u8(p)), path);
        p += 1 + a.u8(p);
        const Bytes& original = files.at(key);
        // After the name come the 4-byte unpacked length and the zlib stream, which runs to offset
        // + size, so its length is offset + size - p - 4.
        EXPECT_EQ(a.u32(p), original.size());
        auto inflated = io::decompress_zlib({b.data() + p + 4, f.offset + f.size - p - 4}, original.size());
        ASSERT_TRUE(inflated);
        EXPECT_EQ(Bytes(inflated->span().begin(), inflated->span().end()), original) << key;
    }
    // The last file's data ends exactly at the end of the file, with no trailing bytes.
    EXPECT_EQ(expected_offset, b.size());
    // The first data offset follows the file names block.
    EXPECT_EQ(r.records[0].offset, r.names_end);
}

// Across these tests the archive flags are 0x107 with compression and embedded names, 0x7 with
// compression only (here) and 0x3 with neither.
TEST(Tes4Write, Version105RecordsAndLz4Frames) {
    test::TempDir dir;
    BsaWriter w(3);
    w.set_compress(true);
    w.set_embed_names(false);
    w.add("meshes/small.nif", byte_pattern(1000, 3));
    w.add("meshes/big.nif", byte_pattern(300000, 7));
    ASSERT_EQ(write_bsa(std::move(w), dir.file("t.bsa")), "ok");
    const Bytes b = read_file(dir.file("t.bsa"));
    const Tes4Read r = read_tes4(b);
    EXPECT_EQ(r.version, 105u);
    EXPECT_EQ(r.flags, 0x7u);
    // One folder: its block starts right after the header and one 24-byte v105 record, and its
    // offset adds the file names length.
    EXPECT_EQ(r.folder_offsets[0], 36u + 24u + r.file_names);
    At a{b};
    for (const auto& f : r.records) {
        // Names are not embedded, so the data starts with the unpacked length and the LZ4 frame
        // follows immediately.
        const std::size_t p = f.offset + 4;  // after the unpacked length
        EXPECT_EQ(a.u32(p), 0x184D2204u);
        EXPECT_EQ(a.u8(p + 4), 0x60) << "independent blocks, no checksums, no content size";
        // The 300000-byte file exceeds 64 KiB, which is why it gets the larger block size.
        EXPECT_EQ(a.u8(p + 5), f.name == "small.nif" ? 0x40 : 0x70) << "64 KiB or 4 MiB blocks";
        // The frame runs for the record's size minus the 4-byte length prefix.
        auto out = io::decompress_lz4_frame({b.data() + p, f.size - 4}, a.u32(f.offset));
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->size(), a.u32(f.offset));
    }
}

// The archive default is raw, so raw.txt is stored as is, with size 9 and bit 30 clear. The
// per-file CompressChoice::Yes sets bit 30, and that file's data starts directly with its unpacked
// length of 500 because version 103 writes no name.
TEST(Tes4Write, CompressionToggleAndVersion103WithoutNames) {
    test::TempDir dir;
    BsaWriter w(1);
    w.set_embed_names(true);  // version 103 never embeds
    w.add("a/raw.txt", bytes_of("raw bytes"));
    w.add("a/packed.txt", byte_pattern(500, 3), CompressChoice::Yes);
    ASSERT_EQ(write_bsa(std::move(w), dir.file("t.bsa")), "ok");
    const Bytes b = read_file(dir.file("t.bsa"));
    const Tes4Read r = read_tes4(b);
    EXPECT_EQ(r.version, 103u);
    EXPECT_EQ(r.flags, 0x3u);
    At a{b};
    for (const auto& f : r.records) {
        if (f.name == "raw.txt") {
            EXPECT_EQ(f.size, 9u);
            EXPECT_EQ(a.str(f.offset, 9), "raw bytes");
        } else {
            EXPECT_NE(f.size & (1u << 30), 0u) << "compressed in an archive that is raw by default";
            EXPECT_EQ(a.u32(f.offset), 500u);
        }
    }
}

TEST(Tes4Write, FileFlagsFollowExtensions) {
    struct Case {
        std::vector<std::string> paths;
        std::uint32_t flags;
    };
    // A file without an extension (readme) adds no bit; each other extension contributes its own
    // bit to the OR.
    const Case cases[] = {
        {{"a/b.dds", "a/c.nif"}, 0x3},
        {{"a/b.dds", "a/c.nif", "a/readme"}, 0x3},
        {{"a/b.dds", "a/c.nif", "a/x.txt"}, 0x103},
        {{"s/a.wav", "s/b.fuz", "f/c.fx", "t/d.spt", "f/e.ttf", "m/f.swf"}, 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x4},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        BsaWriter w(2);
        for (const auto& p : c.paths) w.add(p, bytes_of("x"));
        ASSERT_EQ(write_bsa(std::move(w), dir.file("f.bsa")), "ok");
        EXPECT_EQ(read_tes4(read_file(dir.file("f.bsa"))).file_flags, c.flags);
    }
}

TEST(Tes4Write, RefusesWhatTheFormatCannotHold) {
    test::TempDir dir;
    const std::string dest = dir.file("t.bsa");
    struct Case {
        std::string path;
        bool embed;
        std::string text;
    };
    // "folder/" plus 250 characters is 257 bytes, two over the embedded limit; "f/" plus 253 below
    // is exactly 255 and fits.
    const std::string long_name(250, 'n');
    // A folder's length byte includes its NUL, so a name of at most 254 bytes fits; 255 is one too
    // many.
    const std::string long_folder(255, 'f');
    const Case cases[] = {
        // Two folder names with one hash.
        {"xmgbcluiyz/b.txt", false, "corrupt archive: BSA folders xipigcnuyz and xmgbcluiyz have the same hash 0x50656d25780a797a"},
        {"folder/" + long_name, true,
         "corrupt archive: BSA embedded name of 257 bytes exceeds 255 bytes: folder/" + long_name},
        {long_folder + "/a.txt", false, "corrupt archive: BSA folder name of 255 bytes exceeds 254 bytes: " + long_folder},
    };
    // Each case queues a fixed first file and then the offending one. Every refusal must leave no
    // file at dest, including the hash clash, which is refused even with names not embedded.
    for (const auto& c : cases) {
        BsaWriter w(2);
        w.set_embed_names(c.embed);
        w.add("xipigcnuyz/a.txt", bytes_of("a"));
        w.add(c.path, bytes_of("b"));
        EXPECT_EQ(write_bsa(std::move(w), dest), c.text);
        EXPECT_FALSE(std::filesystem::exists(dest));
    }
    // The longest embedded name that fits is written.
    BsaWriter ok(2);
    ok.add("f/" + std::string(253, 'n'), bytes_of("b"));
    EXPECT_EQ(write_bsa(std::move(ok), dest), "ok");
}

TEST(BsaWrite, CodesAndEmptyQueues) {
    test::TempDir dir;
    const std::string dest = dir.file("t.bsa");
    // An empty queue is refused before the version code is looked at.
    EXPECT_EQ(write_bsa(BsaWriter(1), dest), "cannot write an empty archive");
    BsaWriter four(4);
    four.add("a.txt", bytes_of("a"));
    EXPECT_EQ(write_bsa(std::move(four), dest), "unsupported archive version: 0x4");
    BsaWriter wrapped(256);  // must not wrap round to Morrowind
    wrapped.add("a.txt", bytes_of("a"));
    // The code is checked as a full 32-bit value: 256 is reported as 0x100 and not treated as code
    // 0.
    EXPECT_EQ(write_bsa(std::move(wrapped), dest), "unsupported archive version: 0x100");
    EXPECT_FALSE(std::filesystem::exists(dest));
    // Embedding names is on by default only for codes 2 and 3.
    EXPECT_FALSE(BsaWriter(0).embed_names());
    EXPECT_FALSE(BsaWriter(1).embed_names());
    EXPECT_TRUE(BsaWriter(2).embed_names());
    EXPECT_TRUE(BsaWriter(3).embed_names());
}

TEST(BsaWrite, OneFailingEntryAmongManyLeavesTheDestinationAsItWas) {
    test::TempDir dir;
    const std::string dest = dir.file("t.bsa");
    { std::ofstream(dest) << "previous contents"; }
    // Three thousand compressed entries with the bad 302-byte path at index 1234: the refusal must
    // still leave the old contents in place and no extra file in the directory.
    BsaWriter w(3);
    w.set_compress(true);
    for (int i = 0; i < 3000; ++i) {
        w.add(i == 1234 ? "d/" + std::string(300, 'z') : "d/f" + std::to_string(i) + ".txt", byte_pattern(2000, i));
    }
    EXPECT_EQ(write_bsa(std::move(w), dest),
              "corrupt archive: BSA embedded name of 302 bytes exceeds 255 bytes: d/" + std::string(300, 'z'));
    const Bytes after = read_file(dest);
    EXPECT_EQ(std::string(after.begin(), after.end()), "previous contents");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file is left";
}

TEST(BsaWrite, MissingDirectoryIsAnIoWriteError) {
    test::TempDir dir;
    BsaWriter w(0);
    w.add("a.txt", bytes_of("a"));
    // The error text carries the operating system's message and error number.
    EXPECT_EQ(write_bsa(std::move(w), dir.file("missing/t.bsa")), "I/O write error: No such file or directory (os error 2)");
}

TEST(Tes3Write, LayoutInHashOrderWithDataInQueueOrder) {
    test::TempDir dir;
    BsaWriter w(0);
    w.set_compress(true);  // ignored: Morrowind archives are raw
    w.add("Meshes/B.NIF", bytes_of("bbbb"));
    w.add("meshes/a.nif", bytes_of("a"));
    w.add("textures/empty.dds", {});
    ASSERT_EQ(write_bsa(std::move(w), dir.file("t.bsa")), "ok");
    const Bytes b = read_file(dir.file("t.bsa"));
    At a{b};
    // Paths come back lower-cased with backslashes. The records and name table follow hash order,
    // and the data follows queue order, so b.nif's four bytes come first at offset 0, a.nif at 4,
    // and the empty file at 5.
    const std::vector<std::string> queued = {"meshes\\b.nif", "meshes\\a.nif", "textures\\empty.dds"};
    const std::vector<std::uint32_t> queued_offsets = {0, 4, 5}, sizes = {4, 1, 0};
    std::vector<std::size_t> order = {0, 1, 2};
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return bsa::hash_tes3_name(queued[x]) < bsa::hash_tes3_name(queued[y]); });
    EXPECT_EQ(a.u32(0), 0x100u);
    // Names with their NULs: 13 + 13 + 19 = 45. The hash table offset is 12 * 3 (an 8-byte
    // size/offset pair and a 4-byte name offset per file) + 45 = 81, counted from the end of the
    // 12-byte header.
    const std::uint32_t names = 13 + 13 + 19;
    EXPECT_EQ(a.u32(4), 12 * 3 + names);
    EXPECT_EQ(a.u32(8), 3u);
    std::uint32_t name_offset = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t i = order[k];
        EXPECT_EQ(a.u32(12 + 8 * k), sizes[i]);
        EXPECT_EQ(a.u32(16 + 8 * k), queued_offsets[i]);
        EXPECT_EQ(a.u32(36 + 4 * k), name_offset);
        EXPECT_EQ(a.zstr(48 + name_offset), queued[i]);
        std::uint8_t h[8];
        bsa::store_tes3_hash(h, bsa::hash_tes3_name(queued[i]));
        // The hash table sits at 12 + 81 = 93, 8 bytes per file in the same hash order as the
        // records.
        EXPECT_EQ(Bytes(b.begin() + 12 + a.u32(4) + 8 * k, b.begin() + 12 + a.u32(4) + 8 * k + 8), Bytes(h, h + 8));
        name_offset += static_cast<std::uint32_t>(queued[i].size() + 1);
    }
    // The data starts after the three hashes at 93 + 24 = 117, and the file ends 5 bytes later at
    // 122.
    const std::size_t data = 12 + a.u32(4) + 24;
    EXPECT_EQ(a.str(data, 5), "bbbba");
    EXPECT_EQ(b.size(), data + 5);
}

TEST(Ba2Write, GeneralFileLayout) {
    test::TempDir dir;
    std::vector<BuilderEntry> q(1);
    q[0].path = "a/b.txt";
    q[0].data.append("hello", 5);
    ASSERT_TRUE(bsa::ba2_gnrl::write(std::move(q), false, 0, dir.file("t.ba2")));
    const Bytes b = read_file(dir.file("t.ba2"));
    At a{b};
    EXPECT_EQ(a.str(0, 4), "BTDX");
    EXPECT_EQ(a.u32(4), 1u);
    EXPECT_EQ(a.str(8, 4), "GNRL");
    EXPECT_EQ(a.u32(12), 1u);
    // The name table starts at 65: the 24-byte header, one 36-byte file record, and the 5 data
    // bytes.
    EXPECT_EQ(a.u64(16), 65u);
    EXPECT_EQ(a.u32(24), bsa::hash_fo4("b"));
    EXPECT_EQ(a.str(28, 4), std::string("txt\0", 4));
    EXPECT_EQ(a.u32(32), bsa::hash_fo4("a"));
    EXPECT_EQ(a.u32(36), 0x00100100u);
    // The data offset 60 is the header plus the one record. The packed size of 0 marks the data as
    // stored raw, unlike the positive packed size of a compressed file.
    EXPECT_EQ(a.u64(40), 60u);
    EXPECT_EQ(a.u32(48), 0u);
    EXPECT_EQ(a.u32(52), 5u);
    EXPECT_EQ(a.u32(56), 0xBAADF00Du);
    EXPECT_EQ(a.str(60, 5), "hello");
    // A name table entry is a 16-bit length and the backslash path with no NUL, so the file ends
    // at 65 + 2 + 7 = 74.
    EXPECT_EQ(a.u16(65), 7);
    EXPECT_EQ(a.str(67, 7), "a\\b.txt");
    EXPECT_EQ(b.size(), 74u);
}

TEST(Ba2Write, GeneralFileHashesExtensionsAndCompression) {
    test::TempDir dir;
    std::vector<BuilderEntry> q(4);
    const char* paths[] = {"noext/readme", ".hidden", "textures/sky.dds", "d/file.jpeg"};
    for (int i = 0; i < 4; ++i) {
        q[i].path = paths[i];
        q[i].data.append("data", 4);
    }
    q[2].compress = CompressChoice::Yes;
    ASSERT_TRUE(bsa::ba2_gnrl::write(std::move(q), false, 2, dir.file("t.ba2")));
    const Bytes b = read_file(dir.file("t.ba2"));
    At a{b};
    // Code 2 writes version 8.
    EXPECT_EQ(a.u32(4), 8u);
    auto rec = [](int i) { return 24 + 36 * i; };
    // No extension: zero field; ".hidden": stem hash 0, extension "hid"; "jpeg" fills all four.
    EXPECT_EQ(a.u32(rec(0) + 4), 0u);
    EXPECT_EQ(a.u32(rec(0) + 8), bsa::hash_fo4("noext"));
    EXPECT_EQ(a.u32(rec(1)), 0u);
    EXPECT_EQ(a.str(rec(1) + 4, 4), "hidd");
    EXPECT_EQ(a.u32(rec(1) + 8), 0u);
    EXPECT_EQ(a.str(rec(3) + 4, 4), "jpeg");
    // The compressed one: packed size and a zlib stream at its offset.
    const std::uint32_t packed = a.u32(rec(2) + 24);
    EXPECT_GT(packed, 0u);
    auto inflated = io::decompress_zlib({b.data() + a.u64(rec(2) + 16), packed}, 4);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(std::string(inflated->span().begin(), inflated->span().end()), "data");
    // The next file's data starts right after the packed bytes, so raw and packed data share one
    // contiguous run.
    EXPECT_EQ(a.u64(rec(3) + 16), a.u64(rec(2) + 16) + packed);
}

TEST(Ba2Write, VersionCodesAndEmptyQueues) {
    test::TempDir dir;
    // Codes 0, 1 and 2 map to versions 1, 7 and 8. An entry with a path and no data is enough to
    // write.
    for (auto [code, version] : {std::pair{0, 1u}, {1, 7u}, {2, 8u}}) {
        std::vector<BuilderEntry> q(1);
        q[0].path = "x";
        ASSERT_TRUE(bsa::ba2_gnrl::write(std::move(q), false, static_cast<std::uint8_t>(code), dir.file("v.ba2")));
        EXPECT_EQ(At{read_file(dir.file("v.ba2"))}.u32(4), version);
    }
    std::vector<BuilderEntry> q(1);
    auto r = bsa::ba2_gnrl::write(std::move(q), false, 3, dir.file("bad.ba2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unsupported archive version: 0x3");
    // An empty texture queue is refused. Neither refusal creates bad.ba2.
    auto e = bsa::ba2_dx10::write({}, false, 0, dir.file("bad.ba2"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "cannot write an empty archive");
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.ba2")));
}

TEST(Ba2Write, TextureLayout) {
    test::TempDir dir;
    for (const bool cube : {false, true}) {
        std::vector<bsa::Dx10Entry> q(1);
        q[0].path = "textures/sky.dds";
        q[0].data.append("0123456789abcdef", 16);
        q[0].width = 4;
        q[0].height = 8;
        q[0].mip_count = 3;
        q[0].dxgi_format = 71;
        q[0].flags = cube ? 0x0801 : 0;
        ASSERT_TRUE(bsa::ba2_dx10::write(std::move(q), false, 1, dir.file("t.ba2")));
        const Bytes b = read_file(dir.file("t.ba2"));
        At a{b};
        EXPECT_EQ(a.str(8, 4), "DX10");
        // The name table is at 88: a 24-byte header, a 24-byte texture record, one 24-byte chunk,
        // and the 16 data bytes.
        EXPECT_EQ(a.u64(16), 72u + 16u);
        EXPECT_EQ(a.u32(24), bsa::hash_fo4("sky"));
        EXPECT_EQ(a.str(28, 4), std::string("dds\0", 4));
        EXPECT_EQ(a.u32(32), bsa::hash_fo4("textures"));
        EXPECT_EQ(a.u8(36), 0);
        // One chunk, with a 24-byte chunk record. Height comes before width: 8 at offset 40, then
        // 4 at 42.
        EXPECT_EQ(a.u8(37), 1);
        EXPECT_EQ(a.u16(38), 24);
        EXPECT_EQ(a.u16(40), 8);
        EXPECT_EQ(a.u16(42), 4);
        EXPECT_EQ(a.u8(44), 3);
        EXPECT_EQ(a.u8(45), 71);
        // The cube byte is 1 only in the run whose entry has nonzero flags.
        EXPECT_EQ(a.u8(46), cube ? 1 : 0);
        EXPECT_EQ(a.u8(47), 8) << "tile byte as the games' archives hold it";
        // The chunk's data offset is 72; a packed size of 0 means raw, and the unpacked size is
        // 16.
        EXPECT_EQ(a.u64(48), 72u);
        EXPECT_EQ(a.u32(56), 0u);
        EXPECT_EQ(a.u32(60), 16u);
        EXPECT_EQ(a.u16(64), 0);
        // The chunk covers mips 0 through mip_count - 1, that is 2.
        EXPECT_EQ(a.u16(66), 2);
        EXPECT_EQ(a.u32(68), 0xBAADF00Du);
        EXPECT_EQ(a.str(72, 16), "0123456789abcdef");
        EXPECT_EQ(a.u16(88), 16);
        EXPECT_EQ(a.str(90, 16), "textures\\sky.dds");
    }
}

// A name table entry holds its length in 16 bits: a longer path is refused before the
// destination is touched, the longest that fits is written whole.
TEST(Ba2Write, PathsLongerThanTheNameTableCanHoldAreRefused) {
    test::TempDir dir;
    const std::string dest = dir.file("t.ba2");
    // Queues "a.txt" and then a path of exactly len bytes: "d/" plus len - 2 characters. Neither
    // entry has data, so the name table holds only the two names.
    auto gnrl = [&](std::size_t len) {
        std::vector<BuilderEntry> q(2);
        q[0].path = "a.txt";
        q[1].path = "d/" + std::string(len - 2, 'n');
        auto r = bsa::ba2_gnrl::write(std::move(q), false, 0, dest);
        return r ? std::string("ok") : r.error().to_string();
    };
    auto dx10 = [&](std::size_t len) {
        std::vector<bsa::Dx10Entry> q(1);
        q[0].path = "t/" + std::string(len - 2, 'n');
        auto r = bsa::ba2_dx10::write(std::move(q), false, 0, dest);
        return r ? std::string("ok") : r.error().to_string();
    };
    EXPECT_EQ(gnrl(65536), "corrupt archive: BA2 path of 65536 bytes exceeds 65535 bytes");
    EXPECT_EQ(dx10(65536), "corrupt archive: BA2 path of 65536 bytes exceeds 65535 bytes");
    // Both refusals happen before dest is created.
    EXPECT_FALSE(std::filesystem::exists(dest));

    ASSERT_EQ(gnrl(65535), "ok");
    Bytes b = read_file(dest);
    At a{b};
    // The second name's length field follows the first entry: 2 length bytes plus the 5 bytes of
    // "a.txt".
    const std::size_t second_name = a.u64(16) + 2 + 5;
    EXPECT_EQ(a.u16(second_name), 65535);
    // The archive ends right after the 65535-byte name, with nothing following the name table.
    EXPECT_EQ(b.size(), second_name + 2 + 65535);
    ASSERT_EQ(dx10(65535), "ok");
    b = read_file(dest);
    // The texture archive has one entry, so its name's length field is at the very start of the
    // name table.
    EXPECT_EQ(At{b}.u16(At{b}.u64(16)), 65535);
    EXPECT_EQ(b.size(), At{b}.u64(16) + 2 + 65535);
}

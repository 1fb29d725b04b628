#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/string_table.hpp"
#include "string_table_builder.hpp"
#include "temp_dir.hpp"

using namespace orvex;
using core::StringTable;
using test::Bytes;
using test::StringTableFile;

namespace {

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

core::CoreResult<StringTable> parse(const Bytes& b, core::StringTableKind kind) {
    return StringTable::parse(io::MappedFile::from_bytes(b), kind);
}

Bytes serialized(const StringTable& t) {
    auto b = t.to_bytes();
    return b ? Bytes(b->span().begin(), b->span().end()) : Bytes{};
}

std::string entry(const StringTable& t, std::uint32_t id) {
    auto e = t.get(id);
    return e ? text(*e) : "<absent>";
}

TEST(StringTableRead, MalformedFilesGiveTheirDetail) {
    struct Case {
        const char* name;
        Bytes bytes;
        core::StringTableKind kind;
        const char* detail;
    };
    StringTableFile short_dir(false);
    short_dir.add(1, "a");
    short_dir.count = 3;
    StringTableFile huge_count(false);
    huge_count.count = 0xFFFFFFFF;
    StringTableFile past_end(false);
    past_end.add(1, "abc");
    past_end.dir(2, 4);  // exactly the end of the data region
    StringTableFile no_nul(false);
    no_nul.add(1, "abc");
    no_nul.dir(2, 4);
    no_nul.data(test::str("def"));
    StringTableFile short_prefix(true);
    short_prefix.add(1, "a");
    short_prefix.dir(2, 6);
    short_prefix.data(test::u8s({1, 0, 0}));
    StringTableFile long_payload(true);
    long_payload.dir(1, 0);
    long_payload.data(test::cat({test::le32(6), test::str("abc")}));
    StringTableFile first_error_wins(false);  // file order decides which failure is reported
    first_error_wins.dir(1, 100);
    first_error_wins.data(test::str("no terminator"));

    const Case cases[] = {
        {"seven bytes", Bytes(7, 0), 0, "file shorter than 8-byte header"},
        {"count past directory", short_dir.bytes(), 0, "directory exceeds file size"},
        {"huge count", huge_count.bytes(), 1, "directory exceeds file size"},
        {"offset at end", past_end.bytes(), 0, "payload offset out of range"},
        {"missing terminator", no_nul.bytes(), 0, "zstring missing NUL"},
        {"truncated length", short_prefix.bytes(), 1, "truncated length prefix"},
        {"length past end", long_payload.bytes(), 2, "payload exceeds file"},
        {"file order", first_error_wins.bytes(), 0, "payload offset out of range"},
    };
    for (const auto& c : cases) {
        auto t = parse(c.bytes, c.kind);
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error().kind, core::CoreError::Kind::InvalidStringTable) << c.name;
        EXPECT_EQ(t.error().to_string(), std::string("Invalid string table: ") + c.detail) << c.name;
    }
}

TEST(StringTableRead, EntriesAndIds) {
    auto empty = parse(test::cat({test::le32(0), test::le32(0)}), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(empty->next_id(), 1u);

    StringTableFile z(false);
    z.add(10, "ten");
    z.add(2, "two");
    z.add(2, "two again");  // the later directory entry wins
    z.add(1, "");
    z.data_size = 12345;  // never checked
    auto t = parse(z.bytes(), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 3u);
    EXPECT_EQ(entry(*t, 2), "two again");
    EXPECT_EQ(entry(*t, 10), "ten");
    ASSERT_TRUE(t->get(1));
    EXPECT_NE(t->get(1)->data(), nullptr);
    EXPECT_EQ(t->get(1)->size(), 0u);
    EXPECT_EQ(t->next_id(), 11u);
}

TEST(StringTableRead, LengthPrefixedDropsOnlyATerminatingNul) {
    StringTableFile f(true);
    f.dir(1, 0);
    f.dir(2, 8);
    f.dir(3, 16);
    f.dir(4, 20);
    f.data(test::cat({test::le32(4), test::u8s({'a', 'b', 'c', 0}), test::le32(4), test::str("abcd"), test::le32(0),
                      test::le32(1), test::u8s({0})}));
    for (core::StringTableKind kind : {1, 2, 7}) {
        auto t = parse(f.bytes(), kind);
        ASSERT_TRUE(t);
        EXPECT_EQ(entry(*t, 1), "abc");
        EXPECT_EQ(entry(*t, 2), "abcd");
        EXPECT_EQ(entry(*t, 3), "");
        EXPECT_EQ(entry(*t, 4), "");
        EXPECT_EQ(t->kind(), kind);
    }
}

TEST(StringTableRead, SharedAndUnorderedOffsets) {
    // Entries may share bytes and the directory need not follow the data.
    StringTableFile f(false);
    f.data(test::zstr("Iron Sword"));
    f.data(test::zstr("Shield"));
    f.dir(1, 11);
    f.dir(2, 5);
    f.dir(3, 0);
    f.dir(4, 11);
    f.dir(5, 17);
    auto t = parse(f.bytes(), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(entry(*t, 1), "Shield");
    EXPECT_EQ(entry(*t, 2), "Sword");
    EXPECT_EQ(entry(*t, 3), "Iron Sword");
    EXPECT_EQ(entry(*t, 4), "Shield");
    EXPECT_EQ(entry(*t, 5), "");
}

TEST(StringTableRead, HostileDirectoryIsReadInLinearTime) {
    // 200,000 entries starting ever earlier in one 2 MB run: scanning each to its end would
    // read 200 GB.
    constexpr std::uint32_t kEntries = 200000;
    constexpr std::size_t kRun = 2u << 20;
    for (bool terminated : {true, false}) {
        StringTableFile f(false);
        for (std::uint32_t i = 0; i < kEntries; ++i) f.dir(i, kEntries - 1 - i);
        Bytes data(kRun, 'a');
        if (terminated) data.back() = 0;
        f.data(data);
        const auto start = std::chrono::steady_clock::now();
        auto t = parse(f.bytes(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        if (terminated) {
            ASSERT_TRUE(t);
            EXPECT_EQ(t->get(0)->size(), kRun - kEntries);
            EXPECT_EQ(t->get(kEntries - 1)->size(), kRun - 1);
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().text, "zstring missing NUL");
        }
    }
}

TEST(StringTableRead, EntriesKeepTheMappingAliveUntilTheLastGoes) {
    StringTableFile f(true);
    f.add(1, "one");
    f.add(2, "two");
    auto file = io::MappedFile::from_bytes(f.bytes());
    std::weak_ptr<const io::MappedFile> weak = file;
    auto t = StringTable::parse(std::move(file), 1);
    ASSERT_TRUE(t);
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(entry(*t, 1), "one");
    auto removed = t->remove(1);
    ASSERT_TRUE(removed);
    EXPECT_EQ(text(*removed), "one");
    ASSERT_TRUE(t->insert(2, test::view_of("owned")));  // replacing the last mapped entry
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(entry(*t, 2), "owned");
    EXPECT_FALSE(t->remove(1));
    EXPECT_FALSE(t->erase(1));
}

TEST(StringTableEdit, AllocatesPastTheHighestIdAndNeverReusesIt) {
    StringTable t(0);
    for (std::uint32_t id : {1u, 2u, 10u}) ASSERT_TRUE(t.insert(id, test::view_of("x")));
    EXPECT_EQ(*t.try_insert_new(test::view_of("a")), 11u);
    ASSERT_TRUE(t.erase(11));
    ASSERT_TRUE(t.erase(10));
    EXPECT_EQ(*t.try_insert_new(test::view_of("b")), 12u);

    StringTable zero(1);  // id 0 may be inserted but is never allocated
    ASSERT_TRUE(zero.insert(0, test::view_of("z")));
    EXPECT_EQ(*zero.try_insert_new(test::view_of("a")), 1u);

    StringTable full(1);  // once the top id is taken, the smallest free id is used
    for (std::uint32_t id : {0xFFFFFFFFu, 1u, 2u, 3u}) ASSERT_TRUE(full.insert(id, test::view_of("x")));
    EXPECT_EQ(full.next_id(), 0xFFFFFFFFu);
    EXPECT_EQ(*full.try_insert_new(test::view_of("a")), 4u);
    EXPECT_EQ(*full.try_insert_new(test::view_of("b")), 5u);
}

TEST(StringTableEdit, EditsOfAReadTableKeepIdOrder) {
    StringTableFile f(true);
    for (std::uint32_t id : {2u, 4u, 6u, 8u}) f.add(id, "read " + std::to_string(id));
    f.add(0xFFFFFFFF, "top");
    auto t = parse(f.bytes(), 1);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->insert(5, test::view_of("new 5")));
    ASSERT_TRUE(t->insert(4, test::view_of("replaced 4")));
    ASSERT_TRUE(t->erase(6));
    ASSERT_TRUE(t->erase(8));
    ASSERT_TRUE(t->insert(8, test::view_of("back 8")));
    EXPECT_FALSE(t->erase(6));
    EXPECT_EQ(entry(*t, 6), "<absent>");
    // The smallest free id, found across read and inserted entries alike.
    EXPECT_EQ(*t->try_insert_new(test::view_of("a")), 1u);
    EXPECT_EQ(*t->try_insert_new(test::view_of("b")), 3u);
    EXPECT_EQ(*t->try_insert_new(test::view_of("c")), 6u);
    EXPECT_EQ(*t->try_insert_new(test::view_of("d")), 7u);
    EXPECT_EQ(*t->try_insert_new(test::view_of("e")), 9u);

    std::vector<std::pair<std::uint32_t, std::string>> seen;
    t->for_each([&](std::uint32_t id, std::span<const std::uint8_t> b) { seen.emplace_back(id, text(b)); });
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {1, "a"}, {2, "read 2"}, {3, "b"}, {4, "replaced 4"}, {5, "new 5"}, {6, "c"},
        {7, "d"}, {8, "back 8"}, {9, "e"}, {0xFFFFFFFF, "top"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(t->size(), expected.size());
    auto back = parse(serialized(*t), 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), expected.size());
    for (const auto& [id, s] : expected) EXPECT_EQ(entry(*back, id), s);
}

TEST(StringTableEdit, ZeroTerminatedTablesRefuseNulBytes) {
    const Bytes with_nul = {'a', 0, 'b'};
    StringTable strings(0);
    auto r = strings.insert(1, with_nul);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Invalid string table: entry holds a NUL byte at position 1; a STRINGS entry ends at its first NUL");
    EXPECT_FALSE(strings.try_insert_new(with_nul));
    EXPECT_EQ(strings.size(), 0u);
    EXPECT_EQ(strings.next_id(), 1u);

    StringTable dl(1);
    ASSERT_TRUE(dl.insert(1, with_nul));
    auto back = parse(serialized(dl), 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get(1)->size(), 3u);
}

TEST(StringTableWrite, LayoutIsAscendingIds) {
    StringTable z(0);
    ASSERT_TRUE(z.insert(5, test::view_of("five")));
    ASSERT_TRUE(z.insert(3, test::view_of("3")));
    const Bytes expected = test::cat({test::le32(2), test::le32(7), test::le32(3), test::le32(0), test::le32(5),
                                      test::le32(2), test::zstr("3"), test::zstr("five")});
    EXPECT_EQ(serialized(z), expected);

    StringTable il(2);
    ASSERT_TRUE(il.insert(9, test::view_of("ab")));
    ASSERT_TRUE(il.insert(4, test::view_of("")));
    const Bytes expected_il = test::cat({test::le32(2), test::le32(12), test::le32(4), test::le32(0), test::le32(9),
                                         test::le32(5), test::le32(1), test::u8s({0}), test::le32(3), test::zstr("ab")});
    EXPECT_EQ(serialized(il), expected_il);
    EXPECT_EQ(serialized(StringTable(1)), Bytes(8, 0));
}

TEST(StringTableWrite, FilesReadBackEqual) {
    test::TempDir dir;
    for (core::StringTableKind kind : {0, 1, 2}) {
        StringTable t(kind);
        for (std::uint32_t id = 1; id <= 300; ++id) {
            std::string s(id % 17, static_cast<char>('a' + id % 26));
            if (kind != 0 && id % 5 == 0) s += '\0';
            ASSERT_TRUE(t.insert(id * 7, test::view_of(s)));
        }
        ASSERT_TRUE(t.insert(0xFFFFFFFF, test::view_of("last")));
        const auto path = dir.file("t" + std::to_string(kind));
        ASSERT_TRUE(t.write_file(path));
        auto back = StringTable::open_as(path, kind);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), t.size());
        t.for_each([&](std::uint32_t id, std::span<const std::uint8_t> bytes) { EXPECT_EQ(entry(*back, id), text(bytes)); });
    }
}

TEST(StringTableWrite, OverItsOwnFileKeepsEveryEntry) {
    test::TempDir dir;
    const auto path = dir.file("Own_english.DLSTRINGS");
    StringTableFile f(true);
    for (std::uint32_t id = 1; id <= 50; ++id) f.add(id, "entry " + std::to_string(id));
    f.write(path);
    auto t = StringTable::open_as(path, 1);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->insert(51, test::view_of("new")));
    ASSERT_TRUE(t->write_file(path));
    EXPECT_EQ(entry(*t, 7), "entry 7");  // the table's own entries still read
    auto back = StringTable::open_as(path, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 51u);
    EXPECT_EQ(entry(*back, 50), "entry 50");
    EXPECT_EQ(entry(*back, 51), "new");
    // A failed write leaves the file and no temporary behind.
    EXPECT_FALSE(t->write_file(dir.file("missing/x.STRINGS")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(StringTableClone, CopiesOutAndRecomputesNextId) {
    StringTableFile f(false);
    for (std::uint32_t id = 1; id <= 10; ++id) f.add(id, "s" + std::to_string(id));
    auto file = io::MappedFile::from_bytes(f.bytes());
    std::weak_ptr<const io::MappedFile> weak = file;
    auto t = StringTable::parse(std::move(file), 0);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->erase(10));
    auto c = t->clone();
    t = StringTable(0);
    EXPECT_TRUE(weak.expired());  // the clone shares nothing with its source
    EXPECT_EQ(c.size(), 9u);
    EXPECT_EQ(entry(c, 9), "s9");
    EXPECT_EQ(*c.try_insert_new(test::view_of("x")), 10u);
    EXPECT_EQ(StringTable(2).clone().next_id(), 1u);
}

TEST(StringTablePaths, SiblingPaths) {
    struct Case {
        const char* plugin;
        const char* strings;
    };
    const Case cases[] = {
        {"/data/Extra.esm", "/data/Strings/Extra_english.STRINGS"},
        {"Extra.esm", "Strings/Extra_english.STRINGS"},
        {"/Extra.esm", "/Strings/Extra_english.STRINGS"},
        {"/", "Strings/plugin_english.STRINGS"},
        {"", "Strings/plugin_english.STRINGS"},
        {"data//My.Mod.esp", "data/Strings/My.Mod_english.STRINGS"},
        {"data/.hidden", "data/Strings/.hidden_english.STRINGS"},
        {"data/NoExt", "data/Strings/NoExt_english.STRINGS"},
        {"a/b/..", "a/b/Strings/plugin_english.STRINGS"},
    };
    for (const auto& c : cases) EXPECT_EQ(StringTable::sibling_paths(c.plugin, "english")[0], c.strings) << c.plugin;
    const auto p = StringTable::sibling_paths("/data/Extra.esm", "English");
    EXPECT_EQ(p[1], "/data/Strings/Extra_English.DLSTRINGS");
    EXPECT_EQ(p[2], "/data/Strings/Extra_English.ILSTRINGS");
}

TEST(StringTablePaths, KindFromExtension) {
    EXPECT_EQ(StringTable::kind_from_path("Foo_English.strings"), 0);
    EXPECT_EQ(StringTable::kind_from_path("/x/FOO.DlStrings"), 1);
    EXPECT_EQ(StringTable::kind_from_path("a.b.ILSTRINGS"), 2);
    for (const char* bad : {"Foo.txt", "Foo", ".STRINGS", "Foo.", "dir.strings/..", ""}) {
        EXPECT_FALSE(StringTable::kind_from_path(bad)) << bad;
    }
}

}  // namespace

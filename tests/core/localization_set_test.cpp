#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/localization_set.hpp"
#include "string_table_builder.hpp"
#include "temp_dir.hpp"

using namespace orvex;
using core::LocalizationSet;
using core::TablePaths;
using test::StringTableFile;

namespace fs = std::filesystem;

namespace {


std::string entry_text(const core::StringTable& t, std::uint32_t id) {
    auto e = t.get(id);
    return e ? std::string(e->begin(), e->end()) : "<absent>";
}

TablePaths paths(const std::string& plugin, const char* language = "english") {
    auto p = TablePaths::of(plugin, language);
    if (!p) throw std::runtime_error(p.error());
    return *p;
}

TEST(TablePaths, RefusesLanguagesAndPluginPathsThatLeaveTheStringsFolder) {
    struct Case {
        const char* plugin;
        const char* language;
        const char* reason;
    };
    const Case refused[] = {
        {"/d/A.esp", "", "language must not be empty"},
        {"/d/A.esp", "x/../../t", "language must not contain '/' or '\\'"},
        {"/d/A.esp", "en\\us", "language must not contain '/' or '\\'"},
        {"/d/A.esp", "..", "language must not contain \"..\""},
        {"/d/A.esp", "en..", "language must not contain \"..\""},
        {"/d/A.esp", "en\n", "language must not contain control characters"},
        {"/d/A.esp", "en\x7f", "language must not contain control characters"},
        {"/d/A.esp", "en\xC2\x85", "language must not contain control characters"},
        {"", "english", "plugin path has no file name"},
        {"/", "english", "plugin path has no file name"},
        {"/d/..", "english", "plugin path has no file name"},
        {".", "english", "plugin path has no file name"},
    };
    for (const auto& c : refused) {
        auto p = TablePaths::of(c.plugin, c.language);
        ASSERT_FALSE(p) << c.plugin << " " << c.language;
        EXPECT_EQ(p.error(), c.reason) << c.plugin << " " << c.language;
    }
    for (const char* ok : {"english", "English", "pt_BR", "en.us", "français"}) EXPECT_TRUE(TablePaths::of("A.esp", ok)) << ok;
    const auto p = paths("/tmp/x/Extra.esm");
    EXPECT_EQ(p.folder(), "/tmp/x/Strings");
    EXPECT_EQ(p.paths()[2], "/tmp/x/Strings/Extra_english.ILSTRINGS");
}

TEST(LocalizationSetOpen, MissingAndPartialTables) {
    test::TempDir dir;
    const auto plugin = dir.file("Extra.esm");
    auto none = LocalizationSet::open(paths(plugin));  // no Strings folder at all
    ASSERT_TRUE(none);
    EXPECT_EQ(none->strings.size() + none->dlstrings.size() + none->ilstrings.size(), 0u);
    EXPECT_EQ(none->ilstrings.kind(), 2);

    fs::create_directory(dir.path() / "Strings");
    StringTableFile dl(true);
    dl.add(4, "description");
    dl.write(dir.file("Strings/Extra_english.DLSTRINGS"));
    auto partial = LocalizationSet::open(paths(plugin));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->strings.size(), 0u);
    EXPECT_EQ(partial->ilstrings.size(), 0u);
    EXPECT_EQ(entry_text(partial->dlstrings, 4), "description");
    EXPECT_EQ(entry_text(partial->table(1), 4), "description");

    StringTableFile bad(true);
    bad.dir(1, 0);
    bad.data(test::le32(99));
    bad.write(dir.file("Strings/Extra_english.ILSTRINGS"));
    auto malformed = LocalizationSet::open(paths(plugin));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().to_string(), "Invalid string table: payload exceeds file");
}

TEST(LocalizationSetOpen, PathsThatExistButCannotBeReadFailTheOpen) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "Strings");
    const auto plugin = dir.file("Loop.esp");
    // A link loop where the STRINGS table should be: the table is not "absent".
    fs::create_symlink("Loop_english.STRINGS", dir.path() / "Strings/Loop_english.STRINGS");
    auto loop = LocalizationSet::open(paths(plugin));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, core::CoreError::Kind::Io);
    EXPECT_EQ(loop.error().io.os_error, ELOOP);
    // A folder in place of a table.
    fs::remove(dir.path() / "Strings/Loop_english.STRINGS");
    fs::create_directory(dir.path() / "Strings/Loop_english.DLSTRINGS");
    auto folder = LocalizationSet::open(paths(plugin));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().io.os_error, EISDIR);
    // A file in place of the Strings folder means no tables.
    test::TempDir other;
    std::ofstream(other.file("Strings")) << "not a folder";
    EXPECT_TRUE(LocalizationSet::open(paths(other.file("A.esp"))));
}

TEST(LocalizationSetWrite, CreatesTheFolderAndReadsBackEqual) {
    test::TempDir dir;
    const auto plugin = (dir.path() / "x/Extra.esm").string();
    LocalizationSet set;
    ASSERT_TRUE(set.strings.insert(1, test::view_of("Name")));
    ASSERT_TRUE(set.dlstrings.insert(1, test::view_of("Long description")));
    ASSERT_TRUE(set.write(paths(plugin)));
    for (const char* ext : {"STRINGS", "DLSTRINGS", "ILSTRINGS"}) {
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "x/Strings" / (std::string("Extra_english.") + ext))) << ext;
    }
    EXPECT_EQ(fs::file_size(dir.path() / "x/Strings/Extra_english.ILSTRINGS"), 8u);
    auto back = LocalizationSet::open(paths(plugin));
    ASSERT_TRUE(back);
    EXPECT_EQ(entry_text(back->strings, 1), "Name");
    EXPECT_EQ(entry_text(back->dlstrings, 1), "Long description");
    EXPECT_EQ(back->ilstrings.size(), 0u);
}

TEST(LocalizationSetWrite, OverItsOwnFilesKeepsEveryEntry) {
    test::TempDir dir;
    const auto plugin = dir.file("Own.esp");
    fs::create_directory(dir.path() / "Strings");
    StringTableFile s(false), d(true), i(true);
    for (std::uint32_t id = 1; id <= 100; ++id) {
        s.add(id, "name " + std::to_string(id));
        d.add(id, "description " + std::to_string(id));
        i.add(id, "line " + std::to_string(id));
    }
    s.write(dir.file("Strings/Own_english.STRINGS"));
    d.write(dir.file("Strings/Own_english.DLSTRINGS"));
    i.write(dir.file("Strings/Own_english.ILSTRINGS"));
    auto set = LocalizationSet::open(paths(plugin));
    ASSERT_TRUE(set);
    ASSERT_TRUE(set->ilstrings.insert(101, test::view_of("added")));
    ASSERT_TRUE(set->write(paths(plugin)));
    ASSERT_TRUE(set->write(paths(plugin)));  // twice: the second reads the first's mappings
    EXPECT_EQ(entry_text(set->strings, 100), "name 100");
    auto back = LocalizationSet::open(paths(plugin));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->strings.size(), 100u);
    EXPECT_EQ(back->dlstrings.size(), 100u);
    EXPECT_EQ(back->ilstrings.size(), 101u);
    EXPECT_EQ(entry_text(back->strings, 1), "name 1");
    EXPECT_EQ(entry_text(back->dlstrings, 100), "description 100");
    EXPECT_EQ(entry_text(back->ilstrings, 101), "added");
}

TEST(LocalizationSetWrite, AFileInPlaceOfTheFolderFailsAndWritesNothing) {
    test::TempDir dir;
    std::ofstream(dir.file("Strings")) << "keep";
    LocalizationSet set;
    auto r = set.write(paths(dir.file("A.esp")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::CoreError::Kind::Io);
    EXPECT_EQ(r.error().io.os_error, ENOTDIR);
    EXPECT_EQ(test::read_bytes(dir.file("Strings")), test::str("keep"));
}

TEST(LocalizationSetClone, IndependentTablesWithRecomputedIds) {
    LocalizationSet set;
    for (std::uint32_t id = 1; id <= 10; ++id) ASSERT_TRUE(set.strings.insert(id, test::view_of("s")));
    ASSERT_TRUE(set.strings.erase(10));
    ASSERT_TRUE(set.table(-1).insert(3, test::view_of("il")));
    auto copy = set.clone();
    EXPECT_EQ(*copy.strings.try_insert_new(test::view_of("c")), 10u);
    EXPECT_EQ(*set.strings.try_insert_new(test::view_of("s")), 11u);
    EXPECT_EQ(entry_text(copy.table(5), 3), "il");
    ASSERT_TRUE(set.ilstrings.erase(3));
    EXPECT_EQ(entry_text(copy.ilstrings, 3), "il");
    EXPECT_EQ(copy.dlstrings.kind(), 1);
}

}  // namespace

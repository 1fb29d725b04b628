#include "core/localization_set.hpp"

#include <cerrno>

namespace orvex::core {

namespace {

// Why `language` cannot name a table file, or null when it can.
const char* language_problem(std::string_view language) {
    if (language.empty()) return "language must not be empty";
    if (language.find_first_of("/\\") != std::string_view::npos) return "language must not contain '/' or '\\'";
    if (language.find("..") != std::string_view::npos) return "language must not contain \"..\"";
    for (std::size_t i = 0; i < language.size(); ++i) {
        const auto c = static_cast<unsigned char>(language[i]);
        // C0 controls, DEL, and the C1 controls U+0080..U+009F (0xC2 0x80..0x9F in UTF-8).
        const bool c1 = c == 0xC2 && i + 1 < language.size() && static_cast<unsigned char>(language[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(language[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return "language must not contain control characters";
    }
    return nullptr;
}

}  // namespace

std::expected<TablePaths, std::string> TablePaths::of(std::string_view plugin_path, std::string_view language) {
    if (!split_final_name(plugin_path).name) return std::unexpected(std::string("plugin path has no file name"));
    if (const char* problem = language_problem(language)) return std::unexpected(std::string(problem));
    TablePaths t;
    t.paths_ = StringTable::sibling_paths(plugin_path, language);
    return t;
}

std::string TablePaths::folder() const {
    const auto& p = paths_[0];
    return p.substr(0, p.rfind('/'));
}

CoreResult<LocalizationSet> LocalizationSet::open(const TablePaths& where) {
    LocalizationSet set;
    StringTable* tables[3] = {&set.strings, &set.dlstrings, &set.ilstrings};
    const StringTableKind kinds[3] = {kStrings, kDlStrings, kIlStrings};
    for (int i = 0; i < 3; ++i) {
        auto file = io::MappedFile::open(where.paths()[i]);
        if (!file) {
            // Only a file that is not there means "no table"; a file that is there but cannot
            // be read (permissions, I/O errors, link loops, over-long names) must not be
            // mistaken for an empty table that a later write would then put in its place.
            const int err = file.error().os_error;
            if (file.error().kind == io::IoError::Kind::Io && (err == ENOENT || err == ENOTDIR)) continue;
            return std::unexpected(CoreError::from_io(std::move(file.error())));
        }
        auto table = StringTable::parse(std::move(*file), kinds[i]);
        if (!table) return std::unexpected(std::move(table.error()));
        *tables[i] = std::move(*table);
    }
    return set;
}

CoreResult<void> LocalizationSet::write(const TablePaths& where) const {
    const StringTable* tables[3] = {&strings, &dlstrings, &ilstrings};
    // Refuse a table the format cannot hold before any file is touched.
    for (const auto* t : tables) {
        if (auto size = t->serialized_size(); !size) return std::unexpected(std::move(size.error()));
    }
    ORVEX_TRY(io::create_directories(where.folder()));
    for (int i = 0; i < 3; ++i) {
        if (auto written = tables[i]->write_file(where.paths()[i]); !written) return written;
    }
    return {};
}

LocalizationSet LocalizationSet::clone() const {
    LocalizationSet copy;
    copy.strings = strings.clone();
    copy.dlstrings = dlstrings.clone();
    copy.ilstrings = ilstrings.clone();
    return copy;
}

StringTable& LocalizationSet::table(std::int32_t selector) noexcept {
    return selector == 0 ? strings : selector == 1 ? dlstrings : ilstrings;
}

const StringTable& LocalizationSet::table(std::int32_t selector) const noexcept {
    return selector == 0 ? strings : selector == 1 ? dlstrings : ilstrings;
}

}  // namespace orvex::core

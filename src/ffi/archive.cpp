// orvex_archive_*: open an archive, list its entries and extract them.
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "bsa/archive.hpp"
#include "ffi/archive_handles.hpp"
#include "ffi/frame.hpp"
#include "io/atomic_file.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

namespace {

// Hands extracted bytes to the caller: a view is copied, an owned buffer is handed over.
std::uint8_t* hand_out(bsa::Extracted&& bytes, std::size_t* out_len) {
    // A borrowed view, or an empty extraction, is copied out of bytes(); only a non-empty owned
    // buffer is given up through take_buffer.
    if (!bytes.is_owned() || bytes.size() == 0) return to_c_bytes(bytes.bytes(), out_len);
    return to_c_bytes(bytes.take_buffer(), out_len);
}

// orvex_archive_extract_status, for itself and for orvex_archive_extract (`function`, the one
// called). The messages of its checks name orvex_archive_extract_status for both.
int32_t extract_status(std::string_view function, const OrvexArchive* archive, const char* path, uint8_t** out_data,
                       size_t* out_len) {
    constexpr std::string_view checks = "orvex_archive_extract_status";
    // out_data and out_len are cleared before the remaining checks, so every later failure leaves
    // them null and zero.
    if (null_arg_path(out_data, checks, "out_data")) return -1;
    *out_data = nullptr;
    if (null_arg_path(out_len, checks, "out_len")) return -1;
    *out_len = 0;
    if (null_arg_path(archive, checks, "archive") || null_arg_path(path, checks, "path")) return -1;
    // Failures caught by guard carry the name of the function the caller used, while the argument
    // checks name orvex_archive_extract_status.
    return guard(function, -1, [&] {
        const auto p = checked_utf8(path, checks);
        if (!p) return -1;
        // The results are 1 for a path the archive lacks, 0 with data, and -1 for a null argument,
        // a path that is not UTF-8 or a failed extract.
        return deliver(archive->archive->extract(*p), -1, [&](auto&& found) {
            if (!found) return 1;
            // The length goes through a local and is stored only after hand_out returns, so if
            // hand_out throws, *out_len stays 0.
            std::size_t len = 0;
            *out_data = hand_out(std::move(*found), &len);
            *out_len = len;
            return 0;
        });
    });
}

}  // namespace

extern "C" {

ORVEX_API OrvexArchive* orvex_archive_open(const char* path) {
    if (ORVEX_NULL_ARG(path)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN]() -> OrvexArchive* {
        const auto p = checked_utf8(path, fn);
        if (!p) return nullptr;
        // A successful open becomes a new handle, which the caller releases with
        // orvex_archive_free.
        return deliver(bsa::open_archive(std::string(*p)), nullptr, new_handle<OrvexArchive>);
    });
}

ORVEX_API void orvex_archive_free(OrvexArchive* archive) { delete archive; }

ORVEX_API size_t orvex_archive_file_count(const OrvexArchive* archive) {
    if (ORVEX_NULL_ARG(archive)) return 0;
    return archive->archive->file_count();
}

ORVEX_API const char* orvex_archive_format_name(const OrvexArchive* archive) {
    if (ORVEX_NULL_ARG(archive)) return "";
    // Every format name the archive reports maps to one of four fixed literals, and any name not
    // listed gives "UNKNOWN". The result is static and is not freed; a null archive gives "".
    return guard(ORVEX_FN, "UNKNOWN", [&]() -> const char* {
        const std::string_view name = archive->archive->format_name();
        if (name == "BSA TES3" || name == "BSA TES4/FO3/SSE" || name == "BSA") return "BSA";
        if (name == "BA2 GNRL" || name == "BA2-GNRL") return "BA2-GNRL";
        if (name == "BA2 DX10" || name == "BA2-DX10") return "BA2-DX10";
        return "UNKNOWN";
    });
}

ORVEX_API const OrvexArchiveEntry* orvex_archive_entry_get(const OrvexArchive* archive, size_t index) {
    if (ORVEX_NULL_ARG(archive)) return nullptr;
    const auto entries = archive->archive->entries();
    // An out-of-range index is reported inside guard and yields null, the same as a null archive.
    if (index >= entries.size()) {
        return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN]() -> const OrvexArchiveEntry* {
            report_out_of_bounds(fn, index, entries.size());
            return nullptr;
        });
    }
    return to_c_entry(&entries[index]);
}

ORVEX_API char* orvex_archive_entry_path(const OrvexArchiveEntry* entry) {
    if (ORVEX_NULL_ARG(entry)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN]() -> char* {
        const std::string_view path = from_c_entry(entry)->path;
        // A C string would end at the first NUL, so such a path is refused with an error instead
        // of being cut short.
        if (path.find('\0') != std::string_view::npos) {
            set_last_error(fmt::format("{}: path contains an interior NUL byte", fn));
            return nullptr;
        }
        return to_c_string(path);
    });
}

ORVEX_API uint32_t orvex_archive_entry_uncompressed_size(const OrvexArchiveEntry* entry) {
    if (ORVEX_NULL_ARG(entry)) return 0;
    return from_c_entry(entry)->uncompressed_size;
}

ORVEX_API int32_t orvex_archive_extract_status(const OrvexArchive* archive, const char* path, uint8_t** out_data,
                                               size_t* out_len) {
    return extract_status(ORVEX_FN, archive, path, out_data, out_len);
}

ORVEX_API uint8_t* orvex_archive_extract(const OrvexArchive* archive, const char* path, size_t* out_len) {
    uint8_t* data = nullptr;
    // Any non-zero status gives null, including 1 for a missing path; only the status form tells a
    // missing path from a failure.
    if (extract_status(ORVEX_FN, archive, path, &data, out_len) != 0) return nullptr;
    return data;
}

ORVEX_API int32_t orvex_archive_extract_to_file(const OrvexArchive* archive, const char* path, const char* dest) {
    if (ORVEX_NULL_ARG(archive) || ORVEX_NULL_ARG_PATH(path) || ORVEX_NULL_ARG_PATH(dest)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        const auto p = checked_utf8(path, fn);
        if (!p) return -1;
        // dest is checked under its own parameter name, so a message can say which of the two
        // paths was not UTF-8.
        const auto d = checked_utf8(dest, fn, "dest");
        if (!d) return -1;
        return deliver(archive->archive->extract(*p), -1, [&](const auto& found) {
            if (!found) {
                // Unlike the extract calls, a missing path here is an error, reported with -1 and
                // a message.
                set_last_error(fmt::format("{}: path not found: {}", fn, *p));
                return -1;
            }
            // Written beside the destination and renamed over it: a failed write leaves an
            // existing file as it was, and a destination that is still mapped (the archive
            // itself, say) keeps its old bytes for whoever maps it.
            return status(io::write_file_atomically(std::string(*d), found->bytes()));
        });
    });
}

}  // extern "C"

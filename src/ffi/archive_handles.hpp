#pragma once
// The C handle of an opened archive.
#include <memory>

#include "bsa/archive.hpp"

struct OrvexArchive {
    std::unique_ptr<orvex::bsa::Archive> archive;
};

// Entries are handed out as pointers to the archive's own ArchiveEntry objects.
struct OrvexArchiveEntry;

namespace orvex::ffi {
inline const OrvexArchiveEntry* to_c_entry(const bsa::ArchiveEntry* e) noexcept {
    return reinterpret_cast<const OrvexArchiveEntry*>(e);
}
inline const bsa::ArchiveEntry* from_c_entry(const OrvexArchiveEntry* e) noexcept {
    return reinterpret_cast<const bsa::ArchiveEntry*>(e);
}
}  // namespace orvex::ffi

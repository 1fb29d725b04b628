#pragma once
// One file queued for a BSA or general-file BA2 archive.
#include <cstdint>
#include <string>

#include "io/buffer.hpp"

namespace orvex::bsa {

// Whether an entry is stored compressed: its own choice, or the writer's default.
enum class CompressChoice : std::uint8_t { No, Yes, Inherit };

struct BuilderEntry {
    std::string path;  // normalised (normalise_path)
    io::Buffer data;   // the writer's own copy of the file's bytes
    CompressChoice compress = CompressChoice::Inherit;

    bool compressed(bool writer_default) const noexcept {
        return compress == CompressChoice::Inherit ? writer_default : compress == CompressChoice::Yes;
    }
};

}  // namespace orvex::bsa

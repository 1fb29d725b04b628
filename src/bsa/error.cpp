#include "bsa/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvex::bsa {

std::string BsaError::to_string() const {
    switch (kind) {
        case Kind::Io: return fmt::format("I/O error: {}", io.to_string());
        case Kind::InvalidMagic: return fmt::format("invalid archive magic: {}", bytes);
        case Kind::UnsupportedVersion: return fmt::format("unsupported archive version: {:#x}", value);
        case Kind::UnsupportedBa2SubType: return fmt::format("unsupported BA2 sub-type: {}", bytes);
        case Kind::Corrupt: return fmt::format("corrupt archive: {}", text);
        case Kind::EmptyArchive: return "cannot write an empty archive";
        case Kind::InvalidDdsInput: return fmt::format("invalid DDS input: {}", text);
        case Kind::UnsupportedDxgiFormat: return fmt::format("unsupported DXGI format: {}", value);
        case Kind::IoWrite: return fmt::format("I/O write error: {}", text);
    }
    return "archive error";
}

}  // namespace orvex::bsa

#include "io/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace orvex::io {

IoError IoError::from_errno(int err) {
    // The system's text, in the form "<description> (os error N)".
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return {Kind::Io, fmt::format("{} (os error {})", text, err), 0, 0, err};
}

std::string IoError::to_string() const {
    switch (kind) {
        case Kind::Io: return fmt::format("I/O error: {}", message);
        case Kind::UnexpectedEof: return fmt::format("Unexpected end of data at offset {}", offset);
        case Kind::Decompression: return fmt::format("Decompression failed: {}", message);
        case Kind::TooLarge: return fmt::format("Decompression failed: inflated data exceeds the limit of {} bytes", count);
        case Kind::OffsetOverflow: return fmt::format("offset overflow at offset {} adding {} bytes", offset, count);
    }
    return "I/O error";
}

}  // namespace orvex::io

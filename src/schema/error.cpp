#include "schema/error.hpp"

#include <fmt/format.h>

namespace orvex::schema {

std::string SchemaError::to_string() const {
    switch (kind) {
        case Kind::Io:
            // The operating system's description; other I/O failures keep their own text.
            return fmt::format("schema I/O error: {}", io.kind == io::IoError::Kind::Io ? io.message : io.to_string());
        case Kind::InvalidCbor: return fmt::format("invalid schema CBOR: {}", text);
        case Kind::InvalidMagic: return "invalid schema magic header";
        case Kind::UnsupportedVersion: return fmt::format("unsupported schema format version {}", version);
        case Kind::LimitExceeded: return fmt::format("schema limit exceeded: {}", text);
        case Kind::HashMismatch: return "schema payload hash mismatch";
        case Kind::InvalidGraph: return fmt::format("invalid schema graph: {}", text);
        case Kind::PackageUnavailable: return fmt::format("schema package is unavailable for {}", text);
        case Kind::ExpressionFailed: return fmt::format("schema expression failed: {}", text);
    }
    return "invalid schema graph: unknown error";
}

}  // namespace orvex::schema

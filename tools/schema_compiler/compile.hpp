#pragma once
// The schema package compiler: package sources in, a package container out.
//
// The source format is described in schemas/FORMAT.md.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/package.hpp"

namespace orvex::tools {

struct SourceFile {
    std::string name;  // as it appears in messages
    std::string text;
};

// Builds the package payload from the sources, in the order given (records in source order; node
// ids depth-first, each node before its children). A malformed source throws SourceError naming
// the file and line.
schema::PackagePayload compile_sources(const std::vector<SourceFile>& sources);

// The CBOR payload map of a package, in the layout the library's own package uses: definite
// payload, manifest and record maps with keys in field order, node maps of indefinite length.
std::vector<std::uint8_t> encode_payload(const schema::PackagePayload& payload);

// The package container: the 48-byte header ("OVSC", version 3, payload length, SHA-256 of the
// payload) followed by the payload.
std::vector<std::uint8_t> make_container(const std::vector<std::uint8_t>& payload);

// Loads the container as the library does (header checks, digest, decoding, validation) and
// gives the error text of a failure, or nothing.
std::optional<std::string> check_container(const std::vector<std::uint8_t>& container);

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace orvex::tools

#pragma once
// The package container: a fixed 48-byte header followed by the CBOR payload.
//
//   offset  width  field
//        0      4  magic "OVSC"
//        4      2  format version, u16 LE, 3
//        6      2  reserved (written as zero, never read)
//        8      8  payload length, u64 LE: the container size minus 48
//       16     32  SHA-256 of the payload bytes
//       48      n  payload: one CBOR map
//
// SchemaPackage::from_bytes_with_limits checks the header in a fixed order (size limit, magic,
// version, length overflow, length, digest), decodes the payload and validates the package.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "schema/package.hpp"

namespace orvex::schema {

inline constexpr std::size_t kPackageHeaderBytes = 48;
inline constexpr std::array<std::uint8_t, 4> kPackageMagic = {'O', 'V', 'S', 'C'};
inline constexpr std::uint16_t kPackageFormatVersion = 3;

// SHA-256 (FIPS 180-4) of the bytes.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace orvex::schema

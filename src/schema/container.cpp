// Loading a package container: the header checks in their fixed order, the payload digest,
// decoding and validation.
#include "schema/container.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "io/byte_reader.hpp"

namespace orvex::schema {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    // One-shot digest; it fails only when libcrypto cannot allocate its context.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        throw std::bad_alloc();
    return out;
}

SchemaResult<SharedSchemaPackage> SchemaPackage::from_bytes_with_limits(std::span<const std::uint8_t> bytes,
                                                                       const SchemaLimits& limits) {
    const std::uint64_t size = bytes.size();
    // Before any look at the content, so that an oversized input of any content fails here.
    if (size > limits.max_package_bytes)
        return std::unexpected(
            SchemaError::limit_exceeded(fmt::format("package is {} bytes, limit is {}", size, limits.max_package_bytes)));
    if (size < kPackageHeaderBytes || std::memcmp(bytes.data(), kPackageMagic.data(), kPackageMagic.size()) != 0)
        return std::unexpected(SchemaError::invalid_magic());
    const auto version = io::load_le<std::uint16_t>(bytes.data() + 4);
    if (version != kPackageFormatVersion) return std::unexpected(SchemaError::unsupported_version(version));
    const auto declared = io::load_le<std::uint64_t>(bytes.data() + 8);
    if (declared > UINT64_MAX - kPackageHeaderBytes)
        return std::unexpected(SchemaError::limit_exceeded("payload length overflowed"));
    const std::uint64_t actual = size - kPackageHeaderBytes;
    if (declared != actual)
        return std::unexpected(SchemaError::invalid_graph(
            fmt::format("header declares {} payload bytes, actual length is {}", declared, actual)));

    const auto payload = bytes.subspan(kPackageHeaderBytes);
    const Sha256Digest digest = sha256(payload);
    if (std::memcmp(digest.data(), bytes.data() + 16, digest.size()) != 0)
        return std::unexpected(SchemaError::hash_mismatch());

    auto decoded = decode_package_payload(payload);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    SharedSchemaPackage package = from_payload(std::move(*decoded), digest);
    if (auto v = package->validate(limits); !v) return std::unexpected(std::move(v.error()));
    return package;
}

}  // namespace orvex::schema

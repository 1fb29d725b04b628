#include "schema/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "io/byte_reader.hpp"

namespace orvex::schema {

SchemaResult<void> SchemaCatalog::insert(SharedSchemaPackage package) {
    const SchemaGame game = package->manifest().game;
    SharedSchemaPackage& slot = packages_[static_cast<std::size_t>(game)];
    if (slot) return std::unexpected(SchemaError::invalid_graph(fmt::format("catalog already contains {}", schema_game_name(game))));
    slot = std::move(package);
    return {};
}

SchemaResult<SharedSchemaPackage> SchemaCatalog::get(SchemaGame game) const {
    const SharedSchemaPackage& p = find(game);
    if (!p) return std::unexpected(SchemaError::package_unavailable(std::string(schema_game_name(game))));
    return p;
}

std::size_t SchemaCatalog::size() const noexcept {
    return static_cast<std::size_t>(std::count_if(packages_.begin(), packages_.end(), [](const auto& p) { return p != nullptr; }));
}

SchemaResult<std::vector<SharedSchemaPackage>> decode_bundle(std::span<const std::uint8_t> bytes,
                                                             const SchemaLimits& limits) {
    if (bytes.size() < kBundleHeaderBytes || !std::equal(kBundleMagic.begin(), kBundleMagic.end(), bytes.begin()))
        return std::unexpected(SchemaError::invalid_magic());
    const auto version = io::load_le<std::uint16_t>(bytes.data() + 4);
    if (version != kBundleFormatVersion) return std::unexpected(SchemaError::unsupported_version(version));
    const auto count = io::load_le<std::uint32_t>(bytes.data() + 8);

    // The declared count is only a hint: no more entries fit than the bytes left hold entry
    // headers (an 8-byte length and a 48-byte container header each).
    constexpr std::size_t kMinEntryBytes = 8 + 48;
    std::vector<SharedSchemaPackage> packages;
    packages.reserve(std::min<std::size_t>(count, (bytes.size() - kBundleHeaderBytes) / kMinEntryBytes));

    std::size_t pos = kBundleHeaderBytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - pos < 8)
            return std::unexpected(SchemaError::invalid_graph("bundle ended before package length"));
        const auto length = io::load_le<std::uint64_t>(bytes.data() + pos);
        std::uint64_t end = 0;
        if (__builtin_add_overflow(std::uint64_t{pos} + 8, length, &end))
            return std::unexpected(SchemaError::invalid_graph("bundle entry overflowed"));
        if (end > bytes.size()) return std::unexpected(SchemaError::invalid_graph("bundle ended inside package entry"));
        auto package = SchemaPackage::from_bytes_with_limits(bytes.subspan(pos + 8, static_cast<std::size_t>(length)), limits);
        if (!package) return std::unexpected(std::move(package.error()));
        packages.push_back(std::move(*package));
        pos = static_cast<std::size_t>(end);
    }
    if (pos != bytes.size()) return std::unexpected(SchemaError::invalid_graph("bundle has trailing bytes"));
    return packages;
}

SchemaResult<SchemaCatalog> catalog_from_bundle(std::span<const std::uint8_t> bytes, const SchemaLimits& limits) {
    auto packages = decode_bundle(bytes, limits);
    if (!packages) return std::unexpected(std::move(packages.error()));
    SchemaCatalog catalog;
    for (SharedSchemaPackage& p : *packages)
        if (auto r = catalog.insert(std::move(p)); !r) return std::unexpected(std::move(r.error()));
    return catalog;
}

SchemaResult<SchemaCatalog> catalog_from_package(std::span<const std::uint8_t> bytes, const SchemaLimits& limits) {
    auto package = SchemaPackage::from_bytes_with_limits(bytes, limits);
    if (!package) return std::unexpected(std::move(package.error()));
    SchemaCatalog catalog;
    if (auto r = catalog.insert(std::move(*package)); !r) return std::unexpected(std::move(r.error()));
    return catalog;
}

}  // namespace orvex::schema

#include "bsa/write/bsa_tes3.hpp"

#include <algorithm>
#include <numeric>

#include "bsa/hash.hpp"
#include "bsa/write/output.hpp"

namespace orvex::bsa::bsa_tes3 {

namespace {
constexpr std::uint32_t kVersion = 0x100;
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
}  // namespace

BsaResult<void> write(std::vector<BuilderEntry>&& queue, const std::string& dest) {
    const std::size_t n = queue.size();
    if (n > kU32Max) return std::unexpected(BsaError::corrupt("TES3 archive holds more than 4294967295 files"));

    std::vector<std::string> names(n);
    std::vector<std::uint64_t> hashes(n);
    std::vector<std::uint32_t> data_offsets(n);
    std::uint64_t data_total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        names[i] = backslashed(queue[i].path);
        hashes[i] = hash_tes3_name(names[i]);
        data_offsets[i] = static_cast<std::uint32_t>(data_total);
        data_total += queue[i].data.size();
        if (data_total > kU32Max) return std::unexpected(BsaError::corrupt("TES3 archive data exceeds 4 GiB"));
    }

    // Record order: by hash, equal hashes in queue order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return hashes[a] < hashes[b]; });

    std::uint64_t names_total = 0;
    for (const auto& s : names) names_total += s.size() + 1;
    const std::uint64_t hash_table_offset = 12 * std::uint64_t{n} + names_total;
    if (hash_table_offset > kU32Max) return std::unexpected(BsaError::corrupt("TES3 archive name table exceeds 4 GiB"));

    return write_archive_file(dest, [&](FieldWriter& out) {
        out.le<std::uint32_t>(kVersion);
        out.le<std::uint32_t>(static_cast<std::uint32_t>(hash_table_offset));
        out.le<std::uint32_t>(static_cast<std::uint32_t>(n));
        for (std::size_t i : order) {
            out.le<std::uint32_t>(static_cast<std::uint32_t>(queue[i].data.size()));
            out.le<std::uint32_t>(data_offsets[i]);
        }
        std::uint32_t name_offset = 0;
        for (std::size_t i : order) {
            out.le<std::uint32_t>(name_offset);
            name_offset += static_cast<std::uint32_t>(names[i].size() + 1);
        }
        for (std::size_t i : order) {
            out.text(names[i]);
            out.le<std::uint8_t>(0);
        }
        for (std::size_t i : order) {
            std::uint8_t h[8];
            store_tes3_hash(h, hashes[i]);
            out.bytes(h);
        }
        for (const auto& e : queue) out.bytes(e.data.span());
    });
}

}  // namespace orvex::bsa::bsa_tes3

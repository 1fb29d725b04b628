#include "bsa/write/bsa_writer.hpp"

#include "bsa/path.hpp"
#include "bsa/write/bsa_tes3.hpp"
#include "bsa/write/bsa_tes4.hpp"

namespace orvex::bsa {

BsaWriter::BsaWriter(std::uint32_t format_code) : embed_names_(format_code == 2 || format_code == 3), code_(format_code) {}

void BsaWriter::add(std::string_view path, std::span<const std::uint8_t> data, CompressChoice compress) {
    BuilderEntry e;
    e.path = normalise_path(path);
    e.data.append(data.data(), data.size());
    e.compress = compress;
    queue_.push_back(std::move(e));
}

BsaResult<void> BsaWriter::write_to(const std::string& dest) && {
    std::vector<BuilderEntry> queue = std::move(queue_);
    if (code_ > 3) return std::unexpected(BsaError::unsupported_version(code_));
    if (queue.empty()) return std::unexpected(BsaError::empty_archive());
    if (code_ == 0) return bsa_tes3::write(std::move(queue), dest);
    const std::uint32_t version = 102 + code_;
    const bool embed = embed_names_ && version != 103;
    return bsa_tes4::write(std::move(queue), compress_, embed, version, dest);
}

}  // namespace orvex::bsa

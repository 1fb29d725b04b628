#pragma once
// Patching an existing plugin file: chosen records are replaced by serialised writable
// records, and everything else is copied byte for byte from the source.
//
// Only the groups on the path to a replaced record (or to a reordered group) are written anew,
// with new sizes and their labels, types and stamps as read; every other group is copied as
// one byte range, and so is every unreplaced record inside a rewritten group. The file-header
// record is rewritten with a fresh record count and next object id whenever anything changes.
// A patch without changes is a verbatim copy of the source.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/plugin.hpp"
#include "core/types.hpp"
#include "core/writer.hpp"
#include "io/buffer.hpp"

namespace orvex::core {

// A change of the file-header record.
struct HeaderUpdate {
    std::optional<std::vector<std::string>> masters;  // replaces the master list
    std::optional<std::string> description;           // replaces the first SNAM
    std::optional<std::uint32_t> set_flags;
    std::optional<std::uint32_t> clear_flags;
};

struct SourceRangeLess {
    bool operator()(const SourceRange& a, const SourceRange& b) const noexcept {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    }
};

// Why a replacement record cannot be put in place of the source's record with `id`, or
// nothing when it can: records of Morrowind plugins are not replaced, the FormID must exist,
// and the replacement must carry that FormID and the source record's signature.
std::optional<std::string_view> replacement_refusal(const Plugin& source, FormId id, const WritableRecord& record);

// The bytes that stand in for `original`: `record` serialised uncompressed, with the source
// header's version-control field (bytes 16-19) and trailing u16 (bytes 22-23) kept.
[[nodiscard]] CoreResult<io::Buffer> serialize_replacement(const Plugin& source, const Record& original,
                                                           const WritableRecord& record);

class PluginPatcher {
public:
    explicit PluginPatcher(const Plugin& source) : source_(source) {}

    // Replaces the first record (depth first, in file order) whose FormID is `id` with the
    // complete record bytes given (borrowed until build() returns). That is the occurrence a
    // replacement is checked against; a later record with the same FormID is left alone.
    void replace(FormId id, std::span<const std::uint8_t> record_bytes) { replacements_[id] = record_bytes; }
    // Gives a group (by its source range) exactly these records, in this order.
    void reorder(SourceRange group, std::vector<FormId> order) { reorders_[group] = std::move(order); }
    void update_header(HeaderUpdate update) { header_ = std::move(update); }

    // The patched file.
    [[nodiscard]] CoreResult<io::Buffer> build() const;

private:
    struct Plan;
    [[nodiscard]] CoreResult<void> write_group(const Plan& plan, const Group& group, io::Buffer& out) const;
    [[nodiscard]] CoreResult<void> write_record(const Plan& plan, const Record& record, io::Buffer& out) const;
    [[nodiscard]] CoreResult<void> write_header(io::Buffer& out) const;

    const Plugin& source_;
    std::map<FormId, std::span<const std::uint8_t>> replacements_;
    std::map<SourceRange, std::vector<FormId>, SourceRangeLess> reorders_;
    std::optional<HeaderUpdate> header_;
};

// The new file-header payload pieces: per master a MAST holding the name and a NUL, then a
// DATA of 8 zero bytes; and one subrecord holding a text and a NUL.
[[nodiscard]] CoreResult<void> append_masters(io::Buffer& out, std::span<const std::string> masters);
[[nodiscard]] CoreResult<void> append_string(io::Buffer& out, Signature sig, std::string_view text);

}  // namespace orvex::core

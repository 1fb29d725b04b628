#pragma once
// Building plugin files from scratch: writable subrecords, records and groups, and the writer
// that puts the file-header record in front of them.
//
// Every size a plugin stores is 32 bits wide. Before a single byte is produced the whole tree is
// measured; a subrecord, record payload, group, header payload or record count that does not fit
// its field is refused with a CoreError instead of being stored truncated.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/group.hpp"
#include "core/record.hpp"
#include "core/types.hpp"
#include "io/atomic_file.hpp"
#include "io/buffer.hpp"
#include "io/list.hpp"

namespace orvex::core {

inline constexpr std::size_t kSubrecordHeaderSize = 6;
// Data of this many bytes or more needs an "XXXX" subrecord carrying the u32 size.
inline constexpr std::uint64_t kLongSubrecordSize = 0x10000;
// The next object id of a plugin without records of its own.
inline constexpr std::uint32_t kFirstObjectId = 0x800;

// Bytes a subrecord with n data bytes takes when framed.
constexpr std::uint64_t framed_subrecord_size(std::uint64_t n) noexcept {
    return n + (n >= kLongSubrecordSize ? 2 * kSubrecordHeaderSize + 4 : kSubrecordHeaderSize);
}

// The checks of the 32-bit size fields: each gives the value to store, or the error.
// A subrecord's data length (the u16 size or the u32 of its "XXXX").
[[nodiscard]] CoreResult<std::uint32_t> subrecord_size_field(Signature sig, std::uint64_t len);
// A record's data_size (its payload, header excluded).
[[nodiscard]] CoreResult<std::uint32_t> record_size_field(Signature sig, FormId id, std::uint64_t payload);
// A group's size: the 24-byte header plus its content.
[[nodiscard]] CoreResult<std::uint32_t> group_size_field(Signature label, std::uint64_t content);
// The record count of the file header.
[[nodiscard]] CoreResult<std::uint32_t> record_count_field(std::uint64_t count);

// Appends one framed subrecord (the "XXXX" form from 65,536 bytes); refuses data whose length
// does not fit a u32.
[[nodiscard]] CoreResult<void> append_subrecord(io::Buffer& out, Signature sig, std::span<const std::uint8_t> data);

struct WritableSubRecord {
    Signature signature;
    io::Bytes data;

    // Appends the framed subrecord: signature, u16 size, data; from 65,536 bytes an "XXXX"
    // subrecord with the u32 size comes first and the subrecord's own u16 size is 0.
    [[nodiscard]] CoreResult<void> write_to(io::Buffer& out) const;
};

struct WritableRecord {
    Signature signature;
    std::uint32_t flags = 0;
    FormId form_id;
    std::uint16_t form_version = 0;
    io::List<WritableSubRecord> subrecords;  // a block of the thread's when long

    // The payload length (all framed subrecords), checked against the u32 data_size.
    [[nodiscard]] CoreResult<std::uint32_t> payload_size() const;
    // Appends the 24-byte header and the uncompressed payload. The compressed flag 0x40000 is always
    // cleared; version control and the trailing u16 are written as 0.
    [[nodiscard]] CoreResult<void> write_to(io::Buffer& out) const;
    // write_to once payload_size() has succeeded.
    void write_unchecked(io::Buffer& out, std::uint32_t payload) const;
};

struct WritableGroup;

// A child of a group: a nested group or a record.
using WritableGroupChild = std::variant<std::unique_ptr<WritableGroup>, WritableRecord>;

struct WritableGroup {
    std::array<std::uint8_t, 4> label{};
    std::int32_t group_type = 0;
    io::List<WritableGroupChild> children;

    WritableGroup() = default;
    WritableGroup(std::array<std::uint8_t, 4> l, std::int32_t type) : label(l), group_type(type) {}
    WritableGroup(WritableGroup&&) noexcept = default;
    WritableGroup& operator=(WritableGroup&&) noexcept = default;
    // Releases nested groups without recursing, however deep the tree.
    ~WritableGroup();

    // Both leave the child untouched when they fail (allocation).
    void add_group(WritableGroup&& child) {
        make_room();
        children.emplace_back(std::make_unique<WritableGroup>(std::move(child)));
    }
    void add_record(WritableRecord&& record) {
        make_room();
        children.emplace_back(std::move(record));
    }

    // The group's whole size, header included; every nested size field is checked.
    [[nodiscard]] CoreResult<std::uint64_t> serialized_size() const;
    // Grows the child list ahead of an add, so that the add itself cannot fail half-way.
    void make_room() {
        if (children.size() == children.capacity()) children.reserve(children.empty() ? 4 : children.size() * 2);
    }

    // Appends "GRUP", size, label, type, stamp 0, u32 0, then the children in order.
    [[nodiscard]] CoreResult<void> write_to(io::Buffer& out) const;
    // write_to once serialized_size() has succeeded.
    void write_unchecked(io::Buffer& out) const;
};

// Depth-first walk over the records below a list of groups, in document order.
class WritableRecordIter {
public:
    explicit WritableRecordIter(std::span<const WritableGroup> groups) : groups_(groups) {}
    // The next record, or nullptr at the end.
    const WritableRecord* next();

private:
    std::span<const WritableGroup> groups_;
    std::size_t next_group_ = 0;
    std::vector<std::pair<const io::List<WritableGroupChild>*, std::size_t>> stack_;
};

class PluginWriter {
public:
    PluginWriter(Game game, float version) : game_(game), version_(version) {}

    Game game() const noexcept { return game_; }
    void add_master(std::string name) { masters_.push_back(std::move(name)); }
    void set_description(std::string text) { description_ = std::move(text); }
    void set_light(bool light) noexcept { light_ = light; }
    void set_localized(bool localized) noexcept { localized_ = localized; }
    void add_group(WritableGroup&& group) { groups_.push_back(std::move(group)); }

    const std::vector<std::string>& masters() const noexcept { return masters_; }
    const std::vector<WritableGroup>& groups() const noexcept { return groups_; }

    // Appends the file-header record: HEDR (version, record count, next object id), a MAST
    // and an 8-byte DATA per master, and SNAM when there is a description.
    [[nodiscard]] CoreResult<void> write_tes4(io::Buffer& out) const;
    // The whole file: the header record, then every group in the order added.
    [[nodiscard]] CoreResult<io::Buffer> write_to_vec() const;
    // The whole file through the atomic file output, one top-level group in memory at a time.
    // Nothing reaches the path when a size does not fit; on an I/O failure the target keeps
    // its old contents.
    [[nodiscard]] CoreResult<void> write_to_file(const std::string& path) const;

private:
    // The file-header record with its counts computed.
    [[nodiscard]] CoreResult<WritableRecord> header_record() const;
    // Checks the header and every group; gives the file length.
    [[nodiscard]] CoreResult<std::uint64_t> measure(const WritableRecord& header) const;

    Game game_;
    float version_;
    std::vector<std::string> masters_;
    std::optional<std::string> description_;
    bool light_ = false;
    bool localized_ = false;
    std::vector<WritableGroup> groups_;
};

}  // namespace orvex::core

#pragma once
// A parsed plugin file (.esp, .esm, .esl): the file-header record ("TES4", or "TES3" for
// Morrowind) with its header values, then the top-level groups.
//
// The plugin parses straight from its source bytes (a read-only mapping of the file, or one
// shared copy of caller bytes) and keeps them alive: records, subrecords and the patcher's
// byte ranges borrow from them. A mapped file must not be changed by anyone while the plugin
// is open.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/arena.hpp"
#include "core/error.hpp"
#include "core/group.hpp"
#include "core/record.hpp"
#include "core/types.hpp"
#include "io/list.hpp"
#include "io/mapped_file.hpp"

namespace orvex::core {

// File-header flags.
inline constexpr std::uint32_t kHeaderFlagMaster = 0x1;
inline constexpr std::uint32_t kHeaderFlagLocalized = 0x80;

// The kind of a plugin, from its game and file-header flags.
enum class PluginKind : std::uint8_t {
    Plain = 0,
    Master = 1,
    Light = 2,   // takes a light slot (0xFE forms) in a load order
    Medium = 3,  // Starfield 0x400
    Update = 4,  // Starfield 0x200, Skyrim VR 0x100000
};

// Kind by game: SkyrimSE/Fallout4/Fallout4VR/Fallout76: 0x200 light; SkyrimVR: 0x100000
// kind 4, then 0x200 light; Starfield: 0x400 kind 3, 0x200 kind 4, 0x100 light; otherwise
// 0x1 master, else plain. The other games have no light plugins.
PluginKind plugin_kind(Game game, std::uint32_t header_flags) noexcept;
// Whether a plugin of this game with these header flags is a light plugin.
inline bool is_light_plugin(Game game, std::uint32_t header_flags) noexcept {
    return plugin_kind(game, header_flags) == PluginKind::Light;
}

// The values of the file-header record.
struct PluginHeader {
    float version = 0;  // HEDR, or the game's default when HEDR is missing or short
    std::uint32_t num_records = 0;
    std::uint32_t next_object_id = 0;
    // Every MAST in file order. A name that is not UTF-8 is decoded as Windows-1252, so the
    // master indexes of FormIDs never shift.
    std::vector<std::string> masters;
    std::optional<std::string> description;  // first SNAM; none when empty or not UTF-8
};

class Plugin {
public:
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin();

    // Maps the file read-only and parses it.
    [[nodiscard]] static CoreResult<std::unique_ptr<Plugin>> open(const std::string& path, Game game);
    // Copies the bytes (the caller's buffer is not used afterwards) and parses them.
    [[nodiscard]] static CoreResult<std::unique_ptr<Plugin>> from_bytes(std::span<const std::uint8_t> bytes, Game game);
    // Parses bytes already held by a shared source, which the plugin keeps alive.
    [[nodiscard]] static CoreResult<std::unique_ptr<Plugin>> from_source(io::MappedFilePtr source, Game game);

    Game game() const noexcept { return game_; }
    const Record& header_record() const noexcept { return *header_record_; }
    const PluginHeader& header() const noexcept { return header_; }
    const std::vector<std::string>& masters() const noexcept { return header_.masters; }
    const std::optional<std::string>& description() const noexcept { return header_.description; }
    std::uint32_t flags() const noexcept { return header_record_->flags(); }
    bool is_master() const noexcept { return (flags() & kHeaderFlagMaster) != 0; }
    bool is_localized() const noexcept { return (flags() & kHeaderFlagLocalized) != 0; }
    PluginKind kind() const noexcept { return plugin_kind(game_, flags()); }
    bool is_light() const noexcept { return kind() == PluginKind::Light; }

    // Top-level groups in file order.
    std::span<const Group* const> groups() const noexcept { return top_; }
    // Every record of every group (not the file-header record), depth first in file order.
    RecordRange records() const noexcept { return RecordRange(&records_, 0, records_.size()); }
    // The first record in that order whose FormId equals `id` exactly, or nullptr. The first call
    // sorts the records' FormIds once (a plugin that is never searched pays nothing); each call
    // then searches that order.
    const Record* find_record(FormId id) const noexcept;

    // [0, end of the file-header record).
    SourceRange header_range() const noexcept { return header_range_; }
    std::span<const std::uint8_t> source_bytes() const noexcept { return source_->bytes(); }
    const io::MappedFilePtr& source() const noexcept { return source_; }

private:
    friend class PluginParser;
    Plugin() = default;

    Game game_ = Game::SkyrimSE;
    io::MappedFilePtr source_;
    std::optional<Record> header_record_;
    PluginHeader header_;
    SourceRange header_range_;
    detail::Arena arena_;  // subrecord lists of the records below
    detail::RecordStore records_;
    // (FormId, position in records_) ascending, made by the first find_record.
    mutable std::once_flag by_form_id_once_;
    mutable io::List<std::pair<std::uint32_t, std::size_t>> by_form_id_;
    std::deque<Group> group_store_;
    io::List<GroupChild> children_;
    std::vector<const Group*> top_;
};

}  // namespace orvex::core

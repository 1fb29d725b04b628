#pragma once
// A cache of parsed plugins under host-chosen file names, indexing every record by its
// GlobalFormId so that the winning record of a form can be found across all plugins.
//
// Plugins are held in add order and each gets a place in the cache's own LoadOrder. A later
// plugin that provides a form overrides the earlier ones; within one plugin the first record
// in file order with a FormID owns it (a second record with the same FormID is shadowed, as
// it is for a lookup in that plugin alone). The index remembers the owning record itself.
// The editor-ID index is built on the first editor-ID lookup and dropped by every add.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/form_index.hpp"
#include "core/load_order.hpp"
#include "core/plugin.hpp"
#include "core/record.hpp"
#include "io/list.hpp"

namespace orvex::core {

// A form found through the cache: the owning record and the form's identity. `plugin` views
// a lower-cased name held by the cache; it is NUL-terminated and lives as long as the cache.
struct CachedForm {
    const Record* record = nullptr;
    std::string_view plugin;
    std::uint32_t id = 0;
};

class PluginCache {
public:
    PluginCache() = default;
    PluginCache(const PluginCache&) = delete;
    PluginCache& operator=(const PluginCache&) = delete;

    // Takes the plugin over in every case (it is released when the add fails). Fails only
    // when the load order has no index or light slot left; the cache is then unchanged.
    [[nodiscard]] CoreResult<void> add(std::string_view name, std::unique_ptr<Plugin> plugin);

    // The owning record of a form, or nullptr. The plugin name must be lower-cased already
    // (as every GlobalFormId's is); the id is the local id and is not masked.
    const Record* resolve_record(const GlobalFormId& form) const;
    const Record* resolve_record(std::string_view lower_plugin, std::uint32_t id) const noexcept;

    // The form carrying this editor ID (compared byte for byte), or nothing. Builds the
    // editor-ID index first when an add has dropped it.
    std::optional<CachedForm> find_editor_id(std::string_view editor_id);
    std::optional<GlobalFormId> find_by_editor_id(std::string_view editor_id);

    std::size_t size() const noexcept { return entries_.size(); }
    // Number of distinct forms indexed.
    std::size_t record_count() const noexcept { return record_count_; }
    const LoadOrder& load_order() const noexcept { return load_order_; }
    const Plugin& plugin(std::size_t i) const noexcept { return *entries_[i].plugin; }
    // The lower-cased cache name of the plugin at position i.
    const std::string& name(std::size_t i) const noexcept { return owners_[entries_[i].name_id].name; }
    // Whether the editor-ID index is currently built.
    bool editor_index_built() const noexcept { return editor_ids_.has_value(); }

private:
    struct Entry {
        std::unique_ptr<Plugin> plugin;
        std::uint32_t name_id = 0;
        std::vector<std::uint32_t> master_ids;  // name ids of the header's masters, in order
    };
    // A name a form identity may carry (a cache name or a master name, lower-cased) with the
    // forms it owns, by local id. One table per owner keeps the walk over one plugin's forms
    // within a small part of memory.
    struct Owner {
        std::string name;
        FormIndex<const Record> forms;
    };
    struct EditorHit {
        const Record* record;
        std::uint64_t key;
    };

    static std::uint64_t key_of(std::uint32_t name_id, std::uint32_t id) noexcept {
        return (std::uint64_t{name_id} << 32) | id;
    }
    // The owning record under a key, or nullptr.
    const Record* indexed(std::uint64_t key) const noexcept {
        return owners_[static_cast<std::size_t>(key >> 32)].forms.find(static_cast<std::uint32_t>(key));
    }
    // The id of a lower-cased name, adding it when new.
    std::uint32_t intern(std::string lower_name);
    std::optional<std::uint32_t> name_id(std::string_view lower_name) const noexcept;
    // The index key of a record's FormID read in the plugin `self` (name id `self_name`, masters
    // `master_ids`), or nothing when it does not resolve.
    std::optional<std::uint64_t> key_for(FormId form_id, std::uint32_t self_name,
                                         const std::vector<std::uint32_t>& master_ids) const noexcept;
    void build_editor_index();

    std::vector<Entry> entries_;
    LoadOrder load_order_;  // entry i of the load order is entries_[i]
    // Indexed by name id; owners never move, so name_ids_ can view their names.
    std::deque<Owner> owners_;
    std::unordered_map<std::string_view, std::uint32_t> name_ids_;
    std::size_t record_count_ = 0;
    // Editor ID -> owning record; the keys view the records' EDID bytes.
    std::optional<std::unordered_map<std::string_view, EditorHit>> editor_ids_;
    // Scratch for one add: the keys and records of the plugin, in file order.
    io::List<std::pair<std::uint64_t, const Record*>> pending_;
    std::vector<std::size_t> pending_per_owner_;
};

}  // namespace orvex::core

#include "core/cache.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include "text/utf8.hpp"

namespace orvex::core {

std::uint32_t PluginCache::intern(std::string lower_name) {
    if (auto id = name_id(lower_name)) return *id;
    if (owners_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    const auto id = static_cast<std::uint32_t>(owners_.size());
    owners_.push_back(Owner{std::move(lower_name), {}});
    try {
        name_ids_.emplace(std::string_view(owners_.back().name), id);
    } catch (...) {
        owners_.pop_back();
        throw;
    }
    return id;
}

std::optional<std::uint32_t> PluginCache::name_id(std::string_view lower_name) const noexcept {
    auto it = name_ids_.find(lower_name);
    if (it == name_ids_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> PluginCache::key_for(FormId form_id, std::uint32_t self_name,
                                                  const std::vector<std::uint32_t>& master_ids) const noexcept {
    auto owner = load_order_.owner(form_id, master_ids.size());
    if (!owner) return std::nullopt;
    switch (owner->source) {
        case FormOwner::Source::Master: return key_of(master_ids[owner->position], owner->id);
        case FormOwner::Source::SourcePlugin: return key_of(self_name, owner->id);
        case FormOwner::Source::LightSlot:
            // The plugin being added is not among the entries yet; its own slot is the one
            // past them.
            return key_of(owner->position < entries_.size() ? entries_[owner->position].name_id : self_name,
                          owner->id);
    }
    return std::nullopt;
}

CoreResult<void> PluginCache::add(std::string_view name, std::unique_ptr<Plugin> plugin) {
    if (!plugin) throw std::invalid_argument("PluginCache::add: no plugin");
    auto pushed = load_order_.push(name, plugin->kind());
    if (!pushed) return std::unexpected(std::move(pushed.error()));

    try {
        Entry entry;
        entry.plugin = std::move(plugin);
        entry.name_id = intern((*pushed)->name);
        const auto& masters = entry.plugin->masters();
        entry.master_ids.reserve(masters.size());
        for (const auto& m : masters) entry.master_ids.push_back(intern(lower_case_name(m)));

        pending_.clear();
        pending_.reserve(entry.plugin->records().size());
        for (const Record& r : entry.plugin->records()) {
            const FormId fid = r.form_id();
            if (fid.value == 0) continue;
            if (auto key = key_for(fid, entry.name_id, entry.master_ids)) pending_.emplace_back(*key, &r);
        }
        // Make room in every table the plugin's forms go to.
        pending_per_owner_.assign(owners_.size(), 0);
        for (const auto& p : pending_) ++pending_per_owner_[static_cast<std::size_t>(p.first >> 32)];
        for (std::size_t o = 0; o < owners_.size(); ++o) {
            if (pending_per_owner_[o] != 0) owners_[o].forms.reserve(owners_[o].forms.size() + pending_per_owner_[o]);
        }
        entries_.reserve(entries_.size() + 1);
        entries_.push_back(std::move(entry));
    } catch (...) {
        load_order_.pop_back();
        throw;
    }

    // Room was made above, so nothing from here on allocates or fails. The new plugin
    // overrides every earlier one; inside it the first record in file order must win, so the
    // records are stored last to first.
    // The slots are fetched a few records ahead: a large table does not fit in the caches.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = pending_.size(); i-- > 0;) {
        if (i >= kAhead) {
            const std::uint64_t ahead = pending_[i - kAhead].first;
            owners_[static_cast<std::size_t>(ahead >> 32)].forms.prefetch(static_cast<std::uint32_t>(ahead));
        }
        const std::uint64_t key = pending_[i].first;
        if (owners_[static_cast<std::size_t>(key >> 32)].forms.insert_or_assign(static_cast<std::uint32_t>(key),
                                                                                pending_[i].second)) {
            ++record_count_;
        }
    }
    editor_ids_.reset();
    return {};
}

const Record* PluginCache::resolve_record(const GlobalFormId& form) const {
    return resolve_record(std::string_view(form.plugin), form.id);
}

const Record* PluginCache::resolve_record(std::string_view lower_plugin, std::uint32_t id) const noexcept {
    auto nid = name_id(lower_plugin);
    if (!nid) return nullptr;
    return owners_[*nid].forms.find(id);
}

void PluginCache::build_editor_index() {
    std::unordered_map<std::string_view, EditorHit> index;
    for (const Entry& e : entries_) {
        for (const Record& r : e.plugin->records()) {
            const FormId fid = r.form_id();
            if (fid.value == 0) continue;
            auto key = key_for(fid, e.name_id, e.master_ids);
            // Only the record that owns its form counts: overridden records and records
            // shadowed by an earlier one with the same FormID do not.
            if (!key || indexed(*key) != &r) continue;
            auto subs = r.subrecords();
            if (!subs) continue;
            auto edid = subs->find(Signature("EDID"));
            if (!edid) continue;
            auto bytes = edid->as_bytes();
            std::size_t n = bytes.size();
            while (n > 0 && bytes[n - 1] == 0) --n;
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), n);
            if (!text::is_utf8(text)) continue;
            // A later plugin, or a later record, takes the editor ID over.
            index.insert_or_assign(text, EditorHit{&r, *key});
        }
    }
    editor_ids_ = std::move(index);
}

std::optional<CachedForm> PluginCache::find_editor_id(std::string_view editor_id) {
    if (!editor_ids_) build_editor_index();
    auto it = editor_ids_->find(editor_id);
    if (it == editor_ids_->end()) return std::nullopt;
    const EditorHit& hit = it->second;
    return CachedForm{hit.record, owners_[static_cast<std::size_t>(hit.key >> 32)].name, static_cast<std::uint32_t>(hit.key)};
}

std::optional<GlobalFormId> PluginCache::find_by_editor_id(std::string_view editor_id) {
    auto found = find_editor_id(editor_id);
    if (!found) return std::nullopt;
    return GlobalFormId{std::string(found->plugin), found->id};
}

}  // namespace orvex::core

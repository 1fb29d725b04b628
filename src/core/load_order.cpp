#include "core/load_order.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#include <new>

#include "io/at_load.hpp"

namespace orvex::core {

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// One root-locale case map for the process; ICU's lower-casing only reads it. When there is no
// memory for it, the call fails (std::bad_alloc) and the next one tries again.
const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status)) m.reset();
        return m;
    }();
    return map.get();
}

[[maybe_unused]] const bool case_map_made_at_load = io::make_at_load(root_case_map);

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

}  // namespace

bool is_lower_ascii(std::string_view name) noexcept {
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

std::string lower_case_name(std::string_view name) {
    bool ascii = true;
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // For ASCII the full mapping is the ASCII one.
    if (ascii) return ascii_lower(name);

    const UCaseMap* map = root_case_map();
    if (!map || name.size() > static_cast<std::size_t>(INT32_MAX / 3)) return ascii_lower(name);

    // Lower-casing rarely grows a UTF-8 text by more than half ("İ", 2 bytes, becomes 3), so
    // one pass normally suffices; ICU reports the exact size when it does not.
    std::string out(name.size() + name.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), name.data(),
                                               static_cast<int32_t>(name.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status) || n < 0) break;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return ascii_lower(name);
}

CoreResult<const LoadOrderEntry*> LoadOrder::push(std::string_view name, PluginKind kind) {
    LoadOrderEntry entry;
    if (kind == PluginKind::Light) {
        if (light_positions_.size() >= kMaxLightPlugins) return std::unexpected(CoreError::light_slot_overflow());
        entry.index = 0xFE;
        entry.light_slot = static_cast<std::uint16_t>(light_positions_.size());
    } else {
        if (full_count_ >= kMaxFullPlugins) return std::unexpected(CoreError::load_order_index_overflow());
        entry.index = static_cast<std::uint8_t>(full_count_);
    }
    entry.name = lower_case_name(name);
    entry.kind = kind;

    // Make room everywhere first, so that nothing below can fail half-way.
    if (entry.light_slot) light_positions_.reserve(light_positions_.size() + 1);
    first_by_name_.reserve(first_by_name_.size() + 1);
    const std::size_t position = entries_.size();
    entries_.push_back(std::move(entry));
    const LoadOrderEntry& stored = entries_.back();
    try {
        first_by_name_.try_emplace(std::string_view(stored.name), position);
    } catch (...) {
        entries_.pop_back();
        throw;
    }
    if (stored.light_slot) {
        light_positions_.push_back(static_cast<std::uint32_t>(position));
    } else {
        ++full_count_;
    }
    return &stored;
}

void LoadOrder::pop_back() noexcept {
    if (entries_.empty()) return;
    const std::size_t position = entries_.size() - 1;
    const LoadOrderEntry& last = entries_.back();
    if (auto it = first_by_name_.find(std::string_view(last.name)); it != first_by_name_.end() && it->second == position) {
        first_by_name_.erase(it);
    }
    if (last.light_slot) {
        light_positions_.pop_back();
    } else {
        --full_count_;
    }
    entries_.pop_back();
}

std::optional<FormOwner> LoadOrder::owner(FormId form_id, std::size_t master_count) const noexcept {
    const std::uint32_t top = form_id.value >> 24;
    if (top == 0xFE) {
        const std::uint32_t slot = (form_id.value >> 12) & 0xFFF;
        if (slot >= light_positions_.size()) return std::nullopt;
        return FormOwner{FormOwner::Source::LightSlot, light_positions_[slot], form_id.value & 0xFFF};
    }
    const std::uint32_t id = form_id.value & 0xFFFFFF;
    if (top < master_count) return FormOwner{FormOwner::Source::Master, top, id};
    if (top == master_count) return FormOwner{FormOwner::Source::SourcePlugin, 0, id};
    return std::nullopt;
}

std::optional<GlobalFormId> LoadOrder::resolve(FormId form_id, std::string_view source_plugin,
                                               std::span<const std::string> masters) const {
    auto o = owner(form_id, masters.size());
    if (!o) return std::nullopt;
    switch (o->source) {
        case FormOwner::Source::LightSlot: return GlobalFormId{entries_[o->position].name, o->id};
        case FormOwner::Source::Master: return GlobalFormId{lower_case_name(masters[o->position]), o->id};
        case FormOwner::Source::SourcePlugin: return GlobalFormId{lower_case_name(source_plugin), o->id};
    }
    return std::nullopt;
}

std::optional<std::size_t> LoadOrder::find(std::string_view lower_name) const noexcept {
    auto it = first_by_name_.find(lower_name);
    if (it == first_by_name_.end()) return std::nullopt;
    return it->second;
}

}  // namespace orvex::core

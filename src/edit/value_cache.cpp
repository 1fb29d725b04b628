/*
 * Keeps entries in one sorted list and finds every key by binary search (lower). find, put and
 * erase work on the single entry at a key. remove_occurrence and insert_occurrence also renumber
 * the later occurrences of the same path, which sit right after the key because the order is by
 * path first, then occurrence. from_entries sorts unordered input once and keeps one entry per
 * key.
 */
#include "edit/value_cache.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvex::edit {

namespace {

// Entries before the key (path, occurrence).
bool before(const CacheEntry& e, const std::pair<std::string_view, std::uint64_t>& key) noexcept {
    // Path compared byte-wise first, occurrence only on an equal path: the same order lower's
    // binary search and from_entries rely on.
    const int c = e.path.text().compare(key.first);
    return c < 0 || (c == 0 && e.occurrence < key.second);
}

bool at_key(const CacheEntry& e, std::string_view path, std::uint64_t occurrence) noexcept {
    return e.path.text() == path && e.occurrence == occurrence;
}

}  // namespace

ValueCache::Entries::const_iterator ValueCache::lower(std::string_view path, std::uint64_t occurrence) const {
    return std::lower_bound(entries_.begin(), entries_.end(), std::pair(path, occurrence), before);
}

ValueCache::Entries::iterator ValueCache::lower(std::string_view path, std::uint64_t occurrence) {
    return std::lower_bound(entries_.begin(), entries_.end(), std::pair(path, occurrence), before);
}

const semantic::FieldValue* ValueCache::find(std::string_view path, std::uint64_t occurrence) const noexcept {
    auto it = lower(path, occurrence);
    if (it == entries_.end() || !at_key(*it, path, occurrence)) return nullptr;
    return &it->value;
}

void ValueCache::put(semantic::SharedBytes path, std::uint64_t occurrence, semantic::FieldValue value) {
    // lower yields the first entry not before the key, so a match can only be there; otherwise it
    // is where the new key belongs.
    auto it = lower(path.text(), occurrence);
    if (it != entries_.end() && at_key(*it, path.text(), occurrence)) {
        // Made anew by moving, not move-assigned: assigning lists of unequal allocators copies
        // them, which can fail half-way; an in-place edit relies on this never throwing.
        static_assert(std::is_nothrow_move_constructible_v<semantic::FieldValue>);
        std::destroy_at(&it->value);
        std::construct_at(&it->value, std::move(value));
        return;
    }
    // Inserting at the lower bound keeps the list sorted without any further sorting.
    entries_.insert(it, CacheEntry{std::move(path), occurrence, std::move(value)});
}

void ValueCache::erase(std::string_view path, std::uint64_t n) {
    auto it = lower(path, n);
    if (it != entries_.end() && at_key(*it, path, n)) entries_.erase(it);
}

void ValueCache::remove_occurrence(std::string_view path, std::uint64_t n) {
    auto it = lower(path, n);
    // erase returns the entry after the removed one, which is where renumbering starts; if (path,
    // n) is absent, the later occurrences still move down.
    if (it != entries_.end() && at_key(*it, path, n)) it = entries_.erase(it);
    // Example: occurrences 0, 1, 2, 3, remove 1: the old 2 and 3 become 1 and 2; the loop stops at
    // the first entry of another path.
    for (; it != entries_.end() && it->path.text() == path; ++it) --it->occurrence;
}

void ValueCache::insert_occurrence(semantic::SharedBytes path, std::uint64_t n, semantic::FieldValue value) {
    auto it = lower(path.text(), n);
    // Renumbering runs before the insert, so `it` is still valid. Example: occurrences 0, 1, 2,
    // insert at 1: the old 1 and 2 become 2 and 3. Each shifted entry stays above n, so inserting
    // at `it` keeps the order.
    for (auto j = it; j != entries_.end() && j->path.text() == path.text(); ++j) ++j->occurrence;
    entries_.insert(it, CacheEntry{std::move(path), n, std::move(value)});
}

std::vector<std::uint64_t> ValueCache::occurrences_of(std::string_view path) const {
    std::vector<std::uint64_t> out;
    // Occurrences are unsigned, so (path, 0) is at or before every entry of the path; the loop
    // then walks that path's run.
    for (auto it = lower(path, 0); it != entries_.end() && it->path.text() == path; ++it) out.push_back(it->occurrence);
    return out;
}

ValueCache ValueCache::from_entries(io::List<CacheEntry> entries) {
    // The entries' order by key, equal keys in the order given (sorting positions: no buffer on
    // the side, as a stable sort of the entries would take).
    io::List<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ties on key are broken by input position, giving the order a stable sort would while only
    // indices are moved.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const CacheEntry& x = entries[a];
        const CacheEntry& y = entries[b];
        return before(x, {y.path.text(), y.occurrence}) || (!before(y, {x.path.text(), x.occurrence}) && a < b);
    });
    ValueCache cache;
    cache.entries_.reserve(entries.size());
    for (const std::uint32_t i : order) {
        CacheEntry& e = entries[i];
        // After sorting, equal keys are adjacent with the later input last, so each one overwrites
        // the entry just pushed.
        if (!cache.entries_.empty() && at_key(cache.entries_.back(), e.path.text(), e.occurrence)) {
            cache.entries_.back() = std::move(e);  // the later field wins
        } else {
            cache.entries_.push_back(std::move(e));
        }
    }
    return cache;
}

}  // namespace orvex::edit

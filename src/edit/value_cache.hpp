#pragma once
// The value cache: the decoded value of every occurrence of every top-level field of the record
// an editor holds, kept in step with its subrecords by every edit. Handlers, conditions and
// selectors read it; the encoder makes its expression field values from it.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "io/list.hpp"
#include "semantic/encoder.hpp"
#include "semantic/value.hpp"

namespace orvex::edit {

// One entry: the value of one occurrence of a top-level field, by the field's schema path.
using CacheEntry = semantic::FieldOccurrence;

// Entries ordered by path (byte-wise), then occurrence; at most one per key.
class ValueCache {
public:
    [[nodiscard]] std::span<const CacheEntry> entries() const noexcept { return entries_; }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] const semantic::FieldValue* find(std::string_view path, std::uint64_t occurrence) const noexcept;
    // Stores the value under the key, replacing what was there. Replacing never throws; adding a
    // key throws only before anything changes.
    void put(semantic::SharedBytes path, std::uint64_t occurrence, semantic::FieldValue value);
    // Removes (path, n) alone; no other entry changes.
    void erase(std::string_view path, std::uint64_t n);
    // Removes (path, n); the later occurrences of the path move down by one.
    void remove_occurrence(std::string_view path, std::uint64_t n);
    // The occurrences n and later of the path move up by one; then (path, n) gets the value.
    void insert_occurrence(semantic::SharedBytes path, std::uint64_t n, semantic::FieldValue value);
    // The occurrences the cache holds of the path, in order.
    [[nodiscard]] std::vector<std::uint64_t> occurrences_of(std::string_view path) const;

    // Builds the cache from unordered entries; of two entries with one key the later wins.
    [[nodiscard]] static ValueCache from_entries(io::List<CacheEntry> entries);

private:
    using Entries = io::List<CacheEntry>;  // a record's worth: a block of the thread's when long
    Entries::const_iterator lower(std::string_view path, std::uint64_t occurrence) const;
    Entries::iterator lower(std::string_view path, std::uint64_t occurrence);
    Entries entries_;
};

}  // namespace orvex::edit

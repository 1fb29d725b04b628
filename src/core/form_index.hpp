#pragma once
// A flat open-addressing hash map from a 64-bit form key to a pointer, for indexes of many
// forms: one array of slots, linear probing, no per-entry allocation, no removal.
#include <sys/random.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "io/at_load.hpp"
#include "io/list.hpp"

namespace orvex::core {

// The multiplier of the slot hash: an odd number drawn at random once per process. With a
// multiplier known in advance, a plugin could carry FormIDs chosen to start in the same few
// slots, and every insert and lookup would walk one ever longer run (quadratic time); a
// random odd multiplier spreads any fixed set of keys evenly in expectation.
inline std::uint64_t form_index_multiplier() noexcept {
    static const std::uint64_t multiplier = [] {
        std::uint64_t r = 0;
        if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                0x9E3779B97F4A7C15ull;
        }
        return r | 1;
    }();
    return multiplier;
}
[[maybe_unused]] inline const bool form_index_multiplier_made_at_load = io::make_at_load(form_index_multiplier);

template <class T>
class FormIndex {
public:
    // The one key value that may not be stored.
    static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Makes room for `n` entries in all, so that inserting up to that many allocates nothing.
    void reserve(std::size_t n) {
        std::size_t want = 16;
        while (want - want / 4 < n) {
            if (want > (std::size_t{1} << 40)) throw std::bad_alloc();
            want *= 2;
        }
        if (want > slots_.size()) rehash(want);
    }

    // The stored pointer for `key`, or nullptr.
    T* find(std::uint64_t key) const noexcept {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return s.value;
            if (s.key == kNoKey) return nullptr;
        }
    }

    // Asks the processor to fetch the slot where `key` starts, ahead of a lookup or insert.
    void prefetch(std::uint64_t key) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key)]);
    }

    // Stores `value` under `key`, replacing an earlier value; true when the key is new.
    bool insert_or_assign(std::uint64_t key, T* value) {
        reserve(size_ + 1);
        Slot& s = probe(key);
        s.value = value;
        if (s.key != kNoKey) return false;
        s.key = key;
        ++size_;
        return true;
    }

    // Stores `value` only when `key` is absent; returns false (and changes nothing) otherwise.
    bool insert(std::uint64_t key, T* value) {
        reserve(size_ + 1);
        Slot& s = probe(key);
        if (s.key != kNoKey) return false;
        s.key = key;
        s.value = value;
        ++size_;
        return true;
    }

private:
    static constexpr unsigned kRunBits = 3;

    struct Slot {
        std::uint64_t key = kNoKey;
        T* value = nullptr;
    };

    std::size_t slot_of(std::uint64_t key) const noexcept {
        // Runs of 8 consecutive keys (a plugin's FormIDs are mostly handed out in sequence)
        // land in 8 neighbouring slots, so walking a plugin's forms in order touches few cache
        // lines; the runs themselves are spread by multiplicative hashing of the higher bits.
        const std::uint64_t run = ((key >> kRunBits) * multiplier_) >> (shift_ + kRunBits);
        return static_cast<std::size_t>((run << kRunBits) | (key & ((1u << kRunBits) - 1)));
    }

    Slot& probe(std::uint64_t key) noexcept {
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key || s.key == kNoKey) return s;
        }
    }

    void rehash(std::size_t count) {
        io::List<Slot> old(count);
        old.swap(slots_);
        mask_ = count - 1;
        shift_ = 64;
        for (std::size_t c = count; c > 1; c >>= 1) --shift_;
        for (const Slot& s : old) {
            if (s.key != kNoKey) {
                Slot& d = probe(s.key);
                d = s;
            }
        }
    }

    std::uint64_t multiplier_ = form_index_multiplier();
    io::List<Slot> slots_;  // a block of the thread's from kListBlockFrom bytes on
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace orvex::core

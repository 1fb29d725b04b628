#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "core/form_index.hpp"

using orvex::core::FormIndex;

namespace {

TEST(FormIndex, AgreesWithStdMapThroughGrowth) {
    // Keys shaped like the cache's: a name number in the high half, a local id in the low bits.
    std::vector<int> values(64);
    FormIndex<int> index;
    std::unordered_map<std::uint64_t, int*> want;
    EXPECT_EQ(index.find(1), nullptr);
    for (std::uint64_t name = 0; name < 40; ++name) {
        for (std::uint64_t id = 0; id < 3000; id += 1 + name % 7) {
            const std::uint64_t key = (name << 32) | id;
            int* v = &values[(name + id) % values.size()];
            if ((name + id) % 3 == 0) {
                index.insert_or_assign(key, v);
                want[key] = v;
            } else {
                const bool fresh = index.insert(key, v);
                EXPECT_EQ(fresh, !want.contains(key));
                want.try_emplace(key, v);
            }
        }
    }
    // Overwrites and refused inserts of keys already present.
    for (std::uint64_t id = 0; id < 3000; id += 5) {
        index.insert_or_assign(id, &values[0]);
        want[id] = &values[0];
        EXPECT_FALSE(index.insert(id, &values[1]));
    }
    EXPECT_EQ(index.size(), want.size());
    for (const auto& [key, v] : want) ASSERT_EQ(index.find(key), v) << key;
    EXPECT_EQ(index.find((std::uint64_t{41} << 32) | 1), nullptr);
    EXPECT_EQ(index.find(0x1'0000'0001ull + 3000), nullptr);
}

TEST(FormIndex, StridedKeysStayCorrectAndQuick) {
    // Keys that share their low bits, the worst shape for a table indexed by low bits.
    for (std::uint64_t stride : {std::uint64_t{8}, std::uint64_t{1} << 12, std::uint64_t{1} << 16}) {
        FormIndex<const std::uint64_t> index;
        std::vector<std::uint64_t> keys;
        for (std::uint64_t i = 0; i < 50000; ++i) keys.push_back(i * stride);
        for (const auto& k : keys) ASSERT_TRUE(index.insert(k, &k));
        for (const auto& k : keys) ASSERT_EQ(index.find(k), &k);
        EXPECT_EQ(index.find(1), nullptr);
        EXPECT_EQ(index.size(), keys.size());
    }
}

TEST(FormIndex, KeysChosenToShareSlotsStayQuick) {
    // 200,000 local ids (24 bits, as a plugin's FormIDs carry) that a slot hash with a
    // multiplier fixed in advance would all start in the first sixteenth of the table: each
    // insert would walk one run as long as the keys stored so far (minutes in all).
    constexpr std::size_t kKeys = 200000;
    std::size_t slots = 16;
    while (slots - slots / 4 < kKeys) slots *= 2;
    unsigned shift = 64;
    for (std::size_t c = slots; c > 1; c >>= 1) --shift;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chosen;  // (start slot, key)
    for (std::uint64_t id = 0; id < (1u << 24); ++id) {
        const std::uint64_t slot = (((id >> 3) * 0x9E3779B97F4A7C15ull) >> (shift + 3)) << 3 | (id & 7);
        if (slot < slots / 16) chosen.emplace_back(slot, id);
    }
    ASSERT_GE(chosen.size(), kKeys);
    std::sort(chosen.begin(), chosen.end());
    chosen.resize(kKeys);

    FormIndex<const std::uint64_t> index;
    index.reserve(kKeys);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : chosen) ASSERT_TRUE(index.insert(c.second, &c.second));
    for (const auto& c : chosen) ASSERT_EQ(index.find(c.second), &c.second);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(index.size(), kKeys);
}

}  // namespace

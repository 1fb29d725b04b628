#include <gtest/gtest.h>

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

}  // namespace

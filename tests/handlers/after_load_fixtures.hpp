// Invocations and answer texts for the after-load handler tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "condition_values.hpp"
#include "handler_call.hpp"

namespace orvex::handlers::fixtures {

// SchemaGame values.
inline constexpr std::uint8_t kSkyrimLe = 0, kSkyrimSe = 1, kSkyrimVr = 2, kFallout3 = 3, kFalloutNv = 4,
                              kFallout4 = 5, kFallout4Vr = 6, kFallout76 = 7, kOblivion = 8, kMorrowind = 9,
                              kStarfield = 10;

inline constexpr std::uint32_t kDeleted = 0x20;

// An after-load call (kind 12, callback "def.after_load") of a record bound at `path`.
inline testing::HandlerCall after_load(std::string_view signature, std::uint8_t game, std::string path) {
    testing::HandlerCall call(signature);
    call.for_game(game).as(semantic::InvocationKind::AfterLoad).at(std::move(path), "def.after_load");
    return call;
}

// Little-endian f32 values laid out one after another.
inline std::vector<std::uint8_t> f32_bytes(std::initializer_list<float> values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    std::size_t at = 0;
    for (float v : values) {
        std::memcpy(out.data() + at, &v, 4);
        at += 4;
    }
    return out;
}

}  // namespace orvex::handlers::fixtures

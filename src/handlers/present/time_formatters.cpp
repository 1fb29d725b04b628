// Small stored codes of weather, climate, idle, media location and landscape records shown as
// readable texts. Each follows the standard integer frame.
#include <fmt/format.h>

#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"

namespace orvex::handlers {

using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;

namespace {

constexpr char kWeather[] = "format.weather_classification";
constexpr char kIdle[] = "format.idle_animation_group";
constexpr char kAloc[] = "format.aloc_time";
constexpr char kClimateTime[] = "format.climate_time";
constexpr char kMoons[] = "format.climate_moons";
constexpr char kLandscape[] = "format.landscape_position";

// SchemaGame values the tables depend on.
constexpr std::uint8_t kFallout3 = 3;
constexpr std::uint8_t kFalloutNv = 4;
constexpr std::uint8_t kOblivion = 8;

bool is_fallout_3_or_nv(std::uint8_t game) { return game == kFallout3 || game == kFalloutNv; }

std::string_view weather_name(std::int64_t m, std::uint8_t game) {
    switch (m) {
        case 0: return "None";
        case 1: return "Pleasant";
        case 2: return "Cloudy";
        case 3: return game == kOblivion ? "Unknown 3" : "";
        case 4: return "Rainy";
        case 8: return "Snow";
        default: return "";
    }
}

Answer weather_classification(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kWeather, "weather classification"};
    return integer_frame(inv, kFrame, [&](InvocationKind kind, std::int64_t v) -> Answer {
        const std::int64_t m = v & ~std::int64_t{0xC0};
        const std::string_view name = weather_name(m, inv.identity.game);
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText: return text_output(name.empty() ? unknown_value_text(m) : std::string(name));
            case InvocationKind::SortKey: return text_output(sort_key_hex(v, 2));
            case InvocationKind::EditText:
            case InvocationKind::AlternateText: return text_output(decimal_text(v));
            case InvocationKind::Validate: return text_output(name.empty() ? unknown_value_text(m) : std::string());
            default: return HandlerOutput{};
        }
    });
}

std::string_view idle_group_name(std::int64_t m, bool fallout) {
    static constexpr std::string_view kFallout[] = {"Idle",      "Movement",    "Left Arm",     "Left Hand",
                                                    "Weapon",    "Weapon Up",   "Weapon Down",  "Special Idle"};
    static constexpr std::string_view kOther[] = {"Lower Body", "Left Arm",   "Left Hand",  "Right Arm",
                                                  "Special Idle", "Whole Body", "Upper Body"};
    if (fallout) {
        if (m >= 0 && m < 8) return kFallout[m];
        if (m == 20) return "Whole Body";
        if (m == 21) return "Upper Body";
        return "";
    }
    return m >= 0 && m < 7 ? kOther[m] : "";
}

Answer idle_animation_group(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kIdle, "idle animation"};
    return integer_frame(inv, kFrame, [&](InvocationKind kind, std::int64_t v) -> Answer {
        const bool fallout = is_fallout_3_or_nv(inv.identity.game);
        const std::int64_t m = v & ~std::int64_t{fallout ? 0xC0 : 0x80};
        const std::string_view name = idle_group_name(m, fallout);
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText: {
                std::string out = name.empty() ? unknown_value_text(m) : std::string(name);
                if ((v & 0x80) == 0) out += ", Must return a file";
                return text_output(std::move(out));
            }
            case InvocationKind::SortKey: return text_output(sort_key_hex(v, 2));
            case InvocationKind::EditText:
            case InvocationKind::AlternateText: return text_output(decimal_text(v));
            case InvocationKind::Validate: return text_output(name.empty() ? unknown_value_text(m) : std::string());
            default: return HandlerOutput{};
        }
    });
}

Answer aloc_time(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kAloc, "media location time"};
    return integer_frame(inv, kFrame, [](InvocationKind kind, std::int64_t v) -> Answer {
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText: {
                const std::uint64_t b = static_cast<std::uint64_t>(v) & 0xFF;
                const std::uint64_t s = b * 86400 / 256;
                return text_output(fmt::format("{:02}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60));
            }
            case InvocationKind::SortKey: return text_output(sort_key_hex(v, 4));
            case InvocationKind::EditText:
            case InvocationKind::AlternateText:
            case InvocationKind::Validate: return text_output({});
            default: return HandlerOutput{};
        }
    });
}

Answer climate_time(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kClimateTime, "climate time"};
    return integer_frame(inv, kFrame, [](InvocationKind kind, std::int64_t v) -> Answer {
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText:
                if (static_cast<std::uint64_t>(v) <= 143) return text_output(fmt::format("{:02}:{:02}:00", v / 6, v % 6 * 10));
                return text_output(decimal_text(v));
            case InvocationKind::SortKey: return text_output(sort_key_hex(v, 4));
            case InvocationKind::EditText:
            case InvocationKind::AlternateText:
            case InvocationKind::Validate: return text_output({});
            default: return HandlerOutput{};
        }
    });
}

Answer climate_moons(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kMoons, "climate moon"};
    return integer_frame(inv, kFrame, [&](InvocationKind kind, std::int64_t v) -> Answer {
        const bool fallout = is_fallout_3_or_nv(inv.identity.game);
        const bool masser = (v & (fallout ? 0x80 : 0x40)) != 0;
        const bool secunda = (v & (fallout ? 0x40 : 0x80)) != 0;
        const std::string_view moons = masser ? (secunda ? "Masser, Secunda" : "Masser") : (secunda ? "Secunda" : "No Moon");
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText: return text_output(fmt::format("{} / {}", moons, v % 64));
            case InvocationKind::SortKey: return text_output(sort_key_hex(v, 2));
            case InvocationKind::EditText:
            case InvocationKind::AlternateText: return text_output(decimal_text(v));
            case InvocationKind::Validate: return text_output({});
            default: return HandlerOutput{};
        }
    });
}

Answer landscape_position(const HandlerInvocation& inv) {
    static constexpr IntegerFrame kFrame{kLandscape, "landscape position", "landscape position exceeds i64"};
    return integer_frame(inv, kFrame, [](InvocationKind kind, std::int64_t v) -> Answer {
        const std::int64_t row = v / 17;
        const std::int64_t column = v % 17;
        switch (kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::SummaryText: return text_output(fmt::format("{} -> {}:{}", v, row, column));
            case InvocationKind::SortKey:
                return text_output(sort_key_hex(row, 2) + sort_key_hex(column, 2));
            case InvocationKind::EditText:
            case InvocationKind::AlternateText: return text_output(decimal_text(v));
            case InvocationKind::Validate:
                return text_output(static_cast<std::uint64_t>(v) <= 288 ? std::string() : out_of_range_text(v));
            default: return HandlerOutput{};
        }
    });
}

using FormatWeatherClassification = StatelessHandler<kWeather, weather_classification>;
using FormatIdleAnimationGroup = StatelessHandler<kIdle, idle_animation_group>;
using FormatAlocTime = StatelessHandler<kAloc, aloc_time>;
using FormatClimateTime = StatelessHandler<kClimateTime, climate_time>;
using FormatClimateMoons = StatelessHandler<kMoons, climate_moons>;
using FormatLandscapePosition = StatelessHandler<kLandscape, landscape_position>;

}  // namespace

const std::vector<BuiltinEntry>& time_formatter_factories() {
    static const std::vector<BuiltinEntry> kFactories{
        {FormatWeatherClassification::kId, make_handler<FormatWeatherClassification>},
        {FormatIdleAnimationGroup::kId, make_handler<FormatIdleAnimationGroup>},
        {FormatAlocTime::kId, make_handler<FormatAlocTime>},
        {FormatClimateTime::kId, make_handler<FormatClimateTime>},
        {FormatClimateMoons::kId, make_handler<FormatClimateMoons>},
        {FormatLandscapePosition::kId, make_handler<FormatLandscapePosition>},
    };
    return kFactories;
}

}  // namespace orvex::handlers

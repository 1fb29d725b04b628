#include "schema/binding.hpp"

#include <array>

namespace orvex::schema {
namespace {

constexpr std::array<std::string_view, CallbackImplementation::kCount> kImplementationNames = {
    "declarative", "built_in", "payload_decoder", "custom_handler", "user_interface_only",
};

}  // namespace

std::string_view CallbackImplementation::tag_name(Tag tag) noexcept {
    auto i = static_cast<std::size_t>(tag);
    return i < kImplementationNames.size() ? kImplementationNames[i] : std::string_view{};
}

std::span<const std::string_view> CallbackImplementation::tag_names() noexcept { return kImplementationNames; }

}  // namespace orvex::schema

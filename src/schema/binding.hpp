#pragma once
// Callback bindings: behaviour attached to one place of a package's grammar.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "schema/expression.hpp"

namespace orvex::schema {

// A built-in semantic handler with its lowest accepted version and its settings.
struct BuiltInOperation {
    std::string id;
    std::uint32_t minimum_version = 0;
    nlohmann::json configuration;  // any JSON value; objects keep their keys in ascending byte order
    bool operator==(const BuiltInOperation&) const = default;
};

// What a binding runs. The alternatives stand in the order of their kind number.
struct CallbackImplementation {
    enum class Kind : std::uint8_t { Declarative, BuiltIn, PayloadDecoder, CustomHandler, UserInterfaceOnly };
    static constexpr std::size_t kCount = 5;

    struct Declarative {
        Expression expression;
        bool operator==(const Declarative&) const = default;
    };
    struct BuiltIn {
        BuiltInOperation operation;
        bool operator==(const BuiltIn&) const = default;
    };
    struct PayloadDecoder {
        std::string decoder;
        std::uint32_t minimum_decoder_version = 0;
        bool operator==(const PayloadDecoder&) const = default;
    };
    struct CustomHandler {
        std::string handler;
        std::uint32_t minimum_handler_version = 0;
        bool operator==(const CustomHandler&) const = default;
    };
    struct UserInterfaceOnly {
        bool operator==(const UserInterfaceOnly&) const = default;
    };

    using Value = std::variant<Declarative, BuiltIn, PayloadDecoder, CustomHandler, UserInterfaceOnly>;
    Value value = UserInterfaceOnly{};

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    std::string_view name() const noexcept { return name(kind()); }
    static std::string_view name(Kind kind) noexcept;
    // "declarative", "built_in", "payload_decoder", "custom_handler", "user_interface_only".
    static std::span<const std::string_view> names() noexcept;

    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }

    bool operator==(const CallbackImplementation&) const = default;
};

struct CallbackBinding {
    std::string path;         // a node path, or a record signature for a whole-record binding
    std::string callback_id;  // the role of the callback at that place ("union.select")
    std::optional<std::uint32_t> callback_slot;
    std::string implementation_fingerprint;
    CallbackImplementation implementation;
    bool operator==(const CallbackBinding&) const = default;
};

// The callback ids of the record editor's passes.
namespace callback_ids {
inline constexpr std::string_view kAfterLoad = "def.after_load";
inline constexpr std::string_view kAfterSet = "def.after_set";
}  // namespace callback_ids

}  // namespace orvex::schema

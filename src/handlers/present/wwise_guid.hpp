#pragma once
// format.wwise_guid: a 16-byte Wwise object GUID as "{00112233-4455-6677-8899-AABBCCDDEEFF}",
// named by a host-supplied lookup when there is one, and parsed back from an edit text.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/builtin.hpp"
#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

using WwiseGuid = std::array<std::uint8_t, 16>;

struct WwiseGuidInfo {
    std::string name;
    std::string object_path;
};

// What a host may know of Wwise objects. The library ships none.
class WwiseGuidLookup {
public:
    virtual ~WwiseGuidLookup() = default;
    virtual std::optional<WwiseGuidInfo> info_for_guid(const WwiseGuid& guid) const = 0;
};

class WwiseGuidFormatter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.wwise_guid";
    explicit WwiseGuidFormatter(std::shared_ptr<const WwiseGuidLookup> lookup = nullptr) : lookup_(std::move(lookup)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    std::shared_ptr<const WwiseGuidLookup> lookup_;
};

// The GUID in a text: bare, braced, or braced inside other text (a name and a quoted path); a
// blank text is the all-zero GUID.
[[nodiscard]] semantic::SemanticResult<WwiseGuid> parse_wwise_guid(std::string_view text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with the first three groups little-endian.
std::string format_wwise_guid(const WwiseGuid& guid);
// At most 64 characters: a longer path keeps its first 61 and ends in "...".
std::string truncate_wwise_object_path(std::string_view path);

// format.event_function_member: a packed event function (low 16 bits) and member (high 16 bits)
// as "Function:Member" by the names its binding configures.
class EventFunctionMemberFormatter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.event_function_member";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
};

// One table of event components: (code, name) in first-seen order.
using EventComponentTable = std::vector<std::pair<std::uint16_t, std::string>>;
// Enters the pair, or checks it against the table; empty and numeric names are not entered.
[[nodiscard]] semantic::SemanticResult<void> insert_event_component(EventComponentTable& table, std::uint16_t code, std::string_view name);
// The code of the entry named by the text (ASCII case ignored), else the text as a number.
[[nodiscard]] semantic::SemanticResult<std::int64_t> parse_event_component(std::string_view text, const EventComponentTable& table);

// The two formatters in their built-in state (no lookup object), for the built-in table.
const std::vector<BuiltinEntry>& wwise_event_factories();

}  // namespace orvex::handlers

#pragma once
// The frame that the after-set fix-up handlers share: the kind check, reading the new and the
// previous value, the check that a configured path names the binding itself, direct reads of
// JSON booleans and counts, and the mutations they answer with. Configuration keys are read by
// each handler only on the path that needs them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/support/config.hpp"
#include "handlers/support/handler_base.hpp"
#include "handlers/support/mutations.hpp"
#include "handlers/support/values.hpp"

// Evaluates a SemanticResult; on failure returns its error from the enclosing handler, else binds
// the value to `var`.
#define ORVEX_FIXUP_TRY(var, expr)                                                  \
    auto var##_fixup_result = (expr);                                               \
    if (!var##_fixup_result) return std::unexpected(std::move(var##_fixup_result.error())); \
    auto& var = *var##_fixup_result

// The same for a result whose value is not needed.
#define ORVEX_FIXUP_CHECK(expr)                                                 \
    do {                                                                        \
        if (auto fixup_check_ = (expr); !fixup_check_)                          \
            return std::unexpected(std::move(fixup_check_.error()));            \
    } while (0)

// The after-set sources name the frame's pieces unqualified. They are brought into the handlers'
// namespace one by one: a using-directive would carry every other name of `fixup` into the
// sources batched after them.
namespace orvex::handlers {

using failures::fail;
using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::OwnedFieldValue;

namespace fixup {

using Mutations = std::vector<HandlerMutation>;

inline bool is_after_set(const HandlerInvocation& inv) noexcept { return inv.kind == InvocationKind::AfterSet; }

inline const Json& configuration_of(const HandlerInvocation& inv) noexcept { return *inv.configuration; }

// Reads `key` (configured_text) and requires it to equal the binding's path byte for byte; a
// different path fails `mismatch`.
[[nodiscard]] SemanticResult<std::string_view> require_binding_path(const HandlerInvocation& inv, std::string_view handler,
                                                      std::string_view key, std::string_view mismatch);

// The text of a string value; none for no value or another kind.
std::optional<std::string_view> text_of(const FieldValue* value) noexcept;

// The value read with callback_integer and narrowed to i64; a wider one fails `range_message`.
[[nodiscard]] SemanticResult<std::int64_t> integer_i64(const FieldValue& value, std::string_view handler,
                                         std::string_view range_message);

// A JSON boolean key read directly: true only when it holds true (absent, false or another kind
// count as not set).
bool flag_set(const Json& configuration, std::string_view key) noexcept;
// The key when it holds a JSON boolean, else none.
std::optional<bool> boolean_key(const Json& configuration, std::string_view key) noexcept;

// The writable record's subrecords, empty without one.
std::span<const core::WritableSubRecord> edited_subrecords(const HandlerInvocation& inv) noexcept;
// The index of the first subrecord with the signature, or none.
std::optional<std::size_t> first_with(std::span<const core::WritableSubRecord> subrecords,
                                      core::Signature signature) noexcept;

}  // namespace fixup

using fixup::boolean_key;
using fixup::configuration_of;
using fixup::edited_subrecords;
using fixup::first_with;
using fixup::flag_set;
using fixup::integer_i64;
using fixup::is_after_set;
using fixup::Mutations;
using fixup::require_binding_path;
using fixup::text_of;

}  // namespace orvex::handlers

// One key field per record type whose change reshapes the fields that depend on it: a package
// data input's type, a perk effect's type, a game setting's and a form list's editor ID, a
// message's flags and a quest's script name.
//
// A freshly inserted key field has no previous value: there is nothing to reshape then, so the
// handlers that compare with the previous value answer nothing.
#include <algorithm>

#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/after_set_frame.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

namespace {

// The new and the previous text of a key field; none when the field was just inserted.
struct TextChange {
    // Views into the invocation's string values; they are valid only while the invocation is.
    std::string_view now;
    std::string_view before;
};

// One failure text for each check that text_change makes.
struct TextChangeMessages {
    std::string_view mismatch;  // the configured own path names another binding
    std::string_view now;       // the new value is not a text
    std::string_view before;    // the previous value is not a text
};

// The binding check runs first, then the new text is required. A missing previous value gives an
// empty optional with success, and a previous value that is not a string fails.
[[nodiscard]] SemanticResult<std::optional<TextChange>> text_change(const HandlerInvocation& inv, std::string_view handler,
                                                      std::string_view own_key, const TextChangeMessages& messages) {
    ORVEX_FIXUP_CHECK(require_binding_path(inv, handler, own_key, messages.mismatch));
    const auto now = text_of(inv.value);
    if (!now) return fail(handler, messages.now);
    if (inv.previous == nullptr) return std::optional<TextChange>{};
    const auto before = text_of(inv.previous);
    if (!before) return fail(handler, messages.before);
    return std::optional<TextChange>(TextChange{*now, *before});
}

// The bytes of the first character (a malformed byte counts as one character).
std::string_view first_character(std::string_view text) noexcept {
    // end stays 0 for empty text, so the result is empty. Otherwise next_code_point moves end past
    // one character.
    std::size_t end = 0;
    if (!text.empty()) text::next_code_point(text, end);
    return text.substr(0, end);
}

// Reads only the lowest bit, so 2 counts as clear and 3 as set.
bool bit0(CallbackInteger v) noexcept { return (v & 1) != 0; }

}  // namespace

// True when the text ends in "orderedlist" in any ASCII case. For example, "MyOrderedList" is
// true, while text shorter than the suffix is false.
bool has_ordered_list_suffix(std::string_view text) noexcept {
    constexpr std::string_view kSuffix = "orderedlist";
    if (text.size() < kSuffix.size()) return false;
    const std::size_t at = text.size() - kSuffix.size();
    // A UTF-8 continuation byte where the suffix would start means the match would begin inside a
    // multibyte character, so it is rejected.
    if (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) return false;
    return text::ascii_equal_ignoring_case(text.substr(at), kSuffix);
}

Answer PackageInputTypeAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(change, text_change(inv, kId, "type_path",
                                        {"package-input configuration does not match its binding path",
                                         "package-input updates require a new string value",
                                         "package-input updates require the previous string value"}));
    // A fresh insert, or setting the same type again, answers nothing before the record is
    // required.
    if (!change || change->now == change->before) return HandlerOutput{};
    if (inv.writable_record == nullptr) return fail(kId, "package-input updates require the writable source record");
    if (!inv.subrecord_index) return fail(kId, "package-input updates require the source ANAM index");
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(type_signature, configured_signature(kId, config, "type_signature"));
    ORVEX_FIXUP_TRY(value_signature, configured_signature(kId, config, "value_signature"));
    const auto subrecords = edited_subrecords(inv);
    const std::uint64_t source = *inv.subrecord_index;
    // The source index must point at the type subrecord itself, or the value found next to it
    // could belong to something else.
    if (source >= subrecords.size() || subrecords[source].signature != type_signature)
        return fail(kId, "package-input callback source is not its materialized type");
    // The value counts as present only when the very next subrecord carries the value signature.
    const bool value_follows = source + 1 < subrecords.size() && subrecords[source + 1].signature == value_signature;
    ORVEX_FIXUP_TRY(value_path, configured_text(kId, config, "value_path"));
    ORVEX_FIXUP_TRY(value_types, configured_text_array(kId, config, "value_types"));
    const bool listed = std::find(value_types.begin(), value_types.end(), change->now) != value_types.end();
    // A type listed in value_types resets an existing value or inserts a default one. An unlisted
    // type removes an existing value, and with no value nothing is done.
    if (listed) return mutations_answer({value_follows ? reset_to_default(value_path) : insert_default(value_path)});
    if (value_follows) return mutations_answer({remove_occurrence(value_path)});
    return HandlerOutput{};
}

Answer PerkEffectTypeAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_CHECK(
        require_binding_path(inv, kId, "type_path", "perk effect type configuration does not match its binding path"));
    if (inv.value == nullptr) return fail(kId, "perk effect type updates require a new value");
    // The new value is parsed before the previous one is checked, so an unreadable new value fails
    // even on insert.
    ORVEX_FIXUP_TRY(now, callback_integer(*inv.value, kId));
    if (inv.previous == nullptr) return HandlerOutput{};
    ORVEX_FIXUP_TRY(before, callback_integer(*inv.previous, kId));
    if (now == before) return HandlerOutput{};
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(data_path, configured_text(kId, config, "data_path"));
    ORVEX_FIXUP_TRY(conditions_path, configured_text(kId, config, "conditions_path"));
    ORVEX_FIXUP_TRY(parameters_path, configured_text(kId, config, "parameters_path"));
    // Every type change resets the data and removes both the conditions and the parameters
    // containers, in this order.
    Mutations out{reset_to_default(data_path), remove_container(conditions_path), remove_container(parameters_path)};
    ORVEX_FIXUP_TRY(entry_point_type, configured_i64(kId, config, "entry_point_type"));
    // Only the configured entry-point type also inserts a parameter type and sets the configured
    // function.
    if (now == CallbackInteger(entry_point_type)) {
        ORVEX_FIXUP_TRY(parameter_type_path, configured_text(kId, config, "parameter_type_path"));
        out.push_back(insert_default(parameter_type_path));
        ORVEX_FIXUP_TRY(function_path, configured_text(kId, config, "function_path"));
        ORVEX_FIXUP_TRY(function, configured_i64(kId, config, "entry_point_function"));
        out.push_back(assign(function_path, OwnedFieldValue::from_int(function)));
    }
    return mutations_answer(std::move(out));
}

Answer GameSettingEditorIdAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(change, text_change(inv, kId, "editor_id_path",
                                        {"game-setting editor-ID configuration does not match its binding",
                                         "game-setting editor-ID updates require a string value",
                                         "game-setting editor-ID updates require the previous string value"}));
    // The first character of the editor ID decides the kind of the value.
    if (!change || change->now == change->before ||
        first_character(change->now) == first_character(change->before))
        return HandlerOutput{};
    // Example: "fFoo" to "fBar" keeps the first character and answers nothing. "fFoo" to "iFoo"
    // reaches here, and the data is removed before a default is inserted.
    ORVEX_FIXUP_TRY(data_path, configured_text(kId, configuration_of(inv), "data_path"));
    return mutations_answer({remove_occurrence(data_path), insert_default(data_path)});
}

Answer FormListEditorIdAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    // text_change is not used here, so there is no binding check. A missing or non-string value
    // answers nothing instead of failing.
    const auto now = text_of(inv.value);
    const auto before = text_of(inv.previous);
    if (!now || !before || has_ordered_list_suffix(*now) == has_ordered_list_suffix(*before)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(entry_path, configured_text(kId, configuration_of(inv), "entry_path"));
    // Every entry is removed when exactly one of the two names ends in the suffix; "MyOrderedList"
    // to "MyList" clears the list.
    return mutations_answer({remove_all_occurrences(entry_path)});
}

Answer MessageDisplayTimeAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv) || inv.value == nullptr) return HandlerOutput{};
    ORVEX_FIXUP_TRY(now, callback_integer(*inv.value, kId));
    // A missing previous value counts as bit 0 clear, so inserting flags with bit 0 set acts at
    // once.
    bool before = false;
    if (inv.previous != nullptr) {
        ORVEX_FIXUP_TRY(previous, callback_integer(*inv.previous, kId));
        before = bit0(previous);
    }
    // Only bit 0 matters; for example 0b10 to 0b11 flips it and reaches the assignment, while 0b01
    // to 0b11 does not.
    if (bit0(now) == before) return HandlerOutput{};
    ORVEX_FIXUP_TRY(display_time_path, configured_text(kId, configuration_of(inv), "display_time_path"));
    // Bit 0 clear: the message has a display time (0 when it had none); set: it has none.
    return mutations_answer({assign_or_insert(display_time_path, OwnedFieldValue::from_uint(0), !bit0(now))});
}

Answer QuestScriptNameAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_TRY(change, text_change(inv, kId, "name_path",
                                        {"quest script-name configuration does not match its binding",
                                         "quest script-name update requires a new string",
                                         "quest script-name update requires the previous string"}));
    // Only a change between empty and non-empty matters: "" to "Foo" resets the script, while
    // "Foo" to "Bar" does nothing.
    if (!change || change->now.empty() == change->before.empty()) return HandlerOutput{};
    ORVEX_FIXUP_TRY(script_path, configured_text(kId, configuration_of(inv), "script_path"));
    return mutations_answer({reset_to_default(script_path)});
}

}  // namespace orvex::handlers

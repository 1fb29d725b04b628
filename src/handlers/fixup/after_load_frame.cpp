/*
 * Decides whether an after-load handler invocation is bound where its AfterLoadFrame allows, then
 * opens the writable record, or one of its subrecords, for the handler. The frame supplies served
 * record signatures and games, a binding path rule, guard checks, expected configuration keys, the
 * expected source subrecord shape and override texts. Each single step returns either success or
 * an error built by frame_error from the frame's text or a built-in default. check_binding
 * followed by check_record makes up open_record_level, and open_subrecord runs its own sequence.
 * Composed steps return an empty optional when there is nothing to do and an error when a check
 * fails.
 */
#include "handlers/fixup/after_load_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "handlers/support/config.hpp"

namespace orvex::handlers {

namespace {

using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;

// Built-in message templates whose placeholders frame_error fills; a non-empty frame or key text
// replaces each one.
constexpr std::string_view kGuardText = "{subject} requires a guarded {served} root binding";
constexpr std::string_view kLevelText = "{subject} requires a record-level binding";
constexpr std::string_view kWritableText = "{subject} requires a writable record";
constexpr std::string_view kSourceText = "{subject} requires a source subrecord";
constexpr std::string_view kMissingText = "{subject} requires {key}";
constexpr std::string_view kMismatchText = "{subject} requires materialized {key} {expected}";
constexpr std::string_view kInsideText = "{subject} {key} must be inside {signature}";
constexpr std::string_view kExpectedText =
    "{subject} requires a {size}-byte {wanted} payload, got {length} bytes of {signature}";

// Lets any frame text left empty fall back to the built-in template.
std::string_view or_default(std::string_view text, std::string_view fallback) {
    return text.empty() ? fallback : text;
}

core::Signature record_signature(const HandlerInvocation& inv) {
    return core::Signature::from_u32(inv.identity.signature);
}

// Finds the first served entry with the signature, or null when none matches.
const ServedRecord* served_record(const AfterLoadFrame& frame, core::Signature s) {
    for (const auto& r : frame.records)
        if (r.signature == s) return &r;
    return nullptr;
}

// An empty served-records list accepts every signature.
bool signature_served(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    return frame.records.empty() || served_record(frame, record_signature(inv)) != nullptr;
}

// With no served records, the frame-wide game set decides. Otherwise the game must be listed on
// the matching record's entry, so an unserved signature also fails here.
bool game_served(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    if (frame.records.empty()) return frame.games.contains(inv.identity.game);
    const ServedRecord* r = served_record(frame, record_signature(inv));
    return r != nullptr && r->games.contains(inv.identity.game);
}

// Whether the path is the record's signature text followed by "/" and anything.
bool inside_record(std::string_view path, core::Signature s) {
    // Compares the four signature bytes with the first four characters. For a QUST record,
    // "QUST/DATA" passes, while "QUST" (too short) and "QUSTX" (no slash) fail.
    return path.size() >= 5 && std::equal(s.bytes.begin(), s.bytes.end(), path.begin(),
                                          [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); }) &&
           path[4] == '/';
}

// Fixed requires an exact match with one of the listed paths. The final false covers a rule value
// outside the listed cases.
bool path_follows_rule(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    const std::string_view path = binding_path(inv);
    switch (frame.path_rule) {
    case PathRule::RecordRoot: return bound_at_record_root(inv);
    case PathRule::SignaturePrefix: return inside_record(path, record_signature(inv));
    case PathRule::Fixed: return std::ranges::find(frame.fixed_paths, path) != frame.fixed_paths.end();
    case PathRule::Any: return true;
    }
    return false;
}

// Each set bit in facts names one test, and every named test must pass. A custom test with no
// accepts callback fails rather than passes.
bool guard_holds(const AfterLoadFrame& frame, const GuardCheck& check, const HandlerInvocation& inv) {
    if ((check.facts & kGuardSignature) != 0 && !signature_served(frame, inv)) return false;
    if ((check.facts & kGuardGame) != 0 && !game_served(frame, inv)) return false;
    if ((check.facts & kGuardPath) != 0 && !path_follows_rule(frame, inv)) return false;
    if ((check.facts & kGuardCustom) != 0 && (check.accepts == nullptr || !check.accepts(inv))) return false;
    return true;
}

// Guard used when a frame lists none. It checks signature, game and path before the record-level
// test (after_level false), with no custom callback.
constexpr GuardCheck kUsualGuard{kGuardSignature | kGuardGame | kGuardPath, {}, false, nullptr};

// A per-invocation key callback, when set, replaces the frame's fixed key list.
std::span<const ExpectedKey> keys_of(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    return frame.keys_for != nullptr ? frame.keys_for(inv) : frame.keys;
}

// Checks only the JSON kind, so a value of the wrong kind is reported as missing. Number needs
// json_unsigned to yield a value.
bool kind_matches(const ExpectedKey& k, const nlohmann::json& v) {
    switch (k.kind) {
    case ExpectedKey::Kind::Path:
    case ExpectedKey::Kind::Inside: return v.is_string();
    case ExpectedKey::Kind::Number: return json_unsigned(v).has_value();
    case ExpectedKey::Kind::Null: return v.is_null();
    }
    return false;
}

// Full comparison. Path needs the exact text, Number needs an equal unsigned value, and Inside
// needs a path under the record, such as "QUST/DATA" for QUST.
bool value_matches(const ExpectedKey& k, const nlohmann::json& v, core::Signature record) {
    switch (k.kind) {
    case ExpectedKey::Kind::Path: return v.is_string() && v.get_ref<const std::string&>() == k.text;
    case ExpectedKey::Kind::Number: return json_unsigned(v) == std::optional<std::uint64_t>(k.number);
    case ExpectedKey::Kind::Null: return v.is_null();
    case ExpectedKey::Kind::Inside: return v.is_string() && inside_record(v.get_ref<const std::string&>(), record);
    }
    return false;
}

// Text for the {expected} placeholder. With quote, a Path is JSON-quoted, so QUST/DATA becomes
// "QUST/DATA" with quotes. Inside has no fixed value and gives an empty text.
std::string expected_text(const ExpectedKey& k, bool quote) {
    switch (k.kind) {
    case ExpectedKey::Kind::Path:
        return quote ? nlohmann::json(std::string(k.text)).dump() : std::string(k.text);
    case ExpectedKey::Kind::Number: return std::to_string(k.number);
    case ExpectedKey::Kind::Null: return "null";
    case ExpectedKey::Kind::Inside: return {};
    }
    return {};
}

template <class T>
[[nodiscard]] std::unexpected<SemanticError> failed(T&& error) {
    return std::unexpected(std::forward<T>(error));
}

}  // namespace

// ---- texts --------------------------------------------------------------------------------------

std::string out_of_bounds_text(std::uint64_t index) {
    return fmt::format("source subrecord index {} is out of bounds", index);
}

// {signature} falls back to the record's own signature. {served} is the first served record's
// signature, or the record's when none are listed. The game shows its schema message name, or its
// number when the schema does not know it.
SemanticError frame_error(const AfterLoadFrame& frame, const HandlerInvocation& inv, std::string_view text,
                          const TextFields& fields) {
    const std::string record = record_signature(inv).to_string();
    const std::string served = frame.records.empty() ? record : frame.records.front().signature.to_string();
    const auto game = schema::schema_game_from_value(inv.identity.game);
    const std::string game_name =
        game ? std::string(schema::schema_game_message_name(*game)) : std::to_string(inv.identity.game);
    std::string message = fmt::format(
        fmt::runtime(text), fmt::arg("subject", frame.subject),
        fmt::arg("signature", fields.signature.empty() ? std::string_view(record) : fields.signature),
        fmt::arg("served", served), fmt::arg("game", game_name), fmt::arg("binding", binding_path(inv)),
        fmt::arg("key", fields.key), fmt::arg("expected", fields.expected), fmt::arg("value", fields.value),
        fmt::arg("length", fields.length), fmt::arg("size", fields.size), fmt::arg("wanted", fields.wanted));
    return handler_error(frame.id, std::move(message));
}

// ---- single steps -----------------------------------------------------------------------------

bool bound_at_record_root(const HandlerInvocation& inv) noexcept {
    // A root binding is exactly the four signature characters, e.g. "QUST" for a QUST record.
    const std::string_view path = binding_path(inv);
    const core::Signature s = record_signature(inv);
    return path.size() == 4 && std::equal(s.bytes.begin(), s.bytes.end(), path.begin(), [](std::uint8_t b, char c) {
               return b == static_cast<std::uint8_t>(c);
           });
}

// Guards run in two passes split by after_level, so a frame can place checks before or after the
// record-level test. The first failing guard's text, or the usual guard text, becomes the error.
SemanticResult<void> check_guards(const AfterLoadFrame& frame, const HandlerInvocation& inv, bool after_level) {
    const std::span<const GuardCheck> guards =
        frame.guards.empty() ? std::span<const GuardCheck>(&kUsualGuard, 1) : frame.guards;
    for (const GuardCheck& check : guards) {
        if (check.after_level != after_level) continue;
        if (!guard_holds(frame, check, inv)) return failed(frame_error(frame, inv, or_default(check.text, kGuardText)));
    }
    return {};
}

SemanticResult<void> check_record_level(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    // Any subrecord index means the binding sits below record level.
    if (inv.subrecord_index) return failed(frame_error(frame, inv, or_default(frame.level_text, kLevelText)));
    return {};
}

SemanticResult<const core::WritableRecord*> require_writable(const AfterLoadFrame& frame,
                                                             const HandlerInvocation& inv) {
    // Callers dereference the returned pointer, so a null writable record must stop here.
    if (inv.writable_record == nullptr)
        return failed(frame_error(frame, inv, or_default(frame.writable_text, kWritableText)));
    return inv.writable_record;
}

SemanticResult<std::size_t> require_source(const AfterLoadFrame& frame, const HandlerInvocation& inv,
                                           const core::WritableRecord& record) {
    // The index must be present and below the subrecord count. Index 3 with 3 subrecords fails
    // with the shared out-of-bounds text rather than a frame text.
    if (!inv.subrecord_index) return failed(frame_error(frame, inv, or_default(frame.source_text, kSourceText)));
    const std::uint64_t index = *inv.subrecord_index;
    if (index >= record.subrecords.size()) return failed(handler_error(frame.id, out_of_bounds_text(index)));
    return static_cast<std::size_t>(index);
}

SemanticResult<void> check_expected(const AfterLoadFrame& frame, const HandlerInvocation& inv,
                                    const core::WritableSubRecord& source) {
    const ExpectedSubrecord& e = frame.expected;
    const std::size_t length = source.data.size();
    // The signature must match under every rule. For example, MultipleOf with size 12 accepts
    // lengths 0, 12 and 24 but not 30, and a size of 0 never fits, so no modulo by zero occurs.
    bool fits = source.signature == e.signature;
    switch (e.rule) {
    case SizeRule::Any: break;
    case SizeRule::Exact: fits = fits && length == e.size; break;
    case SizeRule::MultipleOf: fits = fits && e.size != 0 && length % e.size == 0; break;
    case SizeRule::AtLeast: fits = fits && length >= e.size; break;
    }
    if (fits) return {};
    const std::string found = source.signature.to_string();
    const std::string wanted = e.signature.to_string();
    return failed(frame_error(frame, inv, or_default(e.text, kExpectedText),
                              TextFields{.length = length, .size = e.size, .wanted = wanted, .signature = found}));
}

// Walks the expected keys in order and stops at the first failure. A key that is absent, or of the
// wrong kind unless absent_only, reports as missing. A value that differs reports a mismatch, with
// Inside keys using the inside text. Each passing key adds its configured text for Inside, or its
// fixed text otherwise.
SemanticResult<ConfiguredPaths> cross_check(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    const nlohmann::json& configuration = configuration_or_null(inv.configuration);
    const core::Signature record = record_signature(inv);
    ConfiguredPaths paths;
    for (const ExpectedKey& k : keys_of(frame, inv)) {
        const nlohmann::json* v = configured_value(configuration, k.key);
        if (v == nullptr || (!k.absent_only && !kind_matches(k, *v))) {
            const std::string expected = expected_text(k, frame.texts.quote_expected);
            return failed(frame_error(frame, inv, or_default(frame.texts.missing, kMissingText),
                                      TextFields{.key = k.key, .expected = expected}));
        }
        // Non-string values leave {value} empty in the mismatch message.
        const std::string_view configured =
            v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view{};
        if (!value_matches(k, *v, record)) {
            const std::string expected = expected_text(k, frame.texts.quote_expected);
            const std::string_view usual = k.kind == ExpectedKey::Kind::Inside
                                               ? or_default(frame.texts.inside, kInsideText)
                                               : or_default(frame.texts.mismatch, kMismatchText);
            return failed(frame_error(frame, inv, or_default(k.mismatch_text, usual),
                                      TextFields{.key = k.key, .expected = expected, .value = configured}));
        }
        paths.push(k.kind == ExpectedKey::Kind::Inside ? configured : k.text);
    }
    return paths;
}

const core::WritableSubRecord* first_subrecord(std::span<const core::WritableSubRecord> subrecords,
                                               core::Signature s) noexcept {
    for (const auto& sub : subrecords)
        if (sub.signature == s) return &sub;
    return nullptr;
}

const core::WritableSubRecord* AfterLoadRecord::first(core::Signature s) const noexcept {
    return first_subrecord(record.subrecords, s);
}

// ---- composed frames ----------------------------------------------------------------------------

FrameStep<ConfiguredPaths> check_binding(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    // Outside an after-load invocation, an empty optional means skip, not fail.
    if (!is_after_load(inv)) return std::optional<ConfiguredPaths>{};
    if (auto r = check_guards(frame, inv, false); !r) return failed(std::move(r.error()));
    if (auto r = check_record_level(frame, inv); !r) return failed(std::move(r.error()));
    if (auto r = check_guards(frame, inv, true); !r) return failed(std::move(r.error()));
    // ConfigurationFirst cross-checks keys before any writable record is required. Otherwise empty
    // paths go on to check_record, which cross-checks only under RecordFirst.
    if (frame.order == CheckOrder::ConfigurationFirst) {
        auto paths = cross_check(frame, inv);
        if (!paths) return failed(std::move(paths.error()));
        return std::optional<ConfiguredPaths>(*paths);
    }
    return std::optional<ConfiguredPaths>(ConfiguredPaths{});
}

FrameStep<AfterLoadRecord> check_record(const AfterLoadFrame& frame, const HandlerInvocation& inv,
                                        ConfiguredPaths paths) {
    auto writable = require_writable(frame, inv);
    if (!writable) return failed(std::move(writable.error()));
    const core::WritableRecord& record = **writable;
    // Deleted records are skipped unless the frame ignores deletion, and with checks_empty a
    // record without subrecords is skipped too. Both checks run before a RecordFirst cross-check,
    // so a skipped record never reports configuration errors.
    if (frame.deleted != DeletedCheck::Ignored && is_deleted(record)) return std::optional<AfterLoadRecord>{};
    if (frame.checks_empty && record.subrecords.empty()) return std::optional<AfterLoadRecord>{};
    if (frame.order == CheckOrder::RecordFirst) {
        auto checked = cross_check(frame, inv);
        if (!checked) return failed(std::move(checked.error()));
        paths = *checked;
    }
    return std::optional<AfterLoadRecord>(AfterLoadRecord{inv, record, paths});
}

// Record-level entry point: binding checks, then record checks. An empty binding result passes
// through as a skip.
FrameStep<AfterLoadRecord> open_record_level(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    auto bound = check_binding(frame, inv);
    if (!bound) return failed(std::move(bound.error()));
    if (!*bound) return std::optional<AfterLoadRecord>{};
    return check_record(frame, inv, **bound);
}

// Unlike the record-level path, there is no record-level test and both guard passes run back to
// back. Configuration is always checked before the writable record is required, and deletion skips
// only when deleted is Checked.
FrameStep<AfterLoadSource> open_subrecord(const AfterLoadFrame& frame, const HandlerInvocation& inv) {
    if (!is_after_load(inv)) return std::optional<AfterLoadSource>{};
    if (auto r = check_guards(frame, inv, false); !r) return failed(std::move(r.error()));
    if (auto r = check_guards(frame, inv, true); !r) return failed(std::move(r.error()));
    auto paths = cross_check(frame, inv);
    if (!paths) return failed(std::move(paths.error()));
    auto writable = require_writable(frame, inv);
    if (!writable) return failed(std::move(writable.error()));
    const core::WritableRecord& record = **writable;
    if (frame.deleted == DeletedCheck::Checked && is_deleted(record)) return std::optional<AfterLoadSource>{};
    auto index = require_source(frame, inv, record);
    if (!index) return failed(std::move(index.error()));
    // The source subrecord's signature and size must fit the frame's expected shape before the
    // index and paths are handed back.
    if (auto r = check_expected(frame, inv, record.subrecords[*index]); !r) return failed(std::move(r.error()));
    return std::optional<AfterLoadSource>(AfterLoadSource{inv, record, *index, *paths});
}

}  // namespace orvex::handlers

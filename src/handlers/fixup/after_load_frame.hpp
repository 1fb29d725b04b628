#pragma once
// The frame that every after-load handler ("migrate." and "verify." ids, invocation kind 12)
// follows: the order of its checks, the texts of the common failures, the configuration
// cross-check and the forms of its answers. A handler describes itself once, as a constant
// `AfterLoadFrame`, and lets the frame run the shared steps; its own work starts where the frame
// hands over a checked record or source subrecord.
//
// A record-level handler (binding at the record root):
//
//   constexpr ServedRecord kServed[]{{"MGEF", GameSet{SchemaGame::Fallout3, SchemaGame::FalloutNv}}};
//   constexpr ExpectedKey kKeys[]{path_key("data_path", "MGEF/5:Data"),
//                                 path_key("archetype_path", "MGEF/5:Data/payload/17:Archtype")};
//   constexpr AfterLoadFrame kFrame{
//       .id = "migrate.legacy_magic_effect_after_load",
//       .subject = "legacy MGEF migration",
//       .records = kServed,
//       .order = CheckOrder::RecordFirst,
//       .keys = kKeys,
//   };
//
//   Answer invoke(const HandlerInvocation& inv) const override {
//       return run_record_level(kFrame, inv, [&](const AfterLoadRecord& r) -> Answer {
//           const auto* data = r.first("DATA");
//           if (data == nullptr) return HandlerOutput::None{};
//           ...
//           return mutations_or_none(std::move(list));   // paths from r.paths[0], r.paths[1], ...
//       });
//   }
//
// The usual record-level order runs: kind (another kind answers None before anything else),
// guard checks, binding level, guard checks marked `after_level`, then for order A the writable
// record, deleted flag (None), empty record (None) and configuration, for order B the
// configuration before the writable record. `deleted` and `checks_empty` drop those steps.
// A handler that needs a step of its own between the binding and the record (a form-version
// test, say) calls `check_binding` and `check_record` itself instead of `run_record_level`.
//
// A subrecord-bound handler (one invocation per subrecord of its node, with the index):
//
//   constexpr AfterLoadFrame kFrame{
//       .id = "migrate.oblivion_efit_actor_value",
//       .subject = "Oblivion EFIT migration",
//       .games = GameSet{SchemaGame::Oblivion},
//       .guards = kGuards,   // {{.facts = kGuardGame, .text = "Oblivion EFIT migration is only valid for Oblivion"}}
//       .expected = {"EFIT", SizeRule::Exact, 24,
//                    "Oblivion EFIT migration requires a 24-byte payload, got {length} bytes of {signature}"},
//   };
//   ... return run_subrecord(kFrame, inv, [&](const AfterLoadSource& s) -> Answer { ... s.payload() ... });
//
// Its order: kind, guard checks, configuration, writable record, deleted flag (only with
// `deleted = DeletedCheck::Checked`), source subrecord, bounds ("source subrecord index {} is out of bounds"),
// expected signature and size.
//
// Texts are templates with named fields, filled when a check fails:
//   {subject}   the subject phrase            {signature} the record's signature text
//   {served}    the first served signature    {game}      the game's message name ("Fallout4")
//   {binding}   the binding path              {key}       the configuration key
//   {expected}  the required key value        {value}     the configured text (prefix checks)
//   {length}    the source payload length     {size}      the expected payload size
// and, for the expected subrecord, {signature} is the source subrecord's signature text and
// {wanted} the expected one. An empty template means the frame's usual text (given beside each
// field). Number keys are compared as JSON non-negative integers, so 16.0 or "16" never match 16.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types.hpp"
#include "core/writer.hpp"
#include "handlers/support/config.hpp"
#include "handlers/support/handler_base.hpp"
#include "handlers/support/mutations.hpp"
#include "handlers/support/values.hpp"
#include "schema/manifest.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {

using schema::SchemaGame;

// A set of the games a package can describe.
class GameSet {
public:
    constexpr GameSet() = default;
    constexpr GameSet(std::initializer_list<SchemaGame> games) {
        for (SchemaGame g : games) bits_ |= bit(static_cast<std::uint8_t>(g));
    }
    // Every game except the ones named.
    static constexpr GameSet all_but(std::initializer_list<SchemaGame> games) {
        GameSet s;
        s.bits_ = (1u << schema::kSchemaGameCount) - 1;
        for (SchemaGame g : games) s.bits_ &= ~bit(static_cast<std::uint8_t>(g));
        return s;
    }
    constexpr bool contains(std::uint8_t game) const noexcept { return game < 16 && (bits_ & bit(game)) != 0; }
    constexpr bool contains(SchemaGame game) const noexcept { return contains(static_cast<std::uint8_t>(game)); }

private:
    static constexpr std::uint16_t bit(std::uint8_t g) { return static_cast<std::uint16_t>(1u << g); }
    std::uint16_t bits_ = 0;
};

inline constexpr GameSet kSkyrimGames{SchemaGame::SkyrimLe, SchemaGame::SkyrimSe, SchemaGame::SkyrimVr};
inline constexpr GameSet kLegacyFalloutGames{SchemaGame::Fallout3, SchemaGame::FalloutNv};

// A record signature the handler serves, with the games in which it serves it.
struct ServedRecord {
    core::Signature signature{};
    GameSet games{};
};

// What a guard check compares.
enum GuardFact : std::uint8_t {
    kGuardSignature = 1,  // the record signature is a served one (always true without served records)
    kGuardGame = 2,       // the game is one of the served record's games (or of `games`)
    kGuardPath = 4,       // the binding path follows `path_rule`
    kGuardCustom = 8,     // `accepts` says yes
};

// How the binding path must look.
enum class PathRule : std::uint8_t {
    RecordRoot,       // exactly the record's signature text
    SignaturePrefix,  // the record's signature text and "/", then anything
    Fixed,            // one of `fixed_paths`
    Any,              // not checked
};

// One guard check: when any of its facts does not hold, the handler fails with its text.
struct GuardCheck {
    std::uint8_t facts = 0;
    std::string_view text{};        // empty: "{subject} requires a guarded {served} root binding"
    bool after_level = false;     // record-level frames: runs after the binding-level check
    bool (*accepts)(const semantic::HandlerInvocation&) = nullptr;  // for kGuardCustom
};

// One check of signature, game and binding path together, failing with `text`.
constexpr GuardCheck usual_guard(std::string_view text) {
    return GuardCheck{kGuardSignature | kGuardGame | kGuardPath, text, false, nullptr};
}

// The order of a record-level handler's checks.
enum class CheckOrder : std::uint8_t {
    RecordFirst,         // configuration after the writable record, deleted and empty-record steps
    ConfigurationFirst,  // configuration right after the binding level, before the writable record
};

// Whether a deleted record (flag 0x20) answers None. Usual: yes for a record-level handler (after
// the writable record), no for a subrecord-bound one; Checked: a subrecord-bound handler tests it
// between the writable record and the source subrecord.
enum class DeletedCheck : std::uint8_t { Usual, Checked, Ignored };

// One configuration key and the value the handler requires under it.
struct ExpectedKey {
    enum class Kind : std::uint8_t {
        Path,    // a JSON string equal to `text`
        Number,  // a JSON non-negative integer equal to `number`
        Null,    // JSON null
        Inside,  // a JSON string beginning with the record's signature text and "/"; used as given
    };
    std::string_view key{};
    Kind kind = Kind::Path;
    std::string_view text{};
    std::uint64_t number = 0;
    // Only absence counts as missing; a value of another kind is a mismatch.
    bool absent_only = false;
    std::string_view mismatch_text{};  // empty: the frame's mismatch (or inside) text
};

constexpr ExpectedKey path_key(std::string_view key, std::string_view path, std::string_view mismatch = {}) {
    return ExpectedKey{key, ExpectedKey::Kind::Path, path, 0, false, mismatch};
}
constexpr ExpectedKey number_key(std::string_view key, std::uint64_t n, std::string_view mismatch = {}) {
    return ExpectedKey{key, ExpectedKey::Kind::Number, {}, n, false, mismatch};
}
constexpr ExpectedKey inside_key(std::string_view key, std::string_view mismatch = {}) {
    return ExpectedKey{key, ExpectedKey::Kind::Inside, {}, 0, false, mismatch};
}
constexpr ExpectedKey null_key(std::string_view key, std::string_view mismatch = {}) {
    return ExpectedKey{key, ExpectedKey::Kind::Null, {}, 0, true, mismatch};
}
// The same key checked by value equality: only absence is missing.
constexpr ExpectedKey absent_only(ExpectedKey k) {
    k.absent_only = true;
    return k;
}

// The configuration texts of a handler.
struct ConfigTexts {
    std::string_view missing{};   // empty: "{subject} requires {key}"
    std::string_view mismatch{};  // empty: "{subject} requires materialized {key} {expected}"
    std::string_view inside{};    // empty: "{subject} {key} must be inside {signature}"
    bool quote_expected = false;  // {expected} of a text key as compact JSON (in double quotes)
};

// The expected source subrecord of a subrecord-bound handler.
enum class SizeRule : std::uint8_t { Any, Exact, MultipleOf, AtLeast };
struct ExpectedSubrecord {
    core::Signature signature{};
    SizeRule rule = SizeRule::Any;
    std::size_t size = 0;
    std::string_view text{};  // empty: "{subject} requires a {size}-byte {wanted} payload, got {length} bytes of {signature}"
};

using KeysFor = std::span<const ExpectedKey> (*)(const semantic::HandlerInvocation&);

// A handler as the frame sees it. Fields not named keep the frame's usual behaviour.
struct AfterLoadFrame {
    std::string_view id{};
    std::string_view subject{};
    std::span<const ServedRecord> records = {};  // empty: any record signature, games from `games`
    GameSet games = {};
    PathRule path_rule = PathRule::RecordRoot;
    std::span<const std::string_view> fixed_paths = {};
    // Empty: one check of signature, game and path with the usual guard text.
    std::span<const GuardCheck> guards = {};
    CheckOrder order = CheckOrder::RecordFirst;
    DeletedCheck deleted = DeletedCheck::Usual;
    bool checks_empty = true;     // record-level only: no subrecords answers None
    std::span<const ExpectedKey> keys = {};
    KeysFor keys_for = nullptr;   // when set, chooses the keys per invocation (game, record, binding)
    ConfigTexts texts = {};
    std::string_view level_text{};     // empty: "{subject} requires a record-level binding"
    std::string_view writable_text{};  // empty: "{subject} requires a writable record"
    std::string_view source_text{};    // empty: "{subject} requires a source subrecord"
    ExpectedSubrecord expected = {};
};

// The texts of the configured keys in key order: the required text for a path key (equal to the
// configured one), the configured text for a prefix-checked key, empty for number keys.
class ConfiguredPaths {
public:
    static constexpr std::size_t kCapacity = 16;
    std::string_view operator[](std::size_t i) const noexcept { return i < count_ ? items_[i] : std::string_view{}; }
    std::size_t size() const noexcept { return count_; }
    void push(std::string_view s) noexcept {
        if (count_ < kCapacity) items_[count_++] = s;
    }

private:
    std::array<std::string_view, kCapacity> items_{};
    std::size_t count_ = 0;
};

// A record that passed a record-level frame.
struct AfterLoadRecord {
    const semantic::HandlerInvocation& invocation;
    const core::WritableRecord& record;
    ConfiguredPaths paths;

    std::uint8_t game() const noexcept { return invocation.identity.game; }
    core::Signature signature() const noexcept { return core::Signature::from_u32(invocation.identity.signature); }
    std::span<const core::WritableSubRecord> subrecords() const noexcept { return record.subrecords; }
    const core::WritableSubRecord* first(core::Signature s) const noexcept;
    bool has(core::Signature s) const noexcept { return first(s) != nullptr; }
};

// A source subrecord that passed a subrecord-bound frame.
struct AfterLoadSource {
    const semantic::HandlerInvocation& invocation;
    const core::WritableRecord& record;
    std::size_t index = 0;
    ConfiguredPaths paths;

    std::uint8_t game() const noexcept { return invocation.identity.game; }
    const core::WritableSubRecord& subrecord() const noexcept { return record.subrecords[index]; }
    std::span<const std::uint8_t> payload() const noexcept { return record.subrecords[index].data; }
};

// ---- the composed frame -----------------------------------------------------------------------
// Each step answers a failure, nothing (the handler answers HandlerOutput::None) or what the next
// step needs.

template <class T>
using FrameStep = SemanticResult<std::optional<T>>;

// Kind, guards and binding level; in order B also the configuration.
[[nodiscard]] FrameStep<ConfiguredPaths> check_binding(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv);
// Writable record, deleted and empty record; in order A also the configuration.
[[nodiscard]] FrameStep<AfterLoadRecord> check_record(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv,
                                        ConfiguredPaths paths);
// Both, for a record-level handler.
[[nodiscard]] FrameStep<AfterLoadRecord> open_record_level(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv);
// Kind, guards, configuration, writable record, deleted (when checked), source, bounds, expected subrecord.
[[nodiscard]] FrameStep<AfterLoadSource> open_subrecord(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv);

template <class Work>
Answer run_record_level(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv, Work&& work) {
    auto opened = open_record_level(frame, inv);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return semantic::HandlerOutput::None{};
    return std::forward<Work>(work)(**opened);
}

template <class Work>
Answer run_subrecord(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv, Work&& work) {
    auto opened = open_subrecord(frame, inv);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return semantic::HandlerOutput::None{};
    return std::forward<Work>(work)(**opened);
}

// ---- the single steps, for handlers whose order the composed frame does not cover -------------

inline bool is_after_load(const semantic::HandlerInvocation& inv) noexcept {
    return inv.kind == semantic::InvocationKind::AfterLoad;
}
// binding_path (the invocation's binding path) is in handlers/support/values.hpp.
// Whether the binding path is exactly the record's signature text.
bool bound_at_record_root(const semantic::HandlerInvocation& inv) noexcept;
// Runs the guard checks marked (or not marked) `after_level`.
[[nodiscard]] SemanticResult<void> check_guards(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv,
                                  bool after_level);
// "{subject} requires a record-level binding" when a subrecord index is given.
[[nodiscard]] SemanticResult<void> check_record_level(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv);
// The writable record, or "{subject} requires a writable record".
[[nodiscard]] SemanticResult<const core::WritableRecord*> require_writable(const AfterLoadFrame& frame,
                                                             const semantic::HandlerInvocation& inv);
// The source subrecord index, checked against the record: "{subject} requires a source subrecord",
// "source subrecord index {} is out of bounds".
[[nodiscard]] SemanticResult<std::size_t> require_source(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv,
                                           const core::WritableRecord& record);
// The expected signature and size of the source subrecord.
[[nodiscard]] SemanticResult<void> check_expected(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv,
                                    const core::WritableSubRecord& source);
// The configuration cross-check of the frame's keys, in order.
[[nodiscard]] SemanticResult<ConfiguredPaths> cross_check(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv);

inline constexpr std::uint32_t kDeletedRecordFlag = 0x20;
inline bool is_deleted(const core::WritableRecord& record) noexcept { return (record.flags & kDeletedRecordFlag) != 0; }

// The first subrecord with the signature, or null.
const core::WritableSubRecord* first_subrecord(std::span<const core::WritableSubRecord> subrecords,
                                               core::Signature s) noexcept;

// "source subrecord index {} is out of bounds".
std::string out_of_bounds_text(std::uint64_t index);
// A handler failure of the frame's handler with one of its templates filled: {subject},
// {signature}, {served}, {game} and {binding} from the invocation, the rest from `fields`.
struct TextFields {
    std::string_view key{};
    std::string_view expected{};
    std::string_view value{};
    std::uint64_t length = 0;
    std::uint64_t size = 0;
    std::string_view wanted{};
    std::string_view signature{};  // overrides the record's signature text when set
};
SemanticError frame_error(const AfterLoadFrame& frame, const semantic::HandlerInvocation& inv,
                          std::string_view text, const TextFields& fields = {});

// The answers: handlers/support/mutations.hpp.
// Payload numbers are read and written with io::load_le / io::store_le ("io/byte_reader.hpp").

}  // namespace orvex::handlers

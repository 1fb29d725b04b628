#pragma once
// The handler interface: what a semantic handler receives, what it may answer, the optional
// link-resolving service, and the registry through which every handler is reached.
//
//   SemanticHandlerRegistry reg = handlers::builtin_registry();    // the built-in handlers
//   auto out = reg.invoke_with_records(binding, identity, ...);    // HandlerOutput or error
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/writer.hpp"
#include "schema/binding.hpp"
#include "schema/condition_table.hpp"
#include "semantic/error.hpp"
#include "semantic/value.hpp"

namespace orvex::semantic {

// The record a handler call concerns.
struct RecordIdentity {
    std::uint32_t signature = 0;     // the four signature bytes read as a little-endian number
    std::uint32_t form_id = 0;       // as the record header stores it
    std::uint16_t form_version = 0;
    std::uint8_t game = 0;           // the package's SchemaGame
    std::uint8_t localized = 0;      // 1 only where the record editor works on a localized plugin's record
    bool operator==(const RecordIdentity&) const = default;
};

// What a handler is asked.
enum class InvocationKind : std::uint8_t {
    Normalize,
    DisplayText,
    SummaryText,
    SortKey,
    EditText,
    AlternateText,
    ParseEditText,
    UnionSelect,
    ElementCount,
    IncludeElement,
    DefaultValue,
    Validate,
    AfterLoad,
    AfterSet,
    LinksTo,
    ConflictPriority,
    Metadata,
};

// Where a value points.
struct LinkTarget {
    struct Record {
        std::uint32_t form_id = 0;
        bool operator==(const Record&) const = default;
    };
    struct QuestAlias {
        std::int64_t alias_index = 0;
        std::uint32_t quest_form_id = 0;
        bool operator==(const QuestAlias&) const = default;
    };
    // An element of the asking record's own decoded value; indices from the outermost array in.
    struct LocalElement {
        std::string path;
        std::vector<std::uint64_t> indices;
        bool operator==(const LocalElement&) const = default;
    };
    // The same inside the record with that FormID.
    struct RecordElement {
        std::string path;
        std::vector<std::uint64_t> indices;
        std::uint32_t form_id = 0;
        bool operator==(const RecordElement&) const = default;
    };
    enum class Kind : std::uint8_t { Record, QuestAlias, LocalElement, RecordElement };
    using Variant = std::variant<Record, QuestAlias, LocalElement, RecordElement>;

    Variant value;
    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool operator==(const LinkTarget&) const = default;
};

// One edit a handler asks the record editor to make. Every kind carries `path`, a schema path
// (the record signature for SetRecordFlags and the raw-signature removals).
struct HandlerMutation {
    enum class Kind : std::uint8_t {
        SetRecordFlags,
        Assign,
        AssignIfEqual,
        ReplacePayload,
        InsertRawPayload,
        ResetToDefault,
        InsertDefault,
        InsertValue,
        RemoveOccurrence,
        RemoveAllOccurrences,
        RemoveContainer,
        RemoveContainerOccurrence,
        RemoveRawBySignature,
        RemoveFirstRawBySignature,
        SyncCounter,
        AssignOrInsert,
    };

    struct SetRecordFlags { std::uint32_t flags = 0; };
    struct Assign { OwnedFieldValue value; std::uint64_t occurrence = 0; };
    struct AssignIfEqual { OwnedFieldValue expected; OwnedFieldValue value; std::uint64_t occurrence = 0; };
    struct ReplacePayload { std::vector<std::uint8_t> payload; std::uint64_t occurrence = 0; };
    struct InsertRawPayload { std::vector<std::uint8_t> payload; };
    struct ResetToDefault { std::uint64_t occurrence = 0; };
    struct InsertDefault {};
    struct InsertValue { OwnedFieldValue value; };
    struct RemoveOccurrence { std::uint64_t occurrence = 0; };
    struct RemoveAllOccurrences {};
    struct RemoveContainer {};
    struct RemoveContainerOccurrence { std::uint64_t occurrence = 0; };
    struct RemoveRawBySignature { core::Signature signature; };
    struct RemoveFirstRawBySignature { core::Signature signature; };
    struct SyncCounter { std::uint64_t occurrence = 0; std::uint64_t count = 0; bool remove_when_zero = false; };
    struct AssignOrInsert { OwnedFieldValue value; std::uint64_t occurrence = 0; bool present = false; };

    using Variant = std::variant<SetRecordFlags, Assign, AssignIfEqual, ReplacePayload, InsertRawPayload, ResetToDefault,
                                 InsertDefault, InsertValue, RemoveOccurrence, RemoveAllOccurrences, RemoveContainer,
                                 RemoveContainerOccurrence, RemoveRawBySignature, RemoveFirstRawBySignature,
                                 SyncCounter, AssignOrInsert>;

    std::string path;
    Variant value;

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
};

// A handler's answer.
struct HandlerOutput {
    struct None {};
    struct Value { FieldValue value; };
    struct ValueWithMutations { FieldValue value; std::vector<HandlerMutation> mutations; };
    struct Bool { bool value = false; };
    struct Integer { std::int64_t value = 0; };
    struct ConflictPriority { std::uint8_t value = 0; };  // 0 ignore .. 5 normal and above, as the schema ranks them
    struct Text { std::string text; };
    struct FormId { std::uint32_t form_id = 0; };
    struct Link { LinkTarget target; };
    struct GridCell { std::int32_t x = 0; std::int32_t y = 0; };
    struct IndexKey { std::vector<std::pair<std::string, std::string>> pairs; };
    struct Mutations { std::vector<HandlerMutation> mutations; };
    struct SortInfoGroup {};
    struct Payload { std::vector<std::uint8_t> bytes; };

    enum class Kind : std::uint8_t {
        None,
        Value,
        ValueWithMutations,
        Bool,
        Integer,
        ConflictPriority,
        Text,
        FormId,
        Link,
        GridCell,
        IndexKey,
        Mutations,
        SortInfoGroup,
        Payload,
    };
    using Variant = std::variant<None, Value, ValueWithMutations, Bool, Integer, ConflictPriority, Text, FormId, Link,
                                 GridCell, IndexKey, Mutations, SortInfoGroup, Payload>;

    Variant value = None{};

    HandlerOutput() = default;
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    HandlerOutput(T&& v) : value(std::forward<T>(v)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&value);
    }
};

// ---------------------------------------------------------------------------------------------
// The optional link-resolving service. The library holds a place for it in the registry and in
// the handlers that can use it, but implements none and installs none: every handler takes its
// path for an absent resolver. A host-side implementation overrides what it can answer; every
// operation answers "nothing known" by default.

struct QuestAliasInfo {
    std::int64_t index = 0;
    std::string name;
};
struct QuestStageInfo {
    std::int64_t index = 0;
    std::string text;
};
struct QuestObjectiveInfo {
    std::int64_t index = 0;
    std::string text;
};
struct ScriptVariableInfo {
    std::string name;
    std::int64_t index = 0;
};
// What is known of a record's script variables.
struct ScriptVariableMetadata {
    enum class Kind : std::uint8_t { NotSupplied, MissingScriptSubrecord, InvalidScript, Script };
    Kind kind = Kind::NotSupplied;
    std::string script_name;                    // Script
    std::vector<ScriptVariableInfo> variables;  // Script
};

// The answer about one linked record. An absent list means the record has no such parts; an
// empty one that it has none of them.
struct FormLinkInfo {
    std::optional<core::Signature> signature;
    std::string name;                         // the record's name as displayed
    std::string short_name;
    std::optional<std::string> display_name;
    std::string display_text;                 // the text that names the record
    std::string summary_text;
    std::optional<std::vector<QuestAliasInfo>> aliases;
    std::optional<std::vector<QuestStageInfo>> stages;
    std::optional<std::vector<QuestObjectiveInfo>> objectives;
    ScriptVariableMetadata script_variables;
    std::optional<std::int64_t> value;            // for a magic effect: its actor value
    std::optional<std::int64_t> associated_item;
    std::optional<std::uint32_t> effect_flags;
};

struct IndexedRecordInfo {
    FormLinkInfo info;
    std::optional<std::string> entry_text;
    std::uint32_t form_id = 0;
};

struct ResolvedElementInfo {
    std::string path;
    std::vector<std::uint64_t> indices;
    std::string label;
    std::string owner_label;
    std::uint32_t form_id = 0;
};

struct ResolvedNavmeshInfo {
    std::string name;
    std::string triangles_path;
    std::uint64_t triangle_count = 0;
    std::uint32_t form_id = 0;
    std::uint32_t sort_form_id = 0;
};

struct NpcAppearanceEntry {
    std::string display_text;
    std::string summary_text;
    std::int64_t index = 0;
};

struct NpcAppearanceInfo {
    std::string race_name;
    std::string race_label;
    std::string collection_qualifier;
    std::vector<NpcAppearanceEntry> entries;
    std::vector<NpcAppearanceEntry> opposite_gender_entries;
    bool is_race = false;
    bool has_collection = false;
};

// An index key: text or integer.
using IndexedRecordKey = std::variant<std::string, std::int64_t>;

class FormLinkResolver {
public:
    virtual ~FormLinkResolver() = default;

    // 1. The record with that FormID, if its signature is among `accepted` (any when empty).
    virtual std::optional<FormLinkInfo> lookup_form_id(const RecordIdentity&, std::uint32_t /*form_id*/,
                                                       std::span<const core::Signature> /*accepted*/) const {
        return std::nullopt;
    }
    // 2. The magic effect that the first word of an Oblivion EFIT names.
    virtual std::optional<FormLinkInfo> resolve_effect_item(const RecordIdentity&, std::uint32_t /*effect*/) const {
        return std::nullopt;
    }
    // 3. A record found through a named index.
    virtual std::optional<IndexedRecordInfo> find_indexed_record(const RecordIdentity&, std::string_view /*index*/,
                                                                 const IndexedRecordKey& /*key*/) const {
        return std::nullopt;
    }
    // 4. A snap node of the record with that FormID, or of the asking record's base object.
    virtual std::optional<ResolvedElementInfo> find_snap_node(const RecordIdentity&, bool /*form_id_given*/,
                                                              std::uint32_t /*form_id*/, std::int64_t /*node_id*/) const {
        return std::nullopt;
    }
    // 5. The number that leads the sort keys of the asking navmesh's local edges.
    virtual std::optional<std::uint32_t> sort_form_id(const RecordIdentity&) const { return std::nullopt; }
    // 6. Morph keys in the order the NPC's morph data should have.
    virtual std::optional<std::vector<std::uint32_t>> npc_morph_key_order(const RecordIdentity&) const {
        return std::nullopt;
    }
    // 7. The file name of the plugin that defines the record.
    virtual std::optional<std::string> defining_plugin(const RecordIdentity&) const { return std::nullopt; }
    // 8.
    virtual std::optional<std::string> combined_mesh_folder(const RecordIdentity&) const { return std::nullopt; }
    // 9. The state of a CELL.
    virtual std::optional<std::uint32_t> cell_state(const RecordIdentity&) const { return std::nullopt; }
    // 10. The navmesh with that FormID.
    virtual std::optional<ResolvedNavmeshInfo> resolve_navmesh(const RecordIdentity&, std::uint32_t /*form_id*/) const {
        return std::nullopt;
    }
    // 11.
    virtual std::optional<ResolvedElementInfo> find_npc_appearance_entry(const RecordIdentity&, std::uint8_t /*kind*/,
                                                                         std::int64_t /*index*/) const {
        return std::nullopt;
    }
    // 12.
    virtual std::optional<NpcAppearanceInfo> npc_appearance_info(const RecordIdentity&) const { return std::nullopt; }
    // 13. The quest a dialogue INFO record belongs to; the record is the stored or the edited one.
    virtual std::optional<FormLinkInfo> resolve_info_quest(const RecordIdentity&, const core::Record* /*record*/,
                                                           const core::WritableRecord* /*writable*/) const {
        return std::nullopt;
    }
    // 14. The FormID of the quest that owns the record.
    virtual std::optional<std::uint32_t> resolve_parent_quest(const RecordIdentity&, const core::Record* /*record*/,
                                                              const core::WritableRecord* /*writable*/) const {
        return std::nullopt;
    }
};

using SharedResolver = std::shared_ptr<const FormLinkResolver>;
using SharedConditionTable = std::shared_ptr<const schema::ConditionFunctionTable>;

// ---------------------------------------------------------------------------------------------

// What a handler receives; it borrows everything for the duration of the call.
struct HandlerInvocation {
    std::optional<std::uint64_t> subrecord_index;  // absent for record-level calls
    const schema::CallbackBinding* binding = nullptr;
    const nlohmann::json* configuration = nullptr;  // never null: JSON null for a custom handler
    RecordIdentity identity;
    std::span<const std::uint64_t> index_path;      // enclosing array elements, outermost first
    const FieldValue* value = nullptr;
    const FieldValue* previous = nullptr;
    const FieldValue* scope = nullptr;
    const core::Record* record = nullptr;                 // at most one of record and writable_record
    const core::WritableRecord* writable_record = nullptr;
    InvocationKind kind = InvocationKind::Normalize;
};

class SemanticHandler {
public:
    virtual ~SemanticHandler() = default;
    virtual std::string_view id() const noexcept = 0;
    virtual std::uint32_t version() const noexcept = 0;
    // Reads only its arguments and the handler's own fixed settings; may run on several threads.
    [[nodiscard]] virtual SemanticResult<HandlerOutput> invoke(const HandlerInvocation& invocation) const = 0;
    // False when invoke never reads HandlerInvocation::scope: a caller may then leave it null
    // instead of building the enclosing struct's copy.
    virtual bool reads_scope() const noexcept { return true; }
};

using SharedHandler = std::shared_ptr<const SemanticHandler>;

// Makes the three condition handlers ("select.ctda_parameter", "format.ctda_function",
// "format.ctda_condition", in that order) holding a condition-function table and a resolver.
using ConditionHandlerFactory =
    std::function<std::vector<SharedHandler>(const SharedConditionTable&, const SharedResolver&)>;

// Whether a binding runs a handler: a built-in operation or a custom handler.
[[nodiscard]] inline bool is_handler_binding(const schema::CallbackBinding& binding) noexcept {
    using Impl = schema::CallbackImplementation;
    return binding.implementation.get_if<Impl::BuiltIn>() != nullptr ||
           binding.implementation.get_if<Impl::CustomHandler>() != nullptr;
}

// The record a handler call reads: the stored one, the one under edit, or none.
struct InvocationRecord {
    const core::Record* record = nullptr;
    const core::WritableRecord* writable = nullptr;
};

// Handlers by id (byte-wise order, at most one per id), with the optional resolver and condition
// table they share. Copies share the handlers.
class SemanticHandlerRegistry {
public:
    // Stores the handler under its id, replacing one already there.
    void register_handler(SharedHandler handler);
    // The handler under exactly `id` at `minimum` or newer; HandlerUnavailable otherwise.
    [[nodiscard]] SemanticResult<const SemanticHandler*> require(std::string_view id, std::uint32_t minimum) const;
    // The handler under exactly `id`, or null.
    const SemanticHandler* find(std::string_view id) const noexcept;
    // The handler a binding names (whatever its version), or null.
    const SemanticHandler* find(const schema::CallbackBinding& binding) const noexcept;
    // The handler a binding names at its minimum version or newer, or null.
    const SemanticHandler* resolve(const schema::CallbackBinding& binding) const noexcept;

    // Resolves the binding to a handler, builds the invocation and calls it. `resolved`, when
    // given, is what resolve(binding) answers (a context resolves its package's bindings once).
    [[nodiscard]] SemanticResult<HandlerOutput> invoke_with_records(const schema::CallbackBinding& binding,
                                                      const RecordIdentity& identity,
                                                      std::optional<std::uint64_t> subrecord_index,
                                                      InvocationRecord record,
                                                      std::span<const std::uint64_t> index_path,
                                                      const FieldValue* scope, InvocationKind kind,
                                                      const FieldValue* value, const FieldValue* previous,
                                                      const SemanticHandler* resolved = nullptr) const;

    std::span<const std::pair<std::string, SharedHandler>> entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

    const SharedResolver& resolver() const noexcept { return resolver_; }
    const SharedConditionTable& condition_table() const noexcept { return condition_table_; }
    void set_condition_table(SharedConditionTable table) noexcept { condition_table_ = std::move(table); }
    const ConditionHandlerFactory& condition_handler_factory() const noexcept { return condition_factory_; }
    void set_condition_handler_factory(ConditionHandlerFactory f) { condition_factory_ = std::move(f); }

private:
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    std::vector<std::pair<std::string, SharedHandler>> entries_;  // ascending by id
    // The same handlers by id, for the look-up every handler call makes.
    std::unordered_map<std::string, const SemanticHandler*, IdHash, std::equal_to<>> by_id_;
    SharedResolver resolver_;
    SharedConditionTable condition_table_;
    ConditionHandlerFactory condition_factory_;
};

}  // namespace orvex::semantic

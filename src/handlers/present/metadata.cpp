// Record metadata: index keys, identities, synthetic FormIDs and grid cells derived from a
// record's own data (Morrowind records have no FormIDs), and a constant yes/no answer.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "handlers/present/selectors.hpp"
#include "handlers/support/config.hpp"
#include "text/windows1252.hpp"

namespace orvex::handlers {

namespace {

using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;

// Each id below names one handler in metadata_factories and is the tag on that handler's error
// messages; changing a string changes the id the registry matches on.
constexpr char kAvmdKey[] = "metadata.starfield.avmd_index_key";
constexpr char kIntegerKey[] = "metadata.integer_index_key";
constexpr char kScriptEditorId[] = "metadata.morrowind.script_editor_id";
constexpr char kGridIdentity[] = "metadata.morrowind.grid_identity";
constexpr char kNullFormId[] = "metadata.null_form_id";
constexpr char kReferenceFormId[] = "metadata.morrowind.reference_form_id";
constexpr char kGridFormId[] = "metadata.morrowind.grid_form_id";
constexpr char kGridCell[] = "metadata.morrowind.grid_cell";
constexpr char kConstantBoolean[] = "metadata.constant_boolean";

using Unexpected = std::unexpected<semantic::SemanticError>;

// Wraps a core-layer error so callbacks can return it through the same SemanticResult as their own
// handler errors.
Unexpected core_error(core::CoreError e) { return Unexpected(semantic::SemanticError::from_core(std::move(e))); }

// Every record-based callback calls this first because metadata can be requested without a source
// record; a null record becomes a handler error tagged with the caller's id.
[[nodiscard]] semantic::SemanticResult<const core::Record*> source_record(const HandlerInvocation& inv, std::string_view id) {
    if (inv.record == nullptr) return Unexpected(handler_error(id, "record metadata callback requires the source record"));
    return inv.record;
}

// The first subrecord with this signature, or none; a list failure passes through.
[[nodiscard]] semantic::SemanticResult<std::optional<core::SubRecord>> first(const core::Record& r, const char (&sig)[5]) {
    auto s = r.get(core::Signature(sig));
    if (!s) return core_error(std::move(s.error()));
    return *s;
}

// Copies four bytes at `at` in host byte order with no bounds check, so callers must first confirm
// that at+4 fits in the span, as morrowind_grid_cell does with `needed`.
std::int32_t i32_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Signed grid coordinates, which callers pass through as they are, bias for text or shift into a
// FormID range.
struct Cell {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Builds an IndexKey answer; the default empty list is how the index callbacks say "no key"
// without failing.
HandlerOutput key_list(std::vector<std::pair<std::string, std::string>> pairs = {}) {
    return HandlerOutput(HandlerOutput::IndexKey{std::move(pairs)});
}

}  // namespace

// The grid cell of a Morrowind LAND, PGRD or CELL, or none.
[[nodiscard]] semantic::SemanticResult<std::optional<Cell>> morrowind_grid_cell(std::string_view id, const core::Record& r) {
    using Result = std::optional<Cell>;
    // The subrecord, minimum size and offset are chosen per signature: LAND reads INTV and PGRD
    // reads DATA, both with X at byte 0 and Y at byte 4; CELL reads DATA but needs 12 bytes
    // because its X and Y sit at bytes 4 and 8.
    const auto sig = r.signature();
    const char* source = nullptr;
    std::size_t needed = 8;
    std::size_t offset = 0;
    if (sig == core::Signature("LAND")) {
        source = "INTV";
    } else if (sig == core::Signature("PGRD")) {
        source = "DATA";
    } else if (sig == core::Signature("CELL")) {
        source = "DATA";
        needed = 12;
        offset = 4;
    } else {
        return Unexpected(handler_error(id, fmt::format("record {} does not provide Morrowind grid metadata", sig.to_string())));
    }
    auto s = r.get(core::Signature::from_bytes(reinterpret_cast<const std::uint8_t*>(source)));
    if (!s) return core_error(std::move(s.error()));
    // A missing subrecord is not an error: the record simply has no cell, and every caller treats
    // that as an empty answer.
    if (!*s) return Result{};
    const auto b = (*s)->as_bytes();
    if (b.size() < needed)
        return Unexpected(handler_error(id, fmt::format("{} grid payload is truncated: expected at least {} bytes, got {}",
                                                        sig.to_string(), needed, b.size())));
    // A CELL whose first DATA byte has bit 0 set yields no cell even though its coordinates are
    // present.
    if (sig == core::Signature("CELL") && (b[0] & 1)) return Result{};
    const Cell cell{i32_at(b, offset), i32_at(b, offset + 4)};
    // A PGRD at exactly (0,0) is reported as having no cell, so the callers below give it no
    // coordinate identity, FormID or GridCell.
    if (sig == core::Signature("PGRD") && cell.x == 0 && cell.y == 0) return Result{};
    return Result(cell);
}

namespace {

// Produces one index key from an AVMD record: MNAM picks the key name and TNAM's string is the key
// text, so MNAM 2 with TNAM "abc" gives {"complex_group", "abc"}.
Answer avmd_index_key(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    auto r = source_record(inv, kAvmdKey);
    if (!r) return Unexpected(std::move(r.error()));
    if ((*r)->signature() != core::Signature("AVMD"))
        return Unexpected(handler_error(kAvmdKey, fmt::format("record {} is not AVMD", (*r)->signature().to_string())));
    auto mnam = first(**r, "MNAM");
    if (!mnam) return Unexpected(std::move(mnam.error()));
    auto tnam = first(**r, "TNAM");
    if (!tnam) return Unexpected(std::move(tnam.error()));
    // Both subrecords are looked up before either is tested, so a list failure from either is
    // reported; a missing one then means no key rather than an error.
    if (!*mnam || !*tnam) return key_list();
    auto m = (*mnam)->as_u32();
    if (!m) return core_error(std::move(m.error()));
    static constexpr const char* kNames[] = {"simple_group", "complex_group", "modulation"};
    // MNAM is 1-based into kNames; 0 or any value above 3 gives an empty key list instead of an
    // error.
    if (*m < 1 || *m > 3) return key_list();
    auto t = (*tnam)->as_zstring();
    if (!t) return core_error(std::move(t.error()));
    // An empty TNAM string gives no key, so blank names never enter the index.
    if (t->empty()) return key_list();
    return key_list({{kNames[*m - 1], std::string(*t)}});
}

// The subrecord signature and the key name both come from configuration, so one handler serves any
// record whose key is a u32; value 7 with index "id" yields {"id", "7"}.
Answer integer_index_key(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    auto r = source_record(inv, kIntegerKey);
    if (!r) return Unexpected(std::move(r.error()));
    // Configuration is read before the record is searched, so a misconfigured handler fails even
    // on records that lack the subrecord.
    auto sig = configured_signature(kIntegerKey, *inv.configuration, "subrecord_signature");
    if (!sig) return Unexpected(std::move(sig.error()));
    auto index = configured_text(kIntegerKey, *inv.configuration, "index");
    if (!index) return Unexpected(std::move(index.error()));
    auto s = (*r)->get(*sig);
    if (!s) return core_error(std::move(s.error()));
    if (!*s) return key_list();
    auto v = (*s)->as_u32();
    if (!v) return core_error(std::move(v.error()));
    return key_list({{std::string(*index), std::to_string(*v)}});
}

// Serves two kinds: after a set it turns the new string into an assignment to the configured
// field, and for metadata it reads the editor ID out of the SCPT header.
Answer script_editor_id(const HandlerInvocation& inv) {
    if (inv.kind == InvocationKind::AfterSet) {
        const Json* path = configured_value(*inv.configuration, "field_path");
        if (path == nullptr || !path->is_string())
            return Unexpected(handler_error(kScriptEditorId, "SCPT editor ID setter requires `field_path`"));
        const auto* text = inv.value ? inv.value->get_if<semantic::StringValue>() : nullptr;
        if (text == nullptr) return Unexpected(handler_error(kScriptEditorId, "SCPT editor ID setter requires a string value"));
        std::vector<semantic::HandlerMutation> mutations;
        // The text is copied into an owned value because the mutation is returned out of the
        // invocation that lends the string.
        mutations.push_back(semantic::HandlerMutation{
            path->get<std::string>(),
            semantic::HandlerMutation::Assign{semantic::OwnedFieldValue::from_string(std::string(text->text.text())), 0}});
        return HandlerOutput(HandlerOutput::Mutations{std::move(mutations)});
    }
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    auto r = source_record(inv, kScriptEditorId);
    if (!r) return Unexpected(std::move(r.error()));
    if ((*r)->signature() != core::Signature("SCPT"))
        return Unexpected(handler_error(kScriptEditorId, fmt::format("record {} is not a Morrowind script", (*r)->signature().to_string())));
    auto schd = first(**r, "SCHD");
    if (!schd) return Unexpected(std::move(schd.error()));
    // A script without SCHD has an empty editor ID rather than an error.
    if (!*schd) return HandlerOutput(HandlerOutput::Text{});
    auto b = (*schd)->as_bytes();
    if (b.size() < 32)
        return Unexpected(handler_error(kScriptEditorId, fmt::format("SCPT header is truncated: expected at least 32 bytes, got {}", b.size())));
    // Only the first 32 header bytes hold the name, which ends at the first NUL or uses all 32
    // bytes when there is none; "Main" followed by a NUL decodes to "Main".
    b = b.first(32);
    const auto nul = std::find(b.begin(), b.end(), std::uint8_t{0});
    return HandlerOutput(HandlerOutput::Text{text::decode_windows_1252(b.first(static_cast<std::size_t>(nul - b.begin())))});
}

// Gives the text identity of a grid record: a coordinate pair when the record has a cell,
// otherwise its NAME string if the fallback is configured, otherwise empty text.
Answer grid_identity(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    auto r = source_record(inv, kGridIdentity);
    if (!r) return Unexpected(std::move(r.error()));
    std::string prefix;
    bool fallback = false;
    if (const Json* p = configured_value(*inv.configuration, "prefix"); p && p->is_string()) prefix = p->get<std::string>();
    if (const Json* f = configured_value(*inv.configuration, "fallback_to_editor_id"); f && f->is_boolean()) fallback = f->get<bool>();
    auto cell = morrowind_grid_cell(kGridIdentity, **r);
    if (!cell) return Unexpected(std::move(cell.error()));
    if (*cell) {
        // Adding 0x80000000 biases the signed values so their fixed-width hex sorts in numeric
        // order: x=-1 becomes 7FFFFFFF and x=0 becomes 80000000, so cell (-1,0) gives the prefix
        // followed by "7FFFFFFF|80000000".
        const auto ux = static_cast<std::uint32_t>((*cell)->x) + 0x80000000u;
        const auto uy = static_cast<std::uint32_t>((*cell)->y) + 0x80000000u;
        return HandlerOutput(HandlerOutput::Text{fmt::format("{}{:08X}|{:08X}", prefix, ux, uy)});
    }
    // The editor-ID fallback applies only when the record has no cell, and a missing NAME still
    // gives empty text.
    if (fallback) {
        auto name = first(**r, "NAME");
        if (!name) return Unexpected(std::move(name.error()));
        if (!*name) return HandlerOutput(HandlerOutput::Text{});
        auto t = (*name)->as_zstring();
        if (!t) return core_error(std::move(t.error()));
        return HandlerOutput(HandlerOutput::Text{std::string(*t)});
    }
    return HandlerOutput(HandlerOutput::Text{});
}

// Answers FormID 0 for every metadata request, whatever the record.
Answer null_form_id(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::FormId{0});
}

// The FormID comes from the FRMR subrecord; a record without FRMR gets an empty answer, not an
// error.
Answer reference_form_id(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    auto r = source_record(inv, kReferenceFormId);
    if (!r) return Unexpected(std::move(r.error()));
    auto frmr = first(**r, "FRMR");
    if (!frmr) return Unexpected(std::move(frmr.error()));
    if (!*frmr) return HandlerOutput{};
    auto v = (*frmr)->as_u32();
    if (!v) return core_error(std::move(v.error()));
    // Values below 0x1000000 get 0xFF in the top byte and larger ones pass unchanged: 0x001234
    // becomes 0xFF001234, while 0x05001234 stays as it is.
    return HandlerOutput(HandlerOutput::FormId{*v < 0x1000000u ? (*v | 0xFF000000u) : *v});
}

// Builds a FormID from the configured base byte and the cell as base*65536 + (x+512)*1024 +
// (y+512).
Answer grid_form_id(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    auto r = source_record(inv, kGridFormId);
    if (!r) return Unexpected(std::move(r.error()));
    auto base = configured_byte(kGridFormId, *inv.configuration, "base");
    if (!base) return Unexpected(std::move(base.error()));
    auto cell = morrowind_grid_cell(kGridFormId, **r);
    if (!cell) return Unexpected(std::move(cell.error()));
    if (!*cell) return HandlerOutput{};
    // Widening to 64 bits before adding 512 keeps extreme int32 coordinates from overflowing, and
    // the check keeps only coordinates -512..511. For base 1 and cell (-1,2): x=511 and y=514,
    // giving 65536+523264+514 = 589314.
    const std::int64_t x = std::int64_t((*cell)->x) + 512, y = std::int64_t((*cell)->y) + 512;
    if (x < 0 || x > 1023 || y < 0 || y > 1023) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::FormId{std::uint32_t(*base) * 65536u + std::uint32_t(x) * 1024u + std::uint32_t(y)});
}

// Reports the raw signed coordinates; a record without a cell gets an empty answer.
Answer grid_cell(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    auto r = source_record(inv, kGridCell);
    if (!r) return Unexpected(std::move(r.error()));
    auto cell = morrowind_grid_cell(kGridCell, **r);
    if (!cell) return Unexpected(std::move(cell.error()));
    if (!*cell) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::GridCell{(*cell)->x, (*cell)->y});
}

Answer constant_boolean(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Metadata) return HandlerOutput{};
    // A missing or non-boolean "value" is an error, so the configuration must state the answer
    // explicitly.
    const Json* v = configured_value(*inv.configuration, "value");
    if (v == nullptr || !v->is_boolean())
        return Unexpected(handler_error(kConstantBoolean, "constant metadata decision requires a boolean value"));
    return HandlerOutput(HandlerOutput::Bool{v->get<bool>()});
}

}  // namespace

using StarfieldAvmdIndexKey = StatelessHandler<kAvmdKey, avmd_index_key>;
using IntegerRecordIndexKey = StatelessHandler<kIntegerKey, integer_index_key>;
using MorrowindScriptEditorId = StatelessHandler<kScriptEditorId, script_editor_id>;
using MorrowindGridIdentity = StatelessHandler<kGridIdentity, grid_identity>;
using NullRecordFormId = StatelessHandler<kNullFormId, null_form_id>;
using MorrowindReferenceFormId = StatelessHandler<kReferenceFormId, reference_form_id>;
using MorrowindGridFormId = StatelessHandler<kGridFormId, grid_form_id>;
using MorrowindGridCell = StatelessHandler<kGridCell, grid_cell>;
using ConstantMetadataBoolean = StatelessHandler<kConstantBoolean, constant_boolean>;

// The table is built once on first call and the returned reference stays valid for the program's
// life; each entry pairs a handler id with its factory.
const std::vector<BuiltinEntry>& metadata_factories() {
    static const std::vector<BuiltinEntry> kFactories{
        {StarfieldAvmdIndexKey::kId, make_handler<StarfieldAvmdIndexKey>},
        {IntegerRecordIndexKey::kId, make_handler<IntegerRecordIndexKey>},
        {MorrowindScriptEditorId::kId, make_handler<MorrowindScriptEditorId>},
        {MorrowindGridIdentity::kId, make_handler<MorrowindGridIdentity>},
        {NullRecordFormId::kId, make_handler<NullRecordFormId>},
        {MorrowindReferenceFormId::kId, make_handler<MorrowindReferenceFormId>},
        {MorrowindGridFormId::kId, make_handler<MorrowindGridFormId>},
        {MorrowindGridCell::kId, make_handler<MorrowindGridCell>},
        {ConstantMetadataBoolean::kId, make_handler<ConstantMetadataBoolean>},
    };
    return kFactories;
}

}  // namespace orvex::handlers

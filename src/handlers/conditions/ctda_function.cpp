/*
 * Backs the condition Function field and the choice of parameter-union variants with the package's
 * condition-function table. find_condition_function is the shared lookup. CtdaFunctionFormatter
 * turns an index into a name for each text kind and parses names or numbers back.
 * SelectCtdaParameter reads the function, Type and Run On from a condition's payload bytes and
 * asks select_ctda_flag_variant for the variant of one parameter. With a null table, the formatter
 * fails for every kind and the selector fails for union selection.
 */
#include "handlers/conditions/ctda_function.hpp"

#include <fmt/format.h>

#include <limits>

#include "handlers/support/config.hpp"
#include "text/escape.hpp"
#include "handlers/support/number_text.hpp"
#include "handlers/support/values.hpp"
#include "schema/manifest.hpp"

namespace orvex::handlers {

namespace {

using semantic::HandlerOutput;
using semantic::InvocationKind;

constexpr std::string_view kNoTable = "schema package has no condition-function table";


using outputs::text;

}  // namespace

const schema::ConditionFunction* find_condition_function(const schema::ConditionFunctionTable& table,
                                                         std::int64_t index) noexcept {
    // Indices outside int32 cannot be table keys, so they count as unknown instead of wrapping in
    // the cast.
    if (index < std::numeric_limits<std::int32_t>::min() || index > std::numeric_limits<std::int32_t>::max()) return nullptr;
    return table.find(static_cast<std::int32_t>(index));
}

Answer CtdaFunctionFormatter::invoke(const semantic::HandlerInvocation& inv) const {
    if (!table_) return std::unexpected(handler_error(kId, std::string(kNoTable)));
    // Parsing first tries each table name in table order, ignoring ASCII case, and only then falls
    // back to a number. The table must exist even when the input is numeric.
    if (inv.kind == InvocationKind::ParseEditText) {
        const auto* s = inv.value ? inv.value->get_if<semantic::StringValue>() : nullptr;
        if (s == nullptr) return std::unexpected(handler_error(kId, "condition-function edit parsing requires text"));
        for (const auto& f : table_->functions)
            if (text::ascii_equal_ignoring_case(f.name, s->text.text()))
                return HandlerOutput(HandlerOutput::Value{semantic::FieldValue::from_int(f.index)});
        auto n = parse_delphi_integer(s->text.text(), kId);
        if (!n) return std::unexpected(std::move(n.error()));
        return HandlerOutput(HandlerOutput::Value{semantic::FieldValue::from_int(*n)});
    }
    if (inv.value == nullptr) return std::unexpected(handler_error(kId, "formatting requires an integer value"));
    auto wide = callback_integer(*inv.value, kId);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // Values beyond int64 are rejected before narrowing.
    if (*wide > CallbackInteger(std::numeric_limits<std::int64_t>::max()) ||
        *wide < CallbackInteger(std::numeric_limits<std::int64_t>::min()))
        return std::unexpected(handler_error(kId, "condition-function value exceeds i64"));
    const auto n = static_cast<std::int64_t>(*wide);
    const schema::ConditionFunction* f = find_condition_function(*table_, n);
    // Shared by the display and validation texts; an index 999 missing from the table gives
    // "<Unknown: 999>".
    auto unknown = [&] { return fmt::format("<Unknown: {}>", n); };
    switch (inv.kind) {
        case InvocationKind::DisplayText: return text(f ? f->name : unknown());
        case InvocationKind::SummaryText:
            if (f) return text(f->name);
            // Summary text for an unknown index differs by game: the <Unknown: n> form for New
            // Vegas, the bare decimal number elsewhere.
            return text(static_cast<schema::SchemaGame>(inv.identity.game) == schema::SchemaGame::FalloutNv ? unknown()
                                                                                                         : std::to_string(n));
        // Non-negative indices up to 0xFFFFFFFF give eight hex digits, so text order follows
        // numeric order. A negative value is reinterpreted as unsigned, so -1 gives
        // "FFFFFFFFFFFFFFFF".
        case InvocationKind::SortKey: return text(fmt::format("{:08X}", static_cast<std::uint64_t>(n)));
        case InvocationKind::EditText: return text(f ? f->name : std::to_string(n));
        case InvocationKind::AlternateText: return text(std::string());
        // Empty text means valid; an unknown index returns the unknown text as the finding.
        case InvocationKind::Validate: return text(f ? std::string() : unknown());
        default: return HandlerOutput{};
    }
}

semantic::SemanticResult<std::uint16_t> select_ctda_flag_variant(std::uint8_t game, std::string_view function_name,
                                                                 std::int64_t type, std::int64_t run_on,
                                                                 std::uint16_t variant,
                                                                 const schema::ConditionFunctionTable& table) {
    // When the table has no alias variant, the given variant comes back unchanged, even if the
    // packdata variant is also missing. An alias variant without a packdata variant is an error.
    if (!table.alias_variant) return variant;
    if (!table.packdata_variant)
        return std::unexpected(handler_error(SelectCtdaParameter::kId, "condition table has no packdata variant"));
    // Bit 0x02 is tested before 0x08, so a Type with both bits set takes the alias variant.
    if (type & 0x02) {
        using G = schema::SchemaGame;
        const auto g = static_cast<G>(game);
        const bool later_game = g == G::Fallout4 || g == G::Fallout4Vr || g == G::Fallout76 || g == G::Starfield;
        // For Fallout 4, Fallout 4 VR, Fallout 76 and Starfield, GetIsCurrentPackage with Run On 5
        // keeps its normal variant despite the alias bit.
        if (later_game && run_on == 5 && function_name == "GetIsCurrentPackage") return variant;
        return *table.alias_variant;
    }
    if (type & 0x08) return *table.packdata_variant;
    return variant;
}

Answer SelectCtdaParameter::invoke(const semantic::HandlerInvocation& inv) const {
    // Only union selection is answered; other kinds get an empty output even without a table.
    if (inv.kind != InvocationKind::UnionSelect) return HandlerOutput{};
    if (!table_) return std::unexpected(handler_error(kId, std::string(kNoTable)));
    const auto* bytes = inv.value ? inv.value->get_if<semantic::BytesValue>() : nullptr;
    if (bytes == nullptr) return std::unexpected(handler_error(kId, "union selection requires payload bytes"));
    const Json* pv = configured_value(*inv.configuration, "parameter");
    auto p = pv ? json_unsigned(*pv) : std::nullopt;
    // The configured parameter number is 1-based; one is subtracted to index the function's
    // per-parameter arrays.
    if (!p || *p < 1 || *p > 3) return std::unexpected(handler_error(kId, "parameter must be 1, 2, or 3"));
    const auto payload = bytes->bytes.bytes();
    auto function = read_configured_integer(kId, *inv.configuration, "function", payload);
    if (!function) return std::unexpected(std::move(function.error()));
    const schema::ConditionFunction* f = find_condition_function(*table_, *function);
    // A function index that is not in the table selects variant 0.
    if (f == nullptr) return integer_output(0);
    const std::uint16_t variant = f->parameter_variants[*p - 1];
    // Type and Run On are read from the payload only for aliasable parameters, so a non-aliasable
    // parameter never fails on those reads.
    if (!f->aliasable_parameters[*p - 1]) return integer_output(variant);
    auto type = read_configured_integer(kId, *inv.configuration, "type", payload);
    if (!type) return std::unexpected(std::move(type.error()));
    auto run_on = read_configured_integer(kId, *inv.configuration, "run_on", payload);
    if (!run_on) return std::unexpected(std::move(run_on.error()));
    auto v = select_ctda_flag_variant(inv.identity.game, f->name, *type, *run_on, variant, *table_);
    if (!v) return std::unexpected(std::move(v.error()));
    return integer_output(*v);
}

}  // namespace orvex::handlers

// Formatters that can consult a host object: the file or folder name of a resource hash, and a
// fresh next object id for the plugin header.
#include <fmt/format.h>

#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/support/config.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;

Answer ResourceHashFormatter::invoke(const HandlerInvocation& inv) const {
    const auto* kind_setting = configured_value(*inv.configuration, "kind");
    if (kind_setting == nullptr || !kind_setting->is_string())
        return formatter_failure(kId, "resource-hash formatter requires a kind setting");
    const FieldValue* value = inv.value;
    std::uint64_t hash = 0;
    if (const auto* i = value != nullptr ? value->get_if<std::int64_t>() : nullptr) {
        hash = static_cast<std::uint64_t>(*i);
    } else if (const auto* u = value != nullptr ? value->get_if<std::uint64_t>() : nullptr) {
        hash = *u;
    } else if (const auto* e = value != nullptr ? value->get_if<semantic::EnumValue>() : nullptr) {
        hash = static_cast<std::uint64_t>(e->value);
    } else if (const auto* f = value != nullptr ? value->get_if<semantic::FlagsValue>() : nullptr) {
        hash = f->bits;
    } else {
        return formatter_failure(kId, "resource-hash formatter requires an integer value");
    }
    switch (inv.kind) {
        case InvocationKind::EditText: return text_output(fmt::format("{}", static_cast<std::int64_t>(hash)));
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::SortKey: break;
        default: return text_output({});
    }
    const std::string_view kind = kind_setting->get_ref<const std::string&>();
    const bool file = kind == "file";
    if (!file && kind != "folder")
        return formatter_failure(kId, fmt::format("unsupported resource-hash kind {}", text::quoted(kind)));
    if (lookup_) {
        auto name = file ? lookup_->file_name_for_hash(hash) : lookup_->folder_name_for_hash(hash);
        if (name && !name->empty()) return text_output(std::move(*name));
    }
    if (inv.kind == InvocationKind::SortKey) return text_output(hex_upper(hash, 16));
    if (inv.kind == InvocationKind::SummaryText && hash < (std::uint64_t{1} << 32))
        return text_output(fmt::format("{{{:08X}}}", hash));
    return text_output(fmt::format("{{{:016X}}}", hash));
}

Answer NextObjectIdFormatter::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, kId, "next object ID edit parsing requires text");
        if (!text) return std::unexpected(std::move(text.error()));
        if (text::trim_unicode_whitespace(*text) == "?") {
            std::optional<std::uint32_t> fresh;
            if (source_) fresh = source_->next_object_id(inv.identity);
            return value_output(FieldValue::from_uint(fresh.value_or(0x800)));
        }
        auto v = parse_delphi_integer(*text, kId);
        if (!v) return std::unexpected(std::move(v.error()));
        if (*v < 0 || *v > 0xFFFFFFFFLL)
            return formatter_failure(kId, "next object ID edit value must fit an unsigned 32-bit integer");
        return value_output(FieldValue::from_uint(static_cast<std::uint64_t>(*v)));
    }
    if (inv.value == nullptr) return formatter_failure(kId, "next object ID formatting requires an integer");
    auto v = callback_integer(*inv.value, kId);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v < 0 || *v > 0xFFFFFFFFLL) return formatter_failure(kId, "next object ID value must fit an unsigned 32-bit integer");
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SortKey: return text_output(hex_upper(static_cast<std::uint64_t>(*v), 8));
        case InvocationKind::EditText: return text_output("$" + hex_upper(static_cast<std::uint64_t>(*v), 8));
        case InvocationKind::SummaryText:
        case InvocationKind::AlternateText:
        case InvocationKind::Validate: return text_output({});
        default: return HandlerOutput{};
    }
}

const std::vector<BuiltinEntry>& resource_formatter_factories() {
    static const std::vector<BuiltinEntry> kFactories{
        {ResourceHashFormatter::kId, make_handler<ResourceHashFormatter>},
        {NextObjectIdFormatter::kId, make_handler<NextObjectIdFormatter>},
    };
    return kFactories;
}

}  // namespace orvex::handlers

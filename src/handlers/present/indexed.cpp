// Records named by a key that a host-side index resolves, and the entries of Starfield AVMD
// groups, which name entries of other groups by text.
#include <limits>

#include <fmt/format.h>

#include "handlers/present/links.hpp"
#include "handlers/support/config.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::FormLinkResolver;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::IndexedRecordInfo;
using semantic::InvocationKind;
using semantic::LinkTarget;

namespace {

using Unexpected = std::unexpected<semantic::SemanticError>;
using Found = std::optional<IndexedRecordInfo>;

using failures::fail;

// The record the configured index maps the current value to.
[[nodiscard]] semantic::SemanticResult<Found> indexed_lookup(const HandlerInvocation& inv, const FormLinkResolver* resolver,
                                               std::string_view id) {
    // The index name is read before the value is checked, so a missing "index" setting fails even
    // when there is no value.
    auto index = configured_text(id, *inv.configuration, "index");
    if (!index) return Unexpected(std::move(index.error()));
    if (inv.value == nullptr) return fail(id, "index lookup requires a scalar value");
    auto key = record_index_key(*inv.value, id);
    if (!key) return Unexpected(std::move(key.error()));
    // Without a resolver the lookup answers nothing rather than failing, though the setting and
    // the key have already been validated.
    if (resolver == nullptr) return Found{};
    return resolver->find_indexed_record(inv.identity, *index, *key);
}

// One place to search: an index group and the text key to look for in it. Both views borrow from
// string literals or the stored value, so a Candidate must not outlive the call.
struct Candidate {
    std::string_view group;
    std::string_view key;
};

}  // namespace

// Integers and strings become keys; a u64 above the i64 maximum fails rather than wrapping, so
// 9223372036854775807 becomes a key while 9223372036854775808 fails. Any other value kind fails.
semantic::SemanticResult<IndexKey> record_index_key(const FieldValue& value, std::string_view handler) {
    if (const auto* i = value.get_if<std::int64_t>()) return IndexKey(*i);
    if (const auto* u = value.get_if<std::uint64_t>()) {
        if (*u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return fail(handler, "index key exceeds i64");
        return IndexKey(static_cast<std::int64_t>(*u));
    }
    if (const auto* s = value.get_if<semantic::StringValue>()) return IndexKey(std::string(s->text.text()));
    return fail(handler, "index key is not a string or integer");
}

Answer resolve_indexed_record(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    // Only LinksTo is answered; any other kind gets an empty output before configuration is
    // touched.
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    auto found = indexed_lookup(inv, resolver, kResolveIndexedRecordId);
    if (!found) return Unexpected(std::move(found.error()));
    if (!*found) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::Link{LinkTarget{LinkTarget::Record{(*found)->form_id}}});
}

Answer format_indexed_record_name(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    if (inv.kind != InvocationKind::DisplayText) return HandlerOutput{};
    auto found = indexed_lookup(inv, resolver, kFormatIndexedRecordNameId);
    if (!found) return Unexpected(std::move(found.error()));
    if (!*found) return HandlerOutput{};
    // The name is moved out of the lookup result, which is local to this call.
    return HandlerOutput(HandlerOutput::Text{std::move((*found)->info.name)});
}

semantic::SemanticResult<Found> resolve_avmd_entry_reference(const HandlerInvocation& inv,
                                                             const FormLinkResolver* resolver) {
    // The failure id follows the kind, so messages name the link handler for LinksTo and the
    // format handler for any other kind.
    const std::string_view id =
        inv.kind == InvocationKind::LinksTo ? kResolveAvmdEntryReferenceId : kFormatAvmdEntryReferenceId;
    // All three settings are required and are read before scope and value are checked.
    auto mode = configured_text(id, *inv.configuration, "mode");
    if (!mode) return Unexpected(std::move(mode.error()));
    auto type_path = configured_text(id, *inv.configuration, "type_path");
    if (!type_path) return Unexpected(std::move(type_path.error()));
    auto value_path = configured_text(id, *inv.configuration, "value_path");
    if (!value_path) return Unexpected(std::move(value_path.error()));
    if (inv.scope == nullptr) return fail(id, "AVMD lookup requires record scope");

    const auto* type = scoped_named_value(*inv.scope, *type_path);
    if (type == nullptr) return fail(id, "AVMD Type field is missing");
    const auto* type_enum = type->value.get_if<semantic::EnumValue>();
    // Only entries typed "Complex Group" refer to other groups; any other type, or an enum without
    // a name, resolves to nothing.
    if (type_enum == nullptr || !type_enum->name || type_enum->name->text() != "Complex Group") return Found{};

    // The entry being looked at is the decoder's active repeat occurrence when it marks one;
    // without that mark the whole scope stands for it.
    const auto* active = scoped_named_value_by_name(*inv.scope, "Orvex Active Repeat Occurrence");
    const FieldValue& entry = active != nullptr ? active->value : *inv.scope;

    if (inv.value == nullptr) return fail(id, "AVMD lookup requires a string value");
    const auto* stored = inv.value->get_if<semantic::StringValue>();
    if (stored == nullptr) return fail(id, "AVMD lookup value is not a string");
    const std::string_view value = stored->text.text();

    // Three slots hold the most candidates a mode adds, which is name mode's one per group.
    Candidate candidates[3];
    std::size_t count = 0;
    if (*mode == "name") {
        // In name mode, an entry that already has a value at value_path is not a reference;
        // otherwise the whole stored text is tried as a key in each of the three groups.
        if (scoped_named_value(entry, *value_path) != nullptr) return Found{};
        for (const auto group : {"simple_group", "complex_group", "modulation"}) candidates[count++] = {group, value};
    } else if (*mode == "value") {
        // In value mode the text splits at its first underscore: "Modulation_Foo" searches
        // modulation for "Foo", and "SimpleGroup_A_B" searches simple_group for "A_B". No
        // underscore, a trailing one or an unknown prefix resolves to nothing.
        const auto underscore = value.find('_');
        if (underscore == std::string_view::npos || underscore + 1 == value.size()) return Found{};
        const auto prefix = value.substr(0, underscore);
        std::string_view group;
        if (prefix == "SimpleGroup") {
            group = "simple_group";
        } else if (prefix == "ComplexGroup") {
            group = "complex_group";
        } else if (prefix == "Modulation") {
            group = "modulation";
        } else {
            return Found{};
        }
        candidates[count++] = {group, value.substr(underscore + 1)};
    } else {
        return fail(id, fmt::format("unknown AVMD entry mode {}", text::quoted(*mode)));
    }

    // Mode and scope errors are reported above even when there is no resolver to search with.
    if (resolver == nullptr) return Found{};
    for (std::size_t i = 0; i < count; ++i) {
        // The first group with a match wins, so in name mode simple_group is preferred over
        // complex_group, and complex_group over modulation.
        if (auto found = resolver->find_indexed_record(inv.identity, candidates[i].group, IndexKey(std::string(candidates[i].key))))
            return found;
    }
    return Found{};
}

Answer resolve_avmd_entry_link(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    auto found = resolve_avmd_entry_reference(inv, resolver);
    if (!found) return Unexpected(std::move(found.error()));
    if (!*found) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::Link{LinkTarget{LinkTarget::Record{(*found)->form_id}}});
}

Answer format_avmd_entry_reference(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    if (inv.kind != InvocationKind::DisplayText) return HandlerOutput{};
    auto found = resolve_avmd_entry_reference(inv, resolver);
    if (!found) return Unexpected(std::move(found.error()));
    if (!*found) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::Text{std::move((*found)->info.name)});
}

}  // namespace orvex::handlers

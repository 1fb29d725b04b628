// Edits by field address: an address from a snapshot is checked against the record as it decodes
// now, its value steps are walked through an owned copy of the field's value, and the change
// becomes one set, insert or removal of the field's subrecord occurrence.
#include <algorithm>

#include "edit/editor.hpp"
#include "edit/value_steps.hpp"
#include "semantic/snapshot.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using semantic::ValueStep;

// Each failed check reports one of these messages as an encode-failed error that also carries the
// subrecord path. Separate messages let a caller tell a foreign address, a stale snapshot and a
// bad step apart.
constexpr std::string_view kForeign = "address belongs to another record or schema";
constexpr std::string_view kStale = "stale address; refresh the record snapshot";
constexpr std::string_view kNoAssignment = "address does not match a grammar assignment";
constexpr std::string_view kKindMismatch = "address step does not match decoded value kind";
constexpr std::string_view kMemberMismatch = "struct step does not match decoded schema path";
constexpr std::string_view kOutOfBounds = "array index is out of bounds";
constexpr std::string_view kNotInsertable = "insertion requires an array or subrecord";
constexpr std::string_view kNotSubrecord = "target is not a schema subrecord";
constexpr std::string_view kAssignmentChanged = "insertion would change an existing grammar assignment";
constexpr std::string_view kNotRemovable = "address does not select a removable item";

// The result is a bare std::unexpected, so it converts into any SemanticResult. This lets each
// function below return it directly, whatever its value type.
[[nodiscard]] std::unexpected<SemanticError> address_error(std::string_view path, std::string_view message) {
    return std::unexpected(SemanticError::encode_failed(std::string(path), std::string(message)));
}

// With two ranges, std::ranges::equal also compares lengths. A field with more or fewer repeat
// scopes than the address therefore never matches, even when the shared prefix agrees. Each pair
// must agree on both path and occurrence.
bool same_scopes(std::span<const semantic::RepeatScope> field, std::span<const semantic::AddressScope> address) {
    return std::ranges::equal(field, address, [](const semantic::RepeatScope& a, const semantic::AddressScope& b) {
        return a.path == b.path && a.occurrence == b.occurrence;
    });
}

// An owned value and the decoded value it was copied from, at the same place.
struct Place {
    // Points into the caller's owned copy, which is the part that gets edited. `decoded` is used
    // only to check each step.
    OwnedFieldValue* owned;
    const FieldValue* decoded;
};

// The owned counterpart of a decoded step (the owned copy has the decoded value's shape).
OwnedFieldValue* owned_step(OwnedFieldValue& value, const ValueStep& step) {
    // Member paths are not compared here because step_into has already done that on the decoded
    // side. Only the kind and the index range are checked, and either failure gives nullptr.
    if (const auto* member = std::get_if<ValueStep::Field>(&step.value)) {
        auto* s = value.get_if<OwnedFieldValue::Struct>();
        return s != nullptr && member->index < s->members.size() ? &s->members[member->index] : nullptr;
    }
    const std::uint64_t i = std::get<ValueStep::Index>(step.value).index;
    auto* a = value.get_if<OwnedFieldValue::Array>();
    return a != nullptr && i < a->elements.size() ? &a->elements[i] : nullptr;
}

// The decoded side is checked first, so its more specific message (member or bounds) wins. The
// owned side failing after that can only be a shape difference, reported as a kind mismatch.
[[nodiscard]] SemanticResult<Place> step_into(Place at, const ValueStep& step, std::string_view path) {
    auto decoded = decoded_step(*at.decoded, step);
    if (!decoded) return address_error(path, decoded.error());
    OwnedFieldValue* owned = owned_step(*at.owned, step);
    if (owned == nullptr) return address_error(path, kKindMismatch);
    return Place{owned, *decoded};
}

// The field's value as an owned copy, the one a set by address hands over whole.
OwnedFieldValue owned_copy(const semantic::Field& field) { return semantic::handler_to_owned_value(field.value); }

}  // namespace

// A member step must match both the index and the member's path text. An address whose struct
// layout differs from the current decode is refused rather than landing on another member. For
// example, {index 2, path "A"} against a struct whose member 2 has path "B" gives kMemberMismatch.
std::expected<const FieldValue*, std::string_view> decoded_step(const FieldValue& value, const ValueStep& step) {
    if (const auto* member = std::get_if<ValueStep::Field>(&step.value)) {
        const auto* s = value.get_if<semantic::StructValue>();
        if (s == nullptr) return std::unexpected(kKindMismatch);
        if (member->index >= s->members.size() || s->members[member->index].path.text() != member->path) {
            return std::unexpected(kMemberMismatch);
        }
        return &s->members[member->index].value;
    }
    const std::uint64_t i = std::get<ValueStep::Index>(step.value).index;
    const auto* a = value.get_if<semantic::ArrayValue>();
    if (a == nullptr) return std::unexpected(kKindMismatch);
    if (i >= a->elements.size()) return std::unexpected(kOutOfBounds);
    return &a->elements[i];
}

// Steps are walked in order, one level per step. With no steps the result is the root of `owned`
// itself, so the caller replaces the whole field value. The returned pointer lives inside `owned`.
SemanticResult<OwnedFieldValue*> owned_target(OwnedFieldValue& owned, const FieldValue& decoded,
                                              std::span<const ValueStep> steps, std::string_view path) {
    Place at{&owned, &decoded};
    for (const ValueStep& step : steps) {
        auto next = step_into(at, step, path);
        if (!next) return std::unexpected(std::move(next.error()));
        at = *next;
    }
    return at.owned;
}

// The checks run in this order: record signature and form id, the schema package hash, then the
// structure hash of a fresh decode. Only then is the field looked up by subrecord index, path and
// repeat scopes. Any structural change since the snapshot fails as stale before the lookup.
SemanticResult<semantic::Field> RecordEditor::addressed_field(const semantic::FieldAddress& address) const {
    const std::string_view path = address.subrecord_path;
    if (address.record_signature != open_.record.signature.bytes || address.form_id != open_.record.form_id.value) {
        return address_error(path, kForeign);
    }
    if (address.schema_payload_sha256 != semantic::schema_hash_hex(open_.context.package().payload_sha256())) {
        return address_error(path, kForeign);
    }
    auto decoded = fields();
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (address.structure_hash != semantic::structure_hash(*decoded)) return address_error(path, kStale);
    // The loop iterates by mutable reference so the match can be moved out of the freshly decoded
    // list.
    for (semantic::Field& f : *decoded) {
        if (f.subrecord_index == address.subrecord_index && f.path.text() == path &&
            same_scopes(f.repeat_scopes, address.repeat_scopes)) {
            return std::move(f);
        }
    }
    return address_error(path, kNoAssignment);
}

// The new value is placed inside a copy of the whole field. The field is then set at its
// occurrence, so the subrecord is re-encoded from the full value. With no steps, the value simply
// replaces the field.
SemanticResult<void> RecordEditor::set_at(const semantic::FieldAddress& address, OwnedFieldValue value) {
    auto field = addressed_field(address);
    if (!field) return std::unexpected(std::move(field.error()));
    const std::string_view path = field->path.text();
    OwnedFieldValue whole = owned_copy(*field);
    auto target = owned_target(whole, field->value, address.value_steps, path);
    if (!target) return std::unexpected(std::move(target.error()));
    **target = std::move(value);
    return set(path, field->occurrence, std::move(whole));
}

SemanticResult<void> RecordEditor::insert_at(const semantic::FieldAddress& address, OwnedFieldValue value) {
    auto field = addressed_field(address);
    if (!field) return std::unexpected(std::move(field.error()));
    const std::string_view path = field->path.text();
    const std::span<const ValueStep> steps = address.value_steps;
    OwnedFieldValue whole = owned_copy(*field);
    auto target = owned_target(whole, field->value, steps, path);
    if (!target) return std::unexpected(std::move(target.error()));

    // The cases are tried in order. If the target is an array, the value is appended at its end,
    // even when the target is itself an array item. With no steps, a new subrecord goes before the
    // field. If the last step is an index, the value is inserted at that position and the old item
    // shifts up. Anything else is refused.
    if (auto* array = (*target)->get_if<OwnedFieldValue::Array>()) {
        array->elements.push_back(std::move(value));
    } else if (steps.empty()) {
        return insert_before_addressed_field(*field, std::move(value));
    } else if (const auto* item = std::get_if<ValueStep::Index>(&steps.back().value)) {
        // The walk reached the item, so its parent is an array that holds it.
        auto parent = owned_target(whole, field->value, steps.first(steps.size() - 1), path);
        if (!parent) return std::unexpected(std::move(parent.error()));
        auto& items = (*parent)->get_if<OwnedFieldValue::Array>()->elements;
        // The index was in bounds for the walk, so the insert position is valid. For example,
        // inserting at 2 into five items makes the old item 2 become item 3.
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(item->index), std::move(value));
    } else {
        return address_error(path, kNotInsertable);
    }
    return set(path, field->occurrence, std::move(whole));
}

SemanticResult<void> RecordEditor::remove_at(const semantic::FieldAddress& address) {
    auto field = addressed_field(address);
    if (!field) return std::unexpected(std::move(field.error()));
    const std::string_view path = field->path.text();
    const std::span<const ValueStep> steps = address.value_steps;
    // With no steps, the whole subrecord occurrence is removed instead of re-encoding an emptied
    // value.
    if (steps.empty()) return remove(path, field->occurrence);

    OwnedFieldValue whole = owned_copy(*field);
    auto parent = owned_target(whole, field->value, steps.first(steps.size() - 1), path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (const auto* item = std::get_if<ValueStep::Index>(&steps.back().value)) {
        auto* array = (*parent)->get_if<OwnedFieldValue::Array>();
        // The parent walk stopped one step short, so the item's index has not been checked yet.
        // That is why it is checked here.
        if (array == nullptr || item->index >= array->elements.size()) return address_error(path, kNotRemovable);
        array->elements.erase(array->elements.begin() + static_cast<std::ptrdiff_t>(item->index));
    } else {
        // Whether the member may be absent there is the encoder's decision.
        auto member = owned_target(whole, field->value, steps, path);
        if (!member) return std::unexpected(std::move(member.error()));
        **member = OwnedFieldValue::absent();
    }
    return set(path, field->occurrence, std::move(whole));
}

// The new subrecord is built from the schema node and placed at the addressed field's own index,
// so the addressed field moves one later. Room is checked against the grammar before the
// transaction starts.
SemanticResult<void> RecordEditor::insert_before_addressed_field(const semantic::Field& field, OwnedFieldValue value) {
    const std::string_view path = field.path.text();
    auto found = open_.find_subrecord(path, kNotSubrecord);
    if (!found) return std::unexpected(std::move(found.error()));
    const SchemaNode& node = **found;
    const std::size_t at = field.subrecord_index;
    auto made = new_subrecord(node, at, std::move(value));
    if (!made) return std::unexpected(std::move(made.error()));
    auto before = open_.grammar_for(open_.record);
    if (!before) return std::unexpected(std::move(before.error()));
    if (auto room = open_.check_room_for(*before, node); !room) return room;

    Transaction tx = Transaction::begin(open_);
    tx.insert_subrecord(at, std::move(made->subrecord));

    // Every existing subrecord keeps its assignment: the new one goes where the address says,
    // not where the schema would put it.
    auto after = open_.grammar_for(tx.record);
    if (!after) return std::unexpected(std::move(after.error()));
    for (std::size_t i = 0; i < open_.record.subrecords.size(); ++i) {
        // Old index i maps to new index j: entries before `at` stay put, and the rest shift by
        // one. With at = 2, old 0 and 1 stay at 0 and 1, while old 2 becomes 3.
        const std::size_t j = i < at ? i : i + 1;
        // Indices past either assignment list count as unassigned. A change from assigned to
        // unassigned, or to a node with another id, is refused.
        const SchemaNode* was = i < before->assignments.size() ? before->assignments[i] : nullptr;
        const SchemaNode* now = j < after->assignments.size() ? after->assignments[j] : nullptr;
        if ((was == nullptr) != (now == nullptr) || (was != nullptr && was->id != now->id)) {
            return address_error(path, kAssignmentChanged);
        }
    }
    // The changed field is looked up at the new subrecord's position and marked as an insert. The
    // cache gains the value at the field's occurrence, and the new subrecord's own mutations
    // become pending for finish_edit.
    auto changed = open_.changed_field_in(*after, at);
    if (!changed) return std::unexpected(std::move(changed.error()));
    changed->edit = ChangedField::Edit::Insert;
    tx.cache.insert_occurrence(semantic::SharedBytes::borrowed(node.path), field.occurrence, std::move(made->cached));
    tx.pending = std::move(made->mutations);
    return finish_edit(std::move(tx), *changed);
}

}  // namespace orvex::edit

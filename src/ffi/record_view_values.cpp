// Conversion of decoded fields into the C value model, in the view's arena.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/kept_block.hpp"
#include "ffi/record_view_handles.hpp"
#include "io/thread_memory.hpp"

namespace orvex::ffi {

namespace {

// The small chunk of the view this thread freed last, kept for the next view it makes: a program
// that makes and frees views one after another then reuses it instead of asking the heap for a
// chunk every time. Chunks of io::thread_memory::kLargeFrom or more are the thread's blocks
// (take_block), which the thread keeps as well.
using KeptChunk = core::KeptBlock<io::thread_memory::HeapKind::ViewChunk, io::thread_memory::kViewChunk>;

}  // namespace

ViewArena::~ViewArena() {
    // A view of one small chunk offers it to be kept (KeptChunk); large chunks go back to the
    // thread's blocks, the other small ones to the heap.
    if (chunks_ != nullptr && chunks_->next == nullptr && sizeof(Chunk) + chunks_->size < io::thread_memory::kLargeFrom) {
        // The size is read before the exchange empties chunks_, which also makes the loop below
        // skip the kept chunk.
        const std::size_t size = chunks_->size;
        KeptChunk::keep(std::exchange(chunks_, nullptr), size);
    }
    // `next` is read before c is handed back, because the header lives inside the memory being
    // given away. Each size includes the header.
    for (Chunk* c = chunks_; c != nullptr;) {
        Chunk* next = c->next;
        io::thread_memory::give_memory(c, sizeof(Chunk) + c->size);
        c = next;
    }
}

void ViewArena::reserve(std::size_t bytes) {
    // A new chunk is added only when the current one has fewer than `bytes` left; otherwise
    // nothing changes.
    if (static_cast<std::size_t>(end_ - next_) < bytes) add_chunk(bytes);
}

void ViewArena::add_chunk(std::size_t at_least) {
    // A chunk at least as large as the last one, so that a view that outgrows its estimate
    // takes few more.
    std::size_t size = std::max<std::size_t>(at_least, 1024);
    // A new chunk is never smaller than 1024 bytes or than the newest chunk. For example, a
    // 200-byte request after a 4096-byte chunk gets 4096.
    if (chunks_ != nullptr) size = std::max(size, chunks_->size);
    Chunk* c = nullptr;
    // A kept size of 0 means no chunk is kept. A kept chunk is reused only when it is at least as
    // large as needed, and all of it becomes usable, so `size` may grow here.
    if (const std::size_t kept = KeptChunk::size(); kept != 0 && kept >= size) {
        size = kept;
        c = static_cast<Chunk*>(KeptChunk::take());
    } else {
        // take_memory may return more than was asked for. The usable size is whatever the block
        // holds minus the header.
        const io::thread_memory::Block block = io::thread_memory::take_memory(sizeof(Chunk) + size);
        c = static_cast<Chunk*>(block.data);
        size = block.size - sizeof(Chunk);
    }
    // The new chunk goes to the front and allocation moves to it, so the room left in the previous
    // chunk is never used.
    c->next = chunks_;
    c->size = size;
    chunks_ = c;
    // Usable memory starts right after the header.
    next_ = reinterpret_cast<char*>(c + 1);
    end_ = next_ + size;
}

const char* ViewArena::copy_text(std::string_view text) {
    char* out = static_cast<char*>(allocate(text.size() + 1));
    // memcpy is skipped for empty text, whose data pointer may be null.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    // The scan stops before the terminator, so only inner NULs become '?'. For example, "a\0b"
    // becomes "a?b" followed by its one final NUL.
    for (char* p = out; (p = static_cast<char*>(std::memchr(p, '\0', std::size_t(out + text.size() - p)))) != nullptr;)
        *p++ = '?';
    return out;
}

namespace {

using ValueKind = semantic::FieldValue::Kind;

// Uses the same rounding as ViewArena::allocate, so the estimate matches what each text copy will
// take: 5 becomes 8, and 8 stays 8.
constexpr std::size_t round8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }

class Converter {
public:
    // The converter holds references only. make_record_view keeps both the arena and the texts in
    // the view, so they outlive it.
    Converter(ViewArena& arena, const PackageTexts& texts) noexcept : arena_(arena), texts_(texts) {}

    // A text of the package where it is one, else a copy in the arena.
    const char* text(const semantic::SharedBytes& s) {
        // Empty texts map to a static empty string and take no arena space. A text found among the
        // package texts points there; anything else is copied.
        if (s.empty()) return "";
        if (const char* c = texts_.find(s.text())) return c;
        return arena_.copy_text(s.text());
    }

    // The path or name of the node with this id (as a member or field usually holds), found by
    // the id first.
    const char* node_text(std::uint32_t id, const semantic::SharedBytes& s, bool name) {
        if (s.empty()) return "";
        // The lookup uses the id together with the text, and a miss falls back to an arena copy.
        if (const char* c = name ? texts_.node_name(id, s.text()) : texts_.node_path(id, s.text())) return c;
        return arena_.copy_text(s.text());
    }

    // Struct members take their own node id, paths and span from the value model and the rest
    // from `parent`.
    OrvexFieldValue value(const semantic::FieldValue& value, const OrvexFieldMetadata& parent) {
        // The result starts zeroed, so pointers and counts that a case does not set stay null and
        // zero. For example, empty bytes keep data null, and a flags value without names keeps
        // names null.
        OrvexFieldValue out{};
        switch (value.kind()) {
            case ValueKind::Int:
                out.tag = ORVEX_FIELD_INT;
                // Each case dereferences get_if directly, relying on kind() matching the
                // alternative the value holds.
                out.payload.int_value = *value.get_if<std::int64_t>();
                break;
            case ValueKind::Uint:
                out.tag = ORVEX_FIELD_UINT;
                out.payload.uint_value = *value.get_if<std::uint64_t>();
                break;
            case ValueKind::Float:
                out.tag = ORVEX_FIELD_FLOAT;
                out.payload.float_value = *value.get_if<double>();
                break;
            case ValueKind::String:
                out.tag = ORVEX_FIELD_STRING;
                // Strings are always copied into the arena; they are not looked up among the
                // package texts.
                out.payload.string_value = arena_.copy_text(value.get_if<semantic::StringValue>()->text.text());
                break;
            case ValueKind::FormId: {
                const auto& f = *value.get_if<semantic::FormIdValue>();
                out.payload.form_id.form_id = f.form_id;
                if (f.allowed_signatures.empty()) {
                    out.tag = ORVEX_FIELD_FORM_ID;
                } else {
                    out.tag = ORVEX_FIELD_FORM_ID_WITH_SIGNATURES;
                    // Each signature takes four bytes in a packed array. For example, three
                    // signatures take 12 bytes, which allocate rounds to 16.
                    auto* list = static_cast<std::uint8_t(*)[4]>(arena_.allocate(4 * f.allowed_signatures.size()));
                    for (std::size_t i = 0; i < f.allowed_signatures.size(); ++i)
                        std::memcpy(list[i], f.allowed_signatures[i].bytes.data(), 4);
                    out.payload.form_id.signatures = list;
                    out.payload.form_id.signature_count = f.allowed_signatures.size();
                }
                break;
            }
            case ValueKind::Enum: {
                const auto& e = *value.get_if<semantic::EnumValue>();
                out.tag = ORVEX_FIELD_ENUM;
                out.payload.enum_value.value = e.value;
                // A value without a name gives null, not an empty string.
                out.payload.enum_value.name = e.name ? text(*e.name) : nullptr;
                break;
            }
            case ValueKind::Flags: {
                const auto& f = *value.get_if<semantic::FlagsValue>();
                out.tag = ORVEX_FIELD_FLAGS;
                out.payload.flags.bits = f.bits;
                out.payload.flags.name_count = f.names.size();
                if (!f.names.empty()) {
                    // The names array is made only when there are names.
                    auto* names = arena_.make_array<const char*>(f.names.size());
                    for (std::size_t i = 0; i < f.names.size(); ++i) names[i] = text(f.names[i]);
                    out.payload.flags.names = names;
                }
                break;
            }
            case ValueKind::Bytes: {
                const auto b = value.get_if<semantic::BytesValue>()->bytes.bytes();
                out.tag = ORVEX_FIELD_BYTES;
                if (!b.empty()) {
                    auto* copy = static_cast<std::uint8_t*>(arena_.allocate(b.size()));
                    std::memcpy(copy, b.data(), b.size());
                    out.payload.bytes.data = copy;
                }
                out.payload.bytes.len = b.size();
                break;
            }
            case ValueKind::Struct: {
                const auto& members = value.get_if<semantic::StructValue>()->members;
                // The entries header is itself made in the arena, so the handle a host receives
                // belongs to the view.
                auto* entries = arena_.make_array<OrvexFieldEntries>(1);
                entries->members = arena_.make_array<OrvexNamedField>(members.size());
                entries->metadata = arena_.make_array<OrvexFieldMetadata>(members.size());
                entries->len = members.size();
                for (std::size_t i = 0; i < members.size(); ++i) {
                    const auto& m = members[i];
                    OrvexFieldMetadata& meta = entries->metadata[i];
                    // Each member starts from the parent's metadata, keeping the top-level field's
                    // occurrence, origin and signature, then overrides the node, paths and span.
                    meta = parent;
                    meta.node_id = m.node_id;
                    meta.path = node_text(m.node_id, m.path, false);
                    meta.effective_path = m.effective_path ? text(*m.effective_path) : nullptr;
                    meta.span_start = m.span_start;
                    meta.span_end = m.span_end;
                    entries->members[i].name = node_text(m.node_id, m.name, true);
                    // Nested structs and arrays recurse with this member's metadata as their
                    // parent.
                    entries->members[i].value = this->value(m.value, meta);
                }
                out.tag = ORVEX_FIELD_STRUCT;
                out.payload.entries = entries;
                break;
            }
            case ValueKind::Array: {
                const auto& elements = value.get_if<semantic::ArrayValue>()->elements;
                auto* values = arena_.make_array<OrvexFieldValues>(1);
                values->items = arena_.make_array<OrvexFieldValue>(elements.size());
                values->len = elements.size();
                // Elements have no metadata of their own, so each one is converted with the
                // parent's metadata unchanged.
                for (std::size_t i = 0; i < elements.size(); ++i) values->items[i] = this->value(elements[i], parent);
                out.tag = ORVEX_FIELD_ARRAY;
                out.payload.values = values;
                break;
            }
            case ValueKind::Absent: out.tag = ORVEX_FIELD_ABSENT; break;
        }
        return out;
    }

private:
    ViewArena& arena_;
    const PackageTexts& texts_;
};

}  // namespace

std::unique_ptr<OrvexRecordView> make_record_view(std::span<const semantic::Field> fields,
                                                  std::shared_ptr<const PackageTexts> texts, std::size_t nested_bytes) {
    // The texts are moved into the view first, so the converter refers to the view's own copy,
    // which lives as long as the arena.
    auto view = std::make_unique<OrvexRecordView>(std::move(texts));
    std::size_t bytes = nested_bytes + fields.size() * (sizeof(OrvexNamedField) + sizeof(OrvexFieldMetadata));
    for (const auto& f : fields) {
        // Only fields without a node id have their path and name counted as arena copies, each
        // rounded as allocate will round it. For example, a path of 9 and a name of 4 add 16 + 8.
        if (f.node_id == semantic::kNoNodeId) bytes += round8(f.path.size() + 1) + round8(f.name.size() + 1);
    }
    // Reserving before the first arrays are made sizes the first chunk from the whole estimate.
    view->arena.reserve(bytes);
    Converter convert(view->arena, *view->texts);
    view->fields = view->arena.make_array<OrvexNamedField>(fields.size());
    view->metadata = view->arena.make_array<OrvexFieldMetadata>(fields.size());
    view->len = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        OrvexFieldMetadata& meta = view->metadata[i];
        // The metadata is cleared because arena memory is uninitialised; fields this loop does not
        // set stay zero.
        meta = OrvexFieldMetadata{};
        meta.node_id = f.node_id;
        meta.path = convert.node_text(f.node_id, f.path, false);
        meta.effective_path = f.effective_path ? convert.text(*f.effective_path) : nullptr;
        meta.occurrence = f.occurrence;
        meta.span_start = f.span_start;
        meta.span_end = f.span_end;
        meta.origin = static_cast<std::uint32_t>(f.origin);
        meta.signature = f.signature;
        view->fields[i].name = convert.node_text(f.node_id, f.name, true);
        // The field's metadata is passed as the parent that its struct members copy.
        view->fields[i].value = convert.value(f.value, meta);
    }
    return view;
}

}  // namespace orvex::ffi

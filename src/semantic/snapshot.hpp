#pragma once
// The JSON faces of a decoded record: wire values (every value with its node, address and
// translatable-text facts), the strings projection, the snapshot document and the structure
// hash over a field list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "schema/registry.hpp"
#include "semantic/address.hpp"
#include "semantic/context.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

// What the writers of one field's values need besides the value.
struct WireContext {
    const schema::SchemaRegistry* registry = nullptr;
    std::span<const ValueSelection> value_selections;
    std::span<const InlineStringCodec> inline_codecs;
    std::string_view origin;  // the field's origin text
    core::Signature subrecord_signature;
    bool localized = false;
    // The context's node index and the record definition's position in the package: node
    // look-ups by path use it when set, else search the definition.
    const ContextIndex* index = nullptr;
    std::size_t record = 0;
};

// The digest of the fields' decoded shape, 64 lower-case hexadecimal digits.
std::string structure_hash(std::span<const Field> fields);

// The node whose payload a value holds: payloads, compressed and terminated children and
// references followed, and unions followed into the variant decoding chose at that place.
const schema::SchemaNode* selected_payload_node(const WireContext& context, const FieldAddress& address,
                                                const schema::SchemaNode& node);

nlohmann::json wire_value(const FieldValue& value, const FieldAddress& address, const schema::SchemaNode* node,
                          const WireContext& context);
// The parts of the value that hold translatable text, or nothing.
std::optional<nlohmann::json> wire_strings(const FieldValue& value, const FieldAddress& address,
                                           const schema::SchemaNode* node, const WireContext& context);
// Whether a value of `node` can hold translatable text somewhere below it.
bool can_contain_strings(const schema::SchemaRegistry& registry, core::Signature record_signature,
                         const schema::SchemaNode& node, std::size_t depth = 0);

enum class Projection : std::uint8_t { Full, Strings };

// The snapshot document of a decoded record.
nlohmann::json snapshot_document(const SemanticContext& context, std::span<const Field> fields,
                                 core::Signature record_signature, std::uint32_t form_id, bool localized,
                                 Projection projection);

// A growing text in one malloc'd buffer, so that a finished snapshot can be handed to a C caller
// as it stands (`release`) instead of being copied.
class SnapshotText {
public:
    SnapshotText() = default;
    SnapshotText(SnapshotText&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SnapshotText& operator=(SnapshotText&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    SnapshotText(const SnapshotText&) = delete;
    SnapshotText& operator=(const SnapshotText&) = delete;
    ~SnapshotText() { std::free(data_); }

    std::string_view view() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }
    void reserve(std::size_t n);
    // Inlined wherever used, so that a literal's length is known where it is appended.
    [[gnu::always_inline]] void append(const char* s, std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        if (n != 0) std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }
    [[gnu::always_inline]] void append(const char* s) { append(std::string_view(s)); }
    void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
    void push_back(char c) {
        if (capacity_ == size_) grow(1);
        data_[size_++] = c;
    }
    // Only ever shortens.
    void resize(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }
    // The text as a NUL-terminated malloc'd string for the caller to free(); this text is empty
    // afterwards.
    char* release();

private:
    void grow(std::size_t more);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The same document as compact JSON text, byte for byte what the JSON writer makes of
// snapshot_document, written straight from the fields. Nothing when a text of the record is not
// UTF-8: the JSON writer refuses such a document with its own message.
std::optional<SnapshotText> snapshot_text(const SemanticContext& context, std::span<const Field> fields,
                                         core::Signature record_signature, std::uint32_t form_id, bool localized,
                                         Projection projection);

}  // namespace orvex::semantic

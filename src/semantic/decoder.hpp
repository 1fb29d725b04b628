#pragma once
// Custom payload decoders: a custom schema node names one by id instead of describing its
// bytes. The registry maps ids to shared decoders; contexts and record editors share them.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic/error.hpp"
#include "semantic/value.hpp"

namespace orvex::semantic {

// What a decoder read: the value and how many bytes it took from the front of its input.
struct DecodedCustom {
    FieldValue value;
    std::size_t consumed = 0;
};

class CustomDecoder {
public:
    virtual ~CustomDecoder() = default;
    virtual std::string_view id() const noexcept = 0;
    virtual std::uint32_t version() const noexcept = 0;
    // `input` runs from the node's first byte to the end of the enclosing input.
    [[nodiscard]] virtual SemanticResult<DecodedCustom> decode(std::span<const std::uint8_t> input) const = 0;
    [[nodiscard]] virtual SemanticResult<std::vector<std::uint8_t>> encode(const OwnedFieldValue& value) const = 0;
};

using SharedDecoder = std::shared_ptr<const CustomDecoder>;

// "vevir.dtinteger": a field that occupies no bytes and always reads as unsigned 0.
class ZeroWidthIntegerDecoder final : public CustomDecoder {
public:
    static constexpr std::string_view kId = "vevir.dtinteger";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    [[nodiscard]] SemanticResult<DecodedCustom> decode(std::span<const std::uint8_t> input) const override;
    [[nodiscard]] SemanticResult<std::vector<std::uint8_t>> encode(const OwnedFieldValue& value) const override;
};

// Decoders by id, compared byte for byte; at most one per id. Copies share the decoders.
class DecoderRegistry {
public:
    // The built-in decoders: "vevir.dtinteger".
    static DecoderRegistry builtin();

    // Stores the decoder under `id`, replacing one already there.
    void insert(std::string id, SharedDecoder decoder);
    // The decoder registered under exactly `id`, or null.
    const CustomDecoder* get(std::string_view id) const noexcept;

    std::span<const std::pair<std::string, SharedDecoder>> entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<std::string, SharedDecoder>> entries_;  // ascending by id
};

}  // namespace orvex::semantic

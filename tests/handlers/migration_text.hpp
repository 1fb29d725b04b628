// Test support for after-load migrations: mutations and payload answers as short texts, so a
// table row can state the whole answer, and payload words as bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "condition_values.hpp"
#include "semantic/handler.hpp"

namespace orvex::testing {

// Little-endian u32 words, one after the other.
inline std::vector<std::uint8_t> u32_words(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (const auto w : words)
        out.insert(out.end(), {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)});
    return out;
}

// "01 00 FF"; "" for no bytes.
inline std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
    return out;
}

// "replace PATH#OCC BYTES", "insert-raw PATH BYTES", "insert PATH VALUE", "assign PATH#OCC VALUE",
// "remove PATH#OCC", "remove-first PATH SIG"; other kinds as "kind N PATH".
inline std::string mutation_text(const semantic::HandlerMutation& m) {
    using M = semantic::HandlerMutation;
    if (const auto* r = m.get_if<M::ReplacePayload>())
        return fmt::format("replace {}#{} {}", m.path, r->occurrence, hex_bytes(r->payload));
    if (const auto* r = m.get_if<M::InsertRawPayload>()) return fmt::format("insert-raw {} {}", m.path, hex_bytes(r->payload));
    if (const auto* r = m.get_if<M::InsertValue>()) return fmt::format("insert {} {}", m.path, handlers::fixtures::owned_text(r->value));
    if (const auto* r = m.get_if<M::Assign>())
        return fmt::format("assign {}#{} {}", m.path, r->occurrence, handlers::fixtures::owned_text(r->value));
    if (const auto* r = m.get_if<M::RemoveOccurrence>()) return fmt::format("remove {}#{}", m.path, r->occurrence);
    if (const auto* r = m.get_if<M::RemoveFirstRawBySignature>())
        return fmt::format("remove-first {} {}", m.path, r->signature.to_string());
    return fmt::format("kind {} {}", static_cast<int>(m.kind()), m.path);
}

inline std::vector<std::string> mutation_list_texts(const std::vector<semantic::HandlerMutation>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(mutation_text(m));
    return out;
}

// A handler answer in full: "none", "payload BYTES", "failed:TEXT", or the mutation texts joined
// by " | ".
inline std::string answer_text(const semantic::SemanticResult<semantic::HandlerOutput>& r) {
    using O = semantic::HandlerOutput;
    if (!r) return "failed:" + r.error().to_string();
    if (r->get_if<O::None>()) return "none";
    if (const auto* p = r->get_if<O::Payload>()) return "payload " + hex_bytes(p->bytes);
    if (const auto* m = r->get_if<O::Mutations>()) {
        std::string out;
        for (const auto& t : mutation_list_texts(m->mutations)) out += (out.empty() ? "" : " | ") + t;
        return out;
    }
    return "other";
}

}  // namespace orvex::testing

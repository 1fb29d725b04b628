// Test support for the older games' after-load handlers: a configured call at a record root, and
// the answer's mutations as short texts with payload sizes ("insert_raw SOUN/3:Sound Data 36").
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "after_load_fixtures.hpp"
#include "handler_call.hpp"

namespace orvex::testing {

// Kind 12, bound at the record root of `signature` in `game`, with the configuration.
inline HandlerCall at_root(std::string_view signature, std::uint8_t game, nlohmann::json configuration = {}) {
    HandlerCall call = handlers::fixtures::after_load(signature, game, std::string(signature));
    call.config(std::move(configuration));
    return call;
}

// A table row: a call and what describe() gives for its answer.
struct CallCase {
    HandlerCall call;
    std::string expected;
};

template <class T>
std::vector<std::uint8_t> le_bytes(T v) {
    std::vector<std::uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

template <class T>
T le_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// The mutations of a Mutations answer, one text each: the kind, the path, and the signature,
// occurrence, payload length or value that matters for the kind.
inline std::vector<std::string> mutation_texts(const semantic::SemanticResult<semantic::HandlerOutput>& r) {
    using M = semantic::HandlerMutation;
    std::vector<std::string> out;
    const auto* list = r ? r->get_if<semantic::HandlerOutput::Mutations>() : nullptr;
    if (!list) return {describe(r)};
    for (const auto& m : list->mutations) {
        if (const auto* x = m.get_if<M::RemoveFirstRawBySignature>())
            out.push_back("remove_first " + m.path + " " + x->signature.to_string());
        else if (const auto* x = m.get_if<M::ReplacePayload>())
            out.push_back("replace " + m.path + " " + std::to_string(x->payload.size()) + " @" +
                          std::to_string(x->occurrence));
        else if (const auto* x = m.get_if<M::InsertRawPayload>())
            out.push_back("insert_raw " + m.path + " " + std::to_string(x->payload.size()));
        else if (const auto* x = m.get_if<M::RemoveOccurrence>())
            out.push_back("remove " + m.path + " @" + std::to_string(x->occurrence));
        else if (m.get_if<M::InsertValue>())
            out.push_back("insert_value " + m.path);
        else if (const auto* x = m.get_if<M::SetRecordFlags>())
            out.push_back("flags " + m.path + " " + std::to_string(x->flags));
        else
            out.push_back("other " + m.path);
    }
    return out;
}

// The payload bytes of mutation `i` (ReplacePayload or InsertRawPayload) or of a Payload answer.
inline std::vector<std::uint8_t> answered_bytes(const semantic::SemanticResult<semantic::HandlerOutput>& r,
                                                std::size_t i = 0) {
    using M = semantic::HandlerMutation;
    if (!r) return {};
    if (const auto* p = r->get_if<semantic::HandlerOutput::Payload>()) return p->bytes;
    const auto* list = r->get_if<semantic::HandlerOutput::Mutations>();
    if (!list || i >= list->mutations.size()) return {};
    const auto& m = list->mutations[i];
    if (const auto* x = m.get_if<M::ReplacePayload>()) return x->payload;
    if (const auto* x = m.get_if<M::InsertRawPayload>()) return x->payload;
    return {};
}

}  // namespace orvex::testing

#pragma once
// Helpers shared by the schema reader tests.
#include <gtest/gtest.h>

#include <string>

#include "package_builder.hpp"
#include "schema/cbor.hpp"

namespace orvex::schema::testing {

using orvex::test::Cbor;

// Buffers one CBOR value as the package reader hands it to the typed readers.
inline cbor::Item item_of(const Cbor& c) {
    const auto bytes = c.encode();
    cbor::Reader r(bytes);
    auto item = r.buffer();
    if (!item) throw std::runtime_error("fixture does not buffer: " + item.error().diagnostic());
    return *item;
}

// The failure's diagnostic form, or "ok".
template <class T>
std::string outcome(const cbor::DecodeResult<T>& r) {
    return r ? std::string("ok") : r.error().diagnostic();
}

// The reader message of a Semantic failure (the diagnostic form for other kinds), or "ok".
template <class T>
std::string message(const cbor::DecodeResult<T>& r) {
    if (r) return "ok";
    if (r.error().kind() == cbor::DecodeError::Kind::Semantic) return r.error().message();
    return r.error().diagnostic();
}

}  // namespace orvex::schema::testing

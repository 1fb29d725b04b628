#pragma once
// Small helpers shared by the field-type, array-count and expression readers.
#include <utility>

#include "schema/typed_reader.hpp"

namespace orvex::schema::detail {

// Stores a reader's value in `dst`, or passes its failure on.
template <class T, class R>
[[nodiscard]] cbor::DecodeResult<void> assign(T& dst, R&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    dst = std::move(*result);
    return {};
}

}  // namespace orvex::schema::detail

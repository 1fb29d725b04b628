#pragma once
// Writable records for the tests of the plugin writer and the patcher.
//
//   WritableRecord r = wrecord("WEAP", 0x800, {wsub("EDID", zstr("Sword"))}, /*flags*/ 0x20);
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "core/writer.hpp"
#include "plugin_builder.hpp"

namespace orvex::test {

inline core::Signature signature_of(std::string_view sig) {
    return core::Signature::from_bytes(reinterpret_cast<const std::uint8_t*>(sig.data()));
}

inline core::WritableSubRecord wsub(std::string_view sig, Bytes data) {
    return {signature_of(sig), io::Bytes(data.begin(), data.end())};
}

// A record with the given subrecords; form version 44 (Skyrim SE) unless given.
inline core::WritableRecord wrecord(std::string_view sig, std::uint32_t form_id,
                                    std::vector<core::WritableSubRecord> subs = {}, std::uint32_t flags = 0,
                                    std::uint16_t form_version = 44) {
    core::WritableRecord r;
    r.signature = signature_of(sig);
    r.flags = flags;
    r.form_id = core::FormId(form_id);
    r.form_version = form_version;
    r.subrecords.assign(std::make_move_iterator(subs.begin()), std::make_move_iterator(subs.end()));
    return r;
}

}  // namespace orvex::test

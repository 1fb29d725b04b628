#pragma once
// The C handle of a plugin and the mapping between the C interface's borrowed pointers
// (OrvexRecord, OrvexGroup, OrvexSubRecord) and the C++ objects they stand for.
//
//  - const OrvexRecord*    is a const core::Record* (owned by a plugin);
//  - const OrvexGroup*     is a const core::Group* (owned by a plugin);
//  - const OrvexSubRecord* is the stable handle of a core::SubRecord (SubRecord::handle()),
//    valid while its record lives; the same subrecord always gives the same pointer.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/group.hpp"
#include "core/plugin.hpp"
#include "core/record.hpp"
#include "orvex.h"

struct OrvexPlugin {
    std::unique_ptr<orvex::core::Plugin> plugin;
    // Master names and description as handed out: every NUL byte replaced by '?'.
    std::vector<std::string> master_names;
    std::optional<std::string> description_cstr;

    explicit OrvexPlugin(std::unique_ptr<orvex::core::Plugin> p);
};

namespace orvex::ffi {

inline const OrvexRecord* to_c(const core::Record* r) noexcept { return reinterpret_cast<const OrvexRecord*>(r); }
inline const core::Record* from_c(const OrvexRecord* r) noexcept { return reinterpret_cast<const core::Record*>(r); }

inline const OrvexGroup* to_c(const core::Group* g) noexcept { return reinterpret_cast<const OrvexGroup*>(g); }
inline const core::Group* from_c(const OrvexGroup* g) noexcept { return reinterpret_cast<const core::Group*>(g); }

inline const OrvexSubRecord* to_c(core::SubRecord s) noexcept { return static_cast<const OrvexSubRecord*>(s.handle()); }
inline core::SubRecord from_c(const OrvexSubRecord* s) noexcept { return core::SubRecord::from_handle(s); }

}  // namespace orvex::ffi

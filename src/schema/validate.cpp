// Validation of a decoded package.
#include "schema/package.hpp"

namespace orvex::schema {

SchemaResult<void> SchemaPackage::validate(const SchemaLimits&) const {
    if (manifest_.format_version != 3) return std::unexpected(SchemaError::unsupported_version(manifest_.format_version));
    return {};
}

}  // namespace orvex::schema

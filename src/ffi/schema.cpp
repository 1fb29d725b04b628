// The schema package functions of the C interface.
#include <string>

#include "ffi/frame.hpp"
#include "ffi/schema_handles.hpp"
#include "orvex.h"
#include "schema/package_file.hpp"

using namespace orvex;
using namespace orvex::ffi;

extern "C" {

ORVEX_API OrvexSchemaPackage* orvex_schema_package_open(const char* path) {
    auto p = ORVEX_STR_ARG(path);
    if (!p) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] {
        const schema::SchemaLimits limits;
        return deliver(schema::read_package_file(std::string(*p), limits), nullptr, [&](const io::Buffer& bytes) {
            return deliver(schema::SchemaPackage::from_bytes_with_limits(bytes.span(), limits), nullptr,
                           new_handle<OrvexSchemaPackage>);
        });
    });
}

ORVEX_API void orvex_schema_package_free(OrvexSchemaPackage* package) { delete package; }

}  // extern "C"

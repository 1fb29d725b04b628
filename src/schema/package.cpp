#include "schema/package.hpp"

namespace orvex::schema {

SchemaPackage::SchemaPackage(Token, PackagePayload&& payload, const Sha256Digest& digest)
    : manifest_(std::move(payload.manifest)),
      records_(std::move(payload.records)),
      callback_bindings_(std::move(payload.callback_bindings)),
      condition_function_table_(std::move(payload.condition_function_table)),
      payload_sha256_(digest) {}

SharedSchemaPackage SchemaPackage::from_payload(PackagePayload payload, const Sha256Digest& payload_sha256) {
    return std::make_shared<const SchemaPackage>(Token{}, std::move(payload), payload_sha256);
}

}  // namespace orvex::schema

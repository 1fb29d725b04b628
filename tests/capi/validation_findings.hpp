// Test packages compiled from source text, and the findings of a record's validation report.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "compile.hpp"
#include "encode.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "temp_dir.hpp"

namespace orvex::test {

// A Skyrim SE package of the manifest `requirements` lines and the `records` source, written
// into `dir` and opened; null with the open error in `error` when it does not open.
inline OrvexSchemaPackage* open_test_package(TempDir& dir, std::string_view requirements, std::string_view records,
                                             std::string& error) {
    auto payload = orvex::tools::encode_payload(
        orvex::tools::compile_sources({{"test.schema", manifest_source("skyrim_se", requirements) + std::string(records)}}));
    const std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
    OrvexSchemaPackage* package = orvex_schema_package_open(path.c_str());
    if (package == nullptr) error = orvex_last_error();
    return package;
}

// "severity|code|path|message" of each finding of the record's validation report.
inline std::vector<std::string> validation_findings(const OrvexSemanticContext* context, const OrvexRecord* record) {
    char* report = orvex_semantic_validate_json(context, record, false, 0);
    EXPECT_NE(report, nullptr) << orvex_last_error();
    std::vector<std::string> out;
    if (report == nullptr) return out;
    const auto doc = nlohmann::json::parse(report);
    for (const auto& d : doc["diagnostics"])
        out.push_back(d["severity"].get<std::string>() + "|" + d["code"].get<std::string>() + "|" +
                      d.value("path", std::string()) + "|" + d["message"].get<std::string>());
    orvex_string_free(report);
    return out;
}

}  // namespace orvex::test

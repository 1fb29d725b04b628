#pragma once
// Paths of the real game files that tests read in place; a test skips when they are absent.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace orvex::test {

inline std::string corpus_path(const std::string& rel) { return std::string(ORVEX_CORPUS_DIR) + "/" + rel; }
inline std::string data_path(const std::string& rel) { return std::string(ORVEX_TEST_DATA_DIR) + "/" + rel; }

}  // namespace orvex::test

// Skips the current test when a corpus file is missing.
#define ORVEX_REQUIRE_CORPUS(rel)                                                              \
    do {                                                                                       \
        if (!std::filesystem::exists(::orvex::test::corpus_path(rel)))                         \
            GTEST_SKIP() << "corpus file not found: " << ::orvex::test::corpus_path(rel);      \
    } while (0)

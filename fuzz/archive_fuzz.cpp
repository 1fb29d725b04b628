// Archive open and extract. Input: the bytes of an archive file (BSA of any version, BA2).
// Checks: every failure leaves a message; every listed entry has a path that extraction finds
// (never "absent"), and both extraction functions give the same answer for it; a path that is
// not listed is absent without a message.
#include <algorithm>
#include <set>
#include <string>

#include "harness.hpp"

namespace {

using namespace orvex::fuzz;

// Extracts at most this many entries per input.
constexpr std::size_t kMaxEntries = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = temp_path("fuzz.bsa");
    write_file(path, ByteSpan(data, size));
    arm_error_slot();
    OrvexArchive* archive = orvex_archive_open(path.c_str());
    if (archive == nullptr) {
        check_failure("orvex_archive_open");
        return 0;
    }
    const std::string format = orvex_archive_format_name(archive);
    ORVEX_FUZZ_CHECK(format == "BSA" || format == "BA2-GNRL" || format == "BA2-DX10", format);
    const std::size_t count = orvex_archive_file_count(archive);
    // The listed paths (declared sizes are hints: the bytes are what the streams inflate to).
    std::set<std::string> listed;
    for (std::size_t i = 0; i < count && i < kMaxEntries; ++i) {
        const OrvexArchiveEntry* entry = orvex_archive_entry_get(archive, i);
        ORVEX_FUZZ_CHECK(entry != nullptr, "entry within the count");
        arm_error_slot();
        char* name = orvex_archive_entry_path(entry);
        if (name == nullptr) {
            check_failure("orvex_archive_entry_path");
            continue;
        }
        (void)orvex_archive_entry_uncompressed_size(entry);
        listed.emplace(name);
        orvex_archive_entry_path_free(name);
    }
    for (const std::string& name : listed) {
        std::uint8_t* bytes = nullptr;
        std::size_t len = 0;
        arm_error_slot();
        const int32_t status = orvex_archive_extract_status(archive, name.c_str(), &bytes, &len);
        ORVEX_FUZZ_CHECK(status != 1, "listed entry not found by its path: " + name);
        // The other extraction function gives the same answer.
        std::size_t again_len = 0;
        std::uint8_t* again = orvex_archive_extract(archive, name.c_str(), &again_len);
        if (status == 0) {
            ORVEX_FUZZ_CHECK(bytes != nullptr, "extracted buffer");
            ORVEX_FUZZ_CHECK(again != nullptr && again_len == len && std::equal(bytes, bytes + len, again),
                             "the two extraction functions differ: " + name);
        } else {
            ORVEX_FUZZ_CHECK(status == -1 && bytes == nullptr && len == 0, "extract status");
            check_failure("orvex_archive_extract_status");
            ORVEX_FUZZ_CHECK(again == nullptr, "the two extraction functions differ: " + name);
        }
        orvex_bytes_free(bytes, len);
        orvex_bytes_free(again, again_len);
    }
    ORVEX_FUZZ_CHECK(orvex_archive_entry_get(archive, count) == nullptr, "entry past the count");

    std::uint8_t* bytes = nullptr;
    std::size_t len = 0;
    arm_error_slot();
    const int32_t absent = orvex_archive_extract_status(archive, "orvex/fuzz/absent.none", &bytes, &len);
    ORVEX_FUZZ_CHECK(absent == 1 && bytes == nullptr && len == 0 && !failed_with_message(), "absent path");
    orvex_archive_free(archive);
    return 0;
}

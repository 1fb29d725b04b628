// String tables. Input: a kind byte (0 STRINGS, 1 DLSTRINGS, 2 ILSTRINGS, by its value mod 3),
// then the table file's bytes.
// Checks: every failure leaves a message; a table that opens holds every id of its directory;
// written and read again it holds the same ids with the same bytes; a new entry reads back and
// goes away when removed.
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace orvex::fuzz;

constexpr std::size_t kMaxIds = 4096;

// The ids of the table's directory: a u32 count and a u32 data size, then (id, offset) pairs.
std::vector<std::uint32_t> directory_ids(ByteSpan file) {
    std::vector<std::uint32_t> ids;
    Input in(file);
    const std::uint32_t count = in.u32();
    in.u32();
    for (std::uint32_t i = 0; i < count && in.left() >= 8 && ids.size() < kMaxIds; ++i) {
        ids.push_back(in.u32());
        in.u32();
    }
    return ids;
}

Bytes entry(const OrvexStringTable* table, std::uint32_t id, bool& present) {
    std::size_t len = 0;
    const std::uint8_t* bytes = orvex_string_table_get(table, id, &len);
    present = bytes != nullptr;
    return present ? Bytes(bytes, bytes + len) : Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kExtensions[] = {"STRINGS", "DLSTRINGS", "ILSTRINGS"};
    Input in(ByteSpan(data, size));
    const std::uint8_t kind = in.u8() % 3;
    const ByteSpan file = in.rest();
    const std::string path = temp_path(std::string("fuzz_English.") + kExtensions[kind]);
    write_file(path, file);

    arm_error_slot();
    OrvexStringTable* table = orvex_string_table_open(path.c_str());
    if (table == nullptr) {
        check_failure("orvex_string_table_open");
        return 0;
    }
    ORVEX_FUZZ_CHECK(orvex_string_table_kind(table) == kind, "kind from the extension");
    const std::vector<std::uint32_t> ids = directory_ids(file);
    std::vector<Bytes> texts;
    for (const std::uint32_t id : ids) {
        bool present = false;
        texts.push_back(entry(table, id, present));
        ORVEX_FUZZ_CHECK(present, "directory id " + std::to_string(id) + " missing from the table");
    }

    const std::string copy = temp_path(std::string("copy_English.") + kExtensions[kind]);
    arm_error_slot();
    if (orvex_string_table_write_to_file(table, copy.c_str()) != 0) {
        check_failure("orvex_string_table_write_to_file");
    } else {
        arm_error_slot();
        OrvexStringTable* again = orvex_string_table_open(copy.c_str());
        ORVEX_FUZZ_CHECK(again != nullptr, "a written table opens");
        ORVEX_FUZZ_CHECK(orvex_string_table_len(again) == orvex_string_table_len(table), "written table length");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            bool present = false;
            const Bytes text = entry(again, ids[i], present);
            ORVEX_FUZZ_CHECK(present && text == texts[i], "entry " + std::to_string(ids[i]) + " changed by a write");
        }
        orvex_string_table_free(again);
    }

    const std::uint8_t added[] = {'o', 'r', 'v', 'e', 'x'};
    std::uint32_t id = 0;
    arm_error_slot();
    if (orvex_string_table_insert_new(table, added, sizeof added, &id) == 0) {
        bool present = false;
        ORVEX_FUZZ_CHECK(entry(table, id, present) == Bytes(added, added + sizeof added) && present, "new entry");
        ORVEX_FUZZ_CHECK(orvex_string_table_remove(table, id), "new entry removed");
        entry(table, id, present);
        ORVEX_FUZZ_CHECK(!present, "removed entry is absent");
    } else {
        check_failure("orvex_string_table_insert_new");
    }
    orvex_string_table_free(table);
    return 0;
}

#pragma once
// A record type with counters, a repeat of groups holding a nested repeat of conditions, and a
// struct of an integer, an enumeration, a form id and a float: what the mutation and after-set
// tests edit.
#include <string>
#include <vector>

#include "edit_fixtures.hpp"

namespace orvex::edit::test {

inline const std::string kMutRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord KSIZ \"Keyword Count\": uint32\n"
    "  subrecord KWDA \"Keywords\": array count=remainder: formid\n"
    "  repeat \"Groups\"\n"
    "    sequence \"Group\"\n"
    "      subrecord HEAD \"Head\" required: uint8\n"
    "      repeat \"Conditions\"\n"
    "        sequence \"Condition\"\n"
    "          subrecord CTDA \"Condition\": uint8\n"
    "      subrecord TAIL \"Tail\": uint8\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      uint16 \"A\"\n"
    "      enum(uint8) \"Mode\"\n"
    "        0 \"Off\"\n"
    "        1 \"On\"\n"
    "      formid \"Ref\"\n"
    "      float32 \"F\"\n"
    "  subrecord NAME \"Name\": lstring\n";

constexpr const char* kKsiz = "TEST/1:Keyword Count";
constexpr const char* kKwda = "TEST/2:Keywords";
constexpr const char* kGroups = "TEST/3:Groups";
constexpr const char* kGroup = "TEST/3:Groups/repeat/0:Group";
constexpr const char* kHead = "TEST/3:Groups/repeat/0:Group/0:Head";
constexpr const char* kConditions = "TEST/3:Groups/repeat/0:Group/1:Conditions";
constexpr const char* kCondition = "TEST/3:Groups/repeat/0:Group/1:Conditions/repeat/0:Condition";
constexpr const char* kCtda = "TEST/3:Groups/repeat/0:Group/1:Conditions/repeat/0:Condition/0:Condition";
constexpr const char* kTail = "TEST/3:Groups/repeat/0:Group/2:Tail";
constexpr const char* kData = "TEST/4:Data";
constexpr const char* kA = "TEST/4:Data/payload/0:A";
constexpr const char* kMode = "TEST/4:Data/payload/1:Mode";
constexpr const char* kRef = "TEST/4:Data/payload/2:Ref";
constexpr const char* kFloat = "TEST/4:Data/payload/3:F";
constexpr const char* kName = "TEST/5:Name";

// EDID, KSIZ 2, KWDA [1, 2], group (HEAD 1, CTDA 10, CTDA 11, TAIL 7), group (HEAD 2, CTDA 20),
// DATA {5, On, 0x14, 1.5}: subrecords 0 to 9.
inline core::Record mut_sample() {
    return make_record({{"EDID", zstr("x")},
                        {"KSIZ", le32(2)},
                        {"KWDA", cat({le32(1), le32(2)})},
                        {"HEAD", {1}},
                        {"CTDA", {10}},
                        {"CTDA", {11}},
                        {"TAIL", {7}},
                        {"HEAD", {2}},
                        {"CTDA", {20}},
                        {"DATA", cat({le16(5), Bytes{1}, le32(0x14), lef32(1.5f)})}});
}

// The cached values of one path, in occurrence order, as "n=value" texts.
inline std::vector<std::string> cached(const std::vector<std::string>& cache, std::string_view path) {
    std::vector<std::string> out;
    const std::string prefix = std::string(path) + "#";
    for (const auto& line : cache) {
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

}  // namespace orvex::edit::test

// Records: header reading, lazy inflation, subrecord lists (with "XXXX"), typed reads, and
// records built in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/record.hpp"
#include "plugin_builder.hpp"

using namespace orvex;
using namespace orvex::test;
using core::Record;
using core::Signature;

namespace {

Record parse_one(const Bytes& b) {
    std::size_t pos = 0;
    auto r = Record::parse(b, pos);
    if (!r) throw std::runtime_error(r.error().to_string());
    EXPECT_EQ(pos, b.size());
    return std::move(*r);
}

std::string subrecords_error(const Bytes& payload) {
    static std::vector<Bytes> keep;  // records borrow their bytes
    keep.push_back(record_raw("WEAP", payload));
    Record r = parse_one(keep.back());
    auto list = r.subrecords();
    return list ? "ok" : list.error().to_string();
}

TEST(Record, HeaderFieldsAndPayload) {
    RecordOptions o;
    o.flags = 0x20;
    o.form_id = 0x01000800;
    o.timestamp = 0xAABBCCDD;
    o.form_version = 44;
    o.unknown = 7;
    Bytes b = cat({record("WEAP", {subrecord("EDID", zstr("Sword"))}, o), u8s({1, 2, 3})});
    std::size_t pos = 0;
    auto r = Record::parse(b, pos);
    ASSERT_TRUE(r);
    EXPECT_EQ(pos, b.size() - 3);
    EXPECT_EQ(r->signature(), Signature("WEAP"));
    EXPECT_EQ(r->data_size(), 12u);
    EXPECT_EQ(r->flags(), 0x20u);
    EXPECT_TRUE(r->is_deleted());
    EXPECT_FALSE(r->is_compressed());
    EXPECT_EQ(r->form_id().value, 0x01000800u);
    EXPECT_EQ(r->version_control(), 0xAABBCCDDu);
    EXPECT_EQ(r->form_version(), 44);
    EXPECT_EQ(r->tail(), 7);
    EXPECT_EQ(r->payload().size(), 12u);
    ASSERT_TRUE(r->source_range());
    EXPECT_EQ(*r->source_range(), (core::SourceRange{0, 36}));
    auto edid = r->get(Signature("EDID"));
    ASSERT_TRUE(edid && *edid);
    EXPECT_EQ(*(*edid)->as_zstring(), "Sword");
    EXPECT_FALSE(*r->get(Signature("FULL")));
}

TEST(Record, TruncatedHeadersAndPayloads) {
    Bytes full = record("WEAP", {subrecord("EDID", zstr("Sword"))});
    struct Case {
        std::size_t keep;
        const char* message;
    } cases[] = {
        {0, "I/O error: Unexpected end of data at offset 0"},
        {3, "I/O error: Unexpected end of data at offset 0"},
        {7, "I/O error: Unexpected end of data at offset 4"},
        {21, "I/O error: Unexpected end of data at offset 20"},
        {23, "I/O error: Unexpected end of data at offset 22"},
        {24, "I/O error: Unexpected end of data at offset 24"},       // payload missing
        {full.size() - 1, "I/O error: Unexpected end of data at offset 24"},
    };
    for (const auto& c : cases) {
        Bytes b(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.keep));
        std::size_t pos = 0;
        auto r = Record::parse(b, pos);
        ASSERT_FALSE(r) << c.keep;
        EXPECT_EQ(r.error().to_string(), c.message) << c.keep;
    }

    std::size_t pos = 0;
    Bytes grup = group_top("WEAP", Bytes{});
    EXPECT_EQ(Record::parse(grup, pos).error().to_string(), "Invalid header signature: expected non-GRUP, got GRUP");

    Bytes tiny = record_raw("CELL", u8s({1, 2, 3}), {.flags = 0x40000});
    pos = 0;
    EXPECT_EQ(Record::parse(tiny, pos).error().to_string(),
              "Unexpected end of file while parsing compressed record decompressed_size field");
}

TEST(Record, SubrecordLists) {
    EXPECT_EQ(subrecords_error({}), "ok");
    EXPECT_EQ(subrecords_error(cat({subrecord("XXXX", le32(70000)), str("DATA"), le16(0), Bytes(70000, 0x5A)})), "ok");
    EXPECT_EQ(subrecords_error(cat({subrecord("EDID", zstr("A")), subrecord("XXXX", le32(5))})), "ok");  // value dropped

    struct Case {
        Bytes payload;
        const char* message;
    } cases[] = {
        {cat({subrecord("XXXX", le16(1))}), "Invalid field encoding: XXXX subrecord has unexpected size 2, expected 4"},
        {cat({subrecord("EDID", zstr("A")), u8s({1, 2, 3})}), "I/O error: Unexpected end of data at offset 8"},
        {cat({subrecord("EDID", zstr("A")), u8s({1, 2, 3, 4})}), "I/O error: Unexpected end of data at offset 12"},
        {cat({subrecord("EDID", zstr("A")), u8s({1, 2, 3, 4, 5})}), "I/O error: Unexpected end of data at offset 12"},
        {cat({subrecord("EDID", zstr("A")), str("DATA"), le16(3), u8s({1, 2})}), "I/O error: Unexpected end of data at offset 14"},
        {cat({str("XXXX"), le16(4), u8s({1, 2})}), "I/O error: Unexpected end of data at offset 6"},
        {cat({subrecord("XXXX", le32(9)), str("DATA"), le16(0), u8s({1, 2})}), "I/O error: Unexpected end of data at offset 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(subrecords_error(c.payload), c.message);

    Bytes b = record_raw("WEAP", cat({subrecord("XXXX", le32(70000)), str("DATA"), le16(0), Bytes(70000, 0x5A),
                                      subrecord("EDID", zstr("Big"))}));
    Record r = parse_one(b);
    auto list = r.subrecords();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].signature(), Signature("DATA"));
    EXPECT_EQ((*list)[0].size(), 70000u);
    EXPECT_EQ((*list)[0].as_bytes()[69999], 0x5A);
    EXPECT_EQ((*list)[1].signature(), Signature("EDID"));
    // The list is kept: a second call hands out the same list.
    EXPECT_EQ(r.subrecords()->identity(), list->identity());

    // Of two "XXXX" in a row the second gives the size.
    Bytes twice = record_raw("WEAP", cat({subrecord("XXXX", le32(1)), subrecord("XXXX", le32(3)), str("DATA"), le16(0),
                                          u8s({7, 8, 9}), subrecord("EDID", zstr("A"))}));
    Record t = parse_one(twice);
    auto tl = t.subrecords();
    ASSERT_TRUE(tl);
    ASSERT_EQ(tl->size(), 2u);
    EXPECT_EQ((*tl)[0].signature(), Signature("DATA"));
    EXPECT_EQ(Bytes((*tl)[0].as_bytes().begin(), (*tl)[0].as_bytes().end()), u8s({7, 8, 9}));
    EXPECT_EQ(*(*tl)[1].as_zstring(), "A");
    // Handles (what the C interface hands out) lead back to the same subrecords.
    for (core::SubRecord s : *tl) {
        const core::SubRecord back = core::SubRecord::from_handle(s.handle());
        EXPECT_EQ(back, s);
        EXPECT_EQ(back.size(), s.size());
    }
}

TEST(Record, SubrecordListsAroundSixtyFourKiB) {
    // Payloads of 64 KiB and just over it, each ending in a subrecord that starts past 65,000.
    for (std::size_t payload_size : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{65544}}) {
        const std::size_t tail = payload_size - 65006 - 6;
        Bytes b = record_raw("WEAP", cat({subrecord("EDID", Bytes(65000, 0x11)), subrecord("DATA", Bytes(tail, 0x22))}));
        Record r = parse_one(b);
        auto l = r.subrecords();
        ASSERT_TRUE(l) << payload_size;
        ASSERT_EQ(l->size(), 2u);
        std::size_t i = 0;
        for (core::SubRecord s : *l) {
            EXPECT_EQ(s.signature(), i == 0 ? Signature("EDID") : Signature("DATA"));
            EXPECT_EQ(s.size(), i == 0 ? 65000u : tail);
            EXPECT_EQ(s.as_bytes().data() - (b.data() + 24), i == 0 ? 6 : 65012) << payload_size;
            ++i;
        }
        EXPECT_EQ((*l)[1].as_bytes().back(), 0x22);
    }
}

TEST(Record, TypedReads) {
    Bytes b = record("WEAP", {subrecord("DATA", u8s({1, 2, 3})), subrecord("ZST1", u8s({'I', 'r', 'o', 'n', 0, 0})),
                              subrecord("ZST2", u8s({0, 0})), subrecord("ZST3", u8s({'A', 0, 'B', 0})),
                              subrecord("BAD_", u8s({'a', 0xFF, 0})), subrecord("NUM4", le32(0x7FC00000)),
                              subrecord("NUM1", u8s({9})), subrecord("NUM2", le16(0xBEEF))});
    Record r = parse_one(b);
    auto l = *r.subrecords();
    EXPECT_EQ(l[0].as_u32().error().to_string(), "Invalid field encoding: expected 4 bytes for DATA subrecord, got 3");
    EXPECT_EQ(l[0].as_u8().error().to_string(), "Invalid field encoding: expected 1 byte for DATA subrecord, got 3");
    EXPECT_EQ(l[0].as_u16().error().to_string(), "Invalid field encoding: expected 2 bytes for DATA subrecord, got 3");
    EXPECT_EQ(*l[1].as_zstring(), "Iron");
    EXPECT_EQ(*l[2].as_zstring(), "");
    EXPECT_EQ(*l[3].as_zstring(), std::string_view("A\0B", 3));
    EXPECT_EQ(l[4].as_zstring().error().to_string(),
              "Invalid field encoding: invalid UTF-8 in BAD_ subrecord: invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_EQ(*l[5].as_u32(), 0x7FC00000u);
    float f = *l[5].as_f32();
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(bits, 0x7FC00000u);
    EXPECT_EQ(*l[6].as_u8(), 9);
    EXPECT_EQ(*l[7].as_u16(), 0xBEEF);
}

TEST(Record, CompressedPayloads) {
    Bytes payload = cat({subrecord("EDID", zstr("Cell")), subrecord("DATA", le16(2))});
    Bytes b = record("CELL", {subrecord("EDID", zstr("Cell")), subrecord("DATA", le16(2))}, {.compress = true});
    // Declare a wrong inflated size: the inflated bytes still decide.
    std::uint32_t wrong = 3;
    std::memcpy(b.data() + 24, &wrong, 4);
    Record r = parse_one(b);
    EXPECT_TRUE(r.is_compressed());
    EXPECT_EQ(r.inflated_size(), 3u);
    EXPECT_EQ(r.payload().size(), r.data_size() - 4u);
    auto raw = r.raw_data();
    ASSERT_TRUE(raw);
    EXPECT_EQ(Bytes(raw->begin(), raw->end()), payload);
    auto list = r.subrecords();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(*(*list)[0].as_zstring(), "Cell");

    // A corrupt stream fails, leaves the header readable, and fails again on the next call.
    Bytes bad = record_raw("CELL", cat({le32(100), u8s({0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF})}), {.flags = 0x40000, .form_id = 0x42});
    Record br = parse_one(bad);
    auto before = core::record_inflation_count();
    for (int i = 0; i < 2; ++i) {
        auto l = br.subrecords();
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().to_string().rfind("I/O error: Decompression failed: ", 0), 0u) << l.error().to_string();
        EXPECT_FALSE(br.raw_data());
    }
    EXPECT_EQ(core::record_inflation_count(), before);
    EXPECT_EQ(br.form_id().value, 0x42u);
}

TEST(Record, ConcurrentReadersShareOneInflationAndOneList) {
    std::vector<Bytes> subs;
    for (int i = 0; i < 2000; ++i) subs.push_back(subrecord("DATA", le32(std::uint32_t(i))));
    Bytes b = record("CELL", subs, {.compress = true});
    for (int round = 0; round < 20; ++round) {
        Record r = parse_one(b);
        const auto before = core::record_inflation_count();
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<const void*> ids(kThreads);
        std::vector<std::size_t> sizes(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                auto l = r.subrecords();
                ids[t] = l ? l->identity() : nullptr;
                sizes[t] = l ? l->size() : 0;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(core::record_inflation_count() - before, 1u);
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_NE(ids[t], nullptr);
            EXPECT_EQ(ids[t], ids[0]);
            EXPECT_EQ(sizes[t], 2000u);
        }
    }
}

TEST(Record, BuiltInMemory) {
    Bytes small(10, 1), big(70000, 2);
    core::SubRecordData subs[] = {{Signature("EDID"), small}, {Signature("DATA"), big}};
    Record r = Record::from_subrecords(Signature("WEAP"), 0x40000, core::FormId(0x800), 44, subs);
    EXPECT_EQ(r.data_size(), 16u + 70016u);
    EXPECT_FALSE(r.is_compressed());
    EXPECT_EQ(r.flags(), 0x40000u);
    EXPECT_EQ(r.version_control(), 0u);
    EXPECT_EQ(r.tail(), 0u);
    EXPECT_FALSE(r.source_range());
    EXPECT_TRUE(r.payload().empty());
    EXPECT_TRUE(r.raw_data()->empty());
    auto l = r.subrecords();
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[0].signature(), Signature("EDID"));
    EXPECT_EQ(Bytes((*l)[0].as_bytes().begin(), (*l)[0].as_bytes().end()), small);
    EXPECT_EQ(Bytes((*l)[1].as_bytes().begin(), (*l)[1].as_bytes().end()), big);
    // Moving keeps the subrecords valid (they live in the record's own block).
    Record moved(std::move(r));
    EXPECT_EQ(moved.subrecords()->size(), 2u);

    Record empty = Record::from_subrecords(Signature("KYWD"), 0, core::FormId(1), 1, {});
    EXPECT_EQ(empty.data_size(), 0u);
    EXPECT_TRUE(empty.subrecords()->empty());
}

}  // namespace

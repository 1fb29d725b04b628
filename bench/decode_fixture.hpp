#pragma once
// The decoding benches' plugin, package and handlers: 100,000 uncompressed item records of about
// 20 subrecords each (structs, arrays with u32-prefixed and callback counts, unions chosen by a
// form-version expression and by a callback, zstrings, lstrings, form ids with targets,
// enumerations, flags, scaled floats and a repeat), with the bench's own count and selector
// handlers.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "compile.hpp"
#include "filler_text.hpp"
#include "plugin_builder.hpp"
#include "semantic/context.hpp"
#include "semantic/decoder.hpp"
#include "semantic/handler.hpp"

namespace orvex::bench::decode_fixture {

using namespace orvex::test;
namespace sem = orvex::semantic;

constexpr int kRecords = 100000;

inline const char* kSource = R"(
record ITEM "Item"
  subrecord EDID "Editor ID": zstring
  subrecord OBND "Object Bounds"
    struct
      int16 "X1"
      int16 "Y1"
      int16 "Z1"
      int16 "X2"
      int16 "Y2"
      int16 "Z2"
  subrecord FULL "Name": lstring
  subrecord MODL "Model": zstring
  subrecord MODT "Texture Hashes": bytes
  subrecord KSIZ "Keyword Count": uint32
  subrecord KWDA "Keywords"
    array count=callback("array.count")
      bind "array.count" custom_handler "bench.count" 1
      formid(KYWD)
  subrecord DESC "Description": lstring
  subrecord ETYP "Equip Type": formid(EQUP)
  subrecord DATA "Data"
    struct
      uint32 "Value"
      float32 "Weight" digits=2
      uint32 "Damage"
      enum(uint8) "Kind"
        0 "None"
        1 "Sword"
        2 "Axe"
      flags(uint8) "Flags"
        0 "Playable"
        1 "Hidden"
      uint16 "Unused"
  subrecord DNAM "Details"
    union selector=(select (less_than (form_version) 40) 0 1)
      struct "Old"
        float32 "Speed"
      struct "New"
        float32 "Speed" digits=4
        float32 "Reach" scale=0.5 digits=4
        uint32 "Flags"
  subrecord CNAM "Template": formid(ITEM)
  subrecord VNAM "Variant"
    union selector=callback("union.select")
      bind "union.select" custom_handler "bench.select" 1
      uint32 "Int"
      float32 "Float"
  subrecord LIST "List"
    array count=prefix(uint32)
      struct "Entry"
        formid(ITEM) "Item"
        uint16 "Count"
  repeat "Effects"
    sequence "Effect"
      subrecord EFID "Effect ID": formid(MGEF)
      subrecord EFIT "Effect Data"
        struct
          float32 "Magnitude" digits=2
          uint32 "Area"
          uint32 "Duration"
  subrecord INAM "Impact": formid(IPDS)
  subrecord NAM7 "Sound": formid(SNDR)

record WIDE "Wide"
  subrecord BIGD "Elements"
    array count=remainder
      bind "array.should_include" custom_handler "bench.include" 1
      struct "Element"
        uint16 "A"
        uint32 "B"

record MTCH "Match"
  repeat "Rows"
    choice "Row"
      subrecord AAAA "A": uint8
      sequence "Pair"
        subrecord BBBB "B": uint8
        subrecord CCCC "C": uint8
)";


class BenchHandler final : public sem::SemanticHandler {
public:
    enum class Kind { Count, Select, Include };
    BenchHandler(std::string id, Kind kind) : id_(std::move(id)), kind_(kind) {}
    std::string_view id() const noexcept override { return id_; }
    std::uint32_t version() const noexcept override { return 1; }
    sem::SemanticResult<sem::HandlerOutput> invoke(const sem::HandlerInvocation& inv) const override {
        const auto* bytes = inv.value ? inv.value->get_if<sem::BytesValue>() : nullptr;
        const std::size_t len = bytes ? bytes->bytes.size() : 0;
        switch (kind_) {
            case Kind::Count:
                return sem::HandlerOutput(sem::HandlerOutput::Integer{std::int64_t(len / 4)});
            case Kind::Select:
                return sem::HandlerOutput(sem::HandlerOutput::Integer{inv.subrecord_index.value_or(0) % 2 == 0 ? 0 : 1});
            case Kind::Include:
                return sem::HandlerOutput(sem::HandlerOutput::Integer{1});
        }
        return sem::HandlerOutput{};
    }

private:
    std::string id_;
    Kind kind_;
};

inline sem::SemanticContext make_context() {
    return [] {
        auto source = std::string("package\n  format_version 3\n  game skyrim_se\n  package_version \"1\"\n") +
                      "  source_repository \"\"\n  source_tag \"\"\n  source_commit \"\"\n"
                      "  source_archive_sha256 \"\"\n  exporter_version \"1\"\n  exporter_binary_sha256 \"\"\n"
                      "  exporter_map_sha256 \"\"\n  exporter_patch_sha256 \"\"\n  exporter_build_sha256 \"\"\n"
                      "  conversion_rules_sha256 \"\"\n  minimum_orvex_version \"0.2.0\"\n  minimum_abi_version 2\n"
                      "  validation_status candidate\n  corpus_sha256 \"\"\n  validated_records 0\n  byte_coverage 0.0\n" +
                      kSource;
        auto payload = orvex::tools::compile_sources({orvex::tools::SourceFile{"bench.schema", source}});
        auto package = orvex::schema::SchemaPackage::from_payload(std::move(payload), orvex::schema::Sha256Digest{});
        sem::SemanticHandlerRegistry handlers;
        handlers.register_handler(std::make_shared<BenchHandler>("bench.count", BenchHandler::Kind::Count));
        handlers.register_handler(std::make_shared<BenchHandler>("bench.select", BenchHandler::Kind::Select));
        handlers.register_handler(std::make_shared<BenchHandler>("bench.include", BenchHandler::Kind::Include));
        auto ctx = sem::SemanticContext::new_with_handlers(std::move(package), sem::DecoderRegistry::builtin(),
                                                           std::move(handlers));
        if (!ctx) throw std::runtime_error(ctx.error().to_string());
        return std::move(*ctx);
    }();
}

inline std::string text(const char* stem, std::uint32_t i, std::size_t len) { return orvex::bench::filler_text(stem, i, len); }

inline Bytes item_payload(std::uint32_t id) {
    Bytes list;
    put_u32(list, 3);
    for (std::uint32_t k = 0; k < 3; ++k) append(list, cat({le32(0x800 + k), le16(std::uint16_t(k + 1))}));
    std::vector<Bytes> subs = {
        subrecord("EDID", zstr(text("Item", id, 14))),
        subrecord("OBND", cat({le16(1), le16(2), le16(3), le16(4), le16(5), le16(6)})),
        subrecord("FULL", zstr(text("Display name ", id, 24))),
        subrecord("MODL", zstr(text("Meshes\\Items\\Model", id, 40))),
        subrecord("MODT", Bytes(24, 3)),
        subrecord("KSIZ", le32(3)),
        subrecord("KWDA", cat({le32(0x1E718), le32(0x8F958), le32(id)})),
        subrecord("DESC", zstr(text("A description of item ", id, 70))),
        subrecord("ETYP", le32(0x13F42)),
        subrecord("DATA", cat({le32(id * 3), lef32(1.25f), le32(10), u8s({1, 3}), le16(0)})),
        subrecord("DNAM", cat({lef32(1.0f), lef32(0.75f), le32(1)})),
        subrecord("CNAM", le32(0x800)),
        subrecord("VNAM", le32(7)),
        subrecord("LIST", list),
        subrecord("EFID", le32(0x3EB15)),
        subrecord("EFIT", cat({lef32(5.5f), le32(0), le32(30)})),
        subrecord("EFID", le32(0x3EB16)),
        subrecord("EFIT", cat({lef32(2.0f), le32(0), le32(10)})),
        subrecord("INAM", le32(0x1234)),
        subrecord("NAM7", le32(0x5678)),
    };
    return cat(subs);
}

inline const std::string& plugin_path() {
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("orvex-bench-decode-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        Bytes items;
        items.reserve(std::size_t(kRecords) * 420);
        for (int i = 0; i < kRecords; ++i) {
            RecordOptions o;
            o.form_id = 0x800 + std::uint32_t(i);
            append(items, record_raw("ITEM", item_payload(o.form_id), o));
        }
        Bytes file = cat({tes4_header(), group_top("ITEM", items)});
        const std::string p = (dir / "Decode.esm").string();
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        return p;
    }();
    return path;
}

}  // namespace orvex::bench::decode_fixture

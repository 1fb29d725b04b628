// Decoding a whole package payload into the package model, against skipping the same bytes with
// the CBOR reader (the floor of any decoder) and against nlohmann::json's CBOR reader building a
// generic document. The payload is shaped like the built-in package: 134 record definitions of
// 137 nodes each (18,358 nodes), 2,581 bindings and 402 condition functions.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ratio.hpp"
#include "schema/cbor.hpp"
#include "schema/cbor_writer.hpp"
#include "schema/package.hpp"

namespace cbor = orvex::schema::cbor;

namespace {

void own_keys(cbor::Writer& w, std::uint32_t id, const std::string& path, const std::string& name) {
    w.text("id").unsigned_integer(id);
    w.text("path").text(path);
    w.text("name").text(name);
    w.text("required").boolean(false);
    w.text("conflict_priority").text("normal");
    w.text("condition").null();
}

void primitive_node(cbor::Writer& w, std::uint32_t& id, const std::string& path) {
    w.begin_map_indefinite();
    own_keys(w, id++, path, "Field");
    w.text("kind").text("primitive");
    w.text("primitive").begin_map(2).text("type").text("integer").text("integer").begin_map(3);
    w.text("width").unsigned_integer(4).text("signed").boolean(false).text("byte_order").text("little_endian");
    w.end_indefinite();
}

const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> bytes = [] {
        cbor::Writer w;
        w.begin_map(4);
        w.text("manifest").begin_map(23);
        w.text("format_version").unsigned_integer(3).text("game").text("skyrim_se");
        for (const char* k : {"package_version", "source_repository", "source_tag", "source_commit",
                              "source_archive_sha256", "exporter_version", "exporter_binary_sha256",
                              "exporter_map_sha256", "exporter_patch_sha256", "exporter_build_sha256",
                              "conversion_rules_sha256", "minimum_orvex_version"})
            w.text(k).text(std::string(64, 'a'));
        w.text("minimum_abi_version").unsigned_integer(2).text("validation_status").text("candidate");
        w.text("corpus_sha256").text("").text("validated_records").unsigned_integer(0);
        w.text("byte_coverage").float16_bits(0);
        w.text("callbacks_total").unsigned_integer(2581).text("callbacks_classified").unsigned_integer(2581);
        w.text("required_decoders").begin_array(0);
        w.text("required_handlers").begin_array(1).begin_map(2).text("id").text("select.ctda_parameter");
        w.text("minimum_version").unsigned_integer(1);

        std::uint32_t id = 0;
        w.text("records").begin_array(134);
        for (int r = 0; r < 134; ++r) {
            const std::string sig = "R" + std::to_string(100 + r);
            w.begin_map(3).text("signature").bytes(sig).text("name").text("Record " + sig);
            w.text("root").begin_map_indefinite();
            own_keys(w, id++, sig, sig);
            w.text("kind").text("sequence").text("children").begin_array(17);
            for (int c = 0; c < 17; ++c) {
                const std::string path = sig + "/" + std::to_string(c) + ":Sub";
                w.begin_map_indefinite();
                own_keys(w, id++, path, "Sub");
                w.text("kind").text("subrecord").text("signature").begin_array(4);
                for (char ch : std::string("DATA")) w.unsigned_integer(std::uint8_t(ch));
                w.text("payload").begin_map_indefinite();
                own_keys(w, id++, path + "/payload", "Data");
                w.text("kind").text("struct").text("fields").begin_array(6);
                for (int f = 0; f < 6; ++f) primitive_node(w, id, path + "/payload/" + std::to_string(f) + ":Field");
                w.end_indefinite().end_indefinite();
            }
            w.end_indefinite();
        }

        w.text("callback_bindings").begin_array(2581);
        for (int b = 0; b < 2581; ++b) {
            w.begin_map(5).text("path").text("R100/" + std::to_string(b % 17) + ":Sub/payload");
            w.text("callback_id").text("integer.formatter").text("callback_slot").null();
            w.text("implementation_fingerprint").text(std::string(64, 'f'));
            w.text("implementation").begin_map(2).text("kind").text("built_in").text("operation").begin_map(3);
            w.text("id").text("select.ctda_parameter").text("minimum_version").unsigned_integer(1);
            w.text("configuration").begin_map(1).text("parameter").unsigned_integer(1);
        }

        w.text("condition_function_table").begin_map(3);
        w.text("alias_variant").unsigned_integer(47).text("packdata_variant").unsigned_integer(48);
        w.text("functions").begin_array(402);
        for (int f = 0; f < 402; ++f) {
            w.begin_map(5).text("index").unsigned_integer(std::uint64_t(f) * 2).text("name").text("GetFunction");
            w.text("description").text("").text("parameter_variants").begin_array(3);
            w.unsigned_integer(1).unsigned_integer(2).unsigned_integer(1);
            w.text("aliasable_parameters").begin_array(3).boolean(false).boolean(false).boolean(false);
        }
        return std::move(w).take();
    }();
    return bytes;
}

void BM_DecodePayload(benchmark::State& state) {
    const auto& bytes = payload();
    for (auto _ : state) {
        auto p = orvex::schema::decode_package_payload(bytes);
        if (!p) state.SkipWithError(p.error().to_string().c_str());
        benchmark::DoNotOptimize(p->records.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}

void BM_SkipPayload(benchmark::State& state) {
    const auto& bytes = payload();
    for (auto _ : state) {
        cbor::Reader r(bytes);
        auto s = r.skip();
        benchmark::DoNotOptimize(s.has_value());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}

void BM_NlohmannFromCbor(benchmark::State& state) {
    const auto& bytes = payload();
    for (auto _ : state) {
        auto j = nlohmann::json::from_cbor(bytes, true, true, nlohmann::json::cbor_tag_handler_t::ignore);
        benchmark::DoNotOptimize(j.size());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}

BENCHMARK(BM_DecodePayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipPayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannFromCbor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return orvex::bench::run(argc, argv,
                             {{"BM_DecodePayload", "BM_SkipPayload", "decode into the model / skip"},
                              {"BM_DecodePayload", "BM_NlohmannFromCbor", "decode into the model / nlohmann from_cbor"}});
}

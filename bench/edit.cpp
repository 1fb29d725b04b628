// Opening records for editing and finishing them, with and without setting one scalar
// subrecord, against decoding the same records, in the same run and at the C++ layer.
//
// The records and the package are the decoding benches' item records (about 20 subrecords each:
// structs, callback-counted arrays, unions chosen by an expression and by a callback, strings,
// form ids, enumerations, flags, scaled floats and a repeat), 20,000 of them kept in memory.
// The package binds no after-set callback, so an edit runs its whole path up to the commit.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/plugin.hpp"
#include "decode_fixture.hpp"
#include "edit/editor.hpp"
#include "plugin_builder.hpp"
#include "ratio.hpp"
#include "semantic/view.hpp"

using namespace orvex::test;
namespace sem = orvex::semantic;

namespace {

constexpr int kRecords = 20000;

using orvex::bench::decode_fixture::item_payload;

const sem::SemanticContext& context() {
    static const sem::SemanticContext ctx = orvex::bench::decode_fixture::make_context();
    return ctx;
}

const orvex::core::Plugin& plugin() {
    static const std::shared_ptr<orvex::core::Plugin> p = [] {
        Bytes items;
        for (int i = 0; i < kRecords; ++i) {
            RecordOptions o;
            o.form_id = 0x800 + std::uint32_t(i);
            append(items, record_raw("ITEM", item_payload(o.form_id), o));
        }
        Bytes file = cat({tes4_header(), group_top("ITEM", items)});
        auto opened = orvex::core::Plugin::from_bytes(file, orvex::core::Game::SkyrimSE);
        if (!opened) throw std::runtime_error(opened.error().to_string());
        std::shared_ptr<orvex::core::Plugin> shared = std::move(*opened);
        // Parse every record's subrecords once, so that no variant pays for it first.
        for (const auto& r : shared->records()) (void)r.subrecords();
        return shared;
    }();
    return *p;
}

template <class F>
void each_item(F&& f) {
    for (const orvex::core::Record& r : plugin().records()) {
        if (r.signature() == orvex::core::Signature("ITEM")) f(r);
    }
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        each_item([](const orvex::core::Record& r) {
            auto view = sem::RecordView::create(context(), r, false);
            auto fields = view->fields();
            if (!fields) throw std::runtime_error(fields.error().to_string());
            benchmark::DoNotOptimize(fields->data());
        });
    }
}

void BM_OpenFinish(benchmark::State& state) {
    for (auto _ : state) {
        each_item([](const orvex::core::Record& r) {
            auto editor = orvex::edit::RecordEditor::open(context(), r, false);
            if (!editor) throw std::runtime_error(editor.error().to_string());
            auto out = editor->finish();
            benchmark::DoNotOptimize(out.subrecords.data());
        });
    }
}

void BM_OpenSetFinish(benchmark::State& state) {
    for (auto _ : state) {
        each_item([](const orvex::core::Record& r) {
            auto editor = orvex::edit::RecordEditor::open(context(), r, false);
            if (!editor) throw std::runtime_error(editor.error().to_string());
            auto set = editor->set("ITEM/5:Keyword Count", 0, sem::OwnedFieldValue::from_uint(4));
            if (!set) throw std::runtime_error(set.error().to_string());
            auto out = editor->finish();
            benchmark::DoNotOptimize(out.subrecords.data());
        });
    }
}

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFinish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSetFinish)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    plugin();
    context();
    return orvex::bench::run(argc, argv,
                             {{"BM_OpenFinish", "BM_Decode", "open+finish / decode (goal <= 3)"},
                              {"BM_OpenSetFinish", "BM_Decode", "open+set+finish / decode (goal <= 4)"}});
}

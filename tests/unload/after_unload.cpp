// A host that loads the library with dlopen and calls it from a static destructor of its own that
// runs after the library's: the host's object is made before the library is loaded, so the
// process ends it after the library's static objects (and after the libraries it uses have
// cleaned up at exit). There a call that works on the library's data fails with
// "<function>: the library has been unloaded", never with a message of running out of memory and
// never with a crash; a failure of an argument gives its own message, and releasing the host's
// handles works (under AddressSanitizer, a leak fails the run).
//
//   test_after_unload PATH-OF-liborvex.so
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvex.h"
#include "plugin_builder.hpp"

namespace {

using namespace orvex::test;

// The library's functions, looked up by name.
struct Api {
#define ORVEX_FUNCTIONS(X)                                                                                   \
    X(orvex_last_error) X(orvex_string_free) X(orvex_bytes_free) X(orvex_plugin_open_from_bytes)             \
    X(orvex_plugin_find_record) X(orvex_plugin_free) X(orvex_schema_catalog_embedded)                        \
    X(orvex_schema_catalog_package) X(orvex_schema_catalog_free) X(orvex_schema_package_free)                \
    X(orvex_semantic_context_new) X(orvex_semantic_context_free) X(orvex_record_view_new)                    \
    X(orvex_record_view_field_count) X(orvex_record_view_free) X(orvex_semantic_snapshot_json)               \
    X(orvex_semantic_validate_json) X(orvex_record_editor_new) X(orvex_record_editor_snapshot_json)          \
    X(orvex_record_editor_free) X(orvex_bsa_writer_new) X(orvex_bsa_writer_set_compress) X(orvex_bsa_writer_add) \
    X(orvex_bsa_writer_write_to) X(orvex_bsa_writer_free) X(orvex_archive_open) X(orvex_archive_extract)     \
    X(orvex_archive_free)
#define ORVEX_MEMBER(name) decltype(&::name) name = nullptr;
    ORVEX_FUNCTIONS(ORVEX_MEMBER)
#undef ORVEX_MEMBER

    bool load(void* library) {
        bool all = true;
#define ORVEX_LOOK_UP(name)                                                 \
    name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    all = all && name != nullptr;
        ORVEX_FUNCTIONS(ORVEX_LOOK_UP)
#undef ORVEX_LOOK_UP
        return all;
    }
};

constexpr std::uint32_t kWeapon = 0x800;

Bytes weapon_plugin() {
    const Bytes weapon = record("WEAP",
                                {subrecord("EDID", zstr("IronSword")), subrecord("OBND", Bytes(12, 0)),
                                 subrecord("FULL", zstr("Sword")), subrecord("KSIZ", le32(1)),
                                 subrecord("KWDA", le32(0x1E711)), subrecord("DATA", cat({le32(25), lef32(9.0f), le16(7)}))},
                                {.form_id = kWeapon});
    return cat({tes4_header(), group_top("WEAP", weapon)});
}

// Writes an archive of compressed files to `path` (on the library's worker threads): "written",
// or the failure.
std::string write_archive(const Api& api, const std::string& path) {
    std::filesystem::remove(path);
    OrvexBsaWriter* writer = api.orvex_bsa_writer_new(ORVEX_BSA_FORMAT_TES4_105);
    if (writer == nullptr) return std::string("failed: ") + api.orvex_last_error();
    api.orvex_bsa_writer_set_compress(writer, true);
    for (int i = 0; i < 16; ++i) {
        const std::string name = "meshes/file" + std::to_string(i) + ".nif";
        std::string data;
        for (int line = 0; line < 100 * (i + 1); ++line) data += "line " + std::to_string(line) + "\n";
        api.orvex_bsa_writer_add(writer, name.c_str(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    const bool written = api.orvex_bsa_writer_write_to(writer, path.c_str()) == 0;
    const std::string out = written ? "written" : std::string("failed: ") + api.orvex_last_error();
    api.orvex_bsa_writer_free(writer);
    return out;
}

// The host: its calls into the library, made once in main and again when the process ends.
struct Host {
    Api api;
    Bytes plugin_bytes = weapon_plugin();
    std::string archive_path;
    OrvexPlugin* plugin = nullptr;
    OrvexSchemaCatalog* catalog = nullptr;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    std::map<std::string, std::string> in_main;
    bool loaded = false;

    using Outcomes = std::map<std::string, std::string>;

    std::string failed() const { return std::string("failed: ") + api.orvex_last_error(); }
    std::string text(char* s) const {
        if (s == nullptr) return failed();
        std::string out = s;
        api.orvex_string_free(s);
        return out;
    }

    // What each call gave.
    Outcomes calls() const {
        const OrvexRecord* weapon = api.orvex_plugin_find_record(plugin, kWeapon);
        Outcomes out;
        if (OrvexRecordView* view = api.orvex_record_view_new(context, weapon, false)) {
            out["view"] = std::to_string(api.orvex_record_view_field_count(view)) + " fields";
            api.orvex_record_view_free(view);
        } else {
            out["view"] = failed();
        }
        out["snapshot"] = text(api.orvex_semantic_snapshot_json(context, weapon, false));
        out["report"] = text(api.orvex_semantic_validate_json(context, weapon, false, 1));
        if (OrvexRecordEditor* editor = api.orvex_record_editor_new(context, weapon, false)) {
            out["editor"] = text(api.orvex_record_editor_snapshot_json(editor));
            api.orvex_record_editor_free(editor);
        } else {
            out["editor"] = failed();
        }
        if (api.orvex_bsa_writer_write_to(nullptr, "x") != -1) out["a null argument"] = "did not fail";
        else out["a null argument"] = failed();
        // An archive of compressed files, written on the pool and read back.
        out["writer"] = "made";
        out["write"] = write_archive(api, archive_path);
        if (OrvexArchive* archive = api.orvex_archive_open(archive_path.c_str())) {
            std::size_t len = 0;
            std::uint8_t* data = api.orvex_archive_extract(archive, "meshes/file15.nif", &len);
            out["extract"] = data ? std::to_string(len) + " bytes" : failed();
            api.orvex_bytes_free(data, len);
            api.orvex_archive_free(archive);
        } else {
            out["extract"] = failed();
        }
        return out;
    }

    ~Host() {
        if (!loaded) return;
        const Outcomes at_end = calls();
        api.orvex_semantic_context_free(context);
        api.orvex_schema_package_free(package);
        api.orvex_schema_catalog_free(catalog);
        api.orvex_plugin_free(plugin);
        std::filesystem::remove(archive_path);
        Outcomes expected = {
            {"view", "orvex_record_view_new"},     {"snapshot", "orvex_semantic_snapshot_json"},
            {"report", "orvex_semantic_validate_json"}, {"editor", "orvex_record_editor_new"},
            {"writer", "orvex_bsa_writer_new"}, {"extract", "orvex_archive_open"},
        };
        for (auto& [call, function] : expected) function = "failed: " + function + ": the library has been unloaded";
        expected["a null argument"] = in_main.at("a null argument");
        expected["write"] = expected["writer"];
        expected["writer"] = "made";
        if (at_end != expected) {
            for (const auto& [call, outcome] : at_end)
                std::fprintf(stderr, "%s: %s\n  expected: %s\n", call.c_str(), outcome.c_str(), expected[call].c_str());
            std::fflush(stderr);
            ::_exit(1);
        }
        std::printf("after the library's static destructors, calls fail with their message and releases work\n");
    }
};

Host host;  // made before the library is loaded: ended after it

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH-OF-liborvex.so\n", argv[0]);
        return 2;
    }
    // Loaded, used, unloaded: the library leaves none of its threads behind (they would run its
    // code once it is gone).
    {
        void* first = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        Api api;
        if (first == nullptr || !api.load(first)) {
            std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
            return 1;
        }
        const std::string path = (std::filesystem::temp_directory_path() / ("orvex-unload-" + std::to_string(::getpid()) + ".bsa")).string();
        const std::string written = write_archive(api, path);
        std::filesystem::remove(path);
        const auto threads = [] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
        };
        const auto while_loaded = threads();
        if (::dlclose(first) != 0 || written != "written" || threads() != 1) {
            std::fprintf(stderr, "first load: %s, %ld threads, %ld after dlclose\n", written.c_str(), long(while_loaded), long(threads()));
            return 1;
        }
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr || !host.api.load(library)) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
        return 1;
    }
    const Api& api = host.api;
    host.archive_path = (std::filesystem::temp_directory_path() / ("orvex-after-unload-" + std::to_string(::getpid()) + ".bsa")).string();
    host.plugin = api.orvex_plugin_open_from_bytes(host.plugin_bytes.data(), host.plugin_bytes.size(), ORVEX_GAME_SKYRIM_SE);
    host.catalog = api.orvex_schema_catalog_embedded();
    host.package = api.orvex_schema_catalog_package(host.catalog, ORVEX_GAME_SKYRIM_SE);
    host.context = api.orvex_semantic_context_new(host.package);
    if (host.plugin == nullptr || host.context == nullptr) {
        std::fprintf(stderr, "set-up failed: %s\n", api.orvex_last_error());
        return 1;
    }
    host.in_main = host.calls();
    bool good = host.in_main.at("a null argument") == "failed: null pointer passed to orvex_bsa_writer_write_to: w";
    for (const auto& [call, outcome] : host.in_main) {
        good = good && (call == "a null argument" || outcome.find("failed") == std::string::npos);
        std::printf("in main, %s: %s\n", call.c_str(), outcome.substr(0, 60).c_str());
    }
    if (!good) return 1;
    host.loaded = true;
    return 0;
}

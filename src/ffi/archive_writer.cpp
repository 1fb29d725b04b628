// The archive writers at the C boundary: BSA (all four formats), BA2 general files and BA2
// textures.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bsa/path.hpp"
#include "bsa/write/ba2_dx10.hpp"
#include "bsa/write/ba2_gnrl.hpp"
#include "bsa/write/bsa_writer.hpp"
#include "bsa/write/dds_parse.hpp"
#include "ffi/frame.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

struct OrvexBsaWriter {
    std::optional<bsa::BsaWriter> writer;  // empty once consumed
};

struct OrvexBa2GnrlWriter {
    std::optional<std::vector<bsa::BuilderEntry>> queue;  // empty once consumed
    bool compress = false;
    std::uint8_t version = 0;
};

struct OrvexBa2Dx10Writer {
    std::optional<std::vector<bsa::Dx10Entry>> queue;  // empty once consumed
    bool compress = false;
    std::uint8_t version = 0;
};

namespace {

void consumed(std::string_view function) { set_last_error(fmt::format("{}: writer already consumed", function)); }

// True while the writer has not produced its result; otherwise reports it as consumed.
template <class Slot>
bool live(const Slot& slot, std::string_view fn) {
    if (slot) return true;
    consumed(fn);
    return false;
}

int32_t archive_failure(const bsa::BsaError& e) {
    report(FfiError::archive(e.to_string()));
    return -1;
}

int32_t status(const bsa::BsaResult<void>& r) { return r ? 0 : archive_failure(r.error()); }

// The checks every _add shares, in order: NULL handle, path, data; path not UTF-8. Returns the
// path on success.
template <class W>
std::optional<std::string_view> add_args(W* w, const char* path, const uint8_t* data, std::string_view function) {
    if (null_arg(w, function, "w")) return std::nullopt;
    if (null_arg(path, fmt::format("{}/path", function), "path")) return std::nullopt;
    if (null_arg(data, fmt::format("{}/data", function), "data")) return std::nullopt;
    return checked_utf8(path, function);
}

// The checks every _write_to shares: NULL handle, destination; destination not UTF-8.
template <class W>
std::optional<std::string_view> write_args(W* w, const char* dest, std::string_view function) {
    if (null_arg(w, function, "w")) return std::nullopt;
    if (null_arg(dest, fmt::format("{}/dest", function), "dest")) return std::nullopt;
    return checked_utf8(dest, function);
}

bsa::BuilderEntry builder_entry(std::string_view path, const uint8_t* data, size_t len) {
    bsa::BuilderEntry e;
    e.path = bsa::normalise_path(path);
    e.data.append(data, len);
    return e;
}

}  // namespace

extern "C" {

// ---- BSA --------------------------------------------------------------------------------------

ORVEX_API OrvexBsaWriter* orvex_bsa_writer_new(uint32_t format) {
    return guard(static_cast<OrvexBsaWriter*>(nullptr), [&] { return new OrvexBsaWriter{bsa::BsaWriter(format)}; });
}

ORVEX_API int32_t orvex_bsa_writer_add(OrvexBsaWriter* w, const char* path, const uint8_t* data, size_t len) {
    constexpr std::string_view fn = "orvex_bsa_writer_add";
    const auto p = add_args(w, path, data, fn);
    if (!p) return -1;
    if (!live(w->writer, fn)) return -1;
    return guard(-1, [&] {
        w->writer->add(*p, {data, len});
        return 0;
    });
}

ORVEX_API int32_t orvex_bsa_writer_set_compress(OrvexBsaWriter* w, bool on) {
    if (null_arg(w, "orvex_bsa_writer_set_compress", "w")) return -1;
    if (!live(w->writer, "orvex_bsa_writer_set_compress")) return -1;
    w->writer->set_compress(on);
    return 0;
}

ORVEX_API int32_t orvex_bsa_writer_set_embed_names(OrvexBsaWriter* w, bool on) {
    if (null_arg(w, "orvex_bsa_writer_set_embed_names", "w")) return -1;
    if (!live(w->writer, "orvex_bsa_writer_set_embed_names")) return -1;
    w->writer->set_embed_names(on);
    return 0;
}

ORVEX_API int32_t orvex_bsa_writer_write_to(OrvexBsaWriter* w, const char* dest) {
    constexpr std::string_view fn = "orvex_bsa_writer_write_to";
    const auto d = write_args(w, dest, fn);
    if (!d) return -1;
    if (!live(w->writer, fn)) return -1;
    return guard(-1, [&] {
        bsa::BsaWriter writer = std::move(*w->writer);
        w->writer.reset();
        return status(std::move(writer).write_to(std::string(*d)));
    });
}

ORVEX_API void orvex_bsa_writer_free(OrvexBsaWriter* w) { delete w; }

// ---- BA2 general files -----------------------------------------------------------------------

ORVEX_API OrvexBa2GnrlWriter* orvex_ba2_gnrl_writer_new(uint8_t version) {
    return guard(static_cast<OrvexBa2GnrlWriter*>(nullptr),
                 [&] { return new OrvexBa2GnrlWriter{std::vector<bsa::BuilderEntry>{}, false, version}; });
}

ORVEX_API int32_t orvex_ba2_gnrl_writer_add(OrvexBa2GnrlWriter* w, const char* path, const uint8_t* data, size_t len) {
    constexpr std::string_view fn = "orvex_ba2_gnrl_writer_add";
    const auto p = add_args(w, path, data, fn);
    if (!p) return -1;
    if (!live(w->queue, fn)) return -1;
    return guard(-1, [&] {
        w->queue->push_back(builder_entry(*p, data, len));
        return 0;
    });
}

ORVEX_API int32_t orvex_ba2_gnrl_writer_write_to(OrvexBa2GnrlWriter* w, const char* dest) {
    constexpr std::string_view fn = "orvex_ba2_gnrl_writer_write_to";
    const auto d = write_args(w, dest, fn);
    if (!d) return -1;
    if (!live(w->queue, fn)) return -1;
    return guard(-1, [&] {
        std::vector<bsa::BuilderEntry> queue = std::move(*w->queue);
        w->queue.reset();
        return status(bsa::ba2_gnrl::write(std::move(queue), w->compress, w->version, std::string(*d)));
    });
}

ORVEX_API void orvex_ba2_gnrl_writer_free(OrvexBa2GnrlWriter* w) { delete w; }

// ---- BA2 textures ----------------------------------------------------------------------------

ORVEX_API OrvexBa2Dx10Writer* orvex_ba2_dx10_writer_new(uint8_t version) {
    return guard(static_cast<OrvexBa2Dx10Writer*>(nullptr),
                 [&] { return new OrvexBa2Dx10Writer{std::vector<bsa::Dx10Entry>{}, false, version}; });
}

ORVEX_API int32_t orvex_ba2_dx10_writer_add(OrvexBa2Dx10Writer* w, const char* path, const uint8_t* data, size_t len) {
    constexpr std::string_view fn = "orvex_ba2_dx10_writer_add";
    const auto p = add_args(w, path, data, fn);
    if (!p) return -1;
    if (!live(w->queue, fn)) return -1;
    return guard(-1, [&] {
        auto entry = bsa::dds_parse({data, len}, bsa::normalise_path(*p));
        if (!entry) return archive_failure(entry.error());
        w->queue->push_back(std::move(*entry));
        return 0;
    });
}

ORVEX_API int32_t orvex_ba2_dx10_writer_write_to(OrvexBa2Dx10Writer* w, const char* dest) {
    constexpr std::string_view fn = "orvex_ba2_dx10_writer_write_to";
    const auto d = write_args(w, dest, fn);
    if (!d) return -1;
    if (!live(w->queue, fn)) return -1;
    return guard(-1, [&] {
        std::vector<bsa::Dx10Entry> queue = std::move(*w->queue);
        w->queue.reset();
        return status(bsa::ba2_dx10::write(std::move(queue), w->compress, w->version, std::string(*d)));
    });
}

ORVEX_API void orvex_ba2_dx10_writer_free(OrvexBa2Dx10Writer* w) { delete w; }

}  // extern "C"

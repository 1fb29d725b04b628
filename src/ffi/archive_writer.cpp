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

// True while the writer has not produced its result; otherwise stores "{function}: writer
// already consumed".
template <class Slot>
bool live(const Slot& slot, std::string_view function) {
    if (slot) return true;
    set_last_error(fmt::format("{}: writer already consumed", function));
    return false;
}

// The checks every _add shares, in order: NULL handle, path, data; path not UTF-8; writer
// consumed. Returns the path on success.
template <class W, class Slot>
std::optional<std::string_view> add_args(W* w, const Slot W::*slot, const char* path, const uint8_t* data,
                                         std::string_view function) {
    if (null_arg(w, function, "w") || null_arg_path(path, function, "path") || null_arg_path(data, function, "data"))
        return std::nullopt;
    auto p = checked_utf8(path, function);
    if (!p || !live(w->*slot, function)) return std::nullopt;
    return p;
}

// The checks every _write_to shares: NULL handle, destination; destination not UTF-8; writer
// consumed. Returns the destination on success.
template <class W, class Slot>
std::optional<std::string_view> write_args(W* w, const Slot W::*slot, const char* dest, std::string_view function) {
    if (null_arg(w, function, "w") || null_arg_path(dest, function, "dest")) return std::nullopt;
    auto d = checked_utf8(dest, function);
    if (!d || !live(w->*slot, function)) return std::nullopt;
    return d;
}

// Takes the writer's content out, leaving the writer consumed.
template <class T>
T take(std::optional<T>& slot) {
    T content = std::move(*slot);
    slot.reset();
    return content;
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
    return guard(ORVEX_FN, nullptr, [&] { return new OrvexBsaWriter{bsa::BsaWriter(format)}; });
}

ORVEX_API int32_t orvex_bsa_writer_add(OrvexBsaWriter* w, const char* path, const uint8_t* data, size_t len) {
    const auto p = add_args(w, &OrvexBsaWriter::writer, path, data, ORVEX_FN);
    if (!p) return -1;
    return guard(ORVEX_FN, -1, [&] {
        w->writer->add(*p, {data, len});
        return 0;
    });
}

ORVEX_API int32_t orvex_bsa_writer_set_compress(OrvexBsaWriter* w, bool on) {
    if (ORVEX_NULL_ARG(w) || !live(w->writer, ORVEX_FN)) return -1;
    w->writer->set_compress(on);
    return 0;
}

ORVEX_API int32_t orvex_bsa_writer_set_embed_names(OrvexBsaWriter* w, bool on) {
    if (ORVEX_NULL_ARG(w) || !live(w->writer, ORVEX_FN)) return -1;
    w->writer->set_embed_names(on);
    return 0;
}

ORVEX_API int32_t orvex_bsa_writer_write_to(OrvexBsaWriter* w, const char* dest) {
    const auto d = write_args(w, &OrvexBsaWriter::writer, dest, ORVEX_FN);
    if (!d) return -1;
    return guard(ORVEX_FN, -1, [&] { return status(take(w->writer).write_to(std::string(*d))); });
}

ORVEX_API void orvex_bsa_writer_free(OrvexBsaWriter* w) { delete w; }

// ---- BA2 general files -----------------------------------------------------------------------

ORVEX_API OrvexBa2GnrlWriter* orvex_ba2_gnrl_writer_new(uint8_t version) {
    return guard(ORVEX_FN, nullptr,
                 [&] { return new OrvexBa2GnrlWriter{std::vector<bsa::BuilderEntry>{}, false, version}; });
}

ORVEX_API int32_t orvex_ba2_gnrl_writer_add(OrvexBa2GnrlWriter* w, const char* path, const uint8_t* data, size_t len) {
    const auto p = add_args(w, &OrvexBa2GnrlWriter::queue, path, data, ORVEX_FN);
    if (!p) return -1;
    return guard(ORVEX_FN, -1, [&] {
        w->queue->push_back(builder_entry(*p, data, len));
        return 0;
    });
}

ORVEX_API int32_t orvex_ba2_gnrl_writer_write_to(OrvexBa2GnrlWriter* w, const char* dest) {
    const auto d = write_args(w, &OrvexBa2GnrlWriter::queue, dest, ORVEX_FN);
    if (!d) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return status(bsa::ba2_gnrl::write(take(w->queue), w->compress, w->version, std::string(*d)));
    });
}

ORVEX_API void orvex_ba2_gnrl_writer_free(OrvexBa2GnrlWriter* w) { delete w; }

// ---- BA2 textures ----------------------------------------------------------------------------

ORVEX_API OrvexBa2Dx10Writer* orvex_ba2_dx10_writer_new(uint8_t version) {
    return guard(ORVEX_FN, nullptr, [&] { return new OrvexBa2Dx10Writer{std::vector<bsa::Dx10Entry>{}, false, version}; });
}

ORVEX_API int32_t orvex_ba2_dx10_writer_add(OrvexBa2Dx10Writer* w, const char* path, const uint8_t* data, size_t len) {
    const auto p = add_args(w, &OrvexBa2Dx10Writer::queue, path, data, ORVEX_FN);
    if (!p) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return deliver(bsa::dds_parse({data, len}, bsa::normalise_path(*p)), -1, [&](bsa::Dx10Entry&& entry) {
            w->queue->push_back(std::move(entry));
            return 0;
        });
    });
}

ORVEX_API int32_t orvex_ba2_dx10_writer_write_to(OrvexBa2Dx10Writer* w, const char* dest) {
    const auto d = write_args(w, &OrvexBa2Dx10Writer::queue, dest, ORVEX_FN);
    if (!d) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return status(bsa::ba2_dx10::write(take(w->queue), w->compress, w->version, std::string(*d)));
    });
}

ORVEX_API void orvex_ba2_dx10_writer_free(OrvexBa2Dx10Writer* w) { delete w; }

}  // extern "C"

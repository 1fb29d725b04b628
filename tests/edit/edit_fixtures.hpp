/*
 * Builds the records, contexts and text forms the record editor's tests compare against.
 * make_record and open_editor turn a list of subrecords into an open RecordEditor. context_with
 * compiles a package with extra callback bindings and registered handlers. show, hex and the two
 * dump overloads reduce values, the working record and the value cache to strings, so a test can
 * compare whole states with one EXPECT_EQ. A failure while opening an editor or building a context
 * is thrown as std::runtime_error carrying the error text, so a test stops at the first bad
 * fixture.
 */
#pragma once
// Packages, records, handlers and value texts for the record editor's tests.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../semantic/decode_fixtures.hpp"
#include "edit/editor.hpp"
#include "semantic/snapshot.hpp"
#include "plugin_builder.hpp"

namespace orvex::edit::test {

using namespace orvex::test;
using orvex::test::manifest_source;
using semantic::test::integer_handler;
using semantic::test::make_context;
using semantic::test::ScriptedHandler;
using semantic::test::show;
using Bytes = std::vector<std::uint8_t>;
using O = OwnedFieldValue;

// One subrecord to build: a signature and its raw payload bytes.
struct Sub {
    // make_record copies exactly four bytes from here, so it must point to at least four
    // characters.
    const char* sig;
    Bytes bytes;
};

// Subrecords keep the order of subs, duplicates included, and every record made here has form id
// 0x0100ABCD, which address_of_field later copies into addresses.
inline core::Record make_record(const std::vector<Sub>& subs, const char (&sig)[5] = "TEST",
                                std::uint16_t form_version = 44, std::uint32_t flags = 0) {
    std::vector<core::SubRecordData> data;
    for (const auto& s : subs) {
        core::Signature g;
        std::memcpy(g.bytes.data(), s.sig, 4);
        data.push_back({g, s.bytes});
    }
    return core::Record::from_subrecords(core::Signature(sig), flags, core::FormId(0x0100ABCD), form_version, data);
}

// Throws the open's error text, so a test that expects the open to fail calls RecordEditor::open
// directly instead.
inline RecordEditor open_editor(const semantic::SemanticContext& ctx, const core::Record& record, bool localized = false) {
    auto e = RecordEditor::open(ctx, record, localized);
    if (!e) throw std::runtime_error(e.error().to_string());
    return std::move(*e);
}

// Unsigned integers end in u, floats in f with the stream's default precision, strings are quoted,
// form ids are # and decimal, bytes are b and their count, and an absent value is ~. For example,
// a struct of 7u and 1.25 gives {7u,1.25f}.
inline std::string show(const OwnedFieldValue& v) {
    switch (v.kind()) {
        case O::Kind::Int:
            return std::to_string(*v.get_if<std::int64_t>());
        case O::Kind::Uint:
            return std::to_string(*v.get_if<std::uint64_t>()) + "u";
        case O::Kind::Float: {
            std::ostringstream s;
            s << *v.get_if<double>() << "f";
            return s.str();
        }
        case O::Kind::String:
            return "'" + *v.get_if<std::string>() + "'";
        case O::Kind::FormId:
            return "#" + std::to_string(v.get_if<O::FormId>()->form_id);
        case O::Kind::Bytes:
            return "b" + std::to_string(v.get_if<io::Bytes>()->size());
        case O::Kind::Struct:
        case O::Kind::Array: {
            const bool is_struct = v.kind() == O::Kind::Struct;
            const auto& items = is_struct ? v.get_if<O::Struct>()->members : v.get_if<O::Array>()->elements;
            std::string s = is_struct ? "{" : "[";
            // s.size() > 1 holds once an item follows the opening bracket, so commas fall only
            // between items; nested structs and arrays recurse through show.
            for (const auto& i : items) s += (s.size() > 1 ? "," : "") + show(i);
            return s + (is_struct ? "}" : "]");
        }
        case O::Kind::Absent:
            return "~";
    }
    // Reached only for a kind the switch does not name.
    return "?";
}

// Bytes as upper-case hex pairs separated by spaces ("04 00 61").
inline std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (std::uint8_t x : b) {
        if (!s.empty()) s += ' ';
        s += fmt::format("{:02X}", x);
    }
    return s;
}

// Shorthands for struct and array values built from member or element lists.
inline O st(std::vector<O> members) { return O(O::Struct{std::move(members)}); }
inline O arr(std::vector<O> items) { return O(O::Array{std::move(items)}); }

// The working record's subrecords as "SIG:hex" texts.
inline std::vector<std::string> dump(const core::WritableRecord& r) {
    std::vector<std::string> out;
    // Only signatures and payloads appear; flags, form id and form version are not part of the
    // text.
    for (const auto& s : r.subrecords) out.push_back(s.signature.to_string() + ":" + hex(s.data));
    return out;
}

// The value cache as "path#n=value" texts.
inline std::vector<std::string> dump(const ValueCache& cache) {
    std::vector<std::string> out;
    for (const auto& e : cache.entries()) {
        // Entries come in the cache's own order; occurrence counts per path, so two ITEMs give
        // ...#0 and ...#1.
        out.push_back(std::string(e.path.text()) + "#" + std::to_string(e.occurrence) + "=" + show(e.value));
    }
    return out;
}

// A built-in binding of `handler` at `path`.
inline schema::CallbackBinding built_in(std::string path, std::string callback_id, std::string handler,
                                        nlohmann::json configuration = nlohmann::json::object()) {
    // The binding names the handler by id as a built-in operation; configuration defaults to an
    // empty JSON object and is passed along as given.
    schema::CallbackBinding b;
    b.path = std::move(path);
    b.callback_id = std::move(callback_id);
    b.implementation.value =
        schema::CallbackImplementation::BuiltIn{schema::BuiltInOperation{std::move(handler), 1, std::move(configuration)}};
    return b;
}

// A context whose package gets `bindings` appended, with the handlers registered.
inline semantic::SemanticContext context_with(const std::string& source,
                                              std::vector<schema::CallbackBinding> bindings,
                                              std::vector<semantic::SharedHandler> handlers = {}) {
    // Handlers go into the registry before the package compiles; the context then takes the
    // registry by move.
    semantic::SemanticHandlerRegistry reg;
    for (auto& h : handlers) reg.register_handler(h);
    // The manifest header is prepended to source, and the given bindings are appended after any
    // the source itself compiles to, in the order given.
    auto package = semantic::test::compile_package(manifest_source() + source, [&](schema::PackagePayload& p) {
        for (auto& b : bindings) p.callback_bindings.push_back(b);
    });
    auto ctx = semantic::SemanticContext::new_with_handlers(package, semantic::DecoderRegistry::builtin(), std::move(reg));
    if (!ctx) throw std::runtime_error(ctx.error().to_string());
    return std::move(*ctx);
}

// Folds a result into one comparable string: "ok" on success, otherwise the error text.
inline std::string error_of(const SemanticResult<void>& r) { return r ? "ok" : r.error().to_string(); }

// The address a snapshot of the editor gives field `f` (one of `fields`, the editor's fields),
// with the steps appended.
inline semantic::FieldAddress address_of_field(const RecordEditor& editor, const semantic::FieldList& fields,
                                               const semantic::Field& f, std::vector<semantic::ValueStep> steps) {
    semantic::FieldAddress a;
    // Besides the field's own subrecord index, path and repeat scopes, the address is stamped with
    // the package payload hash, the structure hash of all of fields, and the record's signature
    // and form id.
    a.schema_payload_sha256 = semantic::schema_hash_hex(editor.context().package().payload_sha256());
    a.structure_hash = semantic::structure_hash(fields);
    a.record_signature = editor.record().signature.bytes;
    a.form_id = editor.record().form_id.value;
    a.subrecord_index = f.subrecord_index;
    a.subrecord_path = std::string(f.path.text());
    for (const auto& s : f.repeat_scopes) a.repeat_scopes.push_back({std::string(s.path), s.occurrence});
    a.value_steps = std::move(steps);
    return a;
}

}  // namespace orvex::edit::test

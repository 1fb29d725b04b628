// The record editor driven by fuzzed edits at the addresses of its own snapshots, under the
// built-in Skyrim SE package. Input: an options byte (bit 0: localized plugin; bits 1-2: the
// context's forced inline encoding), the record (24-byte header and the payload its size field
// asks for), then edits until the input ends. Each edit is an operation byte, a choice of a
// value from the latest snapshot (or an older one, whose address may be stale), and the bytes
// that change that value.
// Checks (see editor_session.hpp): a failed edit leaves a message and the record as it was; the
// finished record decodes as the last snapshot showed; with no edit taking effect it is the
// record the editor was opened on.
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "editor_session.hpp"

namespace {

using namespace orvex::fuzz;
using Json = nlohmann::json;

constexpr std::size_t kMaxEdits = 24;

// A value of a snapshot that carries an address, with what the by-path functions need.
struct Place {
    const Json* value;
    std::string field_path;   // the path of the subrecord field that holds it
    std::size_t occurrence;   // of that field among the fields with its path
    std::string node_path;    // the schema path of the value's own node
    bool top;                 // the field's whole value
};

void collect(const Json& value, const std::string& node_path, const Place& field, std::vector<Place>& out, int depth) {
    if (!value.is_object() || depth > 64) return;
    // The snapshot names each value's node; the path made from the parent's stands in otherwise.
    const auto named = value.find("schema_path");
    const std::string own = named != value.end() && named->is_string() ? named->get<std::string>() : node_path;
    if (value.contains("address")) out.push_back(Place{&value, field.field_path, field.occurrence, own, depth == 0});
    if (const auto f = value.find("fields"); f != value.end() && f->is_array()) {
        for (const Json& member : *f) {
            const auto v = member.find("value");
            const auto p = member.find("path");
            if (v != member.end() && p != member.end() && p->is_string()) collect(*v, p->get<std::string>(), field, out, depth + 1);
        }
    }
    if (const auto items = value.find("items"); items != value.end() && items->is_array()) {
        for (const Json& item : *items) collect(item, own + "/element", field, out, depth + 1);
    }
}

std::vector<Place> places_of(const Json& doc) {
    std::vector<Place> out;
    if (doc.is_null()) return out;
    std::map<std::string, std::size_t> seen;
    for (const Json& field : doc.at("fields")) {
        const std::string path = field.at("path").get<std::string>();
        const Place at{nullptr, path, seen[path]++, path + "/payload", true};
        collect(field.at("value"), at.node_path, at, out, 0);
    }
    return out;
}

// Text from fuzz bytes, always valid UTF-8: ASCII as itself, other bytes as characters that
// reach the encoders' edge cases (NUL, Windows-1252 gaps and mappings, texts whose Windows-1252
// bytes are UTF-8, characters outside the Basic Multilingual Plane).
std::string fuzz_text(Input& in) {
    static const std::string_view kSpecial[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xC4\x80", std::string_view("\0", 1),
                                                "\xC3\x83\xC2\xA9", "\xC2\x81", "\xC2\x80", "\xF0\x9F\x98\x80",
                                                "\xEF\xBF\xBF", "|"};
    std::string out;
    const std::size_t n = in.u8() % 24;
    for (std::size_t i = 0; i < n && !in.empty(); ++i) {
        const std::uint8_t b = in.u8();
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            out.append(kSpecial[b % std::size(kSpecial)]);
        }
    }
    return out;
}

std::int64_t fuzz_integer(Input& in, std::int64_t current) {
    static const std::int64_t kEdges[] = {0, 1, -1, 127, 128, 255, 256, -128, -129, 32767, 32768, 65535, 65536,
                                          -32769, 2147483647, 2147483648LL, 4294967295LL, 4294967296LL,
                                          std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    switch (in.u8() % 3) {
        case 0: return current + static_cast<std::int8_t>(in.u8());
        case 1: return kEdges[in.u8() % std::size(kEdges)];
        default: return static_cast<std::int64_t>(in.u64());
    }
}

Json fuzz_float(Input& in, const Json& current) {
    static const double kEdges[] = {0.0, -0.0, 1.5, 3.4028234e38, 3.4028236e38, 1e39, -1e300, 1e-45, 1.17549435e-38};
    switch (in.u8() % 4) {
        case 0: return current.is_number() ? current.get<double>() * 2 + 1 : 1.0;
        case 1: return kEdges[in.u8() % std::size(kEdges)];
        case 2: {
            static const char* const kNames[] = {"NaN", "Infinity", "-Infinity"};
            return kNames[in.u8() % 3];
        }
        default: {
            const std::uint64_t bits = in.u64();
            double d;
            std::memcpy(&d, &bits, 8);
            if (std::isfinite(d)) return d;
            return std::isnan(d) ? Json("NaN") : Json(d > 0 ? "Infinity" : "-Infinity");
        }
    }
}

// A changed copy of a snapshot's wire value; struct members and array items change in place,
// one of them at a time, or go away, or come twice.
Json mutate(const Json& value, Input& in, int depth) {
    Json out = value;
    if (!out.is_object() || !out.contains("kind")) return out;
    const std::uint8_t how = in.u8();
    if (how % 16 == 15) {
        static const char* const kKinds[] = {"int", "uint", "float", "string", "form_id", "bytes", "absent", "struct", "array"};
        out["kind"] = kKinds[in.u8() % std::size(kKinds)];
    }
    const std::string kind = out["kind"].is_string() ? out["kind"].get<std::string>() : "";
    Json& v = out["value"];
    if (kind == "int" || kind == "enum") {
        v = fuzz_integer(in, v.is_number_integer() ? v.get<std::int64_t>() : 0);
    } else if (kind == "uint" || kind == "flags" || kind == "form_id") {
        const std::int64_t n = fuzz_integer(in, v.is_number_integer() ? v.get<std::int64_t>() : 0);
        v = static_cast<std::uint64_t>(n);
    } else if (kind == "float") {
        v = fuzz_float(in, v);
    } else if (kind == "string") {
        v = fuzz_text(in);
    } else if (kind == "bytes") {
        const ByteSpan b = in.take(in.u8() % 40);
        v = Json(std::vector<std::uint8_t>(b.begin(), b.end()));
    } else if (kind == "struct" && out.contains("fields") && out["fields"].is_array() && !out["fields"].empty()) {
        Json& fields = out["fields"];
        Json& member = fields[in.u8() % fields.size()];
        if (how % 5 == 1) {
            member["value"] = Json{{"kind", "absent"}, {"value", nullptr}};
        } else if (depth < 16 && member.contains("value")) {
            member["value"] = mutate(member["value"], in, depth + 1);
        }
    } else if (kind == "array" && out.contains("items") && out["items"].is_array()) {
        Json& items = out["items"];
        const std::uint8_t what = in.u8() % 4;
        if (items.empty() || what == 0) {
            if (!items.empty()) items.push_back(items[in.u8() % items.size()]);
        } else if (what == 1) {
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(in.u8() % items.size()));
        } else if (depth < 16) {
            Json& item = items[in.u8() % items.size()];
            item = mutate(item, in, depth + 1);
        }
    }
    return out;
}

void run_edit(EditorSession& session, Input& in) {
    const std::uint8_t op = in.u8();
    const std::uint16_t pick = in.u16();
    // Mostly the latest snapshot; now and then an older one, whose addresses may be stale.
    const bool stale = op >= 0xF0;
    const std::vector<Place> places = places_of(stale ? session.older_snapshot(pick) : session.snapshot());
    if (places.empty()) return;
    const Place& at = places[pick % places.size()];
    const std::string address = at.value->at("address").dump();
    switch (op % 11) {
        case 0:
        case 1: {
            const std::string value = mutate(*at.value, in, 0).dump();
            session.edit("orvex_record_editor_set_at_json",
                         [&](OrvexRecordEditor* e) { return orvex_record_editor_set_at_json(e, address.c_str(), value.c_str()); });
            break;
        }
        case 2: {
            const std::string value = mutate(*at.value, in, 0).dump();
            session.edit("orvex_record_editor_insert_at_json",
                         [&](OrvexRecordEditor* e) { return orvex_record_editor_insert_at_json(e, address.c_str(), value.c_str()); });
            break;
        }
        case 3:
            session.edit("orvex_record_editor_remove_at_json",
                         [&](OrvexRecordEditor* e) { return orvex_record_editor_remove_at_json(e, address.c_str()); });
            break;
        case 4: {
            if (!at.top) return;
            const std::string value = mutate(*at.value, in, 0).dump();
            session.edit("orvex_record_editor_insert_json", [&](OrvexRecordEditor* e) {
                return orvex_record_editor_insert_json(e, at.field_path.c_str(), value.c_str());
            });
            break;
        }
        case 5: {
            const std::string text = fuzz_text(in);
            if (text.find('\0') != std::string::npos) return;  // a C string ends there
            session.edit("orvex_record_editor_set_string", [&](OrvexRecordEditor* e) {
                return orvex_record_editor_set_string(e, at.field_path.c_str(), at.occurrence, text.c_str());
            });
            break;
        }
        case 6: {
            const std::int64_t n = fuzz_integer(in, 0);
            const bool is_signed = (in.u8() & 1) != 0;
            session.edit("orvex_record_editor_set_i64/u64", [&](OrvexRecordEditor* e) {
                return is_signed ? orvex_record_editor_set_i64(e, at.field_path.c_str(), at.occurrence, n)
                                 : orvex_record_editor_set_u64(e, at.field_path.c_str(), at.occurrence, std::uint64_t(n));
            });
            break;
        }
        case 7: {
            const Json f = fuzz_float(in, Json());
            const double d = f.is_number() ? f.get<double>() : std::numeric_limits<double>::quiet_NaN();
            const std::uint32_t form_id = in.u32();
            const bool as_form_id = (in.u8() & 1) != 0;
            session.edit("orvex_record_editor_set_f64/form_id", [&](OrvexRecordEditor* e) {
                return as_form_id ? orvex_record_editor_set_form_id(e, at.field_path.c_str(), at.occurrence, form_id)
                                  : orvex_record_editor_set_f64(e, at.field_path.c_str(), at.occurrence, d);
            });
            break;
        }
        case 8: {
            const ByteSpan b = in.take(in.u8() % 40);
            static const std::uint8_t none = 0;
            session.edit("orvex_record_editor_set_bytes", [&](OrvexRecordEditor* e) {
                return orvex_record_editor_set_bytes(e, at.field_path.c_str(), at.occurrence, b.empty() ? &none : b.data(), b.size());
            });
            break;
        }
        case 9:
            session.edit("orvex_record_editor_remove", [&](OrvexRecordEditor* e) {
                return orvex_record_editor_remove(e, at.field_path.c_str(), at.occurrence);
            });
            break;
        default: {
            // A codec for a string, alone or with a new text.
            const std::uint32_t codec = in.u8() % 4;
            const std::string text = fuzz_text(in);
            const bool with_text = (op & 0x10) != 0 && text.find('\0') == std::string::npos;
            session.note_forced_codec();
            session.edit("orvex_record_editor_*_inline_*_at_json", [&](OrvexRecordEditor* e) {
                return with_text ? orvex_record_editor_set_inline_string_at_json(e, address.c_str(), at.node_path.c_str(), codec,
                                                                                 text.c_str())
                                 : orvex_record_editor_select_inline_encoding_at_json(e, address.c_str(), at.node_path.c_str(),
                                                                                      codec);
            });
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    edit_fuzzed_record(ByteSpan(data, size), kMaxEdits, run_edit);
    return 0;
}

/*
 * Compiles parsed schema sources into a package payload of records, callback bindings, a manifest
 * and an optional condition-function table. The Compiler parses every source up front; run() sorts
 * the top-level lines, then builds each record's node tree recursively (build, build_kind, members
 * or single_child, with `use` expanding a named definition), and binding lines met along the way
 * are stored and their configuration paths queued. Only once all records exist does run() fill the
 * manifest, whose callback counts are the binding count, check the queued paths, merge the
 * required handlers and decoders, build the condition table and number the nodes depth first.
 * Errors go through Where::fail, which callers treat as not returning. Separate functions read a
 * source directory and check an encoded container.
 */
#include "compile.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "encode.hpp"
#include "parse.hpp"
#include "schema/container.hpp"
#include "schema/registry.hpp"
#include "source.hpp"

namespace orvex::tools {

using namespace orvex::schema;
using NodeKind = SchemaNodeKind;

namespace {

// Calls `f` on each child node of `node` (const or not), in order.
template <class Node, class F>
void for_each_child(Node& node, const F& f) {
    // The kinds are tested in this order: children, alternatives, fields, variants, a subrecord's
    // payload, an array's element, then a lone child. The first match wins, and kinds with none of
    // these, such as primitives, custom nodes and references, produce no calls.
    std::visit(
        [&](auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (requires { k.children; }) {
                for (auto& c : k.children) f(c);
            } else if constexpr (requires { k.alternatives; }) {
                for (auto& c : k.alternatives) f(c);
            } else if constexpr (requires { k.fields; }) {
                for (auto& c : k.fields) f(c);
            } else if constexpr (requires { k.variants; }) {
                for (auto& c : k.variants) f(c);
            } else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) {
                f(*k.payload);
            } else if constexpr (std::is_same_v<T, NodeKind::Array>) {
                f(*k.element);
            } else if constexpr (requires { k.child; }) {
                f(*k.child);
            }
        },
        node.kind.value);
}

// ---- The compiler proper ----

class Compiler {
public:
    // Every source is parsed here, so a syntax error surfaces before run(). data_files_ keeps only
    // a reference, so the caller's vector must outlive the Compiler.
    Compiler(const std::vector<SourceFile>& sources, const std::vector<SourceFile>& data_files) : data_files_(data_files) {
        for (const SourceFile& s : sources) files_.push_back(parse_source(s.name, s.text));
    }

    // Only top-level lines are sorted here. Record bodies are built later, after every `define` is
    // known, so a record may use a definition written after it or in another file.
    PackagePayload run() {
        const Line* package = nullptr;
        const Line* conditions = nullptr;
        std::vector<const Line*> records;
        for (const auto& file : files_) {
            for (const Line& line : file) {
                const Token& head = line.tokens[0];
                if (is_word(head, "package")) {
                    // A second package block fails and names the location of the first.
                    if (package) line.where.fail(fmt::format("a second `package` block (the first is at {}:{})", package->where.file, package->where.line));
                    package = &line;
                } else if (is_word(head, "define")) {
                    if (line.tokens.size() != 2 || line.tokens[1].kind != Token::Kind::Word) line.where.fail("expected `define NAME`");
                    if (line.children.size() != 1) line.where.fail("a definition holds exactly one node line");
                    // emplace reports a duplicate definition name. The rule of exactly one node
                    // line lets later code read children[0] unchecked.
                    if (!defines_.emplace(line.tokens[1].text, &line).second)
                        line.where.fail(fmt::format("`{}` is defined twice", line.tokens[1].text));
                } else if (is_word(head, "record")) {
                    records.push_back(&line);
                } else if (is_word(head, "condition_functions")) {
                    if (conditions)
                        line.where.fail(fmt::format("a second `condition_functions` block (the first is at {}:{})", conditions->where.file,
                                                    conditions->where.line));
                    conditions = &line;
                } else {
                    line.where.fail(fmt::format("expected `package`, `record`, `define` or `condition_functions` at the top level, found {}",
                                                describe(head)));
                }
            }
        }
        // Duplicates are detected after a record is built, so the error points at the second
        // record line with that signature.
        std::set<SchemaSignature> seen;
        for (const Line* r : records) {
            payload_.records.push_back(build_record(*r));
            if (!seen.insert(payload_.records.back().signature).second)
                r->where.fail(fmt::format("record {} is defined twice", payload_.records.back().signature.to_string()));
        }
        // A missing package block has no source line to point at, so it raises a plain
        // runtime_error.
        if (!package) throw std::runtime_error("the sources hold no `package` block");
        // This must follow record building, because the manifest's callback counts are the number
        // of bindings made while building records.
        build_manifest(*package);
        // A configuration path may name a node of a record built later, so paths are checked only
        // once all records exist.
        check_configuration_paths();
        derive_requirements();
        if (conditions) payload_.condition_function_table = build_condition_table(*conditions);
        // One counter runs across all records in order: the first record's root gets 0 and the
        // next record continues from where the previous one stopped.
        SchemaNodeId next = 0;
        for (SchemaRecord& r : payload_.records) assign_ids(r.root, next);
        return std::move(payload_);
    }

private:
    // ---- Manifest ----

    void build_manifest(const Line& block) {
        SchemaManifest& m = payload_.manifest;
        if (block.tokens.size() != 1) block.where.fail("expected `package` alone on its line");
        std::set<std::string> given;
        for (const Line& line : block.children) {
            const Where& w = line.where;
            // Manifest entries are single lines; the first nested line is reported.
            if (!line.children.empty()) line.children[0].where.fail("manifest entries hold no lines");
            const std::string& key = line.tokens[0].text;
            if (line.tokens[0].kind != Token::Kind::Word) w.fail("expected a manifest field name");
            // `requires` lines may repeat and are not entered in `given`. Duplicate ids are merged
            // later by derive_requirements.
            if (key == "requires") {
                if (line.tokens.size() != 4) w.fail("expected `requires decoder|handler \"id\" VERSION`");
                const std::string id = string_of(w, line.tokens[2], "the requirement id");
                const auto version = integer_of<std::uint32_t>(w, line.tokens[3], "the minimum version");
                if (is_word(line.tokens[1], "decoder")) m.required_decoders.push_back({id, version});
                else if (is_word(line.tokens[1], "handler")) m.required_handlers.push_back({id, version});
                else w.fail("expected `requires decoder` or `requires handler`");
                continue;
            }
            if (line.tokens.size() != 2) w.fail(fmt::format("expected `{} VALUE`", key));
            // Every other field may appear at most once.
            if (!given.insert(key).second) w.fail(fmt::format("`{}` is given twice", key));
            const Token& v = line.tokens[1];
            // Maps each plain text field to its member, so all of these share one assignment path.
            static const std::map<std::string, std::string SchemaManifest::*> kTexts = {
                {"package_version", &SchemaManifest::package_version},
                {"source_repository", &SchemaManifest::source_repository},
                {"source_tag", &SchemaManifest::source_tag},
                {"source_commit", &SchemaManifest::source_commit},
                {"source_archive_sha256", &SchemaManifest::source_archive_sha256},
                {"exporter_version", &SchemaManifest::exporter_version},
                {"exporter_binary_sha256", &SchemaManifest::exporter_binary_sha256},
                {"exporter_map_sha256", &SchemaManifest::exporter_map_sha256},
                {"exporter_patch_sha256", &SchemaManifest::exporter_patch_sha256},
                {"exporter_build_sha256", &SchemaManifest::exporter_build_sha256},
                {"conversion_rules_sha256", &SchemaManifest::conversion_rules_sha256},
                {"minimum_orvex_version", &SchemaManifest::minimum_orvex_version},
                {"corpus_sha256", &SchemaManifest::corpus_sha256},
            };
            if (auto it = kTexts.find(key); it != kTexts.end()) {
                m.*(it->second) = string_of(w, v, key);
            } else if (key == "format_version") {
                m.format_version = integer_of<std::uint16_t>(w, v, key);
            } else if (key == "game") {
                auto g = v.kind == Token::Kind::Word ? schema_game_from_name(v.text) : std::nullopt;
                if (!g) w.fail(fmt::format("unknown game {}", describe(v)));
                m.game = *g;
            } else if (key == "minimum_abi_version") {
                m.minimum_abi_version = integer_of<std::uint32_t>(w, v, key);
            } else if (key == "validation_status") {
                auto s = v.kind == Token::Kind::Word ? validation_status_from_name(v.text) : std::nullopt;
                if (!s) w.fail(fmt::format("unknown validation status {}", describe(v)));
                m.validation_status = *s;
            } else if (key == "validated_records") {
                m.validated_records = integer_of<std::uint64_t>(w, v, key);
            } else if (key == "byte_coverage") {
                m.byte_coverage = float_of(w, v, key);
            } else if (key == "callbacks_total" || key == "callbacks_classified") {
                // Both counts are computed from the bindings at the end of this method, so writing
                // them in the source is rejected.
                w.fail(fmt::format("`{}` is counted from the bindings; leave it out", key));
            } else {
                w.fail(fmt::format("unknown manifest field `{}`", key));
            }
        }
        // Every field except the callback counts and `requires` must be given.
        for (std::string_view key : {"format_version", "game", "package_version", "source_repository", "source_tag",
                                     "source_commit", "source_archive_sha256", "exporter_version", "exporter_binary_sha256",
                                     "exporter_map_sha256", "exporter_patch_sha256", "exporter_build_sha256",
                                     "conversion_rules_sha256", "minimum_orvex_version", "minimum_abi_version",
                                     "validation_status", "corpus_sha256", "validated_records", "byte_coverage"})
            if (!given.contains(std::string(key))) block.where.fail(fmt::format("the package block lacks `{}`", key));
        // Both counts are set to the number of bindings, which is why records must already be
        // built.
        m.callbacks_total = m.callbacks_classified = payload_.callback_bindings.size();
    }

    // ---- The condition-function table ----

    // Builds the table from the tab-separated function list the block names (columns "index",
    // "name", "param1" .. "param3", "param1_alias" .. "param3_alias"; a header line first). A
    // parameter kind maps to the variant of the block's parameter union named by the kind's words
    // ("QuestStage": "Quest Stage") unless a `kind` line names another; a parameter is aliasable
    // when its alias column says "yes" or an `aliasable` line names it.
    ConditionFunctionTable build_condition_table(const Line& block) {
        const Where& w = block.where;
        const auto& t = block.tokens;
        // The block line must read exactly: condition_functions, a quoted file name, the word
        // parameters, `=` and a definition name, five tokens in all.
        if (t.size() != 5 || t[1].kind != Token::Kind::String || !is_word(t[2], "parameters") || t[3].kind != Token::Kind::Equals ||
            t[4].kind != Token::Kind::Word)
            w.fail("expected `condition_functions \"FILE\" parameters=DEFINITION`");
        // A variant's position in this list is the number stored for a parameter. It matches the
        // union's built order because binding lines are skipped in both.
        const std::vector<std::string> variants = union_variant_names(w, t[4].text);
        auto variant_named = [&](const Where& at, const std::string& name) -> std::uint16_t {
            auto it = std::find(variants.begin(), variants.end(), name);
            if (it == variants.end()) at.fail(fmt::format("`{}` is no variant of {}", name, t[4].text));
            return std::uint16_t(it - variants.begin());
        };

        ConditionFunctionTable table;
        // kind_names overrides the variant a parameter kind maps to. aliasable holds (function
        // index, zero-based parameter) pairs with their source line for errors. fixed holds full
        // three-variant overrides per function index.
        std::map<std::string, std::string> kind_names;
        std::map<std::pair<std::int32_t, std::size_t>, const Where*> aliasable;
        std::map<std::int32_t, std::pair<const Where*, std::array<std::uint16_t, 3>>> fixed;
        for (const Line& l : block.children) {
            const Where& lw = l.where;
            const auto& lt = l.tokens;
            if (!l.children.empty()) l.children[0].where.fail("condition-function entries hold no lines");
            if (is_word(lt[0], "kind") && lt.size() == 3 && lt[1].kind == Token::Kind::Word) {
                kind_names[lt[1].text] = string_of(lw, lt[2], "the variant name");
            } else if ((is_word(lt[0], "alias") || is_word(lt[0], "packdata")) && lt.size() == 2) {
                const std::uint16_t v = variant_named(lw, string_of(lw, lt[1], "the variant name"));
                (is_word(lt[0], "alias") ? table.alias_variant : table.packdata_variant) = v;
            } else if (is_word(lt[0], "aliasable") && lt.size() == 3) {
                const auto parameter = integer_of<std::uint8_t>(lw, lt[2], "the parameter");
                // The parameter is written from 1 to 3 and stored zero-based, so `aliasable 12 2`
                // keys (12, 1).
                if (parameter < 1 || parameter > 3) lw.fail("the parameter is 1, 2 or 3");
                aliasable.emplace(std::pair{integer_of<std::int32_t>(lw, lt[1], "the function index"), std::size_t(parameter - 1)}, &lw);
            } else if (is_word(lt[0], "parameters") && lt.size() == 5) {
                std::array<std::uint16_t, 3> v{};
                for (std::size_t i = 0; i < 3; ++i) v[i] = variant_named(lw, string_of(lw, lt[i + 2], "the variant name"));
                // A later `parameters` line for the same function index replaces an earlier one.
                fixed[integer_of<std::int32_t>(lw, lt[1], "the function index")] = {&lw, v};
            } else {
                lw.fail("expected `kind KIND \"Variant\"`, `alias \"Variant\"`, `packdata \"Variant\"`, `aliasable INDEX PARAMETER` or "
                        "`parameters INDEX \"Variant\" \"Variant\" \"Variant\"`");
            }
        }

        const SourceFile& file = data_file(w, t[1].text);
        std::size_t line_number = 0;
        std::map<std::string, std::size_t> columns;
        std::vector<std::string> cells;
        auto cell = [&](const std::string& column) -> const std::string& { return cells[columns.at(column)]; };
        // Splits the file on '\n' by hand. An unterminated last line still counts, and line_number
        // is one-based for error locations.
        for (std::size_t begin = 0; begin < file.text.size();) {
            std::size_t end = file.text.find('\n', begin);
            if (end == std::string::npos) end = file.text.size();
            std::string_view text(file.text.data() + begin, end - begin);
            begin = end + 1;
            ++line_number;
            // Strips a carriage return so files with CRLF line ends give the same cells.
            if (text.ends_with('\r')) text.remove_suffix(1);
            const Where lw{file.name, line_number};
            cells.clear();
            // Splits on tabs. "a\tb" gives "a" and "b", an empty line gives one empty cell, and a
            // trailing tab gives a final empty cell.
            for (std::size_t from = 0;;) {
                const std::size_t tab = text.find('\t', from);
                cells.emplace_back(text.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
                if (tab == std::string_view::npos) break;
                from = tab + 1;
            }
            // The first line is the header. A repeated column name keeps its first position, and
            // extra columns are allowed.
            if (line_number == 1) {
                for (std::size_t i = 0; i < cells.size(); ++i) columns.emplace(cells[i], i);
                for (const char* c : {"index", "name", "param1", "param2", "param3", "param1_alias", "param2_alias", "param3_alias"})
                    if (!columns.contains(c)) lw.fail(fmt::format("the header line lacks the column `{}`", c));
                continue;
            }
            // Blank lines after the header are skipped.
            if (text.empty()) continue;
            // Rows may have more cells than the header but not fewer, so cell() below stays in
            // range.
            if (cells.size() < columns.size()) lw.fail(fmt::format("expected {} tab-separated columns, found {}", columns.size(), cells.size()));
            ConditionFunction f;
            auto index = parse_integer<std::int32_t>(cell("index"));
            if (!index) lw.fail(fmt::format("the function index `{}` is not an integer", cell("index")));
            f.index = *index;
            f.name = cell("name");
            for (std::size_t p = 0; p < 3; ++p) {
                const std::string param = fmt::format("param{}", p + 1);
                const std::string& kind = cell(param);
                auto named = kind_names.find(kind);
                // A `kind` line wins. Otherwise the kind's words are used, so "QuestStage" must
                // match a variant named "Quest Stage".
                const std::string variant = named != kind_names.end() ? named->second : words_of(kind);
                auto it = std::find(variants.begin(), variants.end(), variant);
                if (it == variants.end())
                    lw.fail(fmt::format("parameter kind `{}` of {} maps to no variant of {} (`{}`)", kind, f.name, t[4].text, variant));
                f.parameter_variants[p] = std::uint16_t(it - variants.begin());
                const std::string& alias = cell(param + "_alias");
                if (alias != "yes" && alias != "no" && alias != "maybe" && alias != "-")
                    lw.fail(fmt::format("the alias column of {} is `{}`, not yes, no, maybe or -", param, alias));
                // Erasing marks the `aliasable` line as used. Entries left over at the end name
                // functions or parameters the file lacks.
                const bool listed = aliasable.erase({f.index, p}) > 0;
                // "maybe" and "-" count as not aliasable unless an `aliasable` line lists the
                // parameter.
                f.aliasable_parameters[p] = alias == "yes" || listed;
            }
            // A fixed override replaces the three variants from the file, but each file kind must
            // still map to a variant first. The alias flags already computed are kept.
            if (auto it = fixed.find(f.index); it != fixed.end()) {
                f.parameter_variants = it->second.second;
                fixed.erase(it);
            }
            table.functions.push_back(std::move(f));
        }
        // columns stays empty only when the file has no lines at all, since the loop never runs on
        // empty text.
        if (columns.empty()) Where{file.name, 1}.fail("the function list is empty; it needs a header line");
        // Leftover entries are reported starting with the smallest (function, parameter) key, with
        // the parameter shown one-based again.
        if (!aliasable.empty())
            aliasable.begin()->second->fail(fmt::format("`aliasable {} {}` names a parameter the function list lacks",
                                                        aliasable.begin()->first.first, aliasable.begin()->first.second + 1));
        if (!fixed.empty()) fixed.begin()->second.first->fail(fmt::format("function {} is not in {}", fixed.begin()->first, file.name));
        return table;
    }

    // The names of the variants of the union a definition holds, in order.
    std::vector<std::string> union_variant_names(const Where& w, const std::string& define) {
        auto it = defines_.find(define);
        if (it == defines_.end()) w.fail(fmt::format("`{}` is not defined", define));
        // children[0] exists because run() requires a definition to hold exactly one node line.
        const Line& body = it->second->children[0];
        if (!is_word(body.tokens[0], "union")) body.where.fail(fmt::format("`{}` must hold a union to number condition parameters", define));
        std::vector<std::string> names;
        for (const Line& l : body.children) {
            // Binding lines are skipped so they do not count as variants, as build() filters them
            // out before members() numbers the variants.
            if (is_word(l.tokens[0], "bind")) continue;
            NodeLine m = parse_node_line(l.where, l.tokens, 0);
            names.push_back(member_name(m));
        }
        return names;
    }

    // A kind name's words: "QuestStage" is "Quest Stage", "VATSValueParam" "VATS Value Param".
    static std::string words_of(std::string_view kind) {
        // ASCII only. A space goes before an uppercase letter that follows a lowercase one, or
        // that ends a run of capitals before a lowercase letter. In "VATSValueParam", the 'V' of
        // "Value" follows 'S' and precedes 'a', giving "VATS Value Param".
        auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
        auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
        std::string out;
        for (std::size_t i = 0; i < kind.size(); ++i) {
            if (i > 0 && upper(kind[i]) && (lower(kind[i - 1]) || (upper(kind[i - 1]) && i + 1 < kind.size() && lower(kind[i + 1]))))
                out.push_back(' ');
            out.push_back(kind[i]);
        }
        return out;
    }

    // The data file a block names: its name relative to the source directory.
    const SourceFile& data_file(const Where& w, const std::string& name) {
        // Matches the exact name or a path ending in "/name". read_source_directory stores full
        // paths, so the suffix form is what usually matches, and the first match in file order
        // wins.
        for (const SourceFile& f : data_files_)
            if (f.name == name || f.name.ends_with("/" + name)) return f;
        w.fail(fmt::format("no data file `{}` beside the sources", name));
    }

    // ---- Records and nodes ----

    SchemaRecord build_record(const Line& line) {
        const Where& w = line.where;
        // A record line needs at least a signature and a quoted name.
        if (line.tokens.size() < 3 || line.tokens[2].kind != Token::Kind::String) w.fail("expected `record SIG \"Name\"`");
        SchemaRecord r;
        r.signature = signature_of(w, line.tokens[1]);
        r.name = line.tokens[2].text;
        // The root is a sequence of the record's lines, or an unordered group of them when the
        // record line ends in `unordered`; attributes on the record line apply to it.
        NodeLine root = parse_node_line(w, line.tokens, 0);
        // The record's own line is parsed like a node line, with the signature word as the first
        // positional. A second positional may only be `unordered`, which makes the root an
        // unordered group.
        root.keyword = "sequence";
        if (root.positional.size() > 1) {
            if (root.positional.size() > 2 || !is_word(*root.positional[1], "unordered"))
                w.fail(fmt::format("unexpected {} after the record's name (only `unordered`)", describe(*root.positional.back())));
            root.keyword = "unordered";
        }
        // The positionals are cleared so build() does not reject them on a sequence or unordered
        // node.
        root.positional.clear();
        PathStack stack;
        // The root's path is the bare signature, such as "QUST", which check_configuration_paths
        // later matches against a path's first segment.
        r.root = build(root, pointers(line.children), r.signature.to_string(), r.name, stack);
        return r;
    }

    // Lines holds pointers into the given vector, which must outlive the result. Here they point
    // into files_.
    static Lines pointers(const std::vector<Line>& lines) {
        Lines out;
        for (const Line& l : lines) out.push_back(&l);
        return out;
    }

    // Builds the node written by `n` at `path`. `lines` are the lines under it (for a line with an
    // inline child, the lines under the innermost node).
    SchemaNode build(NodeLine& n, const Lines& lines, const std::string& path, const std::string& default_name,
                     PathStack& stack) {
        // `use` is expanded before a node is made, so the definition's body produces the node
        // itself.
        if (n.keyword == "use") return build_use(n, lines, path, default_name, stack);

        SchemaNode node;
        node.path = path;
        node.name = n.name.value_or(default_name);
        // The path stack lets conditions and relative configuration paths resolve against
        // enclosing nodes. It is popped once the kind is built.
        stack.push_back(path);
        node.required = n.flag("required");
        if (const Token* p = n.value("priority")) {
            auto prio = p->kind == Token::Kind::Word ? conflict_priority_from_name(p->text) : std::nullopt;
            if (!prio) n.where.fail(fmt::format("unknown conflict priority {}", describe(*p)));
            node.conflict_priority = *prio;
        }
        // The condition is parsed with the stack in place, so it can refer to nodes relative to
        // this one.
        if (const Token* c = n.value("if")) node.condition = parse_expression(n.where, *c, stack);

        // Binding lines attach to the node a line starts with; the other lines below it belong to
        // the last node written on it (members, values), so with an inline child they go there.
        Lines children;
        // Bindings attach to this node's path. All other lines are passed on as children, reaching
        // an inline child if there is one.
        for (const Line* l : lines) {
            if (is_word(l->tokens[0], "bind")) bind(*l, path, stack);
            else children.push_back(l);
        }
        // Only subrecord, bytes and unused take a positional after the keyword.
        if (!n.positional.empty() && n.keyword != "subrecord" && n.keyword != "bytes" && n.keyword != "unused")
            n.where.fail(fmt::format("unexpected {} after `{}`", describe(*n.positional[0]), n.keyword));
        // Only enum, flags and formid take an argument in parentheses.
        if (n.argument && n.keyword != "enum" && n.keyword != "flags" && n.keyword != "formid")
            n.where.fail(fmt::format("`{}` takes no argument in parentheses", n.keyword));
        // build_kind reads this node's path from stack.back(), so it must run while the path is
        // still pushed.
        node.kind = build_kind(n, children, node.name, stack);
        n.finish();
        stack.pop_back();
        return node;
    }

    SchemaNode build_use(NodeLine& n, const Lines& lines, const std::string& path, const std::string& default_name,
                         PathStack& stack) {
        // The single positional is the definition name, as in `use NAME`.
        if (n.positional.size() != 1) n.where.fail("expected `use NAME`");
        const std::string& name = n.positional[0]->text;
        auto it = defines_.find(name);
        if (it == defines_.end()) n.where.fail(fmt::format("`{}` is not defined", name));
        // expanding_ holds the definitions being expanded, so a definition that reaches itself
        // directly or through another fails instead of recursing without end.
        if (std::find(expanding_.begin(), expanding_.end(), name) != expanding_.end())
            n.where.fail(fmt::format("`{}` uses itself", name));
        if (n.inline_child) n.where.fail("`use` takes no inline child");
        const Line& def = *it->second;
        const Line& body = def.children[0];
        NodeLine t = parse_node_line(body.where, body.tokens, 0);
        // The use site may rename the node and add the node's own attributes.
        if (n.name) t.name = n.name;
        for (Attribute& a : n.attributes) {
            if (a.name != "required" && a.name != "priority" && a.name != "if")
                n.where.fail(fmt::format("`use` takes only `required`, `priority=` and `if=`, not `{}`", a.name));
            // A use-site attribute replaces any attribute of the same name in the definition, so
            // `required` or `priority=` set here wins.
            std::erase_if(t.attributes, [&](const Attribute& x) { return x.name == a.name; });
            t.attributes.push_back(a);
        }
        // The body comes from the definition, so only bindings may be added under a use.
        for (const Line* l : lines)
            if (!is_word(l->tokens[0], "bind")) l->where.fail("only `bind` lines may stand under `use`");
        expanding_.push_back(name);
        // The template's own lines, then the use site's bindings.
        Lines all = pointers(body.children);
        all.insert(all.end(), lines.begin(), lines.end());
        SchemaNode node = build(t, all, path, default_name, stack);
        expanding_.pop_back();
        return node;
    }

    // Children of a list kind: every line a member at "path/i:name" (or "path/variants/i:name").
    std::vector<SchemaNode> members(const Lines& lines, const std::string& prefix, PathStack& stack) {
        std::vector<SchemaNode> out;
        for (const Line* l : lines) {
            NodeLine m = parse_node_line(l->where, l->tokens, 0);
            std::string name = member_name(m);
            out.push_back(build_line(m, *l, fmt::format("{}{}:{}", prefix, out.size(), name), name, stack));
        }
        return out;
    }

    // A member's name: its own, or for `use` the definition's.
    std::string member_name(NodeLine& m) {
        // An explicit name wins. For `use`, the name comes from the definition's node line,
        // followed through nested uses.
        if (m.name) return *m.name;
        if (m.keyword == "use" && m.positional.size() == 1) {
            auto it = defines_.find(m.positional[0]->text);
            if (it == defines_.end()) m.where.fail(fmt::format("`{}` is not defined", m.positional[0]->text));
            NodeLine t = parse_node_line(it->second->children[0].where, it->second->children[0].tokens, 0);
            if (t.name) return *t.name;
            // name_depth_ counts nested lookups. More lookups than there are definitions can only
            // mean a cycle, and the count is reset once a name is found.
            if (++name_depth_ > defines_.size()) m.where.fail(fmt::format("`{}` uses itself", m.positional[0]->text));
            std::string name = member_name(t);
            name_depth_ = 0;
            return name;
        }
        // fail does not return, so no value follows.
        m.where.fail("this member needs a name (a quoted string)");
    }

    // Builds a node written on its own line: the line's children go to the innermost inline node.
    SchemaNode build_line(NodeLine& n, const Line& line, const std::string& path, const std::string& default_name,
                          PathStack& stack) {
        return build(n, pointers(line.children), path, default_name, stack);
    }

    // The single child of subrecord, array, repeat, compressed and terminated: the inline node
    // after `:`, or the one line under it.
    SchemaNode single_child(NodeLine& n, const Lines& lines, const std::string& path, const std::string& default_name,
                            PathStack& stack) {
        // An inline child receives the lines below as well, so nested members written under the
        // line reach the innermost node.
        if (n.inline_child) return build(*n.inline_child, lines, path, default_name, stack);
        if (lines.size() != 1)
            n.where.fail(fmt::format("`{}` holds exactly one node: write it after `:` or on one line below", n.keyword));
        NodeLine c = parse_node_line(lines[0]->where, lines[0]->tokens, 0);
        return build_line(c, *lines[0], path, default_name, stack);
    }

    SchemaNodeKind build_kind(NodeLine& n, const Lines& lines, const std::string& name, PathStack& stack) {
        // This is the path build() pushed for this node.
        const std::string& path = stack.back();
        const std::string& kw = n.keyword;
        // Sequence, unordered, choice and struct differ only in the type that holds the members.
        // Each takes its members from the lines below, never inline.
        auto list_kind = [&]<class T>(std::string prefix) {
            if (n.inline_child) n.where.fail(fmt::format("`{}` takes its members on the lines below", kw));
            return SchemaNodeKind{T{members(lines, path + prefix, stack)}};
        };
        if (kw == "sequence") return list_kind.operator()<NodeKind::Sequence>("/");
        if (kw == "unordered") return list_kind.operator()<NodeKind::Unordered>("/");
        if (kw == "choice") return list_kind.operator()<NodeKind::Choice>("/");
        if (kw == "struct") return list_kind.operator()<NodeKind::Struct>("/");
        if (kw == "selected_choice") {
            UnionSelector sel = parse_selector(n, stack);
            // A selected choice numbers its members "P/i:name", while a union uses
            // "P/variants/i:name", as the tests' "Value/variants/1:Object" shows.
            return SchemaNodeKind{NodeKind::SelectedChoice{std::move(sel), members(lines, path + "/", stack)}};
        }
        if (kw == "union") {
            UnionSelector sel = parse_selector(n, stack);
            return SchemaNodeKind{NodeKind::Union{std::move(sel), members(lines, path + "/variants/", stack)}};
        }
        if (kw == "optional_struct") {
            const Token* from = n.value("from");
            // `from` gives the index of the first member that may be missing.
            if (!from) n.where.fail("`optional_struct` needs `from=N`, the first member that may be missing");
            const auto f = integer_of<std::uint32_t>(n.where, *from, "`from`");
            return SchemaNodeKind{NodeKind::OptionalStruct{members(lines, path + "/", stack), f}};
        }
        if (kw == "repeat") {
            NodeKind::Repeat r;
            if (const Token* v = n.value("min")) r.minimum = integer_of<std::uint32_t>(n.where, *v, "`min`");
            if (const Token* v = n.value("max")) r.maximum = integer_of<std::uint32_t>(n.where, *v, "`max`");
            // A repeat's single child sits at index 0, as in
            // "INFO/10:Conditions/repeat/0:Condition". The name comes from the child's line or a
            // `use` definition, else from the repeat.
            const std::string child_name = child_name_of(n, lines, name);
            r.child = single_child(n, lines, path + "/repeat/0:" + child_name, child_name, stack);
            return SchemaNodeKind{std::move(r)};
        }
        if (kw == "subrecord") {
            // A signature with bytes a word cannot hold (IMAD's "\x00IAD") is written as the
            // attribute `signature="..."` in place of the word.
            const Token* quoted = n.value("signature");
            // Exactly one way of giving the signature: a word, or the `signature=` attribute with
            // no word.
            if (n.positional.size() != (quoted ? 0u : 1u)) n.where.fail("expected `subrecord SIG \"Name\"`");
            NodeKind::Subrecord s;
            if (quoted) {
                const std::string text = string_of(n.where, *quoted, "`signature`");
                // The size is counted after string escapes are decoded, so "\x05IAD" is four bytes
                // and "\x05IA" three, which fails.
                if (text.size() != 4) n.where.fail("a quoted signature is four bytes");
                for (std::size_t i = 0; i < 4; ++i) s.signature.bytes[i] = std::uint8_t(text[i]);
            } else {
                s.signature = signature_of(n.where, *n.positional[0]);
            }
            // The payload path is the subrecord's path plus "/payload", and the payload inherits
            // the subrecord's name unless its line gives one.
            s.payload = single_child(n, lines, path + "/payload", name, stack);
            return SchemaNodeKind{std::move(s)};
        }
        if (kw == "array") {
            NodeKind::Array a;
            a.count = parse_count(n, stack);
            a.element = single_child(n, lines, path + "/element", name, stack);
            return SchemaNodeKind{std::move(a)};
        }
        if (kw == "compressed") {
            const Token* alg = n.value("algorithm");
            if (!alg) n.where.fail("`compressed` needs `algorithm=\"...\"`");
            std::string algorithm = string_of(n.where, *alg, "`algorithm`");
            // Compressed and terminated nodes both put their child at "P/child".
            return SchemaNodeKind{NodeKind::Compressed{std::move(algorithm), single_child(n, lines, path + "/child", name, stack)}};
        }
        if (kw == "terminated") {
            const Token* t = n.value("terminator");
            if (!t) n.where.fail("`terminated` needs `terminator=N`");
            const auto term = integer_of<std::uint8_t>(n.where, *t, "`terminator`");
            return SchemaNodeKind{NodeKind::Terminated{term, single_child(n, lines, path + "/child", name, stack)}};
        }
        if (kw == "custom") {
            const Token* d = n.value("decoder");
            if (!d) n.where.fail("`custom` needs `decoder=\"...\"`");
            NodeKind::Custom c{string_of(n.where, *d, "`decoder`"), nullptr};
            if (const Token* cfg = n.value("config")) c.configuration = json_of(n.where, *cfg);
            // Custom and reference nodes are leaves and take no lines below them.
            no_children(n, lines);
            return SchemaNodeKind{std::move(c)};
        }
        if (kw == "reference") {
            const Token* t = n.value("target");
            if (!t) n.where.fail("`reference` needs `target=\"path\"`");
            std::string target = string_of(n.where, *t, "`target`");
            no_children(n, lines);
            return SchemaNodeKind{NodeKind::Reference{std::move(target)}};
        }
        // Any other keyword is taken as a primitive type and parsed from the line and its lines.
        return SchemaNodeKind{NodeKind::Primitive{parse_primitive(n, lines)}};
    }

    // A repeat's child is named by its own line, else after the repeat.
    std::string child_name_of(NodeLine& n, const Lines& lines, const std::string& fallback) {
        if (n.inline_child) return n.inline_child->name.value_or(fallback);
        if (lines.size() == 1) {
            NodeLine c = parse_node_line(lines[0]->where, lines[0]->tokens, 0);
            if (c.name) return *c.name;
            // A `use` child without its own name takes the definition's.
            if (c.keyword == "use") return member_name(c);
        }
        return fallback;
    }

    // ---- Bindings ----

    void bind(const Line& l, const std::string& path, PathStack& stack) {
        const Where& w = l.where;
        const auto& t = l.tokens;
        if (!l.children.empty()) l.children[0].where.fail("a binding holds no lines");
        if (t.size() < 3) w.fail("expected `bind \"callback id\" IMPLEMENTATION`");
        CallbackBinding b;
        b.path = path;
        b.callback_id = string_of(w, t[1], "the callback id");
        std::vector<const Token*> args;
        // True when token i is the given word followed by `=` and a value token. The i + 2 < size
        // check keeps the value in range.
        auto attribute = [&](std::size_t i, std::string_view name) {
            return t[i].kind == Token::Kind::Word && t[i].text == name && i + 2 < t.size() && t[i + 1].kind == Token::Kind::Equals;
        };
        // Arguments start after the callback id and kind. `slot=` and `at=` may stand anywhere
        // among them and are removed from the positional arguments.
        for (std::size_t i = 3; i < t.size(); ++i) {
            if (attribute(i, "slot")) {
                b.callback_slot = integer_of<std::uint32_t>(w, t[i + 2], "the slot");
                i += 2;
            } else if (attribute(i, "at")) {
                b.path = descendant_path(w, string_of(w, t[i + 2], "`at`"), path);
                i += 2;
            } else {
                args.push_back(&t[i]);
            }
        }
        using C = CallbackImplementation;
        // A kind that is not a word becomes "", which falls through to the unknown-kind error.
        const std::string kind = t[2].kind == Token::Kind::Word ? t[2].text : "";
        auto arity = [&](std::size_t lo, std::size_t hi) {
            if (args.size() < lo || args.size() > hi) w.fail(fmt::format("wrong number of arguments for `{}`", kind));
        };
        if (kind == "declarative") {
            arity(1, 1);
            b.implementation.value = C::Declarative{parse_expression(w, *args[0], stack)};
        } else if (kind == "built_in") {
            arity(2, 3);
            // A built-in takes an operation id, a minimum version and an optional JSON
            // configuration. The configuration defaults to an empty object, which dumps as "{}".
            BuiltInOperation op{string_of(w, *args[0], "the operation id"), integer_of<std::uint32_t>(w, *args[1], "the version"),
                                nlohmann::json::object()};
            if (args.size() == 3) op.configuration = json_of(w, *args[2]);
            // Relative node paths inside the configuration are resolved now, while the stack still
            // describes where the binding stands.
            resolve_configuration_paths(w, op.configuration, stack, path);
            b.implementation.value = C::BuiltIn{std::move(op)};
        } else if (kind == "payload_decoder") {
            arity(2, 2);
            b.implementation.value = C::PayloadDecoder{string_of(w, *args[0], "the decoder id"), integer_of<std::uint32_t>(w, *args[1], "the version")};
        } else if (kind == "custom_handler") {
            arity(2, 2);
            b.implementation.value = C::CustomHandler{string_of(w, *args[0], "the handler id"), integer_of<std::uint32_t>(w, *args[1], "the version")};
        } else if (kind == "user_interface_only") {
            arity(0, 0);
            b.implementation.value = C::UserInterfaceOnly{};
        } else {
            w.fail(fmt::format("unknown binding kind {} (declarative, built_in, payload_decoder, custom_handler, user_interface_only)", describe(t[2])));
        }
        // The fingerprint is the SHA-256 hex of the encoded implementation, so bindings with
        // identical implementations share one fingerprint.
        b.implementation_fingerprint = implementation_fingerprint(b.implementation);
        payload_.callback_bindings.push_back(std::move(b));
    }

    // `at="./x"` binds a node below the line's own (a variant of a shared union, say), so that
    // each use of a definition can bind its own way; whether the node exists is checked with the
    // configuration paths.
    std::string descendant_path(const Where& w, const std::string& at, const std::string& path) {
        // `at` must start with "./" and name something after it. A bare "./" is rejected.
        if (!at.starts_with("./") || at.size() == 2) w.fail(fmt::format("`at` names a node below the binding's own as `./path`, not `{}`", at));
        // substr(1) keeps the slash, so "./x" at path "P" becomes "P/x".
        std::string resolved = path + at.substr(1);
        configuration_paths_.push_back({w, "at", resolved});
        return resolved;
    }

    // Configuration texts under keys ending "_path" name nodes of the binding's record; a shared
    // definition writes them relative to the bound node ("./", "../", "."), resolved here where
    // the definition is used. Whether the node exists is checked once every record is built.
    struct ConfigurationPath {
        Where where;
        std::string key;
        std::string path;
    };

    // Any key longer than five characters ending in "_path", such as "run_on_path", names a node.
    // A key of just "_path" does not.
    static bool names_a_node(std::string_view key) {
        return key.size() > 5 && key.ends_with("_path");
    }

    // Arrays and objects are walked recursively. A string under a node-naming key is rewritten in
    // place with its resolved path and queued for checking.
    void resolve_configuration_paths(const Where& w, nlohmann::json& j, const PathStack& stack, const std::string& path) {
        if (j.is_array()) {
            for (auto& e : j) resolve_configuration_paths(w, e, stack, path);
            return;
        }
        if (!j.is_object()) return;
        for (auto it = j.begin(); it != j.end(); ++it) {
            // A non-string value under a "_path" key is walked like any other value.
            if (names_a_node(it.key()) && it.value().is_string()) {
                std::string resolved = resolve_relative_path(w, it.value().get<std::string>(), stack,
                                                             fmt::format("configuration path `{}` of the binding at {}:", it.key(), path));
                configuration_paths_.push_back({w, it.key(), resolved});
                it.value() = std::move(resolved);
            } else {
                resolve_configuration_paths(w, it.value(), stack, path);
            }
        }
    }

    void check_configuration_paths() const {
        for (const ConfigurationPath& p : configuration_paths_) {
            // The record is found by the path's first segment, such as "INFO" in "INFO/10:...",
            // and then the whole path must exist below that record's root.
            const std::string_view root = std::string_view(p.path).substr(0, p.path.find('/'));
            const auto r = std::find_if(payload_.records.begin(), payload_.records.end(),
                                        [&](const SchemaRecord& rec) { return rec.root.path == root; });
            if (r == payload_.records.end() || find_node(r->root, p.path) == nullptr)
                p.where.fail(p.key == "at" ? fmt::format("`at` names no node: `{}`", p.path)
                                           : fmt::format("configuration path `{}` names no node: `{}`", p.key, p.path));
        }
    }

    // The manifest requires every handler and payload decoder the bindings name, at the highest
    // version asked; `requires` lines may add more (the decoders of custom nodes, say).
    void derive_requirements() {
        // Explicit `requires` lines and the bindings are merged by id, keeping the highest version
        // asked for.
        SchemaManifest& m = payload_.manifest;
        std::map<std::string, std::uint32_t> handlers, decoders;
        auto need = [](std::map<std::string, std::uint32_t>& map, const std::string& id, std::uint32_t version) {
            auto [it, fresh] = map.try_emplace(id, version);
            if (!fresh) it->second = std::max(it->second, version);
        };
        for (const auto& h : m.required_handlers) need(handlers, h.id, h.minimum_version);
        for (const auto& d : m.required_decoders) need(decoders, d.id, d.minimum_version);
        for (const CallbackBinding& b : payload_.callback_bindings) {
            using C = CallbackImplementation;
            // Built-in operations and custom handlers both count as handlers. Declarative and
            // interface-only bindings need nothing.
            if (const auto* op = b.implementation.get_if<C::BuiltIn>()) need(handlers, op->operation.id, op->operation.minimum_version);
            else if (const auto* h = b.implementation.get_if<C::CustomHandler>()) need(handlers, h->handler, h->minimum_handler_version);
            else if (const auto* d = b.implementation.get_if<C::PayloadDecoder>()) need(decoders, d->decoder, d->minimum_decoder_version);
        }
        // The lists are rebuilt from the maps, so they end up sorted by id with no duplicates.
        m.required_handlers.clear();
        for (const auto& [id, version] : handlers) m.required_handlers.push_back({id, version});
        m.required_decoders.clear();
        for (const auto& [id, version] : decoders) m.required_decoders.push_back({id, version});
    }

    static std::string implementation_fingerprint(const CallbackImplementation& impl) {
        return sha256_hex(encode_implementation(impl));
    }

    // ---- Ids: depth first, each node before its children ----

    static void assign_ids(SchemaNode& node, SchemaNodeId& next) {
        // Pre-order numbering: a node's id is smaller than every id in its subtree, and siblings
        // are numbered in child order.
        node.id = next++;
        for_each_child(node, [&](SchemaNode& child) { assign_ids(child, next); });
    }

    // Borrowed from the caller of compile_sources.
    const std::vector<SourceFile>& data_files_;
    // Collected while bindings are made and checked in run() after all records exist.
    std::vector<ConfigurationPath> configuration_paths_;
    // Owns the parsed lines. defines_ and every Lines vector point into them, so the lines must
    // not move once parsed.
    std::vector<std::vector<Line>> files_;
    std::map<std::string, const Line*> defines_;
    // The definitions currently being expanded, innermost last, used to catch a definition that
    // uses itself.
    std::vector<std::string> expanding_;
    std::size_t name_depth_ = 0;
    // run() moves this out, so a Compiler gives one result.
    PackagePayload payload_;
};

}  // namespace

PackagePayload compile_sources(const std::vector<SourceFile>& sources, const std::vector<SourceFile>& data_files) {
    // A temporary Compiler lives only for this call, so the borrowed data files stay valid
    // throughout.
    return Compiler(sources, data_files).run();
}

SourceSet read_source_directory(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, fs::path>> paths;
    // Walks the directory recursively and keeps regular ".schema" and ".tsv" files.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".schema" || ext == ".tsv")) paths.emplace_back(fs::relative(e.path(), dir).generic_string(), e.path());
    }
    // Sorting by relative path, written with '/', fixes the order files are compiled in and
    // duplicates are reported in.
    std::sort(paths.begin(), paths.end());
    SourceSet out;
    for (const auto& [relative, p] : paths) {
        // The file is read in binary so bytes come through unchanged; the condition-table reader
        // strips carriage returns itself.
        std::ifstream in(p, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + p.string());
        std::ostringstream text;
        text << in.rdbuf();
        (p.extension() == ".schema" ? out.sources : out.data_files).push_back({p.string(), text.str()});
    }
    return out;
}

std::optional<std::string> check_container(const std::vector<std::uint8_t>& container) {
    // Decodes the encoded container under default limits. The error's text is returned, or nullopt
    // when decoding succeeds.
    auto package = schema::SchemaPackage::from_bytes_with_limits(container, schema::SchemaLimits{});
    if (!package) return package.error().to_string();
    return std::nullopt;
}

}  // namespace orvex::tools

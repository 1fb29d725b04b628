// The navmesh and link handlers over values the decoder made from small records, so that they meet
// the decoder's shapes (member paths, element values, scopes).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compile.hpp"
#include "handler_call.hpp"
#include "handlers/present/links.hpp"
#include "navmesh_fixture.hpp"
#include "semantic/context.hpp"
#include "semantic/view.hpp"

namespace orvex::handlers {
namespace {

using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::LinkTarget;
using K = semantic::InvocationKind;
using test::Bytes;

// One record decoded under a package compiled from source, with the built-in handlers.
struct Decoded {
    semantic::SemanticContext context;
    std::vector<std::pair<std::string, Bytes>> data;
    core::Record record;
    std::vector<semantic::Field> fields;

    static semantic::SemanticContext make_context(const std::string& source) {
        auto payload = tools::compile_sources({tools::SourceFile{"test.schema", source}});
        auto ctx = semantic::SemanticContext::new_with_handlers(
            schema::SchemaPackage::from_payload(std::move(payload), schema::Sha256Digest{}), semantic::DecoderRegistry::builtin(),
            semantic::SemanticHandlerRegistry::builtin());
        if (!ctx) throw std::runtime_error(ctx.error().to_string());
        return std::move(*ctx);
    }
    static core::Record make_record(const char (&sig)[5], std::uint32_t form_id,
                                    const std::vector<std::pair<std::string, Bytes>>& subs) {
        std::vector<core::SubRecordData> list;
        for (const auto& [s, b] : subs) list.push_back({testing::sig(s), b});
        return core::Record::from_subrecords(core::Signature(sig), 0, core::FormId(form_id), 44, list);
    }

    Decoded(const std::string& source, const char (&sig)[5], std::uint32_t form_id, std::vector<std::pair<std::string, Bytes>> subs)
        : context(make_context(source)), data(std::move(subs)), record(make_record(sig, form_id, data)) {
        auto view = semantic::RecordView::create(context, record, false);
        if (!view) throw std::runtime_error(view.error().to_string());
        auto f = view->fields();
        if (!f) throw std::runtime_error(f.error().to_string());
        fields = std::move(*f);
    }

    // The decoded value of the subrecord at `path`.
    const FieldValue& field(std::string_view path) const {
        for (const auto& f : fields)
            if (f.path.text() == path) return f.value;
        throw std::runtime_error("no field " + std::string(path));
    }
    const schema::CallbackBinding& binding(std::string_view path, std::string_view callback) const {
        for (const auto* b : context.index().bindings_at(path))
            if (b->callback_id == callback) return *b;
        throw std::runtime_error("no binding at " + std::string(path));
    }
    semantic::RecordIdentity identity() const {
        return {record.signature().as_u32(), record.form_id().value, record.form_version(),
                static_cast<std::uint8_t>(context.package().manifest().game), 0};
    }
    // The registry's answer for the binding at `path`.
    semantic::SemanticResult<HandlerOutput> call(std::string_view path, std::string_view callback, K kind,
                                                 std::vector<std::uint64_t> index_path, const FieldValue& value,
                                                 const FieldValue* scope) const {
        return context.handlers().invoke_with_records(binding(path, callback), identity(), std::nullopt,
                                                      semantic::InvocationRecord{&record, nullptr}, index_path, scope, kind,
                                                      &value, nullptr);
    }
    // The same binding answered by a handler the test made (one holding a resolver).
    semantic::SemanticResult<HandlerOutput> call_with(const semantic::SemanticHandler& handler, std::string_view path,
                                                      std::string_view callback, K kind, std::vector<std::uint64_t> index_path,
                                                      const FieldValue& value, const FieldValue* scope) const {
        const auto& b = binding(path, callback);
        const auto* built_in = b.implementation.get_if<schema::CallbackImplementation::BuiltIn>();
        semantic::HandlerInvocation inv;
        inv.binding = &b;
        inv.configuration = &built_in->operation.configuration;
        inv.identity = identity();
        inv.index_path = index_path;
        inv.value = &value;
        inv.scope = scope;
        inv.record = &record;
        inv.kind = kind;
        return handler.invoke(inv);
    }
};

// A struct member by display name; an array element by position.
const FieldValue& at(const FieldValue& v, std::string_view name) {
    for (const auto& m : v.get_if<semantic::StructValue>()->members)
        if (m.name.text() == name) return m.value;
    throw std::runtime_error("no member " + std::string(name));
}
const FieldValue& at(const FieldValue& v, std::size_t i) { return v.get_if<semantic::ArrayValue>()->elements.at(i); }

std::string show(const semantic::SemanticResult<HandlerOutput>& r) {
    if (r) {
        if (const auto* l = r->get_if<HandlerOutput::Link>()) {
            const auto& t = l->target.value;
            auto list = [](const std::vector<std::uint64_t>& v) {
                std::string out;
                for (auto x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
                return "[" + out + "]";
            };
            if (const auto* x = std::get_if<LinkTarget::LocalElement>(&t)) return "local:" + x->path + list(x->indices);
            if (const auto* x = std::get_if<LinkTarget::RecordElement>(&t))
                return fmt::format("element:{}{}@{:08X}", x->path, list(x->indices), x->form_id);
            if (const auto* x = std::get_if<LinkTarget::Record>(&t)) return fmt::format("record:{:08X}", x->form_id);
            if (const auto* x = std::get_if<LinkTarget::QuestAlias>(&t))
                return fmt::format("alias:{}@{:08X}", x->alias_index, x->quest_form_id);
        }
    }
    return testing::describe(r);
}

TEST(DecodedNavmesh, EdgesAndVerticesThroughTheRegistry) {
    const Decoded navm(test::navmesh_package_source(), "NAVM", 0x800,
                       {{"EDID", test::zstr("Mesh")}, {"NVNM", test::navmesh_geometry()}});
    const std::string tri = "NAVM/1:Geometry/payload/3:Triangles";
    const FieldValue& geometry = navm.field("NAVM/1:Geometry");
    const FieldValue& edge01 = at(at(at(geometry, "Triangles"), 2), "Edge 0-1");
    ASSERT_EQ(show(navm.call(tri + "/element/3:Edge 0-1", "value.links_to", K::LinksTo, {2}, edge01, &geometry)),
              "local:" + tri + "/element[7]");
    const FieldValue& triangle2 = at(at(geometry, "Triangles"), 2);
    const struct {
        std::string member;
        std::string path;
        std::string callback;
        K kind;
        std::string expected;
    } cases[] = {
        {"Edge 0-1", "3:Edge 0-1", "integer.formatter", K::DisplayText, "text:7"},
        {"Edge 0-1", "3:Edge 0-1", "integer.formatter", K::SortKey, "text:000000000007"},
        // The external edge: no resolver in the built-in registry, so the value alone and no link.
        {"Edge 1-2", "4:Edge 1-2", "integer.formatter", K::DisplayText, "text:0"},
        {"Edge 1-2", "4:Edge 1-2", "value.links_to", K::LinksTo, "none"},
        {"Edge 2-0", "5:Edge 2-0", "integer.formatter", K::DisplayText, "text:None"},
        {"Edge 2-0", "5:Edge 2-0", "integer.formatter", K::EditText, "text:"},
        {"Vertex 0", "0:Vertex 0", "integer.formatter", K::DisplayText, "text:3 (1.500000, -2.000000, 0.000000)"},
        {"Vertex 0", "0:Vertex 0", "value.links_to", K::LinksTo, "local:NAVM/1:Geometry/payload/2:Vertices/element[3]"},
        {"Vertex 1", "1:Vertex 1", "integer.formatter", K::DisplayText, "text:1 (1.000000, 0.000000, 0.000000)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(navm.call(tri + "/element/" + c.path, c.callback, c.kind, {2}, at(triangle2, c.member), &geometry)), c.expected)
            << c.path << " kind " << int(c.kind);

    auto key = navm.call(tri + "/element/0:Vertex 0", "integer.formatter", K::SortKey, {2}, at(triangle2, "Vertex 0"), &geometry);
    ASSERT_TRUE(key);
    const std::string zeros(31, '0');
    EXPECT_EQ(key->get_if<HandlerOutput::Text>()->text, "+" + zeros + "1.500000|-" + zeros + "2.000000|+" + zeros + "0.000000");

    // The same external edge with a resolver that knows the other navmesh.
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->navmeshes[0xABC] = semantic::ResolvedNavmeshInfo{"Next", tri, 8, 0xABC, 0x10};
    EXPECT_EQ(show(navm.call_with(ResolveNavmeshEdge(resolver), tri + "/element/4:Edge 1-2", "value.links_to", K::LinksTo, {2},
                                  at(triangle2, "Edge 1-2"), &geometry)),
              "element:" + tri + "/element[5]@00000ABC");
    EXPECT_EQ(show(navm.call_with(FormatNavmeshEdge(resolver), tri + "/element/4:Edge 1-2", "integer.formatter", K::DisplayText, {2},
                                  at(triangle2, "Edge 1-2"), &geometry)),
              "text:0 (#5 in Next)");
}

TEST(DecodedNavmesh, DoorLinkTriangle) {
    const Decoded refr(test::navmesh_package_source(), "REFR", 0x801, {{"EDID", test::zstr("Door")}, {"XNDP", test::door_link()}});
    const std::string path = "REFR/39:Navmesh Door Link/payload/1:Teleport Marker Triangle";
    const FieldValue& link = refr.field("REFR/39:Navmesh Door Link");
    EXPECT_EQ(show(refr.call(path, "integer.formatter", K::DisplayText, {}, at(link, "Teleport Marker Triangle"), &link)), "text:3");
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x800, "NAVM", "Mesh");
    resolver->navmeshes[0x800] = semantic::ResolvedNavmeshInfo{"Mesh", "NAVM/1:Geometry/payload/3:Triangles", 3, 0x800, 0};
    EXPECT_EQ(show(refr.call_with(FormatNavmeshTriangleReference(resolver), path, "integer.formatter", K::Validate, {},
                                  at(link, "Teleport Marker Triangle"), &link)),
              "text:<Warning: Navmesh triangle not found in \"Mesh\">");
}

}  // namespace
}  // namespace orvex::handlers

#include "ffi/package_texts.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvex::ffi {

namespace {

// Calls f(text, terminated) for every text of the package that a decoded value may name:
// `terminated` when the text is a whole std::string, so its C string follows it in place.
template <class F>
void each_text(const schema::SchemaPackage& package, const F& f) {
    using K = schema::SchemaNodeKind;
    for (const auto& record : package.records()) {
        semantic::for_each_node(record.root, [&](const schema::SchemaNode& n) {
            f(std::string_view(n.path), true);
            f(std::string_view(n.name), true);
            const auto* p = n.kind.get_if<K::Primitive>();
            if (p == nullptr) return;
            if (const auto* e = std::get_if<schema::primitive::Enumeration>(&p->primitive.value)) {
                for (const auto& [value, name] : e->values) f(name, false);
            } else if (const auto* fl = std::get_if<schema::primitive::Flags>(&p->primitive.value)) {
                for (const auto& [bit, name] : fl->bits) f(name, false);
            }
        });
    }
}

bool needs_copy(std::string_view text, bool terminated) {
    return !terminated || std::memchr(text.data(), '\0', text.size()) != nullptr;
}

}  // namespace

PackageTexts::PackageTexts(schema::SharedSchemaPackage package) : package_(std::move(package)) {
    std::size_t bytes = 0;
    each_text(*package_, [&](std::string_view text, bool terminated) {
        if (!text.empty() && needs_copy(text, terminated)) bytes += text.size() + 1;
    });
    copies_.resize(bytes);
    char* next = copies_.data();
    each_text(*package_, [&](std::string_view text, bool terminated) {
        if (text.empty() || map_.contains(text.data())) return;
        if (!needs_copy(text, terminated)) {
            map_.insert(text.data(), Entry{text.size(), text.data()});
            return;
        }
        std::memcpy(next, text.data(), text.size());
        std::replace(next, next + text.size(), '\0', '?');
        next[text.size()] = '\0';
        map_.insert(text.data(), Entry{text.size(), next});
        next += text.size() + 1;
    });

    // Node ids are dense within a package; a package whose ids are not (or that repeats one)
    // leaves the table short or the lookups falling back to find().
    std::uint32_t max_id = 0;
    std::size_t count = 0;
    for (const auto& record : package_->records()) {
        semantic::for_each_node(record.root, [&](const schema::SchemaNode& n) {
            max_id = std::max<std::uint32_t>(max_id, n.id);
            ++count;
        });
    }
    if (max_id < 4 * count + 1024) {
        nodes_.resize(std::size_t(max_id) + 1);
        for (const auto& record : package_->records()) {
            semantic::for_each_node(record.root, [&](const schema::SchemaNode& n) {
                NodeTexts& t = nodes_[n.id];
                t.path = n.path;
                t.name = n.name;
                t.c_path = n.path.empty() ? "" : find(n.path);
                t.c_name = n.name.empty() ? "" : find(n.name);
            });
        }
    }
}

}  // namespace orvex::ffi

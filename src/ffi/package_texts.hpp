#pragma once
// The texts of a schema package that C record views point to: every node's path and name and
// every enumeration and flag name, each as a NUL-terminated C string with inner NUL bytes shown
// as '?'. Built once per context and then only read; views share it by reference count, and it
// keeps the package alive, so a view's names and paths outlive the context without being copied
// for every record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "io/list.hpp"
#include "schema/package.hpp"
#include "semantic/index.hpp"

namespace orvex::ffi {

class PackageTexts {
public:
    explicit PackageTexts(schema::SharedSchemaPackage package);
    PackageTexts(const PackageTexts&) = delete;
    PackageTexts& operator=(const PackageTexts&) = delete;

    // The C string of `text` when its bytes are one of the package's texts (found by their
    // address, not compared); null for any other text, also an empty one.
    const char* find(std::string_view text) const noexcept {
        const Entry* e = map_.find(text.data());
        return e != nullptr && e->size == text.size() ? e->c_text : nullptr;
    }
    // find() for a text that is likely the path (or name) of the node with this id: one look
    // into a table by id instead of a search.
    const char* node_path(std::uint32_t id, std::string_view text) const noexcept {
        if (id < nodes_.size() && nodes_[id].path.data() == text.data() && nodes_[id].path.size() == text.size())
            return nodes_[id].c_path;
        return find(text);
    }
    const char* node_name(std::uint32_t id, std::string_view text) const noexcept {
        if (id < nodes_.size() && nodes_[id].name.data() == text.data() && nodes_[id].name.size() == text.size())
            return nodes_[id].c_name;
        return find(text);
    }

private:
    struct Entry {
        std::size_t size = 0;
        const char* c_text = nullptr;
    };
    schema::SharedSchemaPackage package_;
    // The texts that are not already NUL-terminated without inner NULs in the package.
    io::List<char> copies_;
    semantic::AddressMap<const char*, Entry> map_;
    struct NodeTexts {
        std::string_view path;
        std::string_view name;
        const char* c_path = nullptr;
        const char* c_name = nullptr;
    };
    io::List<NodeTexts> nodes_;  // by node id
};

}  // namespace orvex::ffi

#include "core/error.hpp"

#include <fmt/format.h>

namespace orvex::core {

std::string CoreError::to_string() const {
    switch (kind) {
        case Kind::Io: return fmt::format("I/O error: {}", io.to_string());
        case Kind::InvalidSignature: return fmt::format("Invalid header signature: expected {}, got {}", expected, text);
        case Kind::InvalidGroupType: return fmt::format("Invalid GRUP type: {}", group_type);
        case Kind::InvalidGroupOrder: return fmt::format("Invalid GRUP record order: {}", text);
        case Kind::UnexpectedEof: return fmt::format("Unexpected end of file while parsing {}", text);
        case Kind::LoadOrderIndexOverflow:
            return "load-order index overflow: file index 0xFE is reserved for light plugins";
        case Kind::LightSlotOverflow: return "light-plugin slot overflow: more than 4096 ESL plugins";
        case Kind::InvalidStringTable: return fmt::format("Invalid string table: {}", text);
        case Kind::InvalidEncoding: return fmt::format("Invalid field encoding: {}", text);
    }
    return "core error";
}

}  // namespace orvex::core

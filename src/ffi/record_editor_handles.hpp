#pragma once
// The C handle of a record editor.
#include <optional>

#include "edit/editor.hpp"
#include "orvex.h"

struct OrvexRecordEditor {
    std::optional<orvex::edit::RecordEditor> editor;  // empty once consumed
};

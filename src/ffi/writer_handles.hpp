#pragma once
// The C handles of the plugin writer and of writable groups and records. The record handle is
// also read by the patcher and produced by the record editor.
#include "core/writer.hpp"

struct OrvexPluginWriter {
    orvex::core::PluginWriter writer;
};

struct OrvexWritableGroup {
    orvex::core::WritableGroup group;
};

struct OrvexWritableRecord {
    orvex::core::WritableRecord record;
};

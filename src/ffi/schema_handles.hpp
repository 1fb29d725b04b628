#pragma once
// The C handle of a schema package: one reference to a shared, immutable package. Each handle
// handed out is a new one, however many already refer to the same package.
#include <utility>

#include "orvex.h"
#include "schema/package.hpp"

struct OrvexSchemaPackage {
    orvex::schema::SharedSchemaPackage package;

    explicit OrvexSchemaPackage(orvex::schema::SharedSchemaPackage p) noexcept : package(std::move(p)) {}
};

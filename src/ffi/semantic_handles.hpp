#pragma once
// The C handle of a semantic context.
#include <memory>
#include <mutex>
#include <utility>

#include "ffi/package_texts.hpp"
#include "orvex.h"
#include "semantic/context.hpp"

struct OrvexSemanticContext {
    orvex::semantic::SemanticContext context;

    explicit OrvexSemanticContext(orvex::semantic::SemanticContext c) noexcept : context(std::move(c)) {}

    // The package's texts as record views point to them, made by the first view (any thread).
    const std::shared_ptr<const orvex::ffi::PackageTexts>& package_texts() const {
        std::call_once(texts_once_, [this] {
            texts_ = std::make_shared<const orvex::ffi::PackageTexts>(context.schema().shared_package());
        });
        return texts_;
    }

private:
    mutable std::once_flag texts_once_;
    mutable std::shared_ptr<const orvex::ffi::PackageTexts> texts_;
};

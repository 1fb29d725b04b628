#include "handlers/builtin.hpp"

#include <vector>

#include "handlers/conditions/ctda_condition.hpp"
#include "handlers/conditions/ctda_function.hpp"
#include "handlers/conditions/factories.hpp"
#include "handlers/fixup/after_load_factories.hpp"
#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/older_game_migrations.hpp"
#include "handlers/fixup/record_migration_handlers.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/present/links.hpp"
#include "handlers/present/number_format.hpp"
#include "handlers/present/selectors.hpp"
#include "handlers/present/wwise_guid.hpp"
#include "io/at_load.hpp"

namespace orvex::handlers {

namespace {

// The families' lists, in registration order.
std::vector<BuiltinEntry> concatenated_families() {
    std::vector<BuiltinEntry> out;
    for (const auto* family : {&selector_factories(), &count_factories(), &model_info_factories(), &conflict_factories(),
                               &metadata_factories(), &condition_factories(), &wwise_event_factories(), &number_text_factories(), &lookup_formatter_factories(),
                               &numeric_formatter_factories(), &time_formatter_factories(), &value_formatter_factories(),
                               &resource_formatter_factories(), &linked_formatter_factories(), &link_factories(),
                               &fixup_after_load_factories(), &fixup_after_set_factories(), &record_migration_factories(),
                               &older_game_migration_factories()}) {
        out.insert(out.end(), family->begin(), family->end());
    }
    return out;
}

}  // namespace

std::span<const BuiltinEntry> builtin_entries() noexcept {
    static const std::vector<BuiltinEntry> kEntries = concatenated_families();
    return kEntries;
}

namespace {
[[maybe_unused]] const bool entries_made_at_load = io::make_at_load(builtin_entries);
}  // namespace

semantic::SemanticHandlerRegistry builtin_registry() {
    semantic::SemanticHandlerRegistry registry;
    for (const auto& entry : builtin_entries()) registry.register_handler(entry.make(entry.id));
    registry.set_condition_handler_factory(make_condition_handlers);
    return registry;
}

std::vector<semantic::SharedHandler> make_condition_handlers(const semantic::SharedConditionTable& table,
                                                   const semantic::SharedResolver& resolver) {
    return {std::make_shared<const SelectCtdaParameter>(table), std::make_shared<const CtdaFunctionFormatter>(table),
            std::make_shared<const FormatCtdaCondition>(resolver, table)};
}

}  // namespace orvex::handlers

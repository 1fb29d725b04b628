#pragma once
// What the Skyrim, shared, NPC, leveled-list, package and dialogue after-load migrations do to a
// record once their checks have passed: pure functions over the subrecords (read in place) that
// answer the mutations or the new payload. The handlers around them are in
// record_migration_handlers.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/writer.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {

using MigrationSubrecords = std::span<const core::WritableSubRecord>;
using MigrationMutations = std::vector<semantic::HandlerMutation>;
using PayloadView = std::span<const std::uint8_t>;

// --- Skyrim records ---------------------------------------------------------------------------

// REFR: a lock level 0 in the first XLOC becomes 1, then the first XPTL is dropped; nothing
// without an XLOC.
MigrationMutations skyrim_reference_mutations(MigrationSubrecords subrecords);
// CELL: a one-byte DATA widened to two, a missing water height for a cell with water, a stored
// most negative finite float height made 0.0.
MigrationMutations skyrim_cell_mutations(MigrationSubrecords subrecords, std::string_view data_path,
                                         std::string_view water_height_path);
// WEAP DNAM of 100 bytes: bit 0x40 of the u16 at 12 and bit 0x100 of the u32 at 40 cleared; none
// when both were clear.
std::optional<std::vector<std::uint8_t>> clear_skyrim_weapon_flags(PayloadView dnam);

// --- Shared migrations ------------------------------------------------------------------------

// Whether a LIGH DATA of `size` bytes has the layout of `game` (a SchemaGame value).
bool light_data_size_accepted(std::uint8_t game, std::size_t size) noexcept;
// LIGH DATA: a falloff exponent (f32 at 16) or field of view (f32 at 20) of magnitude at most
// 1e-16 becomes 1.0 or 90.0; none when neither changes. `data` holds at least 24 bytes.
std::optional<std::vector<std::uint8_t>> light_data_defaults(PayloadView data);
// DOBJ DNAM of 8-byte entries: the entries whose first u32 is not 0; none when all are kept.
std::optional<std::vector<std::uint8_t>> drop_empty_default_objects(PayloadView dnam);
// A KWDA without any KSIZ in the record.
bool has_orphaned_keyword_array(MigrationSubrecords subrecords) noexcept;

// --- NPC --------------------------------------------------------------------------------------

// Appends, when the first MSDK and MSDV can be put into the order of `key_order` and are not in
// it yet, the two replacements of MSDK (at `keys_path`) and MSDV (at `values_path`).
void append_fallout_npc_morph_mutations(MigrationMutations& mutations, MigrationSubrecords subrecords,
                                        std::span<const std::uint32_t> key_order, std::string_view keys_path,
                                        std::string_view values_path);
// The first NAM5 with its leading u16 lowered to 255 when it is 256 or more.
std::optional<std::vector<std::uint8_t>> capped_legacy_npc_nam5(MigrationSubrecords subrecords);

// --- Leveled lists ----------------------------------------------------------------------------

// Every LVLO brought to at least 11 bytes with Chance None (byte 10) 0, replaced at `entry_path`
// with the LVLO's occurrence among all LVLO subrecords.
MigrationMutations leveled_entry_mutations(MigrationSubrecords subrecords, std::string_view entry_path);

// --- Packages ---------------------------------------------------------------------------------

// Appends the insertion of `payload` at `path` unless the record already holds a `signature`.
void push_package_insert(MigrationMutations& mutations, MigrationSubrecords subrecords, std::string_view path,
                         core::Signature signature, std::vector<std::uint8_t> payload);
// The data subrecords that the package type of the first PKDT needs and the record lacks.
MigrationMutations legacy_package_mutations(MigrationSubrecords subrecords);

// --- Dialogue and conditions ------------------------------------------------------------------

// INFO: the speech challenge DNAM dropped unless DATA flag 0x80 keeps it, the SNDD dropped,
// dialogue type 3 made 0.
MigrationMutations legacy_info_mutations(MigrationSubrecords subrecords);
// A legacy CTDA with the run-on-target flag (0x02 of byte 0) turned into Run On 1 at offset 20;
// none when the flag is clear. Fails (as `handler`) on an empty payload or one of neither 20 nor
// at least 24 bytes.
[[nodiscard]] semantic::SemanticResult<std::optional<std::vector<std::uint8_t>>> migrate_legacy_ctda(std::string_view handler,
                                                                                       PayloadView ctda);

}  // namespace orvex::handlers

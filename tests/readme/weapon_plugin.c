/* Writes the plugin the README's program is first run on: one weapon (FormID 0x800) with the
 * subrecords a real one has (editor ID, bounds, name, one keyword, description, game data, data,
 * critical data, detection sound level). Usage: weapon_plugin OUT.esp [localized]; a localized
 * plugin keeps its texts as string ids. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "orvex.h"

static int add(OrvexWritableRecord* record, const char* signature, const void* data, size_t len) {
    return orvex_writable_record_add_subrecord(record, (const uint8_t*)signature, (const uint8_t*)data, len);
}

int main(int argc, char** argv) {
    static const uint8_t zeros[100] = {0};
    static const uint8_t ksiz[4] = {1, 0, 0, 0};
    static const uint8_t kwda[4] = {0x44, 0x33, 0x02, 0x00};
    static const uint8_t data[10] = {25, 0, 0, 0, 0x00, 0x00, 0x10, 0x41, 7, 0}; /* 25, 9.0f, 7 */
    static const uint8_t full_id[4] = {1, 0, 0, 0};
    static const uint8_t desc_id[4] = {2, 0, 0, 0};
    const bool localized = argc > 2 && strcmp(argv[2], "localized") == 0;
    OrvexPluginWriter* writer;
    OrvexWritableGroup* group;
    OrvexWritableRecord* weapon;
    int failed;
    if (argc < 2 || (argc > 2 && !localized)) {
        fprintf(stderr, "usage: %s OUT.esp [localized]\n", argv[0]);
        return 2;
    }
    writer = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    group = orvex_writable_group_new((const uint8_t*)"WEAP", 0);
    weapon = orvex_writable_record_new((const uint8_t*)"WEAP", 0, 0x800, 44);
    failed = add(weapon, "EDID", "IronSword", 10) || add(weapon, "OBND", zeros, 12) ||
             (localized ? add(weapon, "FULL", full_id, 4) : add(weapon, "FULL", "Sword", 6)) ||
             add(weapon, "KSIZ", ksiz, 4) || add(weapon, "KWDA", kwda, 4) ||
             (localized ? add(weapon, "DESC", desc_id, 4) : add(weapon, "DESC", "Sharp.", 7)) ||
             add(weapon, "DATA", data, 10) || add(weapon, "DNAM", zeros, 100) || add(weapon, "CRDT", zeros, 24) ||
             add(weapon, "VNAM", zeros, 4) || orvex_writable_group_add_record(group, weapon) ||
             orvex_plugin_writer_add_group(writer, group) || orvex_plugin_writer_set_localized(writer, localized) ||
             orvex_plugin_writer_write_to_file(writer, argv[1]);
    if (failed) fprintf(stderr, "weapon_plugin: %s\n", orvex_last_error());
    orvex_plugin_writer_free(writer);
    return failed ? 1 : 0;
}

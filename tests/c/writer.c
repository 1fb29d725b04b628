/* Compiled as C99: builds a small plugin through the writer family and patches it. */
#include <stdio.h>
#include <string.h>

#include "orvex.h"

#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%d: %s (%s)\n", __LINE__, #cond, orvex_last_error()); \
            ++failures;                                          \
        }                                                        \
    } while (0)

int main(void) {
    int failures = 0;
    const uint8_t edid[] = {'S', 'w', 'o', 'r', 'd', 0};
    size_t len = 0;
    uint8_t* bytes;
    OrvexPluginWriter* pw = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    OrvexWritableGroup* group = orvex_writable_group_new((const uint8_t*)"WEAP", 0);
    OrvexWritableRecord* record = orvex_writable_record_new((const uint8_t*)"WEAP", 0, 0x800, 44);
    CHECK(pw != NULL && group != NULL && record != NULL);
    CHECK(orvex_writable_record_add_subrecord(record, (const uint8_t*)"EDID", edid, sizeof edid) == 0);
    CHECK(orvex_writable_group_add_record(group, record) == 0);
    CHECK(orvex_plugin_writer_add_master(pw, "Skyrim.esm") == 0);
    CHECK(orvex_plugin_writer_add_group(pw, group) == 0);
    bytes = orvex_plugin_writer_write_to_bytes(pw, &len);
    CHECK(bytes != NULL && len > 24 && memcmp(bytes, "TES4", 4) == 0);
    {
        OrvexPlugin* plugin = orvex_plugin_open_from_bytes(bytes, len, ORVEX_GAME_SKYRIM_SE);
        OrvexPluginPatcher* patcher = orvex_plugin_patcher_new(plugin);
        OrvexWritableRecord* replacement = orvex_writable_record_new((const uint8_t*)"WEAP", 0, 0x800, 44);
        uint8_t* patched = NULL;
        size_t patched_len = 0;
        CHECK(patcher != NULL);
        CHECK(orvex_plugin_patcher_write_to_bytes(patcher, &patched, &patched_len) == 0);
        CHECK(patched_len == len && memcmp(patched, bytes, len) == 0);
        orvex_bytes_free(patched, patched_len);
        CHECK(orvex_plugin_patcher_replace_record(patcher, 0x800, replacement) == 0);
        CHECK(orvex_plugin_patcher_write_to_bytes(patcher, &patched, &patched_len) == 0);
        CHECK(patched_len == len - 12);
        orvex_bytes_free(patched, patched_len);
        orvex_writable_record_free(replacement);
        orvex_plugin_patcher_free(patcher);
        orvex_plugin_free(plugin);
    }
    orvex_bytes_free(bytes, len);
    CHECK(orvex_writable_group_add_group(NULL, NULL) == -1);
    CHECK(strcmp(orvex_last_error(), "null pointer passed to orvex_writable_group_add_group: group") == 0);
    orvex_plugin_writer_free(pw);
    printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures);
    return failures == 0 ? 0 : 1;
}

/* Compiled as C99: string tables and localization sets through the public header. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "orvex.h"

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s (last error: %s)\n", what, orvex_last_error());
        ++failures;
    }
}

int main(void) {
    char dir[] = "/tmp/orvex-c-strings-XXXXXX";
    char table_path[256], plugin_path[256];
    const uint8_t name[] = {'N', 'a', 'm', 'e'};
    const uint8_t* got;
    size_t len = 0;
    uint32_t id = 0;
    uint8_t* bytes = NULL;
    OrvexStringTable* st;
    OrvexStringTable* back;
    OrvexLocalizationSet* ls;
    OrvexLocalizationSet* opened;

    if (!mkdtemp(dir)) return 1;
    snprintf(table_path, sizeof table_path, "%s/t_english.DLSTRINGS", dir);
    snprintf(plugin_path, sizeof plugin_path, "%s/Mod.esp", dir);

    st = orvex_string_table_new(ORVEX_STRING_TABLE_DLSTRINGS);
    check(orvex_string_table_insert(st, 3, name, sizeof name) == 0, "insert");
    check(orvex_string_table_insert_new(st, name, 2, &id) == 0 && id == 4, "insert_new");
    check(orvex_string_table_len(st) == 2, "len");
    check(orvex_string_table_remove(st, 4), "remove");
    check(orvex_string_table_write_to_file(st, table_path) == 0, "write_to_file");
    back = orvex_string_table_open(table_path);
    check(back != NULL, "open");
    got = orvex_string_table_get(back, 3, &len);
    check(got != NULL && len == 4 && memcmp(got, "Name", 4) == 0, "get");
    check(orvex_string_table_kind(back) == ORVEX_STRING_TABLE_DLSTRINGS, "kind");
    check(orvex_string_table_get(back, 4, &len) == NULL && len == 0, "absent id");
    orvex_string_table_free(back);
    orvex_string_table_free(st);

    ls = orvex_localization_set_new();
    check(orvex_localization_set_set(ls, 0, 1, name, sizeof name) == 0, "set");
    check(orvex_localization_set_insert_new(ls, 2, name, 1, &id) == 0 && id == 1, "set insert_new");
    check(orvex_localization_set_table_to_bytes(ls, 0, &bytes, &len) == 0 && len == 8 + 8 + 5, "table_to_bytes");
    orvex_bytes_free(bytes, len);
    check(orvex_localization_set_write(ls, plugin_path, "english") == 0, "set write");
    opened = orvex_localization_set_open(plugin_path, "english");
    check(opened != NULL, "set open");
    got = orvex_localization_set_get(opened, 0, 1, &len);
    check(got != NULL && len == 4 && memcmp(got, "Name", 4) == 0, "set get");
    check(orvex_localization_set_remove(opened, 1, 1) == 1, "set remove absent");
    check(orvex_localization_set_write(ls, plugin_path, "../x") == -1, "language refused");
    orvex_localization_set_free(opened);
    orvex_localization_set_free(ls);

    {
        static const char* const made[] = {"t_english.DLSTRINGS", "Strings/Mod_english.STRINGS",
                                           "Strings/Mod_english.DLSTRINGS", "Strings/Mod_english.ILSTRINGS"};
        char path[300];
        size_t i;
        for (i = 0; i < sizeof made / sizeof made[0]; ++i) {
            snprintf(path, sizeof path, "%s/%s", dir, made[i]);
            unlink(path);
        }
        snprintf(path, sizeof path, "%s/Strings", dir);
        rmdir(path);
        rmdir(dir);
    }
    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}

/* Compiled as C99: the README's examples of decoding records, editing by schema path and editing
 * by field address, run as written against a small plugin with one weapon. When this program
 * changes, the README's examples change with it. */
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "orvex.h"

/* A plugin with one WEAP record (FormID 0x800): editor ID, bounds, name, enchantment amount,
 * one keyword, game data (value 25, weight 9.0, damage 7), data and critical data. */
static uint8_t* weapon_plugin(size_t* len) {
    static const uint8_t edid[] = {'I', 'r', 'o', 'n', 'S', 'w', 'o', 'r', 'd', 0};
    static const uint8_t full[] = {'S', 'w', 'o', 'r', 'd', 0};
    static const uint8_t eamt[2] = {0x10, 0};
    static const uint8_t ksiz[4] = {1, 0, 0, 0};
    static const uint8_t kwda[4] = {0x44, 0x33, 0x02, 0x00};
    static const uint8_t data[10] = {25, 0, 0, 0, 0x00, 0x00, 0x10, 0x41, 7, 0}; /* 9.0f */
    static const uint8_t obnd[12] = {0};
    static const uint8_t dnam[100] = {0};
    static const uint8_t crdt[24] = {0};
    static const uint8_t vnam[4] = {0};
    uint8_t* bytes;
    OrvexPluginWriter* writer = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    OrvexWritableGroup* group = orvex_writable_group_new((const uint8_t*)"WEAP", 0);
    OrvexWritableRecord* weapon = orvex_writable_record_new((const uint8_t*)"WEAP", 0, 0x800, 44);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"EDID", edid, sizeof edid) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"OBND", obnd, sizeof obnd) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"FULL", full, sizeof full) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"EAMT", eamt, sizeof eamt) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"KSIZ", ksiz, sizeof ksiz) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"KWDA", kwda, sizeof kwda) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"DATA", data, sizeof data) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"DNAM", dnam, sizeof dnam) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"CRDT", crdt, sizeof crdt) == 0);
    CHECK(orvex_writable_record_add_subrecord(weapon, (const uint8_t*)"VNAM", vnam, sizeof vnam) == 0);
    CHECK(orvex_writable_group_add_record(group, weapon) == 0);
    CHECK(orvex_plugin_writer_add_group(writer, group) == 0);
    bytes = orvex_plugin_writer_write_to_bytes(writer, len);
    CHECK(bytes != NULL);
    orvex_plugin_writer_free(writer);
    return bytes;
}

/* The "address" object of the value whose schema path is `schema_path` in a snapshot (a new
 * string, released with free), or NULL: the first key of the object that holds the path. */
static char* address_of(const char* snapshot, const char* schema_path) {
    const char* open[64];
    char key[256];
    const char* at;
    const char* p;
    int depth = 0;
    int in_string = 0;
    char* out;
    sprintf(key, "\"schema_path\":\"%s\"", schema_path);
    at = strstr(snapshot, key);
    if (at == NULL) return NULL;
    for (p = snapshot; p < at; ++p) {
        if (in_string) {
            if (*p == '\\') ++p;
            else if (*p == '"') in_string = 0;
        } else if (*p == '"') {
            in_string = 1;
        } else if (*p == '{' && depth < 64) {
            open[depth++] = p;
        } else if (*p == '}' && depth > 0) {
            --depth;
        }
    }
    if (depth == 0 || strncmp(open[depth - 1], "{\"address\":{", 12) != 0) return NULL;
    at = open[depth - 1] + 11; /* the address object: its texts hold no braces */
    for (p = at, depth = 0; *p != '\0'; ++p) {
        if (*p == '{') ++depth;
        if (*p == '}' && --depth == 0) break;
    }
    if (*p == '\0') return NULL;
    out = (char*)malloc((size_t)(p - at) + 2);
    memcpy(out, at, (size_t)(p - at) + 1);
    out[p - at + 1] = '\0';
    return out;
}

/* ---- Decoding records ---- */
static void decoding(OrvexSemanticContext* ctx, const OrvexPlugin* plugin, const OrvexRecord* record) {
    OrvexRecordView* view = orvex_record_view_new(ctx, record, orvex_plugin_is_localized(plugin));
    char* json;
    char* report;
    size_t i;
    CHECK(view != NULL);
    CHECK(orvex_record_view_field_count(view) == 10);
    for (i = 0; i < orvex_record_view_field_count(view); ++i) {
        const OrvexNamedField* f = orvex_record_view_field_get(view, i); /* f->name, f->value.tag */
        OrvexFieldMetadata meta;
        CHECK(f != NULL);
        CHECK(orvex_record_view_field_metadata(view, i, &meta) == 0); /* path, span, origin */
    }
    orvex_record_view_free(view); /* every pointer read from it */
    json = orvex_semantic_snapshot_json(ctx, record, false);          /* or _strings_snapshot_json */
    report = orvex_semantic_validate_json(ctx, record, false, 0);     /* 1: grammar findings as warnings */
    CHECK(json != NULL && strstr(json, "\"path\":\"WEAP/3:Name\"") != NULL);
    CHECK(report != NULL);
    orvex_string_free(json);
    orvex_string_free(report);
}

/* ---- Editing records ---- */
static void editing_by_path(OrvexSemanticContext* ctx, const OrvexPlugin* plugin, const OrvexRecord* record) {
    OrvexRecordEditor* ed = orvex_record_editor_new(ctx, record, orvex_plugin_is_localized(plugin));
    OrvexWritableRecord* out;
    char* snap;
    CHECK(ed != NULL);
    CHECK(orvex_record_editor_set_string(ed, "WEAP/3:Name", 0, "Iron Sword") == 0); /* path, occurrence, value */
    CHECK(orvex_record_editor_set_u64(ed, "WEAP/7:Enchantment Amount", 0, 500) == 0); /* within its width */
    CHECK(orvex_record_editor_remove(ed, "WEAP/15:Keywords", 0) == 0);               /* the count follows */
    CHECK(orvex_record_editor_set_string(ed, "WEAP/2:Name", 0, "Iron Sword") == -1);
    CHECK(strcmp(orvex_last_error(), "schema path does not exist: WEAP/2:Name") == 0);
    CHECK(orvex_record_editor_set_string(ed, "WEAP/3:Name", 1, "Iron Sword") == -1);
    CHECK(strcmp(orvex_last_error(), "field occurrence 1 does not exist for WEAP/3:Name") == 0);
    snap = orvex_record_editor_snapshot_json(ed);
    CHECK(snap != NULL && strstr(snap, "\"value\":\"Iron Sword\"") != NULL);
    CHECK(snap != NULL && strstr(snap, "\"path\":\"WEAP/15:Keywords\"") == NULL);
    CHECK(snap != NULL && strstr(snap, "\"WEAP/14:Keyword Count/payload\",\"string_table\":null,\"translatable\":false,\"value\":0}") != NULL);
    orvex_string_free(snap);
    out = orvex_record_editor_finish(ed); /* NULL on failure */
    CHECK(out != NULL);
    orvex_writable_record_free(out); /* or add it to a group, or give it to a patcher */
    orvex_record_editor_free(ed);    /* also after finishing */
}

/* ---- Editing by field address ---- */
static void editing_by_address(OrvexSemanticContext* ctx, const OrvexPlugin* plugin, const OrvexRecord* record) {
    OrvexRecordEditor* ed = orvex_record_editor_new(ctx, record, orvex_plugin_is_localized(plugin));
    char* snap = orvex_record_editor_snapshot_json(ed); /* the record as edited so far */
    char* weight = address_of(snap, "WEAP/28:Game Data/payload/1:Weight");
    char* keywords = address_of(snap, "WEAP/15:Keywords/payload");
    char* name = address_of(snap, "WEAP/3:Name/payload");
    char* element;
    char* after;
    CHECK(weight != NULL && keywords != NULL && name != NULL);
    CHECK(orvex_record_editor_set_at_json(ed, weight, "{\"kind\":\"float\",\"value\":9.5}") == 0);
    CHECK(orvex_record_editor_insert_at_json(ed, keywords, "{\"kind\":\"form_id\",\"value\":2304}") == 0); /* append */
    CHECK(orvex_record_editor_insert_json(ed, "WEAP/16:Description", "{\"kind\":\"string\",\"value\":\"Old\"}") == 0);
    /* A new subrecord makes every address of the snapshot stale. */
    CHECK(orvex_record_editor_set_at_json(ed, name, "{\"kind\":\"string\",\"value\":\"Blade\"}") == -1);
    CHECK(strcmp(orvex_last_error(), "semantic error: field WEAP/3:Name cannot be encoded: stale address; refresh the record snapshot") == 0);
    orvex_string_free(snap);
    free(name);
    snap = orvex_record_editor_snapshot_json(ed);
    name = address_of(snap, "WEAP/3:Name/payload");
    element = address_of(snap, "WEAP/15:Keywords/payload/element");
    CHECK(name != NULL && element != NULL);
    CHECK(orvex_record_editor_remove_at_json(ed, element) == 0); /* the first keyword */
    orvex_string_free(snap);
    free(name);
    snap = orvex_record_editor_snapshot_json(ed);
    name = address_of(snap, "WEAP/3:Name/payload");
    CHECK(orvex_record_editor_set_inline_string_at_json(ed, name, "WEAP/3:Name/payload", 1, "\xC3\x89p\xC3\xA9" "e") == 0);
    after = orvex_record_editor_snapshot_json(ed);
    CHECK(after != NULL && strstr(after, "\"value\":9.5") != NULL);
    CHECK(after != NULL && strstr(after, "\"value\":2304") != NULL && strstr(after, "\"value\":144196") == NULL);
    CHECK(after != NULL && strstr(after, "\"value\":\"\xC3\x89p\xC3\xA9" "e\"") != NULL);
    CHECK(after != NULL && strstr(after, "\"value\":\"Old\"") != NULL);
    orvex_string_free(after);
    orvex_string_free(snap);
    free(weight);
    free(keywords);
    free(name);
    free(element);
    orvex_record_editor_free(ed);
}

int main(void) {
    size_t len = 0;
    uint8_t* bytes = weapon_plugin(&len);
    OrvexSchemaCatalog* cat = orvex_schema_catalog_embedded(); /* the built-in Skyrim SE package */
    OrvexSchemaPackage* pkg = orvex_schema_catalog_package(cat, ORVEX_GAME_SKYRIM_SE);
    OrvexSemanticContext* ctx = orvex_semantic_context_new(pkg); /* pkg may be freed next */
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(bytes, len, ORVEX_GAME_SKYRIM_SE);
    const OrvexRecord* record = orvex_plugin_find_record(plugin, 0x800);
    CHECK(ctx != NULL && plugin != NULL && record != NULL);
    orvex_schema_catalog_free(cat);
    orvex_schema_package_free(pkg);
    decoding(ctx, plugin, record);
    editing_by_path(ctx, plugin, record);
    editing_by_address(ctx, plugin, record);
    orvex_plugin_free(plugin);
    orvex_semantic_context_free(ctx);
    orvex_bytes_free(bytes, len);
    return failures == 0 ? 0 : 1;
}

/*
 * orvex: read, edit and write the data files of Bethesda's games.
 *
 * Conventions (they hold for every function below):
 *  - Handles are opaque. Each family's _new/_open/_clone result is released by its _free,
 *    which accepts NULL.
 *  - On failure a function returns its failure value (NULL for pointers, -1 for int32_t
 *    statuses, 0/false for counts, sizes and flags) and stores a message that
 *    orvex_last_error() returns on the same thread. Success leaves the message unchanged.
 *  - Lookups that find nothing return NULL without a message.
 *  - Strings passed in are NUL-terminated UTF-8. Strings handed out are NUL-terminated, any
 *    NUL inside them replaced by '?', and released with orvex_string_free.
 *  - Byte buffers handed out are released with orvex_bytes_free(ptr, len).
 *  - Pointers returned by accessors are borrowed from the handle they came from and stay
 *    valid as long as that handle.
 *  - Handles are not synchronised: use one handle from one thread at a time.
 */
#ifndef ORVEX_H
#define ORVEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

/* ===== Frame ============================================================================== */

/* Game codes, as taken by orvex_plugin_open, orvex_plugin_writer_new and
 * orvex_schema_catalog_package. Codes above 10 are refused. */
typedef uint32_t OrvexGame;
#define ORVEX_GAME_SKYRIM_LE 0u
#define ORVEX_GAME_SKYRIM_SE 1u
#define ORVEX_GAME_SKYRIM_VR 2u
#define ORVEX_GAME_FALLOUT_3 3u
#define ORVEX_GAME_FALLOUT_NV 4u
#define ORVEX_GAME_FALLOUT_4 5u
#define ORVEX_GAME_FALLOUT_4_VR 6u
#define ORVEX_GAME_FALLOUT_76 7u
#define ORVEX_GAME_OBLIVION 8u
#define ORVEX_GAME_MORROWIND 9u
#define ORVEX_GAME_STARFIELD 10u

/* The interface version: 2. */
ORVEX_API uint32_t orvex_abi_version(void);

/* The message of the most recent failure on the calling thread, or "" when there was none.
 * Never NULL; not to be freed; valid until the next failure on this thread. */
ORVEX_API const char* orvex_last_error(void);

/* Release a string handed out by the library. NULL is ignored. The other names are the same
 * routine, kept for the functions whose documentation names them. */
ORVEX_API void orvex_string_free(char* s);
ORVEX_API void orvex_zstring_free(char* s);
ORVEX_API void orvex_archive_entry_path_free(char* s);
ORVEX_API void orvex_record_editor_id_free(char* s);

/* Release a byte buffer handed out by the library with the length it reported. Does nothing
 * when ptr is NULL or len is 0. */
ORVEX_API void orvex_bytes_free(uint8_t* ptr, size_t len);

/* ===== Plugins ============================================================================ */

/* A parsed plugin file (.esp, .esm, .esl). Released with orvex_plugin_free. */
typedef struct OrvexPlugin OrvexPlugin;
/* Borrowed read-only pointers into a plugin (or another handle that hands them out); valid
 * as long as that handle. */
typedef struct OrvexGroup OrvexGroup;
typedef struct OrvexRecord OrvexRecord;
typedef struct OrvexSubRecord OrvexSubRecord;

/* Maps the file at `path` and parses it as a plugin of `game`. Returns a new handle, or NULL
 * on failure (NULL path, invalid UTF-8, unknown game code, file or parse error). */
ORVEX_API OrvexPlugin* orvex_plugin_open(const char* path, OrvexGame game);

/* Copies `len` bytes at `data` (not used after the call) and parses them as a plugin of
 * `game`. `data` must not be NULL, also when len is 0. Returns a new handle, or NULL. */
ORVEX_API OrvexPlugin* orvex_plugin_open_from_bytes(const uint8_t* data, size_t len, OrvexGame game);

/* Releases a plugin with everything borrowed from it. NULL is ignored. */
ORVEX_API void orvex_plugin_free(OrvexPlugin* plugin);

/* Number of masters in the file header; 0 on NULL. */
ORVEX_API size_t orvex_plugin_master_count(const OrvexPlugin* plugin);

/* Borrowed name of master `index` (header order), or NULL on NULL or a bad index. */
ORVEX_API const char* orvex_plugin_master_get(const OrvexPlugin* plugin, size_t index);

/* Borrowed description, or NULL when the plugin has none (no message) or on NULL. */
ORVEX_API const char* orvex_plugin_description(const OrvexPlugin* plugin);

/* Whether the file header has the localized flag (0x80): strings live in string tables.
 * false on NULL. */
ORVEX_API bool orvex_plugin_is_localized(const OrvexPlugin* plugin);

/* 1 when the plugin is a light plugin by its game's header flags, else 0; 0 on NULL. */
ORVEX_API uint32_t orvex_plugin_kind(const OrvexPlugin* plugin);

/* Number of top-level groups; 0 on NULL. */
ORVEX_API size_t orvex_plugin_group_count(const OrvexPlugin* plugin);

/* Borrowed top-level group `index`, or NULL on NULL or a bad index. */
ORVEX_API const OrvexGroup* orvex_plugin_group_get(const OrvexPlugin* plugin, size_t index);

/* The first record (file order, depth first) whose FormID equals `form_id` exactly, or NULL
 * when there is none (no message). The file-header record is not searched. */
ORVEX_API const OrvexRecord* orvex_plugin_find_record(const OrvexPlugin* plugin, uint32_t form_id);

/* ===== Groups, records and subrecords ===================================================== */

/* A borrowed byte range. */
typedef struct OrvexBytes {
    const uint8_t* data;
    size_t len;
} OrvexBytes;

/* The group type, 0 to 10; -1 on NULL. */
ORVEX_API int32_t orvex_group_type(const OrvexGroup* group);

/* Number of children (records and groups); 0 on NULL. */
ORVEX_API size_t orvex_group_child_count(const OrvexGroup* group);

/* Whether child `index` is a record; false on NULL or a bad index. */
ORVEX_API bool orvex_group_child_is_record(const OrvexGroup* group, size_t index);

/* Child `index` as a borrowed group; NULL on NULL, a bad index, or a record child. */
ORVEX_API const OrvexGroup* orvex_group_child_as_group(const OrvexGroup* group, size_t index);

/* Child `index` as a borrowed record; NULL on NULL, a bad index, or a group child. */
ORVEX_API const OrvexRecord* orvex_group_child_as_record(const OrvexGroup* group, size_t index);

/* Record header values as stored; 0 on NULL. */
ORVEX_API uint32_t orvex_record_flags(const OrvexRecord* record);
ORVEX_API uint32_t orvex_record_form_id(const OrvexRecord* record);
ORVEX_API uint16_t orvex_record_form_version(const OrvexRecord* record);

/* Writes the 4 signature bytes to `out`. 0, or -1 on NULL. */
ORVEX_API int32_t orvex_record_signature(const OrvexRecord* record, uint8_t out[4]);

/* Number of subrecords (the payload is parsed, and inflated, on first use); -1 on failure. */
ORVEX_API ptrdiff_t orvex_record_subrecord_count(const OrvexRecord* record);

/* The first subrecord whose signature is the 4 bytes at `sig`, borrowed; NULL when there is
 * none (no message) or on failure. */
ORVEX_API const OrvexSubRecord* orvex_record_subrecord_find(const OrvexRecord* record, const uint8_t sig[4]);

/* Subrecord `index`, borrowed; NULL on failure or a bad index. */
ORVEX_API const OrvexSubRecord* orvex_record_subrecord_get(const OrvexRecord* record, size_t index);

/* The record's editor ID (EDID, trailing NULs removed). 0: *out is a new string (release with
 * orvex_record_editor_id_free); 1: no EDID, *out is NULL, no message; -1 on failure (also for
 * an EDID with a NUL inside). *out is set to NULL first. */
ORVEX_API int32_t orvex_record_editor_id_status(const OrvexRecord* record, char** out);

/* The record's editor ID as a new string, or NULL when it has none (no message) or on
 * failure. Release with orvex_record_editor_id_free. */
ORVEX_API char* orvex_record_editor_id(const OrvexRecord* record);

/* Writes the 4 signature bytes to `out`. 0, or -1 on NULL. */
ORVEX_API int32_t orvex_subrecord_signature(const OrvexSubRecord* sr, uint8_t out[4]);

/* The subrecord's bytes, borrowed; {NULL, 0} on NULL. */
ORVEX_API OrvexBytes orvex_subrecord_bytes(const OrvexSubRecord* sr);

/* The bytes as a little-endian value; they must be exactly 1, 2, 4 or 4 bytes long. 0 and the
 * value in *out, or -1 (out untouched). */
ORVEX_API int32_t orvex_subrecord_as_u8(const OrvexSubRecord* sr, uint8_t* out);
ORVEX_API int32_t orvex_subrecord_as_u16(const OrvexSubRecord* sr, uint16_t* out);
ORVEX_API int32_t orvex_subrecord_as_u32(const OrvexSubRecord* sr, uint32_t* out);
ORVEX_API int32_t orvex_subrecord_as_f32(const OrvexSubRecord* sr, float* out);

/* The bytes without trailing NULs as a new string (inner NULs become '?'); they must be UTF-8.
 * Release with orvex_zstring_free. NULL on failure. */
ORVEX_API char* orvex_subrecord_as_zstring(const OrvexSubRecord* sr);

/* ===== Load order ========================================================================= */

/* A load-order-independent form identity: the owning plugin's lower-cased file name and the
 * form's local id (low 24 bits of a FormID, low 12 bits for a light-plugin form). `plugin` is
 * borrowed from the load order or plugin cache that filled the record and stays valid until
 * that handle is released; never free it. */
typedef struct OrvexGlobalFormId {
    const char* plugin;
    uint32_t id;
} OrvexGlobalFormId;

/* An ordered list of plugin names. Full plugins get file indexes 0x00..0xFD in push order,
 * light plugins get light slots 0..4095; the two are counted independently. Names are
 * lower-cased with the full Unicode mapping and then compared byte for byte. */
typedef struct OrvexLoadOrder OrvexLoadOrder;

/* A new empty load order; release with orvex_load_order_free. */
ORVEX_API OrvexLoadOrder* orvex_load_order_new(void);

/* Releases the load order and every name it handed out. NULL is ignored. */
ORVEX_API void orvex_load_order_free(OrvexLoadOrder* lo);

/* Number of plugins pushed. 0 with a message when lo is NULL. */
ORVEX_API size_t orvex_load_order_len(const OrvexLoadOrder* lo);

/* Appends a plugin: kind 1 is light (gets a light slot), any other value full (gets a file
 * index). A name pushed twice gets two entries. Returns 0, or -1 with a message when the 254
 * full indexes or the 4096 light slots are used up (the load order is then unchanged). */
ORVEX_API int32_t orvex_load_order_push(OrvexLoadOrder* lo, const char* name, uint32_t kind);

/* Resolves form_id as read in source_plugin, taking the plugin to have no masters: top byte 0
 * is source_plugin itself, 0xFE a light slot, anything else fails. The owner must have been
 * pushed. Returns 0 and fills *out, or -1 with a message (*out untouched). */
ORVEX_API int32_t orvex_load_order_resolve(const OrvexLoadOrder* lo, uint32_t form_id, const char* source_plugin,
                                           OrvexGlobalFormId* out);

/* Resolves form_id as read in source_plugin, whose masters are those of `plugin` (only read):
 * a top byte below the master count names that master, equal to it source_plugin itself,
 * 0xFE a light slot. source_plugin and the owner must both have been pushed. Returns 0 and
 * fills *out, or -1 with a message (*out untouched). */
ORVEX_API int32_t orvex_load_order_resolve_with_plugin(const OrvexLoadOrder* lo, uint32_t form_id,
                                                       const char* source_plugin, const OrvexPlugin* plugin,
                                                       OrvexGlobalFormId* out);

/* ===== Plugin cache ======================================================================= */

/* Several plugins under host-chosen file names, in add order, each given a place in the
 * cache's own load order. Every record is indexed by its global form identity: a plugin added
 * later overrides the earlier ones, and inside one plugin the first record with a FormID owns
 * it. Records handed out are borrowed from the cache and stay valid, unmoved, until it is
 * released. */
typedef struct OrvexPluginCache OrvexPluginCache;

/* A new empty cache; release with orvex_plugin_cache_free. */
ORVEX_API OrvexPluginCache* orvex_plugin_cache_new(void);

/* Releases the cache, every plugin it holds and every name it handed out. NULL is ignored. */
ORVEX_API void orvex_plugin_cache_free(OrvexPluginCache* cache);

/* Number of plugins added; 0 with a message when cache is NULL. */
ORVEX_API size_t orvex_plugin_cache_len(const OrvexPluginCache* cache);

/* Number of distinct forms indexed; 0 with a message when cache is NULL. */
ORVEX_API size_t orvex_plugin_cache_record_count(const OrvexPluginCache* cache);

/* Adds `plugin` under the file name `name` (lower-cased). The plugin handle is taken over in
 * every case except a NULL `plugin`, also when the call fails: never use or free it again.
 * Records whose FormID is 0 or does not resolve through the plugin's masters are not indexed.
 * Returns 0, or -1 with a message (bad arguments, or no file index or light slot left; the
 * cache is then unchanged). */
ORVEX_API int32_t orvex_plugin_cache_add(OrvexPluginCache* cache, const char* name, OrvexPlugin* plugin);

/* The winning record of the form with local id `form_id` (not masked: pass the low 24 bits,
 * or 12 for a light-plugin form) owned by the plugin `plugin_name` (compared lower-cased), or
 * NULL when there is none (no message). NULL with a message on bad arguments. */
ORVEX_API const OrvexRecord* orvex_plugin_cache_resolve(const OrvexPluginCache* cache, const char* plugin_name,
                                                        uint32_t form_id);

/* The record that carries the editor ID `edid` (compared byte for byte, case-sensitive), or
 * NULL when there is none (no message). Only records that own their form count; when several
 * carry the editor ID, the one of the latest plugin, then the latest in file order, wins. When
 * `out` is not NULL it receives the form's identity (its name borrowed from the cache). The
 * first lookup after an add builds the editor-ID index. */
ORVEX_API const OrvexRecord* orvex_plugin_cache_find_by_editor_id(OrvexPluginCache* cache, const char* edid,
                                                                  OrvexGlobalFormId* out);

/* ===== String tables ====================================================================== */

/* ===== Localization sets ================================================================== */

/* ===== Plugin writer ====================================================================== */

/* ===== Plugin patcher ===================================================================== */

/* ===== Schema catalog and packages ======================================================== */

/* ===== Archives =========================================================================== */

/* ===== Archive writers ==================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */

/*
 * orvex: read, edit and write the data files of Bethesda's games.
 *
 * Conventions (they hold for every function below):
 *  - Handles are opaque. Each family's _new/_open/_clone result is released by its _free,
 *    which accepts NULL.
 *  - On failure a function returns its failure value (NULL for pointers, -1 for int32_t
 *    statuses, 0/false for counts, sizes and flags) and stores a message that
 *    orvex_last_error() returns on the same thread. Success leaves the message unchanged.
 *  - Running out of memory (an allocation, or a mapping of working memory, that the system
 *    refuses) fails the call with the message "out of memory in <function>", <function> being
 *    the function called; the call leaves its handles as any of its failures does.
 *  - Once the library's static objects are destroyed (the process ends, or the library is
 *    unloaded), a call that works on the library's data, made from a static destructor of the
 *    host's that runs later, fails with "<function>: the library has been unloaded"; the
 *    release functions still work there.
 *  - Lookups that find nothing return NULL without a message.
 *  - Strings passed in are NUL-terminated UTF-8. Strings handed out are NUL-terminated, any
 *    NUL inside them replaced by '?', and released with orvex_string_free.
 *  - Byte buffers handed out are released with orvex_bytes_free(ptr, len).
 *  - Pointers returned by accessors are borrowed from the handle they came from and stay
 *    valid as long as that handle.
 *  - Handles are not synchronised: use one handle from one thread at a time.
 *  - A child process forked while other threads are in the library may use the library: handles
 *    it makes itself, and the parent's handles that no other thread was using at the fork. A
 *    handle that another thread was using at the fork is not to be used in the child (released
 *    or not): that thread is not in the child, and the handle may be half changed.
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

/* Release a string handed out by the library. NULL is ignored. The four names are one routine,
 * which accepts any string the library hands out. The memory of a string of 64 KiB or more is
 * kept by the calling thread for its next calls (within what it keeps, below), so that taking and
 * releasing documents in a loop reuses it.
 *
 * Memory a thread keeps: between calls, a thread keeps at most 32 MiB for the library in all, the
 * C library's heap included: up to 20 MiB of the blocks its calls used and of the strings, views
 * and byte buffers of 64 KiB or more it released, which its next calls reuse whatever their
 * sizes; the memory its last record's values were made in (up to 256 KiB) and a small chunk of
 * the last record view it freed; the working memory and caches of decoding, snapshots and
 * reports; the codecs' contexts; and the free memory that the C library's heap keeps at its top
 * (the library's working memory of 64 KiB or more is never that heap's, and what a call takes
 * from it in smaller pieces is back by the end of the call, so that repeating a call leaves the
 * heap as it was). Anything larger that a call needs goes back to the system by the end of the
 * call, or when the string, view or buffer it handed out is released. An archive writer's
 * buffers belong to its write: the worker threads that helped keep none of them once it
 * returns. When a thread ends, what it keeps is freed, after its thread-local objects and any
 * thread-specific data destructors that release the library's strings, views or buffers; a
 * release after that frees at once. */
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

/* Borrowed description, or NULL when the plugin has none (no SNAM, or an empty one or one that
 * is not UTF-8; no message) or on NULL. */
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

/* Number of subrecords (the payload is parsed, and inflated, on first use); -1 on failure. A
 * compressed payload may inflate to 64 MiB at most (real records stay far below): one that
 * inflates further fails, whatever size its header declares. */
ORVEX_API ptrdiff_t orvex_record_subrecord_count(const OrvexRecord* record);

/* The first subrecord whose signature is the 4 bytes at `sig`, borrowed; NULL when there is
 * none (no message) or on failure. */
ORVEX_API const OrvexSubRecord* orvex_record_subrecord_find(const OrvexRecord* record, const uint8_t sig[4]);

/* Subrecord `index`, borrowed; NULL on failure or a bad index. */
ORVEX_API const OrvexSubRecord* orvex_record_subrecord_get(const OrvexRecord* record, size_t index);

/* The record's editor ID (EDID, trailing NULs removed). 0: *out is a new string (release with
 * orvex_record_editor_id_free); 1: no EDID, *out is NULL, no message; -1 on failure (also for
 * an EDID that is not UTF-8 or has a NUL inside). *out is set to NULL first. */
ORVEX_API int32_t orvex_record_editor_id_status(const OrvexRecord* record, char** out);

/* The record's editor ID as a new string, or NULL when it has none (no message) or on
 * failure. Release with orvex_record_editor_id_free. */
ORVEX_API char* orvex_record_editor_id(const OrvexRecord* record);

/* Writes the 4 signature bytes to `out`. 0, or -1 on NULL. */
ORVEX_API int32_t orvex_subrecord_signature(const OrvexSubRecord* sr, uint8_t out[4]);

/* The subrecord's bytes, borrowed; {NULL, 0} on NULL. */
ORVEX_API OrvexBytes orvex_subrecord_bytes(const OrvexSubRecord* sr);

/* The bytes as a little-endian value; they must be exactly 1, 2, 4 and 4 bytes long
 * respectively. 0 and the value in *out, or -1 (out untouched). */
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

/* A string table: the texts of a localized plugin, mapping a 32-bit string id to bytes. Kinds:
 * 0 STRINGS (zero-terminated entries), 1 DLSTRINGS, 2 ILSTRINGS (length-prefixed entries); any
 * other kind byte is kept and written like 1 and 2. */
typedef struct OrvexStringTable OrvexStringTable;

#define ORVEX_STRING_TABLE_STRINGS 0u
#define ORVEX_STRING_TABLE_DLSTRINGS 1u
#define ORVEX_STRING_TABLE_ILSTRINGS 2u

/* A new empty table with the kind byte as given; its first new id is 1. Release with
 * orvex_string_table_free. */
ORVEX_API OrvexStringTable* orvex_string_table_new(uint8_t kind);

/* Read a table file; the kind comes from its extension (.STRINGS, .DLSTRINGS, .ILSTRINGS, in
 * any case). Entries are read in place from a read-only mapping of the file. NULL on failure
 * (missing or unreadable file, unknown extension, malformed table). */
ORVEX_API OrvexStringTable* orvex_string_table_open(const char* path);

/* Release a table. NULL is ignored. */
ORVEX_API void orvex_string_table_free(OrvexStringTable* st);

/* The number of entries; 0 on NULL. */
ORVEX_API size_t orvex_string_table_len(const OrvexStringTable* st);

/* The kind byte; 0 on NULL. */
ORVEX_API uint8_t orvex_string_table_kind(const OrvexStringTable* st);

/* The bytes of entry `id` (without terminator or length prefix), their length in *out_len.
 * Borrowed: valid until the entry is replaced or removed or the table is released. An absent
 * id gives NULL and *out_len 0 without a message; an empty entry gives a non-NULL pointer. */
ORVEX_API const uint8_t* orvex_string_table_get(const OrvexStringTable* st, uint32_t id, size_t* out_len);

/* Store a copy of `len` bytes under `id`, replacing any entry there. A STRINGS table refuses
 * bytes holding a zero byte (it could not read them back whole). 0, or -1 with a message;
 * `data` must not be NULL, even when `len` is 0. */
ORVEX_API int32_t orvex_string_table_insert(OrvexStringTable* st, uint32_t id, const uint8_t* data, size_t len);

/* Store a copy of `len` bytes under a new id (one past the highest id stored so far, or the
 * smallest free id from 1 once 0xFFFFFFFF is taken), written to *out_id. 0, or -1 with a
 * message (zero byte in a STRINGS entry, no id left). */
ORVEX_API int32_t orvex_string_table_insert_new(OrvexStringTable* st, const uint8_t* data, size_t len,
                                                uint32_t* out_id);

/* Remove entry `id`: true when it was there, false when absent (no message) or on NULL. */
ORVEX_API bool orvex_string_table_remove(OrvexStringTable* st, uint32_t id);

/* Write the table to `path` in the layout of its own kind (the extension is not consulted).
 * The file is replaced atomically, so it may be the file the table was opened from; on
 * failure the file is left as it was. 0, or -1 with a message. */
ORVEX_API int32_t orvex_string_table_write_to_file(const OrvexStringTable* st, const char* path);

/* ===== Localization sets ================================================================== */

/* The STRINGS, DLSTRINGS and ILSTRINGS tables of one plugin and language, kept in
 * {plugin folder}/Strings/{plugin name without extension}_{language}.{KIND}. Functions that
 * name a table take `kind`: 0 STRINGS, 1 DLSTRINGS, any other value ILSTRINGS. The language
 * must be a plain name: not empty, without '/', '\\', "..", or control characters. */
typedef struct OrvexLocalizationSet OrvexLocalizationSet;

/* A new set of three empty tables. Release with orvex_localization_set_free. */
ORVEX_API OrvexLocalizationSet* orvex_localization_set_new(void);

/* Read the plugin's tables for the language. A table whose file does not exist starts empty
 * (a plugin without tables gives three empty tables); a file that exists but cannot be read,
 * or is malformed, fails the whole open. NULL on failure. */
ORVEX_API OrvexLocalizationSet* orvex_localization_set_open(const char* plugin_path, const char* language);

/* An independent copy that shares nothing with `ls`; each table's next new id is one past its
 * highest id. NULL on failure. */
ORVEX_API OrvexLocalizationSet* orvex_localization_set_clone(const OrvexLocalizationSet* ls);

/* Release a set. NULL is ignored. */
ORVEX_API void orvex_localization_set_free(OrvexLocalizationSet* ls);

/* Like orvex_string_table_get, in the table `kind` selects. */
ORVEX_API const uint8_t* orvex_localization_set_get(const OrvexLocalizationSet* ls, int32_t kind, uint32_t id,
                                                    size_t* out_len);

/* Like orvex_string_table_insert, in the table `kind` selects. 0, or -1 with a message. */
ORVEX_API int32_t orvex_localization_set_set(OrvexLocalizationSet* ls, int32_t kind, uint32_t id, const uint8_t* data,
                                             size_t len);

/* Like orvex_string_table_insert_new, in the table `kind` selects. 0, or -1 with a message. */
ORVEX_API int32_t orvex_localization_set_insert_new(OrvexLocalizationSet* ls, int32_t kind, const uint8_t* data,
                                                    size_t len, uint32_t* out_id);

/* Remove entry `id` from the table `kind` selects: 0 removed, 1 absent (no message), -1 with a
 * message. */
ORVEX_API int32_t orvex_localization_set_remove(OrvexLocalizationSet* ls, int32_t kind, uint32_t id);

/* The selected table in the file format, in a new buffer (at least the 8 header bytes) stored
 * in *out_data with its length in *out_len; release with orvex_bytes_free. *out_data is set
 * to NULL and *out_len to 0 first. 0, or -1 with a message. */
ORVEX_API int32_t orvex_localization_set_table_to_bytes(const OrvexLocalizationSet* ls, int32_t kind,
                                                        uint8_t** out_data, size_t* out_len);

/* Write all three tables (an empty one as an 8-byte file) for the plugin and language,
 * creating the Strings folder as needed. Each file is replaced atomically, so a set may be
 * written over the files it was opened from. Stops at the first failure; files written
 * before it stay written. 0, or -1 with a message. */
ORVEX_API int32_t orvex_localization_set_write(const OrvexLocalizationSet* ls, const char* plugin_path,
                                               const char* language);

/* ===== Plugin writer ====================================================================== */

/* Builds a new plugin file: a writer for a game holds masters, a description, the localized
 * flag and top-level groups; writable groups hold records and further groups; writable records
 * hold subrecords. The writer computes the file-header record itself (record count, next
 * object id). Every payload is written uncompressed; data of 65,536 bytes or more is framed
 * with an "XXXX" subrecord. Sizes that do not fit the format's u32 fields fail the write with
 * "core error: ..." and nothing is written.
 *
 * Ownership: a group given to orvex_plugin_writer_add_group or orvex_writable_group_add_group,
 * and a record given to orvex_writable_group_add_record, are taken over when the call succeeds
 * (the handle is gone and must not be used or freed); when the call fails the caller still owns
 * it. A writer is not consumed by a write: it may be extended and written again. */
typedef struct OrvexPluginWriter OrvexPluginWriter;
typedef struct OrvexWritableGroup OrvexWritableGroup;
typedef struct OrvexWritableRecord OrvexWritableRecord;

/* A new writer for a game code with the given HEDR version (written unchanged): no masters, no
 * description, not localized, no groups. NULL for a game code above 10. Release with
 * orvex_plugin_writer_free. */
ORVEX_API OrvexPluginWriter* orvex_plugin_writer_new(OrvexGame game, float version);

/* Appends a master file name (written as MAST + an 8-byte DATA); duplicates are kept.
 * 0 or -1 (NULL argument, name not UTF-8). */
ORVEX_API int32_t orvex_plugin_writer_add_master(OrvexPluginWriter* pw, const char* name);

/* Sets the description written as SNAM, replacing an earlier one. 0 or -1. */
ORVEX_API int32_t orvex_plugin_writer_set_description(OrvexPluginWriter* pw, const char* description);

/* Sets or clears the localized flag (0x80) of the file header. 0 or -1. */
ORVEX_API int32_t orvex_plugin_writer_set_localized(OrvexPluginWriter* pw, bool localized);

/* Appends a top-level group and takes the group handle on success. 0 or -1. */
ORVEX_API int32_t orvex_plugin_writer_add_group(OrvexPluginWriter* pw, OrvexWritableGroup* group);

/* The whole file as a new buffer (release with orvex_bytes_free(ptr, *out_len)); its length in
 * *out_len. NULL on failure, with *out_len 0 once both pointers were checked. */
ORVEX_API uint8_t* orvex_plugin_writer_write_to_bytes(const OrvexPluginWriter* pw, size_t* out_len);

/* Writes the whole file to path: into a temporary file beside it, then renamed over it, so a
 * failed write leaves an existing file as it was (also one that an open plugin maps).
 * 0 or -1. */
ORVEX_API int32_t orvex_plugin_writer_write_to_file(const OrvexPluginWriter* pw, const char* path);

/* Releases a writer and all its groups. NULL is ignored. */
ORVEX_API void orvex_plugin_writer_free(OrvexPluginWriter* pw);

/* A new empty group with a 4-byte label (copied) and a group type (written unchanged).
 * NULL on failure. Release with orvex_writable_group_free unless it is added to a parent. */
ORVEX_API OrvexWritableGroup* orvex_writable_group_new(const uint8_t* label, int32_t group_type);

/* Appends child to group and takes the child handle on success. Adding a group to itself is
 * refused ("invalid argument ..."), and the caller keeps it. 0 or -1. */
ORVEX_API int32_t orvex_writable_group_add_group(OrvexWritableGroup* group, OrvexWritableGroup* child);

/* Appends a record to group and takes the record handle on success. 0 or -1. */
ORVEX_API int32_t orvex_writable_group_add_record(OrvexWritableGroup* group, OrvexWritableRecord* record);

/* Releases a group and everything below it. NULL is ignored. */
ORVEX_API void orvex_writable_group_free(OrvexWritableGroup* group);

/* A new record with no subrecords. The flags are kept ANDed with 0x000EDEE1 (the compressed
 * bit 0x40000 is kept here but never written). NULL on failure. Release with
 * orvex_writable_record_free unless it is added to a group. */
ORVEX_API OrvexWritableRecord* orvex_writable_record_new(const uint8_t* signature, uint32_t flags, uint32_t form_id,
                                                        uint16_t form_version);

/* Appends a subrecord with a 4-byte signature and a copy of len bytes of data. data must not
 * be NULL, even when len is 0. 0 or -1. */
ORVEX_API int32_t orvex_writable_record_add_subrecord(OrvexWritableRecord* record, const uint8_t* signature,
                                                      const uint8_t* data, size_t len);

/* Releases a record and its subrecords. NULL is ignored. */
ORVEX_API void orvex_writable_record_free(OrvexWritableRecord* record);

/* ===== Plugin patcher ===================================================================== */

/* Writes a new version of an existing plugin in which chosen records are replaced. Every byte
 * range no replacement touches is copied verbatim: only the groups on the path to a replaced
 * record, the replaced records and the file-header record (fresh record count and next object
 * id) are written anew. A patcher with no replacement writes the source byte for byte. It is
 * not consumed by a write. */
typedef struct OrvexPluginPatcher OrvexPluginPatcher;

/* A new patcher over a private copy of the plugin's bytes (the plugin may be freed at once).
 * NULL on failure. Release with orvex_plugin_patcher_free. */
ORVEX_API OrvexPluginPatcher* orvex_plugin_patcher_new(const OrvexPlugin* plugin);

/* Queues record (read, not taken) as the replacement of the first record with form_id, depth
 * first in file order; a later record with the same FormID stays as it is. The record must
 * keep that FormID and the source record's signature; it is written uncompressed and keeps the
 * source header's version-control and trailing fields. Replacing a FormID again overwrites the
 * earlier replacement. Refused for Morrowind plugins. 0 or -1 (nothing queued). */
ORVEX_API int32_t orvex_plugin_patcher_replace_record(OrvexPluginPatcher* patcher, uint32_t form_id,
                                                      const OrvexWritableRecord* record);

/* The patched file as a new buffer in *out_data (release with orvex_bytes_free(ptr, len)) and
 * its length in *out_len. *out_data is set to NULL and *out_len to 0 first. 0 or -1. */
ORVEX_API int32_t orvex_plugin_patcher_write_to_bytes(const OrvexPluginPatcher* patcher, uint8_t** out_data,
                                                      size_t* out_len);

/* Writes the patched file to path: into a temporary file beside it, then renamed over it, so a
 * failed write leaves an existing file as it was; writing over the plugin's own file is fine.
 * 0 or -1. */
ORVEX_API int32_t orvex_plugin_patcher_write_to_file(const OrvexPluginPatcher* patcher, const char* path);

/* Releases a patcher. NULL is ignored. */
ORVEX_API void orvex_plugin_patcher_free(OrvexPluginPatcher* patcher);

/* ===== Schema catalog and packages ======================================================== */

/* One reference to a loaded, validated schema package. Every function that returns one gives
 * a new handle, released with orvex_schema_package_free; the package itself lives as long as
 * any handle (or other holder) refers to it. */
typedef struct OrvexSchemaPackage OrvexSchemaPackage;

/* Reads the package file at `path` (a regular file of at most 64 MiB), checks its container
 * and digest, decodes and validates it. A package of any game is accepted. Returns a new
 * handle, or NULL on failure with the schema error's text in orvex_last_error ("schema I/O
 * error: ...", "invalid schema magic header", "schema payload hash mismatch", ...). */
ORVEX_API OrvexSchemaPackage* orvex_schema_package_open(const char* path);

/* Releases the handle's reference to its package. NULL is ignored. */
ORVEX_API void orvex_schema_package_free(OrvexSchemaPackage* package);

/* A catalog: at most one loaded package per game. Package handles taken from it stay valid
 * after the catalog is released. */
typedef struct OrvexSchemaCatalog OrvexSchemaCatalog;

/* A new catalog holding the library's built-in package (Skyrim Special Edition, game code 1),
 * checked, decoded and validated anew at every call; keep the catalog or a package handle
 * rather than asking again. Released with orvex_schema_catalog_free. NULL on failure. */
ORVEX_API OrvexSchemaCatalog* orvex_schema_catalog_embedded(void);

/* A new catalog from the bundle file at `path` ("OVCT": package containers back to back, at
 * most one per game). Every entry is loaded before any is kept; NULL with the first failure's
 * text ("invalid schema magic header", "invalid schema graph: bundle has trailing bytes",
 * "invalid schema graph: catalog already contains skyrim_se", ...). */
ORVEX_API OrvexSchemaCatalog* orvex_schema_catalog_open(const char* path);

/* A new handle (one more reference) to the catalog's package for `game`, released with
 * orvex_schema_package_free. NULL with "schema package is unavailable for {game}" when the
 * catalog holds none, or with a message for a NULL catalog or a code above 10. */
ORVEX_API OrvexSchemaPackage* orvex_schema_catalog_package(const OrvexSchemaCatalog* catalog, OrvexGame game);

/* Releases the catalog and its references to its packages. NULL is ignored. */
ORVEX_API void orvex_schema_catalog_free(OrvexSchemaCatalog* catalog);

/* The whole package as one compact JSON document: "callback_bindings",
 * "condition_function_table", "format_version" (1), "manifest", "payload_sha256" and "records"
 * with every node tree; keys in byte order, no whitespace. A new string released with
 * orvex_string_free, or NULL on failure. `package` is only read. */
ORVEX_API char* orvex_schema_package_graph_json(const OrvexSchemaPackage* package);

/* The package's manifest as one compact JSON object (all 23 fields, keys in byte order). A new
 * string released with orvex_string_free, or NULL on failure. `package` is only read. */
ORVEX_API char* orvex_schema_package_manifest_json(const OrvexSchemaPackage* package);

/* ===== Semantic contexts ================================================================== */

/* Everything needed to decode the records of one schema package: the package, the custom
 * decoders and the built-in handlers. Built once, then only read. The context holds its own
 * reference to the package, so the OrvexSchemaPackage may be freed before or after it. */
typedef struct OrvexSemanticContext OrvexSemanticContext;

/* A new context on `package` (only read) with the built-in decoders and handlers, or NULL. The
 * message of a failure is the semantic error's own text, e.g. "required semantic handler is
 * unavailable: {id}" or "required custom decoder is unavailable: {id} version {n} or newer". */
ORVEX_API OrvexSemanticContext* orvex_semantic_context_new(const OrvexSchemaPackage* package);

/* The same, with an encoding forced on localizable strings stored inline: 1 UTF-8,
 * 2 Windows-1252, 3 UTF-8 where the bytes are valid UTF-8, else Windows-1252. Another code gives
 * NULL with "invalid argument in orvex_semantic_context_new_with_inline_encoding: unsupported
 * inline encoding code {code}"; a semantic error is reported as "semantic error: {text}". */
ORVEX_API OrvexSemanticContext* orvex_semantic_context_new_with_inline_encoding(const OrvexSchemaPackage* package,
                                                                                uint32_t code);

/* Releases the context. NULL is ignored. Record views and editors made from it stay valid: they
 * keep what they need of it. */
ORVEX_API void orvex_semantic_context_free(OrvexSemanticContext* context);

/* ===== Record views =========================================================================
 * A record decoded under a semantic context into named, typed fields, copied into C structures
 * that belong to the view: every pointer and handle read from a view is valid until
 * orvex_record_view_free and is never released by the caller. A view refers neither to the
 * context nor to the record once made. */
typedef struct OrvexRecordView OrvexRecordView;
typedef struct OrvexFieldEntries OrvexFieldEntries; /* the members of a struct value */
typedef struct OrvexFieldValues OrvexFieldValues;   /* the items of an array value */

/* Value kinds (OrvexFieldValue.tag). */
enum {
    ORVEX_FIELD_INT = 0,
    ORVEX_FIELD_FLOAT = 1,
    ORVEX_FIELD_STRING = 2,
    ORVEX_FIELD_FORM_ID = 3,                 /* no allowed signatures */
    ORVEX_FIELD_FORM_ID_WITH_SIGNATURES = 4,
    ORVEX_FIELD_BYTES = 5,
    ORVEX_FIELD_ENUM = 6,
    ORVEX_FIELD_FLAGS = 7,
    ORVEX_FIELD_STRUCT = 8,
    ORVEX_FIELD_ARRAY = 9,
    ORVEX_FIELD_ABSENT = 10,
    ORVEX_FIELD_UINT = 11
};

/* One value: `tag` says which member of `payload` holds it (32 bytes, payload at offset 8). */
typedef struct OrvexFieldValue {
    uint32_t tag;
    union {
        int64_t int_value;        /* ORVEX_FIELD_INT */
        double float_value;       /* ORVEX_FIELD_FLOAT */
        const char* string_value; /* ORVEX_FIELD_STRING: NUL bytes shown as '?'; never NULL */
        struct {
            uint32_t form_id;                 /* as stored in the record */
            const uint8_t (*signatures)[4];   /* ORVEX_FIELD_FORM_ID_WITH_SIGNATURES only */
            uint64_t signature_count;
        } form_id;
        struct {
            const uint8_t* data;
            uint64_t len;
        } bytes;
        struct {
            int64_t value;
            const char* name; /* NULL when the enumeration names no constant for the value */
        } enum_value;
        struct {
            uint64_t bits;
            const char* const* names; /* the names of the set bits; not read when name_count is 0 */
            uint64_t name_count;
        } flags;
        OrvexFieldEntries* entries; /* ORVEX_FIELD_STRUCT */
        OrvexFieldValues* values;   /* ORVEX_FIELD_ARRAY */
        uint64_t uint_value;        /* ORVEX_FIELD_UINT */
    } payload;
} OrvexFieldValue;

/* A field of a view, or a member of a struct value. */
typedef struct OrvexNamedField {
    const char* name;
    OrvexFieldValue value;
} OrvexNamedField;

/* Where a field or struct member comes from. A struct member has its own node id, paths and
 * span, and the occurrence, origin and signature of the field that holds it. */
typedef struct OrvexFieldMetadata {
    uint32_t node_id;           /* 0xFFFFFFFF for unknown and out-of-place subrecords */
    const char* path;           /* the schema path; "unknown.XXXX.{n}" for an unknown subrecord,
                                   "unmatched.XXXX.{n}" for an out-of-place one (n its occurrence) */
    const char* effective_path; /* the union variant that produced the value, or NULL */
    uint64_t occurrence;
    uint64_t span_start;        /* byte span within the subrecord payload */
    uint64_t span_end;
    uint32_t origin;            /* 0 schema, 1 unknown_subrecord, 2 unmatched_known_subrecord, 3 custom_decoder */
    uint32_t signature;         /* the subrecord signature's bytes in stored order */
} OrvexFieldMetadata;

/* Decodes `record` (borrowed from its plugin) under `context`; `localized` says the record comes
 * from a localized plugin. A new view, or NULL with the semantic error's own text (e.g. "no
 * schema exists for record signature XXXX"). */
ORVEX_API OrvexRecordView* orvex_record_view_new(const OrvexSemanticContext* context, const OrvexRecord* record,
                                                 bool localized);
/* The number of fields (one per subrecord, in file order); 0 on failure. */
ORVEX_API size_t orvex_record_view_field_count(const OrvexRecordView* view);
/* Field `index`, borrowed from the view, or NULL. */
ORVEX_API const OrvexNamedField* orvex_record_view_field_get(const OrvexRecordView* view, size_t index);
/* Copies field `index`'s metadata to *out: 0, or -1 on failure. */
ORVEX_API int32_t orvex_record_view_field_metadata(const OrvexRecordView* view, size_t index,
                                                   OrvexFieldMetadata* out);
/* Releases the view with every handle and text read from it. NULL is ignored. The calling thread
 * keeps the view's memory (one block, up to 512 KiB) for the next view it makes; decoding also
 * keeps per-thread working memory and the grammar matches of up to 256 recent subrecord orders
 * (of at most 128 subrecords each), within what a thread keeps (orvex_string_free). */
ORVEX_API void orvex_record_view_free(OrvexRecordView* view);

ORVEX_API size_t orvex_field_entries_len(const OrvexFieldEntries* entries);
ORVEX_API const OrvexNamedField* orvex_field_entries_get(const OrvexFieldEntries* entries, size_t index);
ORVEX_API int32_t orvex_field_entries_metadata(const OrvexFieldEntries* entries, size_t index,
                                               OrvexFieldMetadata* out);
/* Handles read from a view belong to it: these two leave such a handle alone (the view releases
 * it). NULL is ignored. */
ORVEX_API void orvex_field_entries_free(OrvexFieldEntries* entries);
ORVEX_API size_t orvex_field_values_len(const OrvexFieldValues* values);
ORVEX_API const OrvexFieldValue* orvex_field_values_get(const OrvexFieldValues* values, size_t index);
ORVEX_API void orvex_field_values_free(OrvexFieldValues* values);

/* The snapshot document of `record` decoded under `context`: a compact JSON object with
 * "fields" (each field's name, path, node id, span, origin, address and wire value), "form_id",
 * "format_version" (1), "projection" ("full"), "record_signature", "schema_payload_sha256" and
 * "structure_hash". A new string released with orvex_string_free, or NULL ("semantic error: {}"
 * when the record cannot be decoded). The calling thread remembers the structure hashes of up to
 * 32 recent records (each from a structure of at most 64 KiB of hashed bytes) for records that
 * share a structure, and the texts written for up to 1024 package nodes of each of four kinds
 * (entry keys, value keys, address steps, subrecord paths: at most 1 MiB) and its working texts
 * (a few KiB) for later documents, within what a thread keeps (orvex_string_free). */
ORVEX_API char* orvex_semantic_snapshot_json(const OrvexSemanticContext* context, const OrvexRecord* record,
                                             bool localized);
/* The same document reduced to the fields and values that hold translatable text ("projection":
 * "strings"). */
ORVEX_API char* orvex_semantic_strings_snapshot_json(const OrvexSemanticContext* context, const OrvexRecord* record,
                                                     bool localized);
/* The validation report of `record`: {"diagnostics": [...], "format_version": 1, "has_errors":
 * bool}. Mode 0 reports grammar findings (missing required subrecords, short repeats) as errors,
 * mode 1 as warnings. NULL with a message for a mode above 1, and with "semantic error: no
 * schema exists for record signature XXXX" for a record type the package does not describe;
 * any other problem of the record is a diagnostic, not a failure. */
ORVEX_API char* orvex_semantic_validate_json(const OrvexSemanticContext* context, const OrvexRecord* record,
                                             bool localized, uint32_t mode);

/* ===== Record editor ======================================================================
 * One record opened as an editable copy: fields are set, inserted and removed by schema path
 * (the path of a subrecord node, e.g. "WEAP/3:Name") and occurrence (0-based, counted over the
 * whole record), re-encoded as the decoder reads them, and the record is finished into a
 * writable record for the plugin writer or patcher. Every edit either succeeds whole or leaves
 * the editor unchanged. The editor keeps its own copies: the context, the plugin and the record
 * may be released once it is open. Failures of the functions by schema path store the semantic
 * error's own text (no prefix); those of the JSON functions are listed below. */

typedef struct OrvexRecordEditor OrvexRecordEditor;

/* Opens `record` (borrowed) for editing under `context`; `localized` says the plugin keeps its
 * strings in string tables. Runs the record's after-load handlers. A new editor, or NULL. */
ORVEX_API OrvexRecordEditor* orvex_record_editor_new(const OrvexSemanticContext* context, const OrvexRecord* record,
                                                     bool localized);
/* Replace the value of occurrence `occurrence` of the subrecord at `path`: 0, or -1. A float is
 * given in the units the decoder presents. The string and bytes are copied. */
ORVEX_API int32_t orvex_record_editor_set_i64(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                              int64_t value);
ORVEX_API int32_t orvex_record_editor_set_u64(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                              uint64_t value);
ORVEX_API int32_t orvex_record_editor_set_f64(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                              double value);
ORVEX_API int32_t orvex_record_editor_set_form_id(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                                  uint32_t value);
ORVEX_API int32_t orvex_record_editor_set_string(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                                 const char* value);
/* `data` must not be NULL, also when `len` is 0 (an empty byte value). */
ORVEX_API int32_t orvex_record_editor_set_bytes(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                                const uint8_t* data, uint64_t len);
/* Removes that occurrence: 0, or -1. */
ORVEX_API int32_t orvex_record_editor_remove(OrvexRecordEditor* editor, const char* path, uint64_t occurrence);
/* The edited record (flag 0x40000 cleared), a new handle released with
 * orvex_writable_record_free or given to orvex_writable_group_add_record; NULL on failure. The
 * editor is consumed: later calls fail (those by schema path with "record editor was already
 * consumed", the JSON ones as listed below), and it must still be released. */
ORVEX_API OrvexWritableRecord* orvex_record_editor_finish(OrvexRecordEditor* editor);
/* Releases the editor, open or consumed, with the memory its record's values took (held until
 * then, also once it is consumed). NULL is ignored. */
ORVEX_API void orvex_record_editor_free(OrvexRecordEditor* editor);

/* ----- Edits through JSON texts -----
 * A snapshot of the editor's record lists every field and value with its field address (a JSON
 * object that the functions below take back as `address`) and its wire value (the JSON form
 * that `value` takes, e.g. {"kind":"uint","value":5}; the extra keys a snapshot writes may stay).
 * An address holds the record's structure hash: once an edit changes the record's structure (a
 * subrecord or array element inserted or removed, a member made absent, another union variant)
 * older addresses are refused as stale and a new snapshot gives current ones; edits that change
 * only scalar values keep them current. All texts are NUL-terminated UTF-8, only read.
 * Failures return -1 (NULL for snapshots) with one of: a NULL-argument text, "invalid argument
 * in semantic JSON value: {}" for an argument or wire-value problem, "JSON error: {}" for a text
 * the JSON reader refuses, "writer already consumed by a previous write call" for a finished
 * editor, or "semantic error: {}" for the edit itself. A failed call leaves the editor as it was. */

/* Replaces the value at `address` with `value`. */
ORVEX_API int32_t orvex_record_editor_set_at_json(OrvexRecordEditor* editor, const char* address, const char* value);
/* Appends `value` to the array at `address`, inserts it before the array element at `address`,
 * or, when `address` names a whole subrecord whose value is not an array, inserts a new
 * subrecord holding `value` directly before it. */
ORVEX_API int32_t orvex_record_editor_insert_at_json(OrvexRecordEditor* editor, const char* address,
                                                     const char* value);
/* Removes the subrecord or array element at `address`, or makes the struct member there absent
 * (accepted only where the schema lets it be missing). */
ORVEX_API int32_t orvex_record_editor_remove_at_json(OrvexRecordEditor* editor, const char* address);
/* Inserts a new subrecord at the schema path `path` (a subrecord node), where the schema puts it,
 * holding the wire value `value_json`. A finished editor gives "invalid argument in semantic
 * JSON value: editor is consumed". */
ORVEX_API int32_t orvex_record_editor_insert_json(OrvexRecordEditor* editor, const char* path, const char* value_json);
/* Forces the codec of the inline localizable string at the string node `path` inside the value
 * at `address`: codec 1 utf8, 2 windows_1252 (others are refused). The stored bytes are read
 * with it from now on, and later edits write the string with it. Not for localized plugins. */
ORVEX_API int32_t orvex_record_editor_select_inline_encoding_at_json(OrvexRecordEditor* editor,
                                                                     const char* address_json, const char* path,
                                                                     uint32_t codec);
/* The same, storing `text` at `address` written with that codec. */
ORVEX_API int32_t orvex_record_editor_set_inline_string_at_json(OrvexRecordEditor* editor, const char* address_json,
                                                                const char* path, uint32_t codec, const char* text);
/* The snapshot document of the record as edited so far (see orvex_semantic_snapshot_json), a
 * new string released with orvex_string_free, or NULL. */
ORVEX_API char* orvex_record_editor_snapshot_json(const OrvexRecordEditor* editor);
/* The strings projection of the same. */
ORVEX_API char* orvex_record_editor_strings_snapshot_json(const OrvexRecordEditor* editor);

/* ===== Archives =========================================================================== */

/* Morrowind BSA, TES4-family BSA (versions 103, 104, 105) and BA2 (general files and DX10
 * textures, versions 1, 7, 8) archives, read from a read-only mapping of the file. Entry paths
 * are listed in normalised form: ASCII letters in lower case and '/' as separator. Lookups by
 * path accept any case and either separator. */
typedef struct OrvexArchive OrvexArchive;
typedef struct OrvexArchiveEntry OrvexArchiveEntry;

/* Opens the archive at path, detecting its kind by its first bytes. Returns a new handle
 * (release with orvex_archive_free) or NULL. */
ORVEX_API OrvexArchive* orvex_archive_open(const char* path);
/* Releases an archive and every entry borrowed from it. NULL is ignored. */
ORVEX_API void orvex_archive_free(OrvexArchive* archive);
/* The number of listed files; 0 on failure. */
ORVEX_API size_t orvex_archive_file_count(const OrvexArchive* archive);
/* "BSA", "BA2-GNRL", "BA2-DX10" or "UNKNOWN" (static, never freed); "" when archive is NULL. */
ORVEX_API const char* orvex_archive_format_name(const OrvexArchive* archive);
/* Entry index (0 .. file count - 1), borrowed from the archive; NULL when out of range. */
ORVEX_API const OrvexArchiveEntry* orvex_archive_entry_get(const OrvexArchive* archive, size_t index);
/* The entry's normalised path as a new string (release with orvex_archive_entry_path_free or
 * orvex_string_free), or NULL (also, with a message, for a path holding a NUL byte). */
ORVEX_API char* orvex_archive_entry_path(const OrvexArchiveEntry* entry);
/* The entry's size as the archive lists it (for a compressed BSA file, the length stored in
 * front of its data; for a texture, DDS header included). Only a hint: an archive may list
 * another size than extraction gives, so size a copy by the length extraction reports. 0 on
 * failure. */
ORVEX_API uint32_t orvex_archive_entry_uncompressed_size(const OrvexArchiveEntry* entry);
/* Extracts the file at path into a new buffer (release with orvex_bytes_free(ptr, *out_len)):
 * 0 found, 1 no such path (no message; *out_data NULL, *out_len 0), -1 failure. An empty file
 * gives 0 with a non-NULL *out_data and *out_len 0. */
ORVEX_API int32_t orvex_archive_extract_status(const OrvexArchive* archive, const char* path, uint8_t** out_data,
                                               size_t* out_len);
/* Like orvex_archive_extract_status, returning the buffer: NULL both on failure (message set)
 * and when no entry has the path (no message). */
ORVEX_API uint8_t* orvex_archive_extract(const OrvexArchive* archive, const char* path, size_t* out_len);
/* Extracts the file at path into the file dest (parent folders must exist). The file is
 * written in full beside dest and then renamed over it, so a failure leaves dest as it was.
 * 0 on success, -1 on failure (a missing path included). */
ORVEX_API int32_t orvex_archive_extract_to_file(const OrvexArchive* archive, const char* path, const char* dest);

/* ===== Archive writers ==================================================================== */

/* Archive writers queue files one by one and write the archive in one call. Every writer is
 * consumed by its first _write_to call that gets past the argument checks, whether the write
 * succeeds or fails; later calls (except _free) fail with "<function>: writer already
 * consumed", and the handle must still be released with its _free. Queued bytes are copied, so
 * the caller may release its buffer right after _add. Queued paths are stored in normalised
 * form (ASCII lower case, '/' separators); names inside the archive use '\' as the games do.
 * The destination is written atomically: it appears complete or not at all, and an existing
 * file is left unchanged by a failed write. Entries are prepared in parallel by the calling
 * thread and the library's worker threads, started by the first write that needs them; a write
 * that cannot start them (no memory) runs on the calling thread alone, with the same result.
 * Failures of the archive itself read "archive error: ..." in orvex_last_error(); an empty
 * queue is one ("archive error: cannot write an empty archive"). */

/* BSA archive formats taken by orvex_bsa_writer_new. */
#define ORVEX_BSA_FORMAT_TES3 0u     /* Morrowind; files stored raw */
#define ORVEX_BSA_FORMAT_TES4_103 1u /* Oblivion; zlib */
#define ORVEX_BSA_FORMAT_TES4_104 2u /* Fallout 3, New Vegas, Skyrim; zlib; embedded names on */
#define ORVEX_BSA_FORMAT_TES4_105 3u /* Skyrim Special Edition; LZ4 frames; embedded names on */

typedef struct OrvexBsaWriter OrvexBsaWriter;

/* A new BSA writer for one of the formats above: empty queue, compression off, embedded names
 * on for formats 2 and 3. NULL only when memory runs out ("out of memory in
 * orvex_bsa_writer_new"). Another format code is accepted here and refused by
 * orvex_bsa_writer_write_to ("unsupported archive version"). */
ORVEX_API OrvexBsaWriter* orvex_bsa_writer_new(uint32_t format);
/* Queues a copy of len bytes at data under path. data must not be NULL, even for len 0.
 * 0, or -1 on failure (the queue is unchanged). */
ORVEX_API int32_t orvex_bsa_writer_add(OrvexBsaWriter* w, const char* path, const uint8_t* data, size_t len);
/* Compress files by default (TES4 formats; Morrowind archives are always raw). 0 or -1. */
ORVEX_API int32_t orvex_bsa_writer_set_compress(OrvexBsaWriter* w, bool on);
/* Embed each file's path in front of its data (formats 2 and 3 only). 0 or -1. */
ORVEX_API int32_t orvex_bsa_writer_set_embed_names(OrvexBsaWriter* w, bool on);
/* Writes the queue to dest and consumes the writer. 0, or -1 on failure. */
ORVEX_API int32_t orvex_bsa_writer_write_to(OrvexBsaWriter* w, const char* dest);
/* Releases the writer and, if not consumed, its queue. NULL is ignored. */
ORVEX_API void orvex_bsa_writer_free(OrvexBsaWriter* w);

/* BA2 version codes taken by orvex_ba2_gnrl_writer_new and orvex_ba2_dx10_writer_new. Another
 * code is accepted by _new and refused by _write_to ("unsupported archive version"). */
#define ORVEX_BA2_VERSION_1 0u /* Fallout 4, Fallout 76 */
#define ORVEX_BA2_VERSION_7 1u /* Fallout 4 next-gen update */
#define ORVEX_BA2_VERSION_8 2u /* Fallout 4 next-gen update */

typedef struct OrvexBa2GnrlWriter OrvexBa2GnrlWriter;

/* A new general-file BA2 writer (files stored raw). NULL only when memory runs out ("out of
 * memory in orvex_ba2_gnrl_writer_new"). */
ORVEX_API OrvexBa2GnrlWriter* orvex_ba2_gnrl_writer_new(uint8_t version);
/* Queues a copy of len bytes at data under path. data must not be NULL, even for len 0.
 * 0, or -1 on failure (the queue is unchanged). */
ORVEX_API int32_t orvex_ba2_gnrl_writer_add(OrvexBa2GnrlWriter* w, const char* path, const uint8_t* data, size_t len);
/* Writes the queue to dest, in queue order, and consumes the writer. 0, or -1 on failure. */
ORVEX_API int32_t orvex_ba2_gnrl_writer_write_to(OrvexBa2GnrlWriter* w, const char* dest);
/* Releases the writer and, if not consumed, its queue. NULL is ignored. */
ORVEX_API void orvex_ba2_gnrl_writer_free(OrvexBa2GnrlWriter* w);

typedef struct OrvexBa2Dx10Writer OrvexBa2Dx10Writer;

/* A new texture BA2 writer (pixel data stored raw). NULL only when memory runs out ("out of
 * memory in orvex_ba2_dx10_writer_new"). */
ORVEX_API OrvexBa2Dx10Writer* orvex_ba2_dx10_writer_new(uint8_t version);
/* Queues the texture of a complete DDS file (len bytes at data) under path. The header is
 * checked now: a file that is not a usable DDS image fails with "archive error: invalid DDS
 * input: ..." or "archive error: unsupported DXGI format: ..." and queues nothing. 0 or -1. */
ORVEX_API int32_t orvex_ba2_dx10_writer_add(OrvexBa2Dx10Writer* w, const char* path, const uint8_t* data, size_t len);
/* Writes the queue to dest, in queue order, and consumes the writer. 0, or -1 on failure. */
ORVEX_API int32_t orvex_ba2_dx10_writer_write_to(OrvexBa2Dx10Writer* w, const char* dest);
/* Releases the writer and, if not consumed, its queue. NULL is ignored. */
ORVEX_API void orvex_ba2_dx10_writer_free(OrvexBa2Dx10Writer* w);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */

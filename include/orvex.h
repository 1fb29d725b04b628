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

/* ===== Groups, records and subrecords ===================================================== */

/* ===== Load order ========================================================================= */

/* ===== Plugin cache ======================================================================= */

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

/* ===== Plugin patcher ===================================================================== */

/* ===== Schema catalog and packages ======================================================== */

/* ===== Archives =========================================================================== */

/* ===== Archive writers ==================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */

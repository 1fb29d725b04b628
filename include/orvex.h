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

/* ===== Localization sets ================================================================== */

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

/* ===== Schema catalog and packages ======================================================== */

/* ===== Archives =========================================================================== */

/* ===== Archive writers ==================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */

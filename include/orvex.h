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

/* ===== Plugin patcher ===================================================================== */

/* ===== Schema catalog and packages ======================================================== */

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
 * orvex_string_free), or NULL. */
ORVEX_API char* orvex_archive_entry_path(const OrvexArchiveEntry* entry);
/* The length of the entry's bytes as extracted (for a texture: DDS header included); 0 on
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

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */

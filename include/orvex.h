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

/* ===== Archive writers ==================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */

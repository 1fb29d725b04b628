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

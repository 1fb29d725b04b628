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

/* Archive writers queue files one by one and write the archive in one call. Every writer is
 * consumed by its first _write_to call that gets past the argument checks, whether the write
 * succeeds or fails; later calls (except _free) fail with "<function>: writer already
 * consumed", and the handle must still be released with its _free. Queued bytes are copied, so
 * the caller may release its buffer right after _add. Queued paths are stored in normalised
 * form (ASCII lower case, '/' separators); names inside the archive use '\' as the games do.
 * The destination is written atomically: it appears complete or not at all, and an existing
 * file is left unchanged by a failed write. Compression runs on a shared worker pool.
 * Failures of the archive itself read "archive error: ..." in orvex_last_error(). */

/* BSA archive formats taken by orvex_bsa_writer_new. */
#define ORVEX_BSA_FORMAT_TES3 0u     /* Morrowind; files stored raw */
#define ORVEX_BSA_FORMAT_TES4_103 1u /* Oblivion; zlib */
#define ORVEX_BSA_FORMAT_TES4_104 2u /* Fallout 3, New Vegas, Skyrim; zlib; embedded names on */
#define ORVEX_BSA_FORMAT_TES4_105 3u /* Skyrim Special Edition; LZ4 frames; embedded names on */

typedef struct OrvexBsaWriter OrvexBsaWriter;

/* A new BSA writer for one of the formats above: empty queue, compression off, embedded names
 * on for formats 2 and 3. Never NULL. Another format code is accepted here and refused by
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

/* A new general-file BA2 writer (files stored raw). Never NULL. */
ORVEX_API OrvexBa2GnrlWriter* orvex_ba2_gnrl_writer_new(uint8_t version);
/* Queues a copy of len bytes at data under path. data must not be NULL, even for len 0.
 * 0, or -1 on failure (the queue is unchanged). */
ORVEX_API int32_t orvex_ba2_gnrl_writer_add(OrvexBa2GnrlWriter* w, const char* path, const uint8_t* data, size_t len);
/* Writes the queue to dest, in queue order, and consumes the writer. 0, or -1 on failure. */
ORVEX_API int32_t orvex_ba2_gnrl_writer_write_to(OrvexBa2GnrlWriter* w, const char* dest);
/* Releases the writer and, if not consumed, its queue. NULL is ignored. */
ORVEX_API void orvex_ba2_gnrl_writer_free(OrvexBa2GnrlWriter* w);

typedef struct OrvexBa2Dx10Writer OrvexBa2Dx10Writer;

/* A new texture BA2 writer (pixel data stored raw). Never NULL. */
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

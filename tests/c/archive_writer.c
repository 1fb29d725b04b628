/* Compiled as C99: a BSA written through the writer functions reopens and extracts. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "orvex.h"

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "%s: %s\n", what, orvex_last_error());
        ++failures;
    }
}

int main(void) {
    static const uint8_t text[] = "compressed text, compressed text, compressed text";
    char dest[] = "/tmp/orvex-c-writer-XXXXXX";
    int fd = mkstemp(dest);
    OrvexBsaWriter* w;
    OrvexArchive* a;
    uint8_t* out;
    size_t len = 0;

    if (fd < 0) return 1;
    close(fd);

    w = orvex_bsa_writer_new(ORVEX_BSA_FORMAT_TES4_105);
    check(w != NULL, "new");
    check(orvex_bsa_writer_set_compress(w, true) == 0, "set_compress");
    check(orvex_bsa_writer_add(w, "Interface\\Notes.txt", text, sizeof text) == 0, "add");
    check(orvex_bsa_writer_write_to(w, dest) == 0, "write_to");
    check(orvex_bsa_writer_write_to(w, dest) == -1 &&
              strcmp(orvex_last_error(), "orvex_bsa_writer_write_to: writer already consumed") == 0,
          "consumed");
    orvex_bsa_writer_free(w);

    a = orvex_archive_open(dest);
    check(a != NULL, "open");
    if (a) {
        out = orvex_archive_extract(a, "interface/notes.txt", &len);
        check(out != NULL && len == sizeof text && memcmp(out, text, len) == 0, "extract");
        orvex_bytes_free(out, len);
        orvex_archive_free(a);
    }
    remove(dest);
    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}

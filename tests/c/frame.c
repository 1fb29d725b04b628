/* Compiled as C99: the public header stays C, and the frame functions behave through it. */
#include <stdio.h>
#include <string.h>

#include "orvex.h"

int main(void) {
    int failures = 0;
    if (orvex_abi_version() != 2) {
        fprintf(stderr, "abi version\n");
        ++failures;
    }
    if (strcmp(orvex_last_error(), "") != 0) {
        fprintf(stderr, "last error not empty on a fresh thread\n");
        ++failures;
    }
    orvex_string_free(NULL);
    orvex_zstring_free(NULL);
    orvex_archive_entry_path_free(NULL);
    orvex_record_editor_id_free(NULL);
    orvex_bytes_free(NULL, 5);
    printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures);
    return failures == 0 ? 0 : 1;
}

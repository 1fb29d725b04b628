/* Compiled as C99: semantic contexts, record views, snapshots and validation through the public
 * header, with the layout of the C value model checked. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "orvex.h"


static void record_views(void) {
    OrvexFieldMetadata meta;
    CHECK(sizeof(OrvexFieldValue) == 32);
    CHECK(sizeof(OrvexNamedField) == 40);
    CHECK(sizeof(OrvexFieldMetadata) == 56);
    CHECK(offsetof(OrvexFieldValue, payload) == 8);

    CHECK(orvex_record_view_new(NULL, NULL, false) == NULL);
    CHECK(strcmp(orvex_last_error(), "null pointer passed to orvex_record_view_new/context: context") == 0);
    CHECK(orvex_record_view_field_count(NULL) == 0);
    CHECK(orvex_record_view_field_get(NULL, 0) == NULL);
    CHECK(orvex_record_view_field_metadata(NULL, 0, &meta) == -1);
    CHECK(orvex_field_entries_len(NULL) == 0);
    CHECK(orvex_field_entries_get(NULL, 0) == NULL);
    CHECK(orvex_field_entries_metadata(NULL, 0, &meta) == -1);
    CHECK(orvex_field_values_len(NULL) == 0);
    CHECK(orvex_field_values_get(NULL, 0) == NULL);
    CHECK(orvex_semantic_snapshot_json(NULL, NULL, false) == NULL);
    CHECK(orvex_semantic_strings_snapshot_json(NULL, NULL, false) == NULL);
    CHECK(orvex_semantic_validate_json(NULL, NULL, false, 0) == NULL);
    orvex_record_view_free(NULL);
    orvex_field_entries_free(NULL);
    orvex_field_values_free(NULL);
}

static void record_editor(void) {
    CHECK(orvex_record_editor_new(NULL, NULL, false) == NULL);
    CHECK(orvex_record_editor_set_u64(NULL, "p", 0, 1) == -1);
    CHECK(strcmp(orvex_last_error(), "null pointer passed to orvex_record_editor_set: editor") == 0);
    CHECK(orvex_record_editor_remove(NULL, "p", 0) == -1);
    CHECK(orvex_record_editor_finish(NULL) == NULL);
    CHECK(orvex_record_editor_set_at_json(NULL, "{}", "{}") == -1);
    CHECK(strcmp(orvex_last_error(), "null pointer passed to orvex_record_editor_edit_json/editor: editor") == 0);
    CHECK(orvex_record_editor_insert_at_json(NULL, "{}", "{}") == -1);
    CHECK(orvex_record_editor_remove_at_json(NULL, "{}") == -1);
    CHECK(orvex_record_editor_insert_json(NULL, "p", "{}") == -1);
    CHECK(orvex_record_editor_select_inline_encoding_at_json(NULL, "{}", "p", 1) == -1);
    CHECK(orvex_record_editor_set_inline_string_at_json(NULL, "{}", "p", 1, "t") == -1);
    CHECK(orvex_record_editor_snapshot_json(NULL) == NULL);
    CHECK(orvex_record_editor_strings_snapshot_json(NULL) == NULL);
    orvex_record_editor_free(NULL);
}

int main(void) {
    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    OrvexSchemaPackage* package;
    OrvexSemanticContext* context;
    CHECK(catalog != NULL);
    package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
    CHECK(package != NULL);
    orvex_schema_catalog_free(catalog);

    context = orvex_semantic_context_new(package);
    CHECK(context != NULL);
    orvex_schema_package_free(package);
    orvex_semantic_context_free(context);
    orvex_semantic_context_free(NULL);

    CHECK(orvex_semantic_context_new(NULL) == NULL);
    CHECK(strcmp(orvex_last_error(), "null pointer passed to orvex_semantic_context_new: package") == 0);
    record_views();
    record_editor();
    return failures == 0 ? 0 : 1;
}

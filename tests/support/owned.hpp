#pragma once
// Owning pointers to the handles of the C interface, released with their family's _free
// function when the owner goes:
//
//   Owned<OrvexPlugin> plugin(orvex_plugin_open(path, ORVEX_GAME_SKYRIM_SE));
//   Owned<OrvexStringTable> table(orvex_string_table_new(0));
#include <memory>
#include <string>

#include "orvex.h"

namespace orvex::test {

// The calling thread's last error message.
inline std::string last_error() { return orvex_last_error(); }

// The release function of each handle type.
inline void release(OrvexPlugin* p) { orvex_plugin_free(p); }
inline void release(OrvexLoadOrder* p) { orvex_load_order_free(p); }
inline void release(OrvexPluginCache* p) { orvex_plugin_cache_free(p); }
inline void release(OrvexStringTable* p) { orvex_string_table_free(p); }
inline void release(OrvexLocalizationSet* p) { orvex_localization_set_free(p); }
inline void release(OrvexPluginWriter* p) { orvex_plugin_writer_free(p); }
inline void release(OrvexWritableGroup* p) { orvex_writable_group_free(p); }
inline void release(OrvexWritableRecord* p) { orvex_writable_record_free(p); }
inline void release(OrvexPluginPatcher* p) { orvex_plugin_patcher_free(p); }
inline void release(OrvexSchemaPackage* p) { orvex_schema_package_free(p); }
inline void release(OrvexSchemaCatalog* p) { orvex_schema_catalog_free(p); }
inline void release(OrvexArchive* p) { orvex_archive_free(p); }
inline void release(OrvexBsaWriter* p) { orvex_bsa_writer_free(p); }
inline void release(OrvexBa2GnrlWriter* p) { orvex_ba2_gnrl_writer_free(p); }
inline void release(OrvexBa2Dx10Writer* p) { orvex_ba2_dx10_writer_free(p); }
inline void release(OrvexSemanticContext* p) { orvex_semantic_context_free(p); }
inline void release(OrvexRecordEditor* p) { orvex_record_editor_free(p); }
inline void release(char* s) { orvex_string_free(s); }

struct Release {
    template <class T>
    void operator()(T* p) const {
        release(p);
    }
};

template <class T>
using Owned = std::unique_ptr<T, Release>;

}  // namespace orvex::test

// Built-in texts of the engine's messages, from the same table as the
// shipped catalog file.
#include "server/utils/engine_messages.h"

#include <mutex>

#include "corvlib/catalog.h"

namespace {

const HTCatalogEntry kEngineMessages[] = {
#define QEL_MSG(set, number, name, text) {set, number, text},
#include "catalogs/cat4.def"
#undef QEL_MSG
};

std::once_flag g_once;

struct Registrar {
  Registrar() { HTMessages_init(); }
} g_registrar;

}  // namespace

void HTMessages_init(void) {
  std::call_once(g_once, [] {
    HTCatalog_registerBuiltins(HT_CATALOG_ENGINE, kEngineMessages,
                               static_cast<int>(sizeof kEngineMessages / sizeof kEngineMessages[0]));
  });
}

const char* HTMsg(HTMsgNumber number) {
  HTMessages_init();
  return HTCatalog_message(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, number);
}

// The connection plumbing's settings record.
#include "server/proxy/conn_settings.h"

namespace {
HTConnSettings g_settings;
}  // namespace

HTConnSettings* HTConn_settings(void) { return &g_settings; }

void HTConn_loadSettings(void) {
  // The configuration records are not part of the engine yet: the defaults
  // stand until they are.
}

int HTConn_clientReadTimeout(void) {
  return g_settings.clientReadTimeout > 0 ? g_settings.clientReadTimeout : g_settings.readTimeout;
}

// The connection plumbing's settings record.
#include "server/proxy/connections/conn_settings.h"

#include <stdio.h>

#include <atomic>

#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/socket.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/proxy/connections/head_scan.h"
#include "server/rca/rca.h"

namespace {
// Keeps the process-wide connection settings and fills them from the static configuration and a
// configuration record. HTConn_loadSettings copies ports, binding and limits once, then calls
// HTConn_refreshWaits, which can also be called alone to renew the waits and the field size limit.
// Those five fields go through store and load, while the others are plain fields and must be in
// place before other threads read them.
HTConnSettings g_settings;

// The waits change under running select threads (a restart): written and
// read as atomic words.
void store(int& field, int value) { std::atomic_ref<int>(field).store(value, std::memory_order_relaxed); }
// Relaxed order keeps each value whole but does not tie fields together: during a refresh a reader
// may see one new wait beside an old one.
int load(int& field) { return std::atomic_ref<int>(field).load(std::memory_order_relaxed); }
}  // namespace

HTConnSettings* HTConn_settings(void) { return &g_settings; }

void HTConn_loadSettings(void) {
  const HTStaticConfig& st = HTMyStaticConfig;
  HTConnSettings& c = g_settings;
  c.ports[0] = {st.port, st.acceptThreads > 0 ? st.acceptThreads : 1};
  c.portCount = 1;
  HTList* cur = st.ports;
  while (void* p = HTList_nextObject(&cur)) {
    // The main port takes slot 0, so at most 15 additional ports fit and later entries are
    // ignored.
    if (c.portCount >= HT_CONN_MAX_PORTS) break;
    auto* e = static_cast<HTPortEntry*>(p);
    // The main port already has its slot, and a repeat would ask for a second listener on the same
    // port.
    if (e->port == st.port) continue;
    c.ports[c.portCount++] = {e->port, e->threads > 0 ? e->threads : 1};
  }
  c.sslOnly = st.sslOnly;
  c.sslEnable = st.sslEnable;
  c.sslPort = {st.sslPort, st.sslAcceptThreads > 0 ? st.sslAcceptThreads : 1};
  c.forwardSslPort = st.forwardSslPort;
  c.rtspEnable = st.rtspEnable;
  c.adminPort = st.adminPort;
  // The array's HTTP listener opens on this member's cache-array port.
  c.rcaPort = HTRCA_memberCount() > 1 ? HTRCA_myPort() : 0;
  c.bindState = st.bindSpecific;
  snprintf(c.hostName, sizeof c.hostName, "%s", st.hostname ? st.hostname : HTHostName());
  c.reuseAddr = st.reuseAddress;
  c.listenBacklog = st.listenBacklog > 0 ? st.listenBacklog : 1024;
  c.needAcceptLock = st.needAccept;
  c.connThreads = st.connThreads;
  // Without a connection limit, 100 active threads give 5000 sessions.
  c.sessionCount = st.connectionLimit > 0 ? static_cast<int>(st.connectionLimit) : 50 * st.maxActiveThreads;
  c.maxActiveThreads = st.maxActiveThreads;
  c.healthMonitor = st.healthMonitor;
  c.healthLogging = st.healthMonitorLogging;
  c.healthInterval = st.healthMonitorInterval;
  c.healthQueueLimit = st.healthMonitorQueueLimit;
  c.healthLifetimeLimit = st.healthMonitorLifetimeLimit;
  HTConn_refreshWaits(nullptr);
}

void HTConn_refreshWaits(const HTConfigData* cfg) {
  if (!cfg) cfg = HTConfig_newest();
  // With no configuration at all, the waits keep the values they have.
  if (!cfg) return;
  HTConnSettings& c = g_settings;
  store(c.clientReadTimeout, cfg->clientReadTimeout);
  store(c.readTimeout, cfg->readTimeout);
  store(c.persistTimeout, cfg->persistTimeout);
  store(c.inputTimeout, cfg->inputTimeout);
  store(c.limitRequestFieldSize, cfg->libConfig ? cfg->libConfig->runtime.limitRequestFieldSize : 0);
}

int HTConn_clientReadTimeout(void) {
  const int clientRead = load(g_settings.clientReadTimeout);
  // A value of 0 or less counts as not set: 0 with a read timeout of 300 gives 300.
  return clientRead > 0 ? clientRead : load(g_settings.readTimeout);
}

int HTConn_inputTimeout(void) { return load(g_settings.inputTimeout); }

size_t HTConn_gatherBound(void) { return HTHead_gatherBound(load(g_settings.limitRequestFieldSize)); }

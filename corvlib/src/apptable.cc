// The application table and its per-request holds.
#include "corvlib/apptable.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"

struct HTApplication {
  std::string name;
  int limit = 0;
  int readTimeout = 300;
  HTAppActionFn action = nullptr;
  int code = 0;
  std::string parameter;
  std::atomic<int> inFlight{0};
};

struct HTAppTable {
  std::mutex lock;  // definitions only; lookups run after the load
  std::vector<HTApplication*> apps;
};

namespace {

// The holds of the request a thread is serving, kept in the thread's
// context word of this component and given back by its end-of-request
// uninit.
struct Holds {
  std::vector<HTApplication*> apps;
};

int g_component = -1;
std::once_flag g_registered;

void* createHolds(int, int, LTHD*) { return new (std::nothrow) Holds; }
void destroyHolds(int component, int, LTHD* lthd) {
  delete static_cast<Holds*>(lthd->component[component]);
  lthd->component[component] = nullptr;
}

void releaseAllOf(Holds* h) {
  if (!h) return;
  for (HTApplication* app : h->apps) app->inFlight.fetch_sub(1, std::memory_order_acq_rel);
  h->apps.clear();
}

int uninitHolds(int component, int, int type, LTHD* lthd) {
  if (type == HT_CTX_REQUEST) releaseAllOf(static_cast<Holds*>(lthd->component[component]));
  return 0;
}

void registerHolds() {
  std::call_once(g_registered, [] {
    g_component = HTThreadCtx_register("HTAppTable", createHolds, destroyHolds, nullptr, uninitHolds);
  });
}

// The holds of the thread's request, or NULL for a thread whose context has
// not taken this component up yet (it has no request to give holds back).
Holds* holdsOf(LTHD* lthd) {
  if (!lthd) lthd = HTThreadCtx_current();
  if (g_component < 0 || !lthd || !(lthd->created & (1u << g_component))) return nullptr;
  return static_cast<Holds*>(lthd->component[g_component]);
}

int capacity(const HTApplication* app) {
  int threads = HTLib_threads();
  if (threads <= 0) threads = 100;
  int n = threads * app->limit / 100;
  return n < 1 ? 1 : n;
}

}  // namespace

HTAppTable* HTAppTable_new(void) {
  // Tables are made with configurations, before any request runs, so every
  // request thread takes the component up at its first request.
  registerHolds();
  auto* t = new (std::nothrow) HTAppTable;
  if (!t) HTMemory_outOfMemory("corvlib/apptable", "HTAppTable_new", __LINE__, sizeof(HTAppTable));
  return t;
}

void HTAppTable_free(HTAppTable* table) {
  if (!table) return;
  for (HTApplication* app : table->apps) delete app;
  delete table;
}

HTApplication* HTAppTable_define(HTAppTable* table, const char* name, int limitPercent, int readTimeout,
                                 HTAppActionFn action, int code, const char* parameter) {
  if (!table || !name || !*name) return nullptr;
  std::lock_guard<std::mutex> g(table->lock);
  HTApplication* app = nullptr;
  for (HTApplication* a : table->apps) {
    if (strcasecomp(a->name.c_str(), name) == 0) app = a;
  }
  if (!app) {
    app = new (std::nothrow) HTApplication;
    if (!app) HTMemory_outOfMemory("corvlib/apptable", "HTAppTable_define", __LINE__, sizeof(HTApplication));
    app->name = name;
    table->apps.push_back(app);
  }
  app->limit = limitPercent < 0 ? 0 : limitPercent;
  app->readTimeout = readTimeout;
  app->action = action;
  app->code = code;
  app->parameter = parameter ? std::string(parameter).substr(0, HT_APP_PARAM_MAX) : std::string();
  return app;
}

HTApplication* HTAppTable_find(const HTAppTable* table, const char* name) {
  if (!table || !name) return nullptr;
  for (HTApplication* a : table->apps) {
    if (strcasecomp(a->name.c_str(), name) == 0) return a;
  }
  return nullptr;
}

HTApplication* HTAppTable_acquire(HTApplication* app, LTHD* lthd) {
  if (!app) return nullptr;
  Holds* h = holdsOf(lthd);
  if (app->limit > 0) {
    // Take a place only while one is free, so racing requests cannot pass
    // the limit together.
    int now = app->inFlight.load(std::memory_order_acquire);
    do {
      if (now >= capacity(app)) return app;
    } while (!app->inFlight.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
  } else {
    app->inFlight.fetch_add(1, std::memory_order_acq_rel);
  }
  if (h) {
    h->apps.push_back(app);
  } else {
    app->inFlight.fetch_sub(1, std::memory_order_acq_rel);  // no request to hold it: nothing counted
  }
  return nullptr;
}

void HTAppTable_release(HTApplication* app, LTHD* lthd) {
  Holds* h = holdsOf(lthd);
  if (!app || !h) return;
  for (size_t i = 0; i < h->apps.size(); ++i) {
    if (h->apps[i] == app) {
      h->apps.erase(h->apps.begin() + static_cast<long>(i));
      app->inFlight.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
}

void HTAppTable_releaseAll(LTHD* lthd) { releaseAllOf(holdsOf(lthd)); }

const char* HTApplication_name(const HTApplication* app) { return app ? app->name.c_str() : nullptr; }
int HTApplication_limit(const HTApplication* app) { return app ? app->limit : 0; }
int HTApplication_readTimeout(const HTApplication* app) { return app ? app->readTimeout : 0; }
HTAppActionFn HTApplication_action(const HTApplication* app) { return app ? app->action : nullptr; }
int HTApplication_code(const HTApplication* app) { return app ? app->code : 0; }
const char* HTApplication_parameter(const HTApplication* app) { return app ? app->parameter.c_str() : nullptr; }
int HTApplication_inFlight(const HTApplication* app) { return app ? app->inFlight.load(std::memory_order_acquire) : 0; }
int HTApplication_runAction(const HTApplication* app, LTHD* lthd) {
  if (!app || !app->action) return 0;
  return app->action(app->code, app->parameter.c_str(), lthd);
}

// Loading the plug-in API library and the plug-in modules: the library gets
// the callback table and its entry points are bound by name; each class of
// a configuration gets the address of its plug-in function, or of an
// internal function of the engine.
#include "server/proxy/startup/plugin_library.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvlib/dll.h"
#include "corvlib/list.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/cgi/ssi_context.h"
#include "server/config/config_data.h"
#include "server/config/plugin_classes.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/status/plugin_status.h"
#include "server/proxy/status/status_pages.h"
#include "server/utils/engine_messages.h"
#include "server/utils/gui.h"
#include "server/utils/log.h"

const char* const kApiLibraryName = "HTTPDAPI";

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_HEAD;

std::atomic<bool> g_pageRegistered{false};

// Modules stay loaded for the process; a restart finds them here.
std::mutex g_modulesLock;
std::map<std::string, void*>& modules() {
  static auto* m = new std::map<std::string, void*>;
  return *m;
}

// The error number a loader text stands for: a file that is not there, or
// one that is not a loadable library.
int loadErrorCode(const char* text) { return text && strstr(text, "No such file") ? ENOENT : ENOEXEC; }

template <typename Fn>
bool bind(void* handle, const char* name, Fn& out, LTHD* lthd) {
  out = reinterpret_cast<Fn>(HTDll_symbol(handle, name));
  if (out) return true;
  HTLog_error(HTMsg(HT_MSG_DLL_FUNCTION_LOAD_FAILED), lthd, ENOENT, name, kApiLibraryName);
  return false;
}

int libraryFails(LTHD* lthd) {
  HTGui_errorMessage("%s", lthd, HTMsg(HT_MSG_DLL_LOAD_FATAL));
  return 1;
}

// The module's handle: loaded once, retried under its name without the
// suffix (or with ".so" added) when the name as written fails.
void* loadModule(const std::string& module, LTHD* lthd) {
  {
    std::lock_guard<std::mutex> g(g_modulesLock);
    auto it = modules().find(module);
    if (it != modules().end()) return it->second;
  }
  char err[255] = "";
  void* h = HTDll_load(module.c_str(), err, sizeof err);
  if (!h) {
    HTLog_error(HTMsg(HT_MSG_DLL_MODULE_LOAD_FAILED), lthd, loadErrorCode(err), module.c_str(), err);
    std::string retry = module;
    size_t slash = retry.rfind('/');
    size_t dot = retry.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      retry.resize(dot);
    } else {
      retry += ".so";
    }
    err[0] = '\0';
    h = HTDll_load(retry.c_str(), err, sizeof err);
    if (!h) HTLog_error(HTMsg(HT_MSG_DLL_MODULE_LOAD_FAILED), lthd, loadErrorCode(err), retry.c_str(), err);
  }
  if (h) {
    std::lock_guard<std::mutex> g(g_modulesLock);
    modules().emplace(module, h);
  }
  return h;
}

void* resolve(void* handle, const char* name, const std::string& module, LTHD* lthd) {
  void* p = name ? HTDll_symbol(handle, name) : nullptr;
  if (!p) HTLog_error(HTMsg(HT_MSG_DLL_FUNCTION_LOAD_FAILED), lthd, ENOENT, name ? name : "", module.c_str());
  return p;
}

// Binds one class; false when its module or a function is missing.
bool bindClass(ApiClass* c, LTHD* lthd) {
  if (strcasecmp(c->module, "INTERNAL") == 0) {
    HTInternalFn fn = FindInternalFunction(c->function);
    if (fn) {
      HTTRACE(kTrace, "Found....... internal function named \"%s\".\n", c->function);
      c->entry = reinterpret_cast<void*>(fn);
      c->internal = 1;
    } else {
      HTLog_error(HTMsg(HT_MSG_UNKNOWN_INTERNAL_FUNCTION), lthd, c->function);
      c->entry = nullptr;
    }
    return true;
  }
  std::string module(c->module);
  void* h = loadModule(module, lthd);
  if (!h) return false;
  if (c->stepId == HT_API_STEP_TRANSMOGRIFIER || c->stepId == HT_API_STEP_DATAFILTER) {
    int n = c->stepId == HT_API_STEP_TRANSMOGRIFIER ? 4 : 3;
    for (int i = 0; i < n; ++i) {
      c->entries[i] = resolve(h, c->names[i], module, lthd);
      if (!c->entries[i]) return false;
    }
    c->entry = c->entries[0];
    return true;
  }
  c->entry = resolve(h, c->function, module, lthd);
  if (!c->entry) return false;
  // What include pages need of the servlet plug-ins: the servlet module's
  // optional invokeSSI, and the URL template of the servlet step, under
  // which servlet tags name their servlets.
  if (strstr(c->module, "intserv") && strcmp(c->function, "ServletService") == 0) {
    SSI_setServlet(nullptr, reinterpret_cast<SSIInvokeFn>(HTDll_symbol(h, "invokeSSI")));
  }
  if (strstr(c->module, "servlet") && strcmp(c->function, "servlet") == 0 && c->url) {
    SSI_setServlet(HTTemplate_pattern(c->url), nullptr);
  }
  return true;
}

bool listed(const HTConfigData* cfg, const ApiClass* c) {
  for (HTList* cur = cfg->apiClasses; cur;) {
    void* o = HTList_nextObject(&cur);
    if (!o) break;
    if (o == c) return true;
  }
  return false;
}

}  // namespace

int ApiLibraryLoad(LTHD* lthd) {
  if (ApiLibrary_entries()) return 0;
  ApiCallbackTable table;
  ApiLibrary_buildTable(table);
  char err[255] = "";
  void* h = HTDll_load(kApiLibraryName, err, sizeof err);
  if (!h) {
    HTLog_error(HTMsg(HT_MSG_DLL_MODULE_LOAD_FAILED), lthd, loadErrorCode(err), kApiLibraryName, err);
    return libraryFails(lthd);
  }
  ApiSetCallbacksFn setCallbacks = nullptr;
  if (!bind(h, "set_api_callbacks", setCallbacks, lthd)) return libraryFails(lthd);
  if (setCallbacks(table) != 0) {
    HTLog_error("Failed to execute function %s", lthd, "set_api_callbacks");
    return libraryFails(lthd);
  }
  ApiLibraryEntries e{};
  if (!bind(h, "HTTransmogrify_new", e.transmogrifyNew, lthd) ||
      !bind(h, "HTFilterstream_new", e.filterstreamNew, lthd) ||
      !bind(h, "HTTransmogrify_makeWarning", e.makeWarning, lthd) || !bind(h, "HTAPIdata_new", e.dataNew, lthd) ||
      !bind(h, "HTAPIdata_delete", e.dataDelete, lthd) || !bind(h, "HTAPIAsyncReq_done", e.asyncDone, lthd)) {
    return libraryFails(lthd);
  }
  ApiLibrary_setEntries(&e);
  return 0;
}

int ApiModulesLoad(HTConfigData* cfg, LTHD* lthd) {
  int last = 0;
  SSI_clearServlet();
  if (cfg && cfg->apiClasses) {
    // The walk keeps its own list: a failing module removes its classes
    // from the configuration's list as it goes.
    std::vector<ApiClass*> classes;
    for (HTList* cur = cfg->apiClasses; cur;) {
      auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
      if (!c) break;
      classes.push_back(c);
    }
    for (ApiClass* c : classes) {
      if (!listed(cfg, c) || !c->module || c->disabled) continue;  // gone with its module
      std::string module(c->module);
      if (bindClass(c, lthd)) {
        last = 0;
        continue;
      }
      last = 1;
      HTLog_error(HTMsg(HT_MSG_SERVER_INIT_LOAD_FAILED), lthd, module.c_str());
      ApiClass_removeModule(cfg, module.c_str(), lthd);
    }
  }
  if (!g_pageRegistered.exchange(true)) add_status_page("/API", ApiStatusPage, "Plug-ins", 0, 1, 0, 1);
  return last;
}

void ApiPlugins_reload(HTConfigData* configuration, LTHD* lthd) {
  ApiLibraryLoad(lthd);
  ApiModulesLoad(configuration, lthd);
}

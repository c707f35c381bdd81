// What loading and using a configuration asks of the folders above
// server/config: access control (the protection setups its rules hold),
// the plug-in manager (the modules a reload brings), the request timers and
// the URI translation table. The start-up installs one table of these once,
// before the first configuration is loaded; until then, and for any entry
// the table leaves NULL, the configuration asks nothing: a Protection
// directive is not claimed, no setup is read or freed, no module loads.
#pragma once
#include "server/config/config_reader.h"

struct LTHD;
struct HTAAProt;
struct HTUidGid;
struct HTRqstObj;
struct HTRuleEntry;
struct HTDirectiveSite;

struct HTConfigHooks {
  // Access control: the group of the "Main" parser that reads DefProt,
  // Protect and Protection blocks; reading a rule's setup file now (NULL
  // when it cannot be read, which it reports); freeing a setup the
  // configuration owns; a setup from the text of a one-line block; the
  // protection a Protect (current 1) or DefProt (0) rule at its site gives
  // the request; reading ahead the password and group files the rules'
  // setups name.
  HTConfigParserFn protectionParser;
  HTAAProt* (*readSetupFile)(const char* path, LTHD* lthd);
  void (*deleteSetup)(HTAAProt* setup, LTHD* lthd);
  HTAAProt* (*setupFromText)(const char* text, const char* name, LTHD* lthd);
  void (*ruleProtection)(int current, HTAAProt* setup, const char* path, HTUidGid* uidGid, const HTDirectiveSite* site,
                         HTRqstObj* request, LTHD* lthd);
  void (*preloadAuthFiles)(HTRuleEntry* rules, LTHD* lthd);
  // The plug-in manager: after a reload that has plug-in steps, the plug-in
  // API library (loaded once) and the modules of the new configuration.
  void (*loadPlugins)(HTConfigData* configuration, LTHD* lthd);
  // The request timers: the first load sizes the timer table.
  void (*sizeTimerTable)(void);
  // The URI translation table: the cache-id transformers of
  // SupportVaryHeader and RegisterCacheIdTransformer Cookie (-1 when no slot
  // is left).
  void (*registerVaryTransformer)(void);
  int (*registerCookieTransformer)(const char* cookieName);
};

// Installs the table (kept, not copied; it lives for the process).
void HTConfig_setHooks(const HTConfigHooks* hooks);
// The installed table, or one whose every entry is NULL.
const HTConfigHooks& HTConfig_hooks(void);

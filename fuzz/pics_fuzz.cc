// libFuzzer target of the rating-rule and label readers: whatever bytes a
// DefinePicsRule block or a PICS-Label header holds, the rule parser either
// gives a rule (whose dump it makes) or names a place inside the text, and
// the label reader gives labels that the writer can write; nothing reads
// outside the input or leaks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/catalog.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/socket.h"
#include "fetch_private.h"
#include "server/config/static_config.h"
#include "server/pics/filter_state.h"
#include "server/pics/labels.h"
#include "server/pics/rules.h"
#include "server/utils/engine_messages.h"
#include "server/utils/time_parsers.h"

// The access-control readers and the request state are not part of what is
// read here: a rule's group file and applies-to are only kept.
void HTPicsRule_setGroupFile(HTPicsRule*, const char*, LTHD*) {}
void HTPicsRule_setAppliesTo(HTPicsRule*, const char*, LTHD*) {}
void HTPicsRule_freeAppliesTo(HTPicsRule*, LTHD*) {}
HTPicsState* HTPics_state(LTHD*) { return nullptr; }
// Nor are this host's name, the engine's settings, messages and threads.
HTStaticConfig HTMyStaticConfig{};
const char* HTHostName(void) { return "fuzz.example"; }
const char* HTMsg(HTMsgNumber) { return "%s"; }
const char* HTCatalog_builtin(int, int, int) { return ""; }
LTHD* HTThreadCtx_current(void) { return nullptr; }
const char* HTMethodTab_name(int) { return "GET"; }
// Nor origins: the URL reader's authority check stands on the fetch code.
bool corv_fetch::parseUrl(const char*, corv_fetch::FetchUrl*) { return false; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the reader.
  if (size < 1) return 0;
  const bool labels = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the readers get NUL-terminated texts
  static HTPicsRule* known = [] {
    std::string rule =
        "(PicsRule-1.0 ( serviceinfo (name \"http://s.example/v1\" shortname \"S\") "
        "serviceinfo (name \"http://t.example/\" shortname \"T\" default-value \"2\") filter (pass \"(S.v < 3)\") ))";
    return HTPicsRule_parse(nullptr, rule.data(), nullptr, nullptr);
  }();
  if (!known) abort();
  if (labels) {
    HTList* list = HTPicsLabel_parseFor(known, text.c_str(), nullptr);
    HTList* cur = list;
    while (void* o = HTList_nextObject(&cur)) {
      std::string written = HTPicsLabel_formatFor(known, static_cast<HTPicsLabel*>(o), 1);
      if (!written.empty() && (written.compare(0, 22, "PICS-Label: (PICS-1.1 ") != 0 ||
                               written.find_first_of("\r\n") != written.size() - 2)) {
        abort();
      }
    }
    HTPicsLabel_deleteList(list, nullptr);
    return 0;
  }
  const size_t length = text.size();
  char* copy = static_cast<char*>(malloc(length + 1));
  memcpy(copy, text.c_str(), length + 1);
  const char* errorAt = nullptr;
  HTPicsRule* rule = HTPicsRule_parse(nullptr, copy, &errorAt, nullptr);
  if (rule) {
    (void)HTPicsRule_dump(rule);
    HTPicsRule_delete(rule, nullptr);
  } else if (errorAt) {
    if (errorAt < copy || errorAt > copy + length) abort();
    (void)HTPicsRule_errorExcerpt(errorAt);
  }
  free(copy);
  return 0;
}

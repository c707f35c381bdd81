// The ErrorPage directive of the "Main" parser: "ErrorPage keyword path"
// makes the web path the error page of the keyword's error number in the
// configuration being loaded; and the error-page table it fills.
#include "server/config/error_pages.h"

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/config_reader.h"
#include "server/config/main_parser.h"
#include "server/utils/engine_messages.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_REPLY;  // the error replies' component

}  // namespace

int HTErrorPage_add(HTConfigData* configuration, int number, const char* path) {
  if (!configuration || number < 0 || number >= HT_ERROR_NUMBERS || !path || !*path) return -1;
  HTTRACE(kTrace, "Adding...... Error page \"%s\" for error #%d.\n", path, number);
  HTSACopy(&configuration->errorPages[number], path);
  return 0;
}

const char* HTErrorPage_path(const HTConfigData* configuration, int number) {
  if (!configuration || number < 0 || number >= HT_ERROR_NUMBERS) return nullptr;
  return configuration->errorPages[number];
}

int HTErrorPage_configParser(HT_PARSER_ARGS) {
  (void)rest, (void)file;
  if (count < 1 || strcasecomp(words[0], "errorpage") != 0) return 0;
  const char* keyword = count > 1 ? words[1] : "";
  int number = HTErrorPage_code(keyword);
  if (number < 0) {
    HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_ERROR_PAGE_UNKNOWN_TYPE), keyword);
  } else if (count < 3 || !words[2] || !*words[2]) {
    HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_ERROR_PAGE_NO_FILE), keyword);
  } else {
    HTErrorPage_add(configuration, number, words[2]);
  }
  return 1;
}

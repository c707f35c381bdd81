// The ErrorPage directive of the "Main" parser: "ErrorPage keyword path"
// makes the web path the error page of the keyword's error number in the
// configuration being loaded.

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "server/config/config_reader.h"
#include "server/config/main_parser.h"
#include "server/proxy/error_reply.h"
#include "server/utils/engine_messages.h"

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

// Value readers of the vocabulary parsers.
#include "server/config/directive_line.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>

#include "corvlib/libconfig.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/time_parsers.h"

namespace {

// Turns one split configuration line into a call of the function its table row names, and gives
// those functions common readers for on/off words, bounded numbers, time spans and sizes.
// HTDirective_find looks the name up, and HTDirective_run packs the parts of the line into an
// HTDirective and applies the row. The bool readers write their output only after the checks pass,
// and report a refusal through HTDirective_refuse, so a caller can return without logging again.
bool isBlank(char c) { return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32; }

std::string trim(const char* begin, const char* end) {
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
  return std::string(begin, end);
}

// Skips one word as the word splitter reads it: a quoted text with its
// partner quote, or a run of non-blanks.
const char* skipWord(const char* p) {
  // A quote without a partner is read as an ordinary character, so the word then ends at the next
  // blank. For "a b" c the result points just behind the second quote.
  if ((*p == '"' || *p == '\'') && strchr(p + 1, *p)) return strchr(p + 1, *p) + 1;
  while (*p && !isBlank(*p)) ++p;
  return p;
}

}  // namespace

HTRuntimeConfig& HTDirective::runtime() const { return c->libConfig->runtime; }

const HTDirectiveRow* HTDirective_find(const HTDirectiveRow* rows, size_t n, const char* name) {
  if (!name) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (strcmp(rows[i].name, name) == 0) return &rows[i];
  }
  return nullptr;
}

// The result says whether the name was known, not whether the value was accepted: a line whose
// value was refused still gives 1.
int HTDirective_run(const HTDirectiveRow* row, HTConfigReader* reader, HTConfigData* configuration, char** words,
                    char* rest, int count, FILE* file, LTHD* lthd) {
  if (!row) return 0;
  HTDirective line{reader, configuration, words, rest, count, file, lthd, HTConfig_isFirstLoad() != 0};
  row->apply(line);
  return 1;
}

void HTDirective_refuse(const HTDirective& line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vHTLog_error(format, line.lthd, ap);
  va_end(ap);
  HTConfigReader_logWhere(line.reader, line.lthd);
}

void HTDirective_badValue(const HTDirective& line, const char* value) {
  HTDirective_refuse(line, "Config...... \"%s\" is not a valid value for %s; the setting is unchanged.\n",
                     value ? value : "", line.name());
}

const char* HTDirective_wordCountMessage(void) { return HTMsg(HT_MSG_DIRECTIVE_PARAM_COUNT); }

std::string HTDirective_rest(const HTDirective& line) {
  const char* r = line.rest ? line.rest : "";
  return trim(r, r + strlen(r));
}

std::string HTDirective_restAfter(const HTDirective& line, int n) {
  const char* p = line.rest ? line.rest : "";
  // The rest starts with word 1, so with n = 1 the text "* 2 days" leaves "2 days". When the words
  // run out, p stays on the terminator and the result is empty.
  for (int i = 0; i < n; ++i) {
    while (isBlank(*p)) ++p;
    p = skipWord(p);
  }
  return trim(p, p + strlen(p));
}

int HTDirective_on(const HTDirective& line, int n) { return HTConfig_isOn(line.word(n)) ? 1 : 0; }

bool HTDirective_number(const HTDirective& line, int n, long low, long high, int* out) {
  long value = 0;
  // The range is checked on the long, before the cast to int, so low and high must themselves fit
  // an int.
  if (!HTConfig_parseInt(line.word(n), &value) || value < low || value > high) {
    HTDirective_badValue(line, line.word(n));
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

bool HTDirective_time(const HTDirective& line, const std::string& text, int unit, int* out, HTMsgNumber message) {
  std::string copy = text;  // the parser edits its text; the message shows it as written
  int64_t seconds = 0;
  if (!parse_time_spec64(copy.data(), unit, &seconds) || seconds < 0 || seconds > INT_MAX) {
    HTDirective_refuse(line, HTMsg(message), text.c_str());
    return false;
  }
  *out = static_cast<int>(seconds);
  return true;
}

bool HTDirective_size(const HTDirective& line, char letter, bool kilobytes, int64_t* out) {
  std::string text = HTDirective_rest(line);
  int64_t value = 0;
  // The first character is checked here, so an empty text or a leading sign is refused before
  // either parser runs; a leading point is accepted only for kilobyte counts.
  bool ok = !text.empty() && (isdigit(static_cast<unsigned char>(text[0])) || (kilobytes && text[0] == '.'));
  ok = ok && (kilobytes ? parse_Kbytes64(text.c_str(), letter, &value) : parse_bytes64(text.c_str(), letter, &value));
  if (!ok || value < 0) {
    HTDirective_badValue(line, text.c_str());
    return false;
  }
  *out = value;
  return true;
}

void HTDirective_continueCaching(const HTDirective& line, const char* value) {
  long percent = -1;
  if (!value || !HTConfig_parseInt(value, &percent) || percent < 0 || percent > 100) {
    HTDirective_refuse(line, HTMsg(HT_MSG_BAD_CONTINUE_CACHING), value ? value : "");
    // Unlike in the other readers, a refused value still overwrites the setting: 150 logs the
    // message and stores 75.
    percent = 75;
  }
  line.runtime().continueCachingPercent = static_cast<int>(percent);
  HTTRACE(HT_TRACE_ARGUMENTS, "Cache....... will continue caching file if transfer more than %d%% complete.\n",
          static_cast<int>(percent));
}

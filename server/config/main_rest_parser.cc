// The general vocabulary of the "Main" parser: time-outs and persistence.
// One table row per directive: the name (lower case, without "-" and "_")
// and the function that applies its words.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/config/main_parser.h"
#include "server/utils/engine_messages.h"
#include "server/utils/time_parsers.h"

namespace {

struct Row {
  const char* name;
  void (*apply)(HTConfigReader* reader, HTConfigData* cfg, char** words, char* rest, int count, LTHD* lthd);
};

// A time span in seconds (a bare number counts in `unit` seconds) into *out;
// an unreadable or overflowing value is refused with message 30 and the
// previous value stays.
void timeValue(HTConfigReader* reader, char* rest, int unit, int* out, LTHD* lthd) {
  std::string text = rest ? rest : "";
  int64_t seconds = 0;
  if (!parse_time_spec64(text.data(), unit, &seconds) || seconds > INT_MAX || seconds < 0) {
    HTConfigReader_error(reader, lthd, HTMsg(30), rest ? rest : "");
    return;
  }
  *out = static_cast<int>(seconds);
}

void inputTimeout(HTConfigReader* r, HTConfigData* c, char**, char* rest, int, LTHD* l) {
  timeValue(r, rest, 1, &c->inputTimeout, l);
}

void readTimeout(HTConfigReader* r, HTConfigData* c, char**, char* rest, int, LTHD* l) {
  int before = c->readTimeout;
  timeValue(r, rest, 1, &c->readTimeout, l);
  // The client side follows the origin side until it is set on its own.
  if (c->readTimeout != before && c->clientReadTimeout == 0) c->clientReadTimeout = c->readTimeout;
}

void clientReadTimeout(HTConfigReader* r, HTConfigData* c, char**, char* rest, int, LTHD* l) {
  timeValue(r, rest, 1, &c->clientReadTimeout, l);
}

void outputTimeout(HTConfigReader* r, HTConfigData* c, char**, char* rest, int, LTHD* l) {
  timeValue(r, rest, 1, &c->outputTimeout, l);
}

void scriptTimeout(HTConfigReader* r, HTConfigData* c, char**, char* rest, int, LTHD* l) {
  timeValue(r, rest, 1, &c->scriptTimeout, l);
}

void persistTimeout(HTConfigReader* r, HTConfigData* c, char**, char* rest, int, LTHD* l) {
  timeValue(r, rest, 1, &c->persistTimeout, l);
}

void flexibleTimeouts(HTConfigReader*, HTConfigData* c, char** words, char*, int, LTHD*) {
  c->flexibleTimeouts = HTConfig_isOn(words[1]) ? 1 : 0;
}

void maxPersistRequest(HTConfigReader* r, HTConfigData* c, char** words, char*, int, LTHD* l) {
  long value = 0;
  if (!HTConfig_parseInt(words[1], &value)) {
    HTConfigReader_error(r, l, "%s", "Not a valid value for MaxPersistRequest");
    return;
  }
  if (value < 0) {
    HTTRACE(12, "Directive %s... %d. Exceeding maximum limit. Resetting to %d.\n", words[0], static_cast<int>(value),
            INT_MAX);
    value = INT_MAX;
  }
  c->maxPersistRequest = value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

constexpr Row kRows[] = {
    {"inputtimeout", inputTimeout},         {"readtimeout", readTimeout},
    {"clientreadtimeout", clientReadTimeout}, {"outputtimeout", outputTimeout},
    {"scripttimeout", scriptTimeout},       {"persisttimeout", persistTimeout},
    {"flexibletimeouts", flexibleTimeouts}, {"maxpersistrequest", maxPersistRequest},
};

}  // namespace

int HTMainRest_configParser(HT_PARSER_ARGS) {
  (void)file;
  for (const Row& row : kRows) {
    if (strcmp(words[0], row.name) == 0) {
      if (count >= 2) row.apply(reader, configuration, words, rest, count, lthd);
      return 1;
    }
  }
  return 0;
}

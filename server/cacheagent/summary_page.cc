// The summary page.
#include "server/cacheagent/summary_page.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/htstring.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/work_queue.h"
#include "server/cacheagent/workers.h"
#include "server/runtime/nls_format.h"

namespace {

// Appends one HTML page per call to the configured summary file. CASummary adds up the workers'
// load counts, prints the tables of times and URL counts, and hands over to writeHitsTable, which
// reads the hits file line by line and turns each line that parses into a row through writeRow.
// Text from the hits file passes through escaped before it is printed as text. The output stream
// and the counters come from the shared configuration.
std::string escaped(const std::string& text) {
  char* html = HTStr_escapeHtml(text.c_str());
  std::string out = html;
  free(html);
  return out;
}

// ctime_r ends its text with a newline, so the fallback for a time it cannot format is a bare
// newline as well.
std::string ctimeText(time_t t) {
  char buffer[64];
  return ctime_r(&t, buffer) ? buffer : "\n";
}

// The hits-table row of one line of the hits file: the URL is a link only
// when it is an http: or https: URL, so that a URL of another scheme
// ("javascript:") written into the hits file cannot run in the page.
void writeRow(FILE* out, const CAHitsLine& hit) {
  const std::string count = escaped(hit.count);
  const std::string url = escaped(hit.url);
  // The share as a whole percentage, cut (not rounded); a share that is no
  // number in range shows 0.
  const double share = atof(hit.fraction.c_str()) * 100;
  // The range test comes before the cast because converting a double that does not fit an int is
  // undefined; a NaN fails both comparisons and gives 0 too. A fraction of "0.1239" becomes 12.39
  // and prints as 12.
  const int percent = share > -1e9 && share < 1e9 ? static_cast<int>(share) : 0;
  const bool link =
      strncasecomp(hit.url.c_str(), "http://", 7) == 0 || strncasecomp(hit.url.c_str(), "https://", 8) == 0;
  if (link) {
    nlsFprintf(out, "<tr><td>%s<td>%d<td><a href=\"%s\">%s</a></tr>\n", count.c_str(), percent, url.c_str(),
               url.c_str());
  } else {
    nlsFprintf(out, "<tr><td>%s<td>%d<td>%s</tr>\n", count.c_str(), percent, url.c_str());
  }
}

void writeHitsTable(FILE* out, const std::string& hitsPath) {
  // An empty path and a file that cannot be opened end alike, with a message in place of the
  // table.
  FILE* hits = hitsPath.empty() ? nullptr : fopen(hitsPath.c_str(), "r");
  if (!hits) {
    nlsFprintf(out, "%s<br>\n", CAMessage(HT_MSG_AGENT_NO_HITS_INFO));
    return;
  }
  nlsFprintf(
      out,
      "<h3 align=center>%s</h3>\n<table align=center width=\"50%%\" border=2 bordercolor=\"#HTML_BORDER_COLOR\" "
      "bordercolorlight=\"#HTML_BORDER_COLOR\" bordercolordark=\"#HTML_BORDER_COLOR\">\n<th align=left>%s</th>\n<th "
      "align=left>%s</th>\n<th align=left>%s</th>\n",
      CAMessage(HT_MSG_AGENT_TABLE_HEADING), CAMessage(HT_MSG_AGENT_COLUMN_HITS),
      CAMessage(HT_MSG_AGENT_COLUMN_PERCENT), CAMessage(HT_MSG_AGENT_COLUMN_URL));
  char* line = nullptr;
  size_t size = 0;
  // getline allocates and grows one buffer that is reused from line to line, so it is freed once
  // after the loop, also when the first read fails.
  while (getline(&line, &size, hits) >= 0) {
    if (line[0] == '\n' || line[0] == '#') continue;
    CAHitsLine hit;
    if (CAHits_parseLine(line, &hit)) {
      writeRow(out, hit);
    } else {
      CATraceOrStderr("CASummary... found bad line in hitlist\n");
    }
  }
  free(line);
  fclose(hits);
  nlsFprintf(out, "</table>\n");
}

}  // namespace

void CASummary(time_t runStart, CAWorker* const* workers, int count) {
  CAConfig& c = caConfig();
  const std::string started = ctimeText(runStart);
  const std::string ended = ctimeText(time(nullptr));
  FILE* out = c.summaryFile;
  // Without a summary file no page is made and pagesWritten stays as it is.
  if (!out) return;
  int loaded = 0;
  for (int i = 0; i < count; ++i) {
    if (workers && workers[i]) loaded += workers[i]->loaded.load();
  }
  CATrace("Now writing Automatic Cache Refresh Summary file!\n");
  nlsFprintf(out, "<html>\n<head>\n   <title>%s</title>\n", CAMessage(HT_MSG_AGENT_SUMMARY_TITLE));
  nlsFprintf(out, "<meta name=\"GENERATOR\" content=\"Qel Talvex Quillon Server Larkspan\">\n</head>\n");
  nlsFprintf(out, "<body background=\"/kxicons/statusBG.jpg\">\n\n<center><h2>%s</h2></center>\n<p>%s\n<hr>\n</p>\n\n",
             CAMessage(HT_MSG_AGENT_SUMMARY_HEADING), CAMessage(HT_MSG_AGENT_SUMMARY_INTRO));
  nlsFprintf(out,
             "<table align=center width=\"50%%\" border=2 bordercolor=\"#3366CC\" bordercolordark=\"#3366CC\" "
             "bordercolorlight=\"#3366CC\">\n");
  nlsFprintf(out, "<tr>\n<td>%s </td>\n <td>%s</td>\n <tr>\n <td>%s</td>\n <td>%s</td>\n </table>\n <br>\n\n",
             CAMessage(HT_MSG_AGENT_TIME_STARTED), started.c_str(), CAMessage(HT_MSG_AGENT_TIME_ENDED), ended.c_str());
  // The second count is what was queued at load less the configured URLs: 50 queued with 20
  // configured gives 30. The last is read from the live queue, so the page has to be written
  // before CAStopWorkers empties it.
  nlsFprintf(out,
             "<table align=center width=\"50%%\" border=2 bordercolor=\"#3366CC\" bordercolorlight=\"#3366CC\" "
             "bordercolordark=\"#3366CC\">\n<tr>\n <td>%s</td>\n <td align=right>%d</td> <tr>\n<td>%s</td>\n<td "
             "align=right>%d</td>\n </tr>\n <tr>\n <td>%s</td>\n<td align=right>%d</td> \n </tr>\n <tr>\n "
             "<td>%s</td>\n<td align=right>%d</td>\n </tr>\n </table>\n\n",
             CAMessage(HT_MSG_AGENT_ADMIN_URLS), c.adminUrls, CAMessage(HT_MSG_AGENT_TOP_URLS),
             c.queuedAtLoad - c.adminUrls, CAMessage(HT_MSG_AGENT_LOADED_URLS), loaded,
             CAMessage(HT_MSG_AGENT_LEFT_URLS), CAQueue_shared() ? CAQueue_shared()->count() : 0);
  writeHitsTable(out, c.hitsPath);
  nlsFprintf(out, "\n<center>\n</body></html>\n");
  // Flushed so that the finished page leaves the stdio buffer now and not at some later write.
  fflush(out);
  ++c.pagesWritten;
}

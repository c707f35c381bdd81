// The "Automatic Cache Refresh Summary" page: one page per run appended to
// the ".tmp" summary file (published under its final name at exit): when
// the run started and ended, the URLs configured, taken from the hits
// file, loaded and left over, and the most requested URLs of the engine's
// hits file, every text from them HTML-escaped.
#pragma once
#include <time.h>

struct CAWorker;

// Writes one page for the run that started at runStart; workers are the
// numClients worker records (some may be NULL once deleted).
void CASummary(time_t runStart, CAWorker* const* workers, int count);

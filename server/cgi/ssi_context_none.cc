// No include processor yet: a request is never inside an include page, so
// there are no page variables to read.
#include "server/cgi/ssi_context.h"

HTBTree* HTSSI_pageVars(LTHD*) { return nullptr; }

const char* HTSSI_getVar(HTBTree*, const char*) { return nullptr; }

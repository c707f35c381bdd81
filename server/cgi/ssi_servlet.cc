// Servlet tags in include pages. Without a configured servlet step a tag
// is dropped without output.
#include "server/cgi/ssi_stream.h"

int SSI_servletTag(HTSSIStream*, const char*, const char*, int*, char**) { return 1; }

const char* SSI_servletPrefix(void) { return nullptr; }

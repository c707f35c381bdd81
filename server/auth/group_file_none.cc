// No group-file reader yet: a group file yields no definitions and holds no
// lock.
#include "server/auth/group_file.h"

GroupDefList* HTAA_readGroupFile(const char*, LTHD*) { return nullptr; }
void HTAA_releaseGroupFile(void) {}

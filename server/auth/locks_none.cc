// Access-control caches while no protection setups, ACL or group files are
// read: there is no cache to guard, so there is no lock to create.
#include "server/auth/locks.h"

void HTAA_initProtLock(void) {}
void HTAA_initAclLock(void) {}
void HTAA_initGroupLock(void) {}

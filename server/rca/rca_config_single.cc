// The cache array's configuration side for an engine that is the only
// member: nothing to check, no threads to reserve, no array port.
#include "server/rca/rca.h"

void HTRCA_postLoad(HTConfigData*, LTHD*) {}

int HTRCA_defaultPeerThreads(int maxThreads) {
  int n = HTRCA_memberCount();
  return n > 1 ? maxThreads * (n - 1) / (2 * n - 1) : 0;
}

int HTRCA_myPort(void) { return 0; }

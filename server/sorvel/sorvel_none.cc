// The content-filter core while no rating rules exist: nothing to start. Its
// end still ends the cache array's sharing and frees the array, which the
// engine's end reaches through it.
#include "server/rca/rca.h"
#include "server/sorvel/sorvel.h"

void Sorvel_init(LTHD*) {}

void Sorvel_uninit(LTHD* lthd) {
  HTRCA_stopSharing(lthd);
  HTRCA_destroy();
}

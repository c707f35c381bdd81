// The content-filter core while no rating rules exist: nothing to start or stop.
#include "server/sorvel/sorvel.h"

void Sorvel_init(LTHD*) {}
void Sorvel_uninit(LTHD*) {}

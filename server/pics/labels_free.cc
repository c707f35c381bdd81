// Rating labels. Labels are made only by the content filter; until it runs
// no thread list holds one, and deleting one frees the record.
#include <stdlib.h>

#include "server/pics/labels.h"

void HTPicsLabel_delete(HTPicsLabel* label, LTHD*) { free(label); }

void HTPicsLabel_initTypes(void) {}

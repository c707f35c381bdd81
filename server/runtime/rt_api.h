// Linkage and visibility of the runtime utilities' interface.
//
// The utilities are a static library linked into the engine and into the
// tool programs. Their functions have C linkage; the ones other deliverables
// (plug-ins, the server program) may call through the engine are marked
// QEL_RT_API so that a shared library built with hidden visibility exports
// them.
#pragma once

#include "corvlib/export.h"

#define QEL_RT_API __attribute__((visibility("default")))

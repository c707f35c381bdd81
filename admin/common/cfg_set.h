// The state a file set shares between its files: the save lock and the
// records the set owns.
#pragma once

#include <unordered_set>

#include "admin/common/cfgfile.h"

namespace cfg {
struct HeldLock;
}

struct CfgFileSet {
  cfg::HeldLock* lock = nullptr;       // the save lock, NULL without
  std::unordered_set<CfgLine*> owned;  // records released with the set
};

namespace cfg {
// Frees every record the set still owns.
void freeSetRecords(CfgFileSet* set);
}  // namespace cfg

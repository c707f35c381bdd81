// The cache array's Usage page "/Usage/RCA" ("Cache Array").
#pragma once

struct LTHD;

// Registers the page (once sharing has started).
void HTRCA_addStatusPage(void);
// The page: the member table, or with a member index as its query that
// member's counters ("NONE" or an empty query: the table).
void HTRCA_statusPage(LTHD* lthd);

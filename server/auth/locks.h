// Locks of the access-control caches (protection setups, ACL files, group
// files), created once at start-up.
#pragma once

void HTAA_initProtLock(void);
void HTAA_initAclLock(void);
void HTAA_initGroupLock(void);

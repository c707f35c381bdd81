// The "/API" status page of the plug-in manager.
#pragma once

struct LTHD;

// The page: the plug-in search path and one row per class.
void ApiStatusPage(LTHD* lthd);

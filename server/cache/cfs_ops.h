// Cache file operations the request road calls.
#pragma once

struct LTHD;
struct HTCFileDesc;

// Closes an open cached file of the request.
void HTCFsOps_Close(HTCFileDesc* file, LTHD* lthd);

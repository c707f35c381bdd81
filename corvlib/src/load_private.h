// The local-document branch of HTRqstObj_load.
#pragma once

struct LTHD;
struct HTRqstObj;

// The file path of a local URL (a path, or a "file:" URL), NULL for a URL
// of another scheme.
const char* corv_localPath(const char* url);
// Loads a local document (see corvlib/load.h): 29999, or 0 with errno set.
int corv_loadLocal(const char* url, HTRqstObj* request, LTHD* lthd);

// The local-document branch of HTRqstObj_load.
#pragma once

struct LTHD;
struct HTRqstObj;

// The file path of a local URL (a path, or a "file:" URL), NULL for a URL
// of another scheme.
const char* corv_localPath(const char* url);
// Loads a local document (see corvlib/load.h): 29999, or 0 with errno set.
int corv_loadLocal(const char* url, HTRqstObj* request, LTHD* lthd);

// Answers a GET or HEAD of a directory with its listing: HT_REPLY_SENT, or
// 0 with errno set when listings are off (EISDIR) or the directory cannot
// be read.
int corv_sendListing(const char* dir, HTRqstObj* request, LTHD* lthd);

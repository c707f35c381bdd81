// Request authorization: translation, access checks and the reason texts.
#pragma once
#include <sys/stat.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;
struct HTAAProt;
struct GroupDef;
struct HTAuthCredentials;

// Non-zero when the path holds "/../", begins with "/.." but not "/...",
// begins with ".." but not "...", or ends with "/.." (the "/../" refusal).
int HTPathHasDotDot(const char* path);
// The whole translate-and-authorize step: the HTTP status (200 to go on),
// -1 when the connection is to be closed, or a plug-in step's status.
HT_EXPORT int HTAA_checkAuth(HTRqstObj* request, LTHD* lthd);
// The access decision for a local path (proxy 0) or a proxy request
// (proxy 1): an HTReason.
int HTAA_checkAccess(HTRqstObj* request, int proxy, LTHD* lthd);
// 1 when the request's user is authenticated by these credentials, else 0.
HT_EXPORT int HTAA_checkCredentials(int scheme, const char* credentials, LTHD* lthd);
// The Basic credentials of an Authorization text (heap record), or NULL for
// another scheme or a text that is not Base64 "user:password".
HTAuthCredentials* decompose_auth_string(const char* credentials, int scheme);
// The mask of a setup that guards a method (with its fallbacks).
GroupDef* HTAAProt_maskForMethod(HTAAProt* setup, int method);
// The challenge lines of a 401 or 407 reply for the request's protection
// setup ("WWW-Authenticate: ..." or "Proxy-Authenticate: ...", each ended
// by CR LF) as one heap text the caller frees, NULL when the request has no
// setup.
char* HTAA_composeAuthHeaders(HTRqstObj* request, LTHD* lthd);

// The object type of a local document: the file to serve (HTMulti), its
// length, date, type and metafile. 0 when it answered with a redirection
// (a directory asked for without "/"); *notFound is set when there is no
// file.
int httpd_object_type(int* notFound, LTHD* lthd);
void HTAA_setObjectInfo(const struct stat* st, LTHD* lthd);
void HTAA_setLengthAndDate(const struct stat* st, LTHD* lthd);
// "dir/MetaDir/name MetaSuffix" of a path (request pool), NULL without "/".
char* HTAA_metaFileName(const char* path, LTHD* lthd);

// Fills the status text (HTOut.reason) and message (HTReplyReason) from
// HTReason and returns the message ("" when none).
const char* HTAA_reasonMessage(HTRqstObj* request, LTHD* lthd);
// The status a reason maps to.
int HTAA_reasonStatus(int reason, int currentStatus);

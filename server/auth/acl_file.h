// Per-directory ACL files (".www_acl").
//
// Each line is one entry: a file-name template, ':', method names separated
// by ',', ':', and a group definition (server/auth/group_file.h), e.g.
//   *.html : GET, HEAD : john, Users@(10.*.*.*)
// Entries stay in file order. Blank lines and lines beginning with '#' are
// skipped. A line whose group definition does not parse is logged with the
// file and line; its entry has no definition, and reaching it ends the walk,
// so later entries of the file never grant.
//
// The ACL files are cached per path and read again when they change
// (modification time to the nanosecond, size or inode). A request opens the
// ACL of a document's directory and walks the entries with a cursor of its
// own; the open ACL holds a reference to a snapshot of the parsed file until
// HTAA_releaseAcl, and no lock is held in between, so the credentials check
// and the membership tests that run during the walk never wait for other
// requests. The ACL lock guards only the cache; where both are held, it is
// taken before the group-file lock.
//
// An ACL file that exists but cannot be read refuses access: HTAA_openAcl
// then gives an open ACL that is broken (HTAA_aclIsBroken), which grants
// nothing, and the failure is logged. The access decision answers such a
// request with a protection setup error (reason 10).
#pragma once
#include <stdio.h>

struct LTHD;
struct HTList;
struct HTTemplate;
struct GroupDef;

// The name of the ACL files.
#define HT_ACL_FILE_NAME ".www_acl"
// Longest template and method name kept.
#define HT_ACL_TEMPLATE_MAX 512
#define HT_ACL_METHOD_MAX 12

struct ACLEntry {
  char* templ;  // the file-name template (heap)
  HTTemplate* compiled;
  HTList* methods;  // method names (heap texts)
  HTList* others;   // stays empty
  GroupDef* group;  // NULL when the definition did not parse
};

struct HTAASnapshot;

// A request's open ACL (request pool).
struct HTAAOpenAcl {
  const char* path;        // the ACL file
  HTList* entries;         // ACLEntry*, of the snapshot
  HTList* cursor;          // the request's position in entries
  int broken;              // the file exists but could not be read
  HTAASnapshot* snapshot;  // the reference this open ACL holds
};

// The ACL of the directory of path, or NULL when the directory has none. A
// non-NULL result holds a reference for the calling thread until
// HTAA_releaseAcl.
HTAAOpenAcl* HTAA_openAcl(const char* path, LTHD* lthd);
// The definition of the next entry that applies to the file name of path and
// the method, or NULL when none is left (also at an applicable entry without
// a definition, and always for a broken ACL). *out is set to 0.
GroupDef* HTAA_nextAclEntry(HTAAOpenAcl* acl, const char* path, int* out, int method, LTHD* lthd);
// Gives back the calling thread's most recent open ACL.
void HTAA_releaseAcl(void);
// 1 when the open ACL stands for a file that could not be read.
int HTAA_aclIsBroken(const HTAAOpenAcl* acl);
// The ACL file of a path: its directory (or "." when it has none) and
// "/.www_acl", in the request pool.
char* HTAA_aclFileName(const char* path, LTHD* lthd);
// The entries of an ACL file (ACLEntry*); free with HTAA_freeAclEntries.
// path names the file in log lines (may be NULL).
HTList* HTAA_loadAcl(FILE* stream, const char* path, LTHD* lthd);
void HTAA_freeAclEntries(HTList* entries, LTHD* lthd);

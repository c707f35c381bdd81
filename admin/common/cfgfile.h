// The configuration-file library of the form programs and the installer
// library: the server's configuration file and every file it includes, held
// as chains of verbatim text lines, edited in memory and written back whole.
//
// Lines and files
//  - A file set is a chain of CfgFile records: the main file first, then
//    each included file in the order in which it was first named (breadth
//    first). A ConfigFile or RCAConfigFile line names an include as the
//    engine reads it; a relative name lies below the ServerRoot set before
//    the line, else beside the naming file. A file named twice (in any
//    spelling that resolves to the same file) is read once.
//  - Files are read in binary. A CR LF pair counts as one LF; the line keeps
//    a mark of it so that a line nobody changes goes back byte for byte,
//    its own line end included. Lines the library builds end in LF.
//  - A record holds at most CFG_RECORD_MAX bytes; a longer line is held as
//    consecutive pieces, only the last of which ends in LF, and is written
//    back joined. The engine ignores such a line, so no directive edit
//    takes or changes one of its pieces.
//  - A line the library builds holds at most CFG_BUILT_LINE_MAX bytes before
//    its LF and no other line break; an operation handed a text that breaks
//    this changes nothing and fails. Block writers also refuse values that
//    hold '{', '}' or '"', which would end or open a block for the engine.
//
// Directives and blocks
//  - A line belongs to a directive when its first word is the directive's
//    name, compared as the engine compares directive names (case, "-" and
//    "_" ignored).
//  - The lines inside a block (after a Protection, Protect, DefProt,
//    LDAPInfo or Member head that opens one, up to the line holding its
//    '}'; after a DefinePicsRule head up to the line whose first word is
//    "}"; every line after a "<ModuleBegin>" line up to its "<ModuleEnd>"
//    line) are never lines of a top-level directive for the line-set edits,
//    CfgHasWord and CfgWordAfter. The block and module operations read
//    inside their blocks.
//
// Records and ownership
//  - The records of a set (the lines read, the lines the library builds, the
//    lines an edit unlinks, and every given line an edit takes) live until
//    CfgFreeFiles releases the set. The lines that the get operations return
//    are copies that belong to the caller (CfgFreeLines), until the caller
//    hands them to an edit.
//  - A copy remembers the line it was made of: an edit handed a copy as its
//    anchor (CfgInsertLine's text to match, the given lines of CfgDeleteLines
//    and CfgReplaceLines) acts at that line while it is still in the set, not
//    at the first line of equal text.
//  - Texts returned as "an allocated copy" are heap texts freed with free().
//
// Writing and locking
//  - CfgReadFiles takes an exclusive flock on "<main file>.lock" beside the
//    main file (reading goes on without it when it cannot be made) and holds
//    it until CfgFreeFiles or the end of the process, so that saves never
//    interleave. A thread that reads a set whose lock it already holds
//    shares that lock instead of waiting for itself.
//  - CfgWriteFiles writes every file to a temporary file in its own
//    directory with the old file's mode, flushes them all to disk, then
//    renames them over the old files in set order: a failure before the
//    first rename leaves every file as it was. A symbolic link is written at
//    its target. A missing include is created by the write, never by the
//    read.
//
// A file set is used by one thread at a time.
#pragma once

#include <stddef.h>

// Bytes of a record's text array; bytes of text a record holds; bytes of
// text before the LF of a line the library builds (the engine takes 1023
// bytes with the line end).
#define CFG_LINE_SIZE 1028
#define CFG_RECORD_MAX 1023
#define CFG_BUILT_LINE_MAX 1022

struct CfgFileSet;

// One line of a file, or one piece of a long line.
struct CfgLine {
  char text[CFG_LINE_SIZE];  // the bytes as read (CR LF as LF), then NUL
  CfgLine* next;             // following line of the same file, NULL for the last
  CfgLine* previous;         // preceding line of the same file, NULL for the first
  CfgLine* source;           // for a copy: the line it was made of
  int crlf;                  // the line ended in CR LF: written so while its text ends in LF
};

// One file of the set.
struct CfgFile {
  char* path;         // the name as the caller gave it (main file) or as resolved (includes)
  CfgLine* first;     // the file's first line
  CfgFile* next;      // following file of the set
  CfgFile* previous;  // preceding file of the set
  char* canonical;    // the file's canonical path: its identity in the set
  int missing;        // not on disk when read: the write creates it
  CfgFileSet* set;    // the set's lock and records (shared by every file of the set)
};

// One entry of the include queue used while reading.
struct CfgInclude {
  char* name;       // the path the file is read from
  char* canonical;  // its canonical form, compared exactly
  CfgInclude* next;
};

// Why the last CfgReadFiles or CfgWriteFiles of this thread failed ("" when
// it did not).
const char* CfgLastError(void);

// ---- Files in memory ----

// The file set of a main configuration file, or NULL (NULL or empty path,
// no file could be read, a file holding a NUL byte).
CfgFile* CfgReadFiles(const char* path);
// Appends the file an include line names to the read queue: name is the
// include's word, resolved against serverRoot (NULL when none was set),
// namingFile (the canonical path of the file holding the line) and homeDirs
// (the HomeDir template, or NULL). 1 when queued; 0 when empty or already
// queued.
int CfgQueueInclude(CfgInclude** head, CfgInclude** tail, const char* name, const char* serverRoot,
                    const char* namingFile, const char* homeDirs);
// 0 when every file of the list was written, -1 when any file has no path
// or cannot be written (then no file has changed, unless a rename failed
// after the first).
int CfgWriteFiles(CfgFile* files);
// With the write flag set, writes the list first; then releases every file
// of the list with its lines and records, and the set's lock. The write
// result (0 when not asked to write); -1 for a NULL list.
int CfgFreeFiles(CfgFile* files, int write);

// A chain of n zeroed line records linked both ways (the caller's); NULL
// when n is 0 or less.
CfgLine* CfgNewLines(int n);
// Clears the predecessor's next link, then frees the chain to its end.
void CfgFreeLines(CfgLine* first);
// Links the chain between the line and its old successor; returns that old
// successor (NULL when none). An empty chain changes nothing.
CfgLine* CfgLinkAfter(CfgLine* line, CfgLine* chain);
// Puts the chain before the file's first line and makes it the first line;
// returns the old first line. An empty chain changes nothing and gives NULL.
CfgLine* CfgLinkFirst(CfgFile* file, CfgLine* chain);
// Joins the line's neighbours, clears its own links and returns it. The
// caller moves a file's first-line pointer when it unlinks a first line.
CfgLine* CfgUnlinkLine(CfgLine* line);
// Copies the text (and its line-end mark); the destination remembers the
// source line and its links are cleared.
void CfgCopyLine(CfgLine* destination, const CfgLine* source);
// A new chain (the caller's) of copies of every line of the chain, in order.
CfgLine* CfgCloneLines(const CfgLine* first);
// A new line holding text, linked before (mode 1) or after (mode 2) the
// first line of the list whose whole text equals match case-insensitively;
// when match is the text of a line of the list, or of a copy whose line is
// still in the list, at that line. No match: after the last line of the
// last file; any other mode: linked nowhere. NULL when the text is not one
// buildable line.
CfgLine* CfgInsertLine(const char* match, CfgFile* files, const char* text, int mode);

// ---- Directive keywords and words ----

enum {
#define CFG_KEYWORD(id, name) CFG_KW_##id,
#include "admin/common/cfg_keywords.def"
#undef CFG_KEYWORD
  CFG_KEYWORD_COUNT
};

// The 246 lower-case directive names; a keyword id is a position.
extern const char* const CfgKeywords[CFG_KEYWORD_COUNT];

// The table's name; NULL for an id outside the table.
const char* CfgKeywordName(int id);
// The lowest id whose name equals the directive name as the engine compares
// names ("GCAdvisor" and "ProxyAdvisor" name the two-word keywords); -1.
int CfgKeywordId(const char* name);
// 1 when the line belongs to the directive, else 0.
int CfgIsDirective(const CfgLine* line, int id);
// 1 when the first words of text and word are equal case-insensitively and
// both non-empty (leading blank, TAB, CR, LF skipped; a word ends at NUL,
// blank, TAB, CR, LF or '#'); 0 when either is NULL.
int CfgSameWord(const char* text, const char* word);
// The line's second word, or NULL (empty line, comment, one word, or a '#'
// in the second word's place).
char* CfgSecondWord(const char* line);
// Past the next word: blanks and TABs, the word, blanks and TABs.
char* CfgNextWord(const char* text);
// An allocated copy of the n-th token (blank, CR, LF, TAB separated; n of 1
// or less gives the first); "" when there are fewer tokens or no line.
char* CfgNthToken(const char* line, int n);
// An allocated copy of the first word (blank, TAB, CR, LF and '@' skipped
// before it and ending it); NULL for a NULL or empty text.
char* CfgFirstWord(const char* text);
// An allocated copy; NULL for a NULL or empty text.
char* CfgStrDup(const char* text);
// Ends the text at the first occurrence of the character, in place.
void CfgCutAt(char* text, char character);
// Ends the text at its first CR or LF, in place.
void CfgCutEol(char* text);
// Skips leading double quotes and removes trailing ones in place; " " when
// nothing is left.
char* CfgUnquote(char* text);
// Replaces every character of the set in the text by the character.
void CfgReplaceChars(char* text, const char* set, char character);
// 1 when both lines have the same words in the same order; 0 when either
// is NULL.
int CfgSameLine(const char* a, const char* b);
// The first line of the list that is CfgSameLine with the line, else NULL.
CfgLine* CfgFindSameLine(const CfgLine* line, CfgLine* list);
// 1 when some top-level line of the directive has token n equal to the
// value case-insensitively.
int CfgHasWord(const char* directive, const char* value, int n, CfgFile* files);
// An allocated copy of token n + 1 of the first such line; NULL.
char* CfgWordAfter(const char* directive, const char* value, int n, CfgFile* files);
// An allocated copy of token 2 of the last top-level line of the directive
// (any directive name, compared as the engine compares names) that has one;
// *namingFile (when given) gets the canonical path of the file holding it.
// NULL when the set has no such line.
char* CfgLastValue(const char* directive, CfgFile* files, const char** namingFile);

// ---- Line sets of a directive (top-level lines only) ----

// Copies of every line of the directive, all files, in order; NULL.
CfgLine* CfgGetLines(CfgFile* files, int id);
// Copies of every line of any listed directive (ids ended by 0).
CfgLine* CfgGetLinesOfAny(CfgFile* files, const int* ids);
// Copies of the directive's lines of the first file that contain the
// substring (case-sensitive).
CfgLine* CfgGetLinesWith(CfgFile* files, int id, const char* substring);
// Copies of the directive's lines, all files, with exactly n words.
CfgLine* CfgGetLinesByCount(CfgFile* files, int id, int n);
// Copies of the directive's lines of the first file whose second word is no
// HTTP method name.
CfgLine* CfgGetUserMethodLines(CfgFile* files, int id);
// Deletes from all files the directive's lines that are CfgSameLine with a
// given line; a given copy whose line is still in the set deletes that line
// alone. Returns the list.
CfgLine* CfgDeleteLines(CfgFile* files, int id, CfgLine* lines);
// Adds the given lines that the directive does not hold yet after its last
// line (after the first file's last line when it has none). The set takes
// every given line. 0; -1 when a given line is not one buildable line (the
// lines stay the caller's and nothing changes).
int CfgAppendLines(CfgFile* files, int id, CfgLine* lines);
// Makes the directive's lines equal the given lines, in the last file that
// holds the directive (every file with the all-files flag): an equal line
// stays, a given copy of a line replaces that line in place, the rest go
// where the removed line nearest the start of the set stood. The set takes
// every given line. 0; -1 as for CfgAppendLines.
int CfgReplaceLines(CfgFile* files, int id, CfgLine* lines, int allFiles);
// The same over the directive's lines with exactly n words.
int CfgReplaceLinesByCount(CfgFile* files, int id, int n, CfgLine* lines, int allFiles);

// ---- Protection, LDAPInfo and Member blocks ----

// A protection setup or rule; every text is an allocated text or NULL.
struct CfgProtection {
  char* directive;  // Protection, Protect or DefProt
  char* templ;      // the request template of a Protect or DefProt rule
  char* setupName;
  char* UserID;
  char* forAddress;  // the address of a FOR clause (run-as identity "FOR")
  char* GroupID;
  char* ServerID;
  char* AuthType;
  char* GetMask;
  char* PutMask;
  char* PostMask;
  char* Mask;
  char* ACLOverride;
  char* PasswdFile;
  char* GroupFile;
  char* DeleteMask;
  char* SSL_ClientAuth;  // "1" when the block has an SSL_ClientAuth line
  char* CommonName;
  char* IssuerCommonName;
  char* Country;
  char* IssuerCountry;
  char* Locality;
  char* IssuerLocality;
  char* StateOrProvince;
  char* IssuerStateOrProvince;
  char* Organization;
  char* IssuerOrganization;
  char* OrgUnit;
  char* IssuerOrgUnit;
};

struct CfgLdapInfo {
  char* name;
  char* Host;
  char* Port;
  char* Transport;
  char* KeyFileName;
  char* KeyLabel;
  char* ClientAuthType;
  char* ServerAuthType;
  char* ServerDN;
  char* ServerPasswordStashFile;
  char* UserSearchBase;
  char* UserNameFilter;
  char* UserNameFieldSep;
  char* UserCertFilter;
  char* GroupSearchBase;
  char* GroupNameFilter;
  char* GroupMemberAttrs;
  char* IdleConnTimeout;  // seconds, the number alone
  char* WaitToRetryConnTime;
  char* SearchTimeout;
  char* CacheTimeout;
};

struct CfgMember {
  char* name;
  char* RCAAddr;
  char* RCAPort;
  char* spare;    // never written
  char* Timeout;  // milliseconds
  char* BindSpecific;
  char* ReuseAddr;
};

// A new record of the first Protect, DefProt or Protection line in the set
// whose second word is the name; NULL.
CfgProtection* CfgReadProtection(CfgFile* files, const char* name);
// Writes the record (mode 3 replaces the block of key; 1 before, 2 after):
// 1 written (also for a NULL record), 2 no directive, 3 neither template
// nor setup name, 0 a value that cannot be written (nothing changed).
int CfgWriteProtection(CfgFile* files, const CfgProtection* record, const char* key, int mode);
// Removes the first Protect, DefProt or Protection line in the set whose
// second word is the name, with its block; the line before it (NULL when it
// was its file's first line or nothing was found); *file is set to the file
// when something was removed.
CfgLine* CfgRemoveBlock(CfgFile* files, const char* name, CfgFile** file);
CfgLdapInfo* CfgReadLdapInfo(CfgFile* files, const char* name);
// 1 written, 0 record or its name missing or a value that cannot be written.
int CfgWriteLdapInfo(CfgFile* files, const CfgLdapInfo* record, const char* name, int mode);
// Removes the first LDAPInfo line of the first file whose second word is the
// name, with its block; the line that followed the block.
CfgLine* CfgRemoveNamedBlockFirstFile(CfgFile* files, const char* name);
// 1 written, 0 record or its name missing or a value that cannot be written.
int CfgWriteMember(CfgFile* files, const CfgMember* record, const char* name, int mode);
// Removes the first Member line in the set whose second word is the name,
// with its block; the line that followed the block.
CfgLine* CfgRemoveNamedBlock(CfgFile* files, const char* name);
void CfgFreeProtection(CfgProtection* record);
void CfgFreeLdapInfo(CfgLdapInfo* record);
void CfgFreeMember(CfgMember* record);

// ---- ApplicationProxy module section (first file) ----

struct CfgApplication {
  char* EarName;
  int preloaded;              // DistributionType begins with "preloaded"
  int CDSManaged;             // DistributionType has another value
  int enable;                 // Enable begins with "yes"
  char* contextRoots[3];      // Context-root values
  char* nonOffloadedURIs[4];  // NonQuillonableURI values
  char* HTTPFailoverStatusCodes;
};

int CfgHasAppProxyModule(CfgFile* files);
int CfgAddAppProxyModule(CfgFile* files);
CfgLine* CfgFindAppProxyModule(CfgFile* files, int* malformed);
CfgLine* CfgNextApplication(CfgFile* files, CfgLine* head, int* malformed);
int CfgCountApplications(CfgFile* files);
CfgApplication* CfgReadApplication(CfgFile* files, int n, int* malformed);
void CfgFreeApplication(CfgApplication* record);
int CfgDeleteApplication(CfgFile* files, int n);
int CfgWriteApplication(CfgFile* files, int n, const CfgApplication* record);
int CfgInsertApplication(CfgFile* files, int n, int before);
int CfgGetAppSteerAdminPort(CfgFile* files, long* number);
int CfgSetAppSteerAdminPort(CfgFile* files, long number);
int CfgGetAppSteerLocalDnxPort(CfgFile* files, long* number);
int CfgSetAppSteerLocalDnxPort(CfgFile* files, long number);
int CfgGetAppSteerInterval(CfgFile* files, long* number);
int CfgSetAppSteerInterval(CfgFile* files, long number);

// ---- DefinePicsRule blocks ----

// The head of a rating rule; every text is an allocated text or NULL.
struct CfgPicsRuleHead {
  char* name;
  char* description;
  char* activeDays;
  char* startTime;
  char* endTime;
};

// An allocated copy of the rule name of a DefinePicsRule line: the quoted
// text after the directive word (it may hold blanks), else the word there;
// NULL for a NULL line.
char* CfgPicsRuleName(const char* line);
// 1 when the rule exists and a line of its own can stand inside its body
// (a line ends with the body open, as the third line "(" of the rules this
// library writes); the writers below change nothing in a rule without one
// (a rule written on one line) and fail.
int CfgPicsRuleEditable(CfgFile* files, const char* name);
CfgPicsRuleHead* CfgReadPicsRuleHead(CfgFile* files, const char* name);
// 1 written; 0 record or name missing, or a value that cannot be written.
int CfgAddPicsRule(CfgFile* files, const CfgPicsRuleHead* record, const char* related, int mode);
// 0; -1 when the new name cannot be written.
int CfgCopyPicsRule(CfgFile* files, const char* source, const char* related, const char* newName, int mode);
// 1 done; 0 rule not found or a value that cannot be written.
int CfgUpdatePicsRuleHead(CfgFile* files, const CfgPicsRuleHead* record, const char* name);
// The removed head line, or NULL when no rule has the name.
CfgLine* CfgRemovePicsRule(CfgFile* files, const char* name);
// The number of items of the part; items (allocated texts) from element 1,
// at most capacity - 2 of them, then NULL; element 0 gives the capacity.
int CfgGetPicsRuleList(CfgFile* files, const char* part, char** items, const char* name);
// Replaces the part with the items (from element 1, ended by NULL): 0;
// -1 when an item cannot be written.
int CfgSetPicsRuleList(CfgFile* files, const char* part, char** items, const char* name);
// 1; 0 when the rule is not found or the expression cannot be written.
int CfgSetPicsFilter(CfgFile* files, const char* name, const char* expression);
// The line after the removed expression, or NULL.
CfgLine* CfgRemovePicsFilter(CfgFile* files, const char* name);
void CfgFreePicsRuleHead(CfgPicsRuleHead* record);

// Rating rules: the DefinePicsRule blocks of a configuration, the rule
// text parser, the rule records and what is derived from a rule (the pass
// URL of local documents, the "Protocol-Request:" header).
//
// Rule texts are a dialect of PICSRules 1.0:
//   (PicsRule-1.0 ( clause (attributes) ... passURL ("url" ...) failURL (...) ))
// with the clauses name (rulename), filter (pass, block), serviceinfo (name,
// shortname, bureauurl or bureau, unknown, defaultvalue,
// availablewithcontent), qel-sorvel-extensions (useexpired, groupfile,
// appliesto, activedays, starttime, endtime, active, filterlocal), source
// and optextension (ignored) and reqextension (refused). "{...}" outside
// quotes is a comment. Numbers are read in the C locale.
#pragma once
#include <stdio.h>

#include <string>

#include "server/pics/rule_types.h"

struct LTHD;
struct HTConfigData;
struct HTConfigReader;

// ---- Rules of a configuration ----

// Registers the "PICS Rulz" parser of DefinePicsRule blocks (start-up, once).
void PicsRules_init(LTHD* lthd);
// The parser: claims a DefinePicsRule block (read to its "}" line, parsed
// and added to the configuration; a rule that does not parse is logged with
// the line of its block and an excerpt near the error) and a ServiceInfo
// paragraph (read to its "}" and ignored).
int PicsRules_configParser(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest, int count,
                           FILE* file, LTHD* lthd);
// The excerpt of a rule text that message 953 shows, from the error on.
std::string HTPicsRule_errorExcerpt(const char* at);
// Appends the rule to the configuration's list (the list takes the
// caller's reference).
void HTPicsRule_add(HTPicsRule* rule, HTConfigData* configuration, LTHD* lthd);
// Drops every rule of the configuration and the list, and sets its
// rating-filter flag to 1.
void HTPicsRule_deleteAll(HTConfigData* configuration, LTHD* lthd);
// After every load: every rule that does not filter local documents passes
// this server's own URLs ("http://" host [":" port] "/*").
void HTPicsRule_addLocalPass(HTConfigData* configuration, LTHD* lthd);

// ---- Rule records ----

// A new rule with the defaults (one reference).
HTPicsRule* HTPicsRule_new(void);
// Takes one more reference.
HTPicsRule* HTPicsRule_hold(HTPicsRule* rule);
// Drops one reference; the last frees the rule and everything it owns.
void HTPicsRule_delete(HTPicsRule* rule, LTHD* lthd);
// Fills the rule (a new one when NULL) from a rule text and returns it.
// The text is changed in place: its comments are removed. On failure the rule is deleted,
// NULL is returned and *errorAt, when it was NULL, points into the text
// near the error (it stays NULL when no place is known).
HTPicsRule* HTPicsRule_parse(HTPicsRule* rule, char* text, const char** errorAt, LTHD* lthd);
// The rule's first bureau entry of a short-name token, or of a service URL
// (compared byte for byte); NULL when there is none.
HTPicsBureauEntry* HTPicsRule_bureauByShortName(const HTPicsRule* rule, HTToken shortName);
HTPicsBureauEntry* HTPicsRule_bureauByService(const HTPicsRule* rule, const char* service);
// Sets the rule's "Protocol-Request:" header from the services whose labels
// come with the content (none when no service does).
void HTPicsRule_makeProtocolRequest(HTPicsRule* rule);
// A canonical text of the rule (the trace dump; tests compare it).
std::string HTPicsRule_dump(const HTPicsRule* rule);

// ---- Clauses ----

HTPicsClause* HTPicsValueClause_new(HTToken service, HTToken category);
HTPicsClause* HTPicsRangeClause_new(HTToken service, HTToken category);
// Operator AND, no subclauses.
HTPicsClause* HTPicsCombineClause_new(void);
HTPicsClause* HTPicsSimpleClause_new(void);
// Adds a subclause with its invert flag: 0, or non-zero when the clause
// already has HT_PICS_SUBCLAUSES_MAX subclauses (nothing is added).
int HTPicsCombineClause_add(HTPicsClause* clause, HTPicsClause* sub, int invert);
// Frees a clause (a combined clause with its subclauses).
void HTPicsClause_delete(HTPicsClause* clause);

// ---- Parts of the parser that read the access-control files ----

// groupfile: keeps a copy of the path and reads the group file once, so
// that a file that cannot be read is reported now (message 959).
void HTPicsRule_setGroupFile(HTPicsRule* rule, const char* path, LTHD* lthd);
// appliesto: the users and clients of the rule, a group definition; a
// value that does not parse is reported (message 960) and leaves the rule
// for everybody.
void HTPicsRule_setAppliesTo(HTPicsRule* rule, const char* value, LTHD* lthd);
// Frees the applies-to definition.
void HTPicsRule_freeAppliesTo(HTPicsRule* rule, LTHD* lthd);

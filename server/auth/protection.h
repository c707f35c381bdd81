// Protection setups: who may use a protected part of the URL space.
//
// A setup comes from a protection setup file named by a Protect or DefProt
// rule, or is written inline in the configuration file (a Protection block,
// or an inline Protect or DefProt rule). Each line is a key, an optional
// ':' and a value; '#' starts a comment; '"' quotes a value that holds
// blanks or separators. The keys, compared without case as whole words:
//
//   AuthType, Auth-Type          scheme names separated by ',' (Basic, or a
//                                scheme an Authentication plug-in claims)
//   ACLOverride, ACL-Override    "on", "yes" or a word beginning "enable"
//                                sets it; any other word clears it
//   Mask                         the general mask, for every method whose
//                                own mask is not set
//   GetMask (MaskGroup), PutMask, PostMask, DeleteMask, DavMask,
//   SearchMask, PropfindMask, ProppatchMask, MkcolMask, CopyMask, MoveMask,
//   LockMask, UnlockMask, BmoveMask, BcopyMask, BdeleteMask, BpropfindMask,
//   BproppatchMask, PollMask, NotifyMask, SubscribeMask, UnsubscribeMask,
//   AclMask, SubscriptionsMask   (each also with a '-' before "Mask")
//                                a group definition (server/auth/group_file.h)
//   PasswdFile, GroupFile        a file name (also Passwd-File, Group-File)
//   ServerId, UserId, GroupId    one word (the realm, the run-as identity)
//
// Values are stored under these spellings, so HTAAProt_value and the
// accessors below find them by their exact names. An unknown key is warned
// about in the error log and ignored. A setup with a syntax error
// (a mask that does not parse, a value missing, garbage after a value, an
// inline block without its '}') is logged and marked broken: every request
// under it is refused with a protection setup error (reason 10), never
// served by what did parse.
//
// Setups are built while a configuration loads and only read afterwards; a
// request never writes one (a rule's run-as identity stays in the rule).
// Setup files are read at every configuration load; a file that has not
// changed since the last load keeps its parsed setup, an edited one is
// parsed again and the new setup serves from then on.
#pragma once
#include <stdio.h>

#include "server/config/directive_site.h"

struct LTHD;
struct HTList;
struct HTAssoc;
struct HTUidGid;
struct GroupDef;
struct HTRqstObj;
struct HTRuleEntry;

// Method masks of a setup, in order; HT_PROT_MASK is the general Mask, used
// where a method's own mask is not set.
#define HT_PROT_METHOD_MASKS 25
#define HT_PROT_MASK HT_PROT_METHOD_MASKS

// Slots of HTAAProt.masks.
enum HTProtMaskSlot {
  HT_MASK_GET = 0,  // also HEAD
  HT_MASK_PUT,
  HT_MASK_POST,
  HT_MASK_DELETE,
  HT_MASK_DAV,  // the fallback of all the following
  HT_MASK_SEARCH,
  HT_MASK_PROPFIND,
  HT_MASK_PROPPATCH,
  HT_MASK_MKCOL,
  HT_MASK_COPY,
  HT_MASK_MOVE,
  HT_MASK_LOCK,
  HT_MASK_UNLOCK,
  HT_MASK_BMOVE,
  HT_MASK_BCOPY,
  HT_MASK_BDELETE,
  HT_MASK_BPROPFIND,
  HT_MASK_BPROPPATCH,
  HT_MASK_POLL,
  HT_MASK_NOTIFY,
  HT_MASK_SUBSCRIBE,
  HT_MASK_UNSUBSCRIBE,
  HT_MASK_ACL,
  HT_MASK_SUBSCRIPTIONS,
  HT_MASK_METHOD28,  // the unnamed slot of method 28
  HT_MASK_GENERAL = HT_PROT_MASK,
};

struct HTAAProt {
  char* path;        // the setup file (NULL for an inline setup)
  HTUidGid* uidGid;  // run-as identity, NULL = the server's
  int aclOverride;   // 1: ACL files override the masks
  GroupDef* masks[HT_PROT_METHOD_MASKS + 1];
  HTList* schemes;                // scheme numbers (2 Basic, 3 a plug-in scheme)
  char* pluginScheme;             // the AuthType word behind scheme 3
  HTAssoc* keys;                  // the other keys (ServerId, PasswdFile, GroupFile, ...)
  int broken;                     // a syntax error: every request under it is refused
  int configDependent;            // the scheme list depends on the configuration's plug-ins
  HTDirectiveSite groupFileSite;  // the line of the (first) GroupFile key
};

// Loads a setup file into the loaded list (configuration load) and returns
// it; NULL when it cannot be opened (message 184).
HTAAProt* HTAAProt_new(const char* path, LTHD* lthd);
// Reads key-value lines into the setup from the lexer's stream: to the end
// of the file, or (inline) to a '}'.
void HTAA_parseProtFile(HTAAProt* setup, FILE* file, int inlined, const char* name, LTHD* lthd);
// Reads an inline block of the configuration file from its current
// position; name labels it in messages ("Protect", "Defprot" or the name of
// a Protection block).
HTAAProt* HTAAProt_parseInlined(FILE* file, const char* name, LTHD* lthd);
// The same for a block written on one line: text is what follows its '{'
// and holds its '}'.
HTAAProt* HTAAProt_parseInlinedText(const char* text, const char* name, LTHD* lthd);
// The request's current (Protect) and default (DefProt) setup from a loaded
// setup file. A missing file, a broken setup, or a Protect rule without a
// file and without a default, leaves the request with a protection setup
// error (protSetupError of the request's access-control state).
void HTAA_setCurrentProtection(HTRqstObj* request, const char* path, HTUidGid* uidGid, LTHD* lthd);
void HTAA_setDefaultProtection(HTRqstObj* request, const char* path, HTUidGid* uidGid, LTHD* lthd);
// The same for the rule at `site`: a message about a setup that cannot be
// given (179, 180, 183) is followed by the rule's site.
void HTAA_setCurrentProtectionAt(HTRqstObj* request, const char* path, HTUidGid* uidGid, const HTDirectiveSite* site,
                                 LTHD* lthd);
void HTAA_setDefaultProtectionAt(HTRqstObj* request, const char* path, HTUidGid* uidGid, const HTDirectiveSite* site,
                                 LTHD* lthd);
// A Protect (current 1) or DefProt (current 0) rule at `site` decided the
// request's protection: the rule's own setup (inline or named) when it has
// one, else the setup of its file.
void HTAA_ruleProtection(int current, HTAAProt* setup, const char* path, HTUidGid* uidGid, const HTDirectiveSite* site,
                         HTRqstObj* request, LTHD* lthd);
// Loads the password and group files named by the protection setups of the
// rules, so the first request does not pay for it.
void HTAA_preloadAuthFiles(HTRuleEntry* rules, LTHD* lthd);
// The newest loaded setup of a file, or NULL (message 183).
HTAAProt* HTAAProt_find(const char* path, HTUidGid* uidGid, LTHD* lthd);
// Frees a setup with its masks, schemes and keys.
void HTAAProt_delete(HTAAProt* setup, LTHD* lthd);
// Logs a syntax error at the lexer's position (message 182 for a file, 181
// for an inline block) and marks the setup broken.
void HTAAProt_syntaxError(HTAAProt* setup, const char* name, LTHD* lthd);

// 1 when the setup must refuse every request (a syntax error, or the mark
// of a setup that could not be given).
int HTAAProt_isBroken(const HTAAProt* setup);
// 1 when the request carries a protection setup error or its current or
// default setup is broken: the access decision answers it with reason 10.
int HTAA_protectionSetupError(LTHD* lthd);
// A value by its exact key name (see the list above), NULL when not set.
const char* HTAAProt_value(const HTAAProt* setup, const char* key);
const char* HTAAProt_passwordFile(const HTAAProt* setup);  // PasswdFile
const char* HTAAProt_groupFile(const HTAAProt* setup);     // GroupFile
const char* HTAAProt_serverId(const HTAAProt* setup);      // ServerId, the realm

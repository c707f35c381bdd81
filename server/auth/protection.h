// Protection setups: who may use a protected part of the URL space.
#pragma once

struct HTList;
struct HTAssoc;
struct HTUidGid;
struct GroupDef;

// Method masks of a setup, in order; HT_PROT_MASK is the general Mask, used
// where a method's own mask is not set.
#define HT_PROT_METHOD_MASKS 25
#define HT_PROT_MASK HT_PROT_METHOD_MASKS

struct HTAAProt {
  char* path;         // the setup file (NULL for an inline setup)
  HTUidGid* uidGid;   // run-as identity, NULL = the server's
  int aclOverride;    // 1: ACL files override the masks
  GroupDef* masks[HT_PROT_METHOD_MASKS + 1];
  HTList* schemes;    // scheme numbers (2 Basic, 3 a plug-in scheme)
  char* pluginScheme; // the AuthType word behind scheme 3
  HTAssoc* keys;      // the other keys as written (ServerId, PasswdFile, GroupFile, ...)
};

struct LTHD;
struct HTRqstObj;

// Loads a setup file into the cache of loaded setups (configuration time,
// for a Protect or DefProt rule that names a file); the setup, or NULL when
// it cannot be had.
HTAAProt* HTAAProt_new(const char* path, LTHD* lthd);
// Gives the request the setup of a loaded file as its current (Protect) or
// default (DefProt) setup, with the rule's run-as identity. When the setup
// cannot be had the request is marked with a protection setup error
// (STHD rq.protSetupError), which refuses it.
void HTAA_setCurrentProtection(HTRqstObj* request, const char* path, HTUidGid* uidGid, LTHD* lthd);
void HTAA_setDefaultProtection(HTRqstObj* request, const char* path, HTUidGid* uidGid, LTHD* lthd);
// Frees a setup with its masks, schemes, keys and identity; NULL accepted.
void HTAAProt_delete(HTAAProt* setup, LTHD* lthd);

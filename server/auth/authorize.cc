// Request authorization: translation, the CONNECT checks, the ".." check,
// the plug-in steps of the access road, the object type of local documents
// and the access decision against the request's protection setup.
#include "server/auth/authorize.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

#include "corvlib/base64.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/multi.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/suffix.h"
#include "corvlib/template.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/auth/access_state.h"
#include "server/auth/acl_file.h"
#include "server/auth/connect_target.h"
#include "server/auth/group_file.h"
#include "server/auth/password_file.h"
#include "server/auth/protection.h"
#include "server/config/config.h"
#include "server/config/connect_lists.h"
#include "server/config/rule_db.h"
#include "server/config/translate.h"
#include "server/utils/api_steps.h"
#include "server/utils/credentials.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

// Decides whether a request may proceed and records the outcome as a reason code and an HTTP
// status. HTAA_checkAuth drives it: it translates the request, vets CONNECT targets and ".."
// paths, finds the object type of local documents, then calls HTAA_checkAccess. That weighs user
// and client address against the method's mask and the directory's ACL, using
// HTAA_checkCredentials for passwords. The steps share HTReason, HTReqTranslated and HTOut of the
// thread, the request's credentials and its current protection setup, so their order matters.
constexpr HTTraceComponent kTrace = HT_TRACE_AUTHORIZE;

// Mask slots of a setup (the order of HTAAProt::masks).
enum MaskSlot {
  kGetMask = 0,
  kPutMask = 1,
  kPostMask = 2,
  kDeleteMask = 3,
  kDavMask = 4,
};
// Own mask slot of the methods from 9 (PROPFIND) to 28.
constexpr int kDavSlot[] = {6, 7, 8, 9, 10, 11, 12, 5, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// Leaves the step alone while a pre-exit or post-authorization step is current.
void setStep(STHD* s, int step) {
  if (s && s->rq.step != HT_STEP_PREEXIT && s->rq.step != HT_STEP_POSTAUTH) s->rq.step = step;
}

bool sameText(const char* a, const char* b) {
  // Two absent texts are equal, but an absent one differs from an empty one.
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// The unverified mark is not compared, so callers that rely on an earlier password check must test
// it themselves.
bool sameCredentials(const HTAuthCredentials* a, const HTAuthCredentials* b) {
  if (a->scheme != b->scheme || !sameText(a->user, b->user) || !sameText(a->password, b->password)) return false;
  for (int i = 0; i < 3; ++i) {
    if (!sameText(a->extra[i], b->extra[i])) return false;
  }
  return true;
}

// Base64 of a credentials text (blanks after it cut) into out, which holds
// size bytes; the decoded length, or -1 for text that is not Base64.
int base64Decode(const char* text, unsigned char* out, size_t size) {
  std::string t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
  // A text of nothing but blanks counts as invalid, not as an empty result.
  if (t.empty()) return -1;
  return static_cast<int>(HTBase64_decode(t.c_str(), out, size));
}

const char* statusTextFor(int rc, bool authorization) {
  switch (rc) {
    case 401: return "Unauthorized - authentication failed";
    case 403: return authorization ? "Forbidden - by rule" : nullptr;
    case 404: return authorization ? "Not found - file or directory doesn't exist or is read protected" : nullptr;
    case 407: return "Not authorized.  Proxy-Authentication failed [or your browser does not support it].";
    case 500: return authorization ? "Internal Server Error" : nullptr;
    case 502: return authorization ? "Bad Gateway" : nullptr;
    case 503: return authorization ? "Service Unavailable" : nullptr;
    case 504: return authorization ? "Gateway Timeout" : nullptr;
    default: return nullptr;
  }
}

void fillStatusText(LTHD* l, int rc, bool authorization) {
  // A reason already set, for instance by a plug-in step, is kept. The text put here is a literal,
  // so it must not be written to or freed.
  if (l->HTOut.reason) return;
  const char* text = statusTextFor(rc, authorization);
  l->HTOut.reason = const_cast<char*>(text ? text : "Access denied - unable to specify reason [bug]");
}

// Never null: without credentials the membership tests get an empty user name.
const char* userOf(const STHD* s) {
  return s && s->rq.credentials && s->rq.credentials->user ? s->rq.credentials->user : "";
}

const char* clientHost(LTHD* l) { return l->session ? l->session->clientHost : nullptr; }

// A non-null result has to be given back with HTAA_releaseGroupFile on every way out; null means
// there is nothing to release.
GroupDefList* readGroups(const HTAAProt* setup, LTHD* l) {
  const char* file = HTAAProt_groupFile(setup);
  return file ? HTAA_readGroupFileAt(file, &setup->groupFileSite, l) : nullptr;
}

int inGroup(GroupDef* mask, const char* user, HTRqstObj* request, LTHD* l) {
  return HTAA_userAndInetInGroup(mask, user, HTAddr_clientText(l), clientHost(l), request, l);
}

// ---- CONNECT targets ----

// The CONNECT checks: 0 when the tunnel may be made (HTReqTranslated then
// names the vetted address, which is all the tunnel connects to), else the
// refusal reason.
int checkConnect(LTHD* l, const HTConfigData* c) {
  // Port and client are tested before the name is resolved, so a request refused on either causes
  // no lookup. An unlisted client gives reason 6, every other refusal 7.
  std::string host;
  unsigned port = 0;
  if (!HTTunnel_parseTarget(l->HTReqTranslated, &host, &port)) {
    HTTRACE(kTrace, "checkAuth... failed, malformed CONNECT target \"%s\".\n",
            l->HTReqTranslated ? l->HTReqTranslated : "");
    return 7;
  }
  if (!HTPortRange_contains(c->connectPorts, port)) {
    HTTRACE(kTrace, "checkAuth... failed, not match connect port ranges, port = %d.\n", static_cast<int>(port));
    return 7;
  }
  if (!HTIpMask_matchClient(c->connectClients, HTAddr_clientText(l), clientHost(l), l)) {
    HTTRACE(kTrace, "checkAuth... failed, not match connect valid incoming IPs.\n");
    return 6;
  }
  // One lookup: the address vetted here is the address the tunnel uses.
  sockaddr_storage target{};
  if (HTTunnel_resolve(host.c_str(), port, &target) != 0 || HTTunnel_isForbidden(&target)) {
    HTTRACE(kTrace, "checkAuth... failed, conect to proxy IPs is forbidden.\n");
    return 7;
  }
  // The outgoing list is matched against both the resolved address and the name the client asked
  // for.
  std::string address = HTTunnel_addressText(&target, false);
  if (!HTIpMask_match(c->connectTargets, address.c_str(), host.c_str(), l)) {
    HTTRACE(kTrace, "checkAuth... failed, not match outgoing IPs.\n");
    return 7;
  }
  // From here on the request names the address instead of the host, so connecting needs no second
  // lookup that could give another answer.
  l->HTReqTranslated = HTPool_strdup(HTTunnel_addressText(&target, true).c_str(), l);
  l->HTReqTranslatedLen = strlen(l->HTReqTranslated);
  return 0;
}

// ".." in a path, also when written with percent-encoded dots.
bool hasDotDot(const char* path, LTHD* l) {
  if (!path) return false;
  if (HTPathHasDotDot(path)) return true;
  if (!strchr(path, '%')) return false;
  // HTUnEscape rewrites its argument, so it works on a copy. "/a/%2e%2e/b" passes the plain test
  // and is caught as "/a/../b".
  char* decoded = HTPool_strdup(path, l);
  HTUnEscape(decoded);
  return HTPathHasDotDot(decoded) != 0;
}

// The path of a URL for the ".." check of a proxied request.
const char* urlPath(const char* url) {
  const char* sep = url ? strstr(url, "://") : nullptr;
  if (!sep) return url;
  const char* p = strchr(sep + 3, '/');
  return p ? p : "/";
}

}  // namespace

HTAuthCredentials* decompose_auth_string(const char* text, int scheme) {
  // Null also stands for schemes other than Basic, so callers see no difference between no
  // credentials and ones that cannot be split here.
  if (!text || !*text || scheme != HT_AUTH_BASIC) return nullptr;
  auto* c = static_cast<HTAuthCredentials*>(
      HTMemory_calloc(1, sizeof(HTAuthCredentials), "server/auth/HTAuth", "decompose_auth_string", __LINE__));
  c->scheme = HT_AUTH_BASIC;
  size_t n = strlen(text);
  // Decoded Base64 is shorter than its text, so n + 4 bytes leave room for the terminator written
  // at len.
  c->decoded = static_cast<char*>(HTMemory_calloc(1, n + 4, "server/auth/HTAuth", "decompose_auth_string", __LINE__));
  int len = base64Decode(text, reinterpret_cast<unsigned char*>(c->decoded), n + 3);
  // The first colon splits the text, so "bob:a:b" is user "bob" with password "a:b".
  char* colon = len >= 0 ? static_cast<char*>(memchr(c->decoded, ':', static_cast<size_t>(len))) : nullptr;
  // An embedded NUL is refused, because user and password are compared as C strings and would
  // silently lose what follows it.
  if (len < 0 || !colon || memchr(c->decoded, '\0', static_cast<size_t>(len))) {
    HTTRACE(kTrace, "ERROR....... Password missing from auth.string\n");
    HTAuthCredentials_free(c);
    return nullptr;
  }
  c->decoded[len] = '\0';
  *colon = '\0';
  // Both pointers lead into decoded and are valid only as long as that buffer.
  c->user = c->decoded;
  c->password = colon + 1;
  HTTRACE(kTrace, "Basic....... username: %s\n", c->user);
  return c;
}

GroupDef* HTAAProt_maskForMethod(HTAAProt* setup, int method) {
  if (!setup) return nullptr;
  // Used when a method has no mask of its own. It may be null too, and the caller then decides
  // what a missing mask means.
  GroupDef* general = setup->masks[HT_PROT_MASK];
  auto own = [&](int slot) { return setup->masks[slot] ? setup->masks[slot] : general; };
  switch (method) {
    case HT_METHOD_HEAD:
    case HT_METHOD_GET: return own(kGetMask);
    case HT_METHOD_POST: return own(kPostMask);
    case HT_METHOD_PUT: return own(kPutMask);
    case HT_METHOD_DELETE: return own(kDeleteMask);
    default:
      if (method >= 9 && method <= 28) {
        // Method 9 takes index 0 and slot 6, method 16 takes index 7 and slot 5, method 28 takes
        // index 19 and slot 24. An empty slot falls back to the shared kDavMask, then to the
        // general mask.
        int slot = kDavSlot[method - 9];
        if (setup->masks[slot]) return setup->masks[slot];
        return own(kDavMask);
      }
      return general;
  }
}

int HTAA_checkCredentials(int scheme, const char* text, LTHD* l) {
  STHD* s = HTSthd(l);
  HTAARequestState* a = HTAA_requestState(l);
  if (!s || !a) return 0;
  HTAuthCredentials* fresh = decompose_auth_string(text, scheme);
  // A reference to the request's own pointer, so each assignment below changes what the rest of
  // the request sees.
  HTAuthCredentials*& held = s->rq.credentials;
  if (!held) {
    held = fresh;
    // The mark is cleared before the check has run. That holds only because every failing way out
    // below frees the credentials again.
    if (held) held->unverified = 0;
  } else if (fresh && held->unverified == 0 && sameCredentials(held, fresh)) {
    // The same credentials were accepted earlier in this request, so neither the plug-in step nor
    // the password file is asked again.
    HTAuthCredentials_free(fresh);
    return 1;
  } else {
    HTAuthCredentials_free(held);
    held = fresh;
    if (held) held->unverified = 0;
  }
  setStep(s, HT_STEP_AUTHENTICATION);
  if (ApiStepMask(l) & HT_API_AUTHENTICATION) {
    // 200 accepts the user, 0 leaves the decision to the password file below, and any other value
    // refuses and becomes the response status.
    int rc = ApiStep_run(HT_API_STEP_AUTHENTICATION, l);
    if (rc == 200) return 1;
    if (rc != 0) {
      HTAuthCredentials_free(held);
      held = nullptr;
      // 503 is the step's answer when its module did not load: the access
      // check then refuses the request with it, rather than challenging for
      // credentials that nothing could accept.
      if (rc == 503) a->authenticationUnavailable = 1;
      l->HTOut.status = rc;
      if (!l->HTOut.reason) {
        l->HTOut.reason = const_cast<char*>(
            rc == 401   ? "Unauthorized - authentication failed"
            : rc == 407 ? "Not authorized.  Proxy-Authentication failed [or your browser does not support it]."
                        : "Access denied - unable to specify reason [bug]");
      }
      return 0;
    }
  }
  HTAuthCredentials* c = held;
  // Detached during the password check, so a failure leaves the request without a user; only
  // success puts them back.
  held = nullptr;
  HTAAProt* setup = a->currentProt;
  // The password file is consulted only when the setup itself lists Basic.
  if (c && scheme == HT_AUTH_BASIC && setup && HTAuthScheme_find(setup->schemes, scheme) != -1) {
    const char* file = HTAAProt_passwordFile(setup);
    if (HTAA_checkPassword(c->user, c->password, file, 1, l)) {
      held = c;
      return 1;
    }
  }
  HTAuthCredentials_free(c);
  return 0;
}

// Returns the value of proxy when access is granted, 0 for local and 1 for proxied requests, so
// the result can be stored straight into HTReason. Other values are refusal reasons.
int HTAA_checkAccess(HTRqstObj* request, int proxy, LTHD* l) {
  STHD* s = HTSthd(l);
  HTAARequestState* a = HTAA_requestState(l);
  if (!request || !s || !a || request->method == HT_METHOD_UNKNOWN) return 7;
  // A hidden proxy takes its credentials from the Authorization header, as a local request does;
  // an ordinary proxy uses the proxy header.
  bool own = proxy == 0 || l->HTHiddenProxy;
  const char* credText = own ? l->HTAuthParams : l->HTProxyAuthParams;
  int credScheme = own ? request->authScheme : l->HTProxyAuthScheme;
  HTAuthCredentials* fresh = decompose_auth_string(credText, credScheme);
  // Credentials held from an earlier pass survive only if this request sends the same ones, and
  // keep their verified state. Otherwise they are dropped, also when nothing usable was sent.
  if (s->rq.credentials) {
    if (fresh && sameCredentials(s->rq.credentials, fresh)) {
      HTAuthCredentials_free(fresh);
      fresh = nullptr;
    } else {
      HTAuthCredentials_free(s->rq.credentials);
      s->rq.credentials = nullptr;
    }
  }
  if (fresh) {
    // Nobody has checked these yet; the mark makes HTAA_checkCredentials run its checks instead of
    // taking them as already accepted.
    fresh->unverified = 1;
    s->rq.credentials = fresh;
  }

  setStep(s, HT_STEP_AUTHORIZATION);
  if (ApiStepMask(l) & HT_API_AUTHORIZATION) {
    int rc = ApiStep_run(HT_API_STEP_AUTHORIZATION, l);
    // A 200 from the step settles access: masks and ACL are not looked at.
    if (rc == 200) return proxy;
    if (rc != 0) {
      l->HTOut.status = rc;
      fillStatusText(l, rc, true);
      // Reason 44 goes with a status that is already in HTOut.
      return 44;
    }
  }

  const char* methodName = HTMethodTab_name(request->method);
  // HTReason 1 marks a proxied request, so this covers PUT and DELETE on local resources only.
  // They take the default setup when no rule gave one, and are refused with 15 when there is none
  // either.
  bool putDelete = l->HTReason != 1 && (request->method == HT_METHOD_PUT || request->method == HT_METHOD_DELETE);
  if (putDelete && !a->currentProt) {
    a->currentProt = a->defaultProt;
    HTTRACE(kTrace, "%s for %s\n",
            a->currentProt ? "Using....... Default Protection" : "Missing..... Protect and DefProt",
            methodName ? methodName : "");
  }
  const char* path = l->HTScriptName ? l->HTScriptName : l->HTReqTranslated;
  if (!path) {
    HTTRACE(kTrace, "AuthCheck... Forbidden by rule\n");
    return 7;
  }
  if (HTAA_protectionSetupError(l)) return 10;
  if (!a->currentProt && !a->defaultProt) {
    if (putDelete) {
      HTTRACE(kTrace, "Forbidden... method not explicitly allowed\n");
      return 15;
    }
    HTTRACE(kTrace, "AccessOk.... by fast path. No protect rule %s\n", proxy ? "for proxy access." : "nor ACL.");
    return proxy;
  }

  if (!proxy) {
    // From here to the end of the block, every return must release the ACL, and the group file too
    // once it has been read.
    if (HTAAOpenAcl* acl = HTAA_openAcl(path, l)) {
      if (HTAA_aclIsBroken(acl)) {
        // The directory has an ACL file that cannot be read: refuse.
        HTAA_releaseAcl();
        return 10;
      }
      // A default setup comes into force for a GET only because the directory has an ACL; without
      // one the request passes further down.
      if (!a->currentProt) {
        HTTRACE(kTrace, "Default..... protection\n");
        a->currentProt = a->defaultProt;
      }
      if (!a->currentProt) {
        HTTRACE(kTrace, "SETUP ERROR. Default protection not set!!\n");
        HTAA_releaseAcl();
        return 10;
      }
      HTAAProt* setup = a->currentProt;
      GroupDefList* groups = readGroups(setup, l);
      int authenticated = 0;
      if (request->authScheme != HT_AUTH_NONE && request->authScheme != HT_AUTH_ANONYMOUS && request->authScheme >= 0) {
        // The credentials part of the Authorization value, as in the mask path.
        authenticated = HTAA_checkCredentials(request->authScheme, l->HTAuthParams, l);
        HTTRACE(kTrace, "Authentic User... %s\n", s->rq.credentials ? userOf(s) : "-nobody-");
        // Set when the authentication step answered 503. Its status is already in HTOut, so the
        // request ends here instead of asking for a password.
        if (a->authenticationUnavailable) {
          if (groups) HTAA_releaseGroupFile();
          HTAA_releaseAcl();
          return 44;
        }
      }
      // -1 means that the mask has not refused. Passing the mask is not enough: an ACL entry must
      // still grant access.
      int result = -1;
      GroupDef* mask = HTAAProt_maskForMethod(setup, request->method);
      if (mask && !setup->aclOverride) {
        HTAA_resolveGroupReferences(mask, groups);
        int rc = inGroup(mask, userOf(s), request, l);
        if (rc == 0) {
          HTTRACE(kTrace, "Accepted.... by mask, host: %s\n", HTAddr_clientText(l));
        } else if (rc == 4) {
          // Code 4 from the membership test asks for a user: reason 4 if one was authenticated but
          // is not admitted, 3 if there is none.
          result = authenticated ? 4 : 3;
          HTTRACE(kTrace, "Denied...... Authentic User required.\n");
        } else {
          result = rc;
          HTTRACE(kTrace, "Denied...... by mask, host: %s\n", HTAddr_clientText(l));
        }
      } else if (mask) {
        HTTRACE(kTrace, "ACLOverRide. %s (no mask checking)\n", "ACL's configured to override Masks");
      }
      if (result < 0) {
        int out = 0;
        // Tells a file without an applicable entry, reason 9, from one whose entries all refused,
        // where the code of the last entry stands.
        bool any = false;
        // The first granting entry ends the walk: codes 4 then 0 give 0, and later entries are not
        // read.
        while (GroupDef* entry = HTAA_nextAclEntry(acl, path, &out, request->method, l)) {
          any = true;
          HTAA_resolveGroupReferences(entry, groups);
          result = inGroup(entry, userOf(s), request, l);
          if (result == 0) break;
        }
        if (!any) {
          HTTRACE(kTrace, "AA notice... No ACL entry for \"%s\"\n", path);
          result = 9;
        }
      }
      if (groups) HTAA_releaseGroupFile();
      HTAA_releaseAcl();
      return result;
    }
  }

  // Only a default setup exists and no ACL was found, which does not protect the document by
  // itself.
  if (!a->currentProt) {
    if (putDelete) return 15;
    HTTRACE(kTrace, "AccessOk.... by fast path. No protect rule %s\n", proxy ? "for proxy access." : "nor ACL.");
    return proxy;
  }
  HTAAProt* setup = a->currentProt;
  GroupDef* mask = HTAAProt_maskForMethod(setup, request->method);
  // Unlike the ACL path, where entries can still decide, a setup without a mask for the method
  // refuses here.
  if (!mask) {
    HTTRACE(kTrace, "Protected... but no Mask %s -- forbidden\n",
            proxy ? "which is mandatory in proxy protection" : "nor ACL");
    return 8;
  }
  GroupDefList* groups = readGroups(setup, l);
  HTAA_resolveGroupReferences(mask, groups);
  // A request without credentials is first tried with an empty user, so a mask that admits by
  // address alone never asks for a password. -1 means credentials came along and this trial was
  // skipped.
  int rc = s->rq.credentials ? -1 : HTAA_userAndInetInGroup(mask, "", HTAddr_clientText(l), clientHost(l), request, l);
  HTTRACE(kTrace, "reason code after mask-only: %d\n", rc);
  int authenticated = 0;
  if (rc == -1 || rc == 4) {
    authenticated = HTAA_checkCredentials(credScheme, credText, l);
    if (a->authenticationUnavailable) {
      if (groups) HTAA_releaseGroupFile();
      return 44;
    }
    if (authenticated && l->HTHiddenProxy) {
      l->HTHiddenProxyAuth = 1;
      if (request->authorization) {
        // Wiped once the hidden proxy has used it, so later code finds no Authorization value.
        // explicit_bzero is not optimised away as a plain memset may be.
        explicit_bzero(request->authorization, strlen(request->authorization));
        request->authorization = nullptr;
      }
      HTTRACE(HT_TRACE_PROXY, "Hidden Proxy Using Authorization header\n");
    }
    HTTRACE(kTrace, "Authentic%s User... %s\n", proxy ? " Proxy" : "", s->rq.credentials ? userOf(s) : "-nobody-");
    // After -1 the mask is tested even when the password failed; the user is then empty, so an
    // address-only mask can still admit the client. After 4 without a user a second test would
    // change nothing.
    if (rc == -1 || authenticated) rc = inGroup(mask, userOf(s), request, l);
  }
  if (groups) HTAA_releaseGroupFile();
  // A hidden proxy answers with the reasons of an ordinary server. For code 4 without a user that
  // means 3 instead of 30.
  bool proxyUse = proxy && !l->HTHiddenProxy;
  if (rc == 0) {
    HTTRACE(kTrace, "Accepted.... by Mask %s\n", proxy ? "for proxy" : "(no ACL, only Protect)");
    return proxy;
  }
  if (rc == 4 && authenticated) {
    HTTRACE(kTrace, "Denied...... by Mask (userid) %s\n", userOf(s));
    return proxyUse ? 31 : 4;
  }
  if (rc == 4) {
    HTTRACE(kTrace, "Denied...... Authentic %sUser required.\n", proxy ? "Proxy-" : "");
    return proxyUse ? 30 : 3;
  }
  HTTRACE(kTrace, "Denied...... by Mask (IP addr) %s\n", HTAddr_clientText(l));
  return proxyUse ? 6 : 5;
}

char* HTAA_metaFileName(const char* path, LTHD* l) {
  const char* slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return nullptr;
  const HTConfigData* c = HTConfig_current(l);
  // With metaDir "meta" and metaSuffix ".m", "/docs/a.html" gives "/docs/meta/a.html.m". A path
  // without a slash has no meta file.
  std::string dir(path, slash);
  return HTPool_concat(l, dir.c_str(), "/", c && c->metaDir ? c->metaDir : "", "/", slash + 1,
                       c && c->metaSuffix ? c->metaSuffix : "", nullptr);
}

void HTAA_setLengthAndDate(const struct stat* st, LTHD* l) {
  STHD* s = HTSthd(l);
  const HTRqstObj* request = s ? s->rq.request : nullptr;
  if (!st || !request) return;
  // The length is for GET and HEAD of regular files only, while the date below is set for
  // directories and other methods too.
  if ((request->method == HT_METHOD_HEAD || request->method == HT_METHOD_GET) && S_ISREG(st->st_mode)) {
    l->HTOut.content_length = static_cast<int64_t>(st->st_size);
    HTTRACE(kTrace, "Content-Length %d\n", static_cast<int>(st->st_size));
  }
  l->HTLastModified.seconds = HTTime_clamp32(st->st_mtime);
  HTTime_httpDate(st->st_mtime, l->HTLastModified.text);
  HTTRACE(kTrace, "Last-Mod.... %s\n", l->HTLastModified.text);
}

void HTAA_setObjectInfo(const struct stat* st, LTHD* l) {
  HTAA_setLengthAndDate(st, l);
  STHD* s = HTSthd(l);
  HTRqstObj* request = s ? s->rq.request : nullptr;
  HTToken encoding = nullptr, language = nullptr, charset = nullptr;
  // The type is derived from the translated name, so the name must be final before this call. A
  // null st only leaves out length and date.
  l->HTContentType = HTSuffix_typeOf(l->HTReqTranslated, &encoding, &language, &charset, l);
  if (request) {
    request->contentEncoding = encoding;
    request->contentLanguage = language;
    request->charset = charset;
  }
  l->HTMetaFile = HTAA_metaFileName(l->HTReqTranslated, l);
}

// Returns 0 when the client is to be redirected, else 1. A missing document also returns 1 but
// sets *notFound, so the access check still runs.
int httpd_object_type(int* notFound, LTHD* l) {
  STHD* s = HTSthd(l);
  HTRqstObj* request = s ? s->rq.request : nullptr;
  if (!request) return 1;
  struct stat st;
  switch (request->method) {
    case HT_METHOD_HEAD:
    case HT_METHOD_GET: {
      char* name = HTMulti(request, l->HTReqTranslated, &st, l);
      if (!name) {
        *notFound = 1;
        return 1;
      }
      // The name HTMulti chose replaces the requested one, so type, meta file and access check all
      // concern the document really sent.
      l->HTReqTranslated = name;
      l->HTReqTranslatedLen = strlen(name);
      bool dir = S_ISDIR(st.st_mode);
      HTTRACE(kTrace, "HTMulti..... gave us a %s.\n", dir ? "directory" : "file");
      const HTConfigData* c = HTConfig_current(l);
      size_t n = strlen(name);
      if (c && c->alwaysWelcome && dir && n > 0 && name[n - 1] != '/') {
        // A second buffer, because st must keep describing the directory for HTAA_setObjectInfo
        // when no welcome page turns up.
        struct stat ws;
        char* withSlash = HTPool_concat(l, name, "/", nullptr);
        char* welcome = HTMulti(request, withSlash, &ws, l);
        if (welcome && !S_ISDIR(ws.st_mode)) {
          // "/docs?x=1" is redirected to "/docs/?x=1": browsers resolve relative links against the
          // last slash, so the welcome page needs it.
          const char* q = l->HTReqQuery;
          l->HTLocation =
              HTPool_concat(l, HTUrl_partOf(l->HTReqArgPath, HT_URL_PATH, l), "/", q ? "?" : "", q ? q : "", nullptr);
          l->HTReason = 2;
          return 0;
        }
      }
      HTAA_setObjectInfo(&st, l);
      return 1;
    }
    case HT_METHOD_PUT:
    // A PUT may name a file that does not exist yet, so a failing stat is not reported as not
    // found.
    case HT_METHOD_DELETE: HTAA_setObjectInfo(HTFile_stat(l->HTReqTranslated, &st) == 0 ? &st : nullptr, l); return 1;
    default: return 1;
  }
}

int HTPathHasDotDot(const char* path) {
  if (!path) return 0;
  if (strstr(path, "/../")) return 1;
  // At the start of a path only a third dot clears it: "/..a" is refused, "/...a" is not.
  // Elsewhere the dots must fill a whole segment, so "/a/..b" passes.
  if (strncmp(path, "/..", 3) == 0 && strncmp(path, "/...", 4) != 0) return 1;
  if (strncmp(path, "..", 2) == 0 && strncmp(path, "...", 3) != 0) return 1;
  size_t n = strlen(path);
  return n >= 3 && strcmp(path + n - 3, "/..") == 0;
}

int HTAA_checkAuth(HTRqstObj* request, LTHD* l) {
  if (!request || !l) return 403;
  STHD* s = HTSthd(l);
  HTAARequestState* a = HTAA_requestState(l);
  const HTTranslateState* t = HTTranslate_state(l);
  // No request target, or a reason set before this call: refused without translating anything.
  if (!l->HTReqArg || l->HTReason > 0) {
    if (l->HTOut.status == 200) l->HTOut.status = 403;
    if (!l->HTOut.reason) HTAA_reasonMessage(request, l);
    return 403;
  }
  const HTConfigData* c = HTConfig_current(l);
  if (request->method == HT_METHOD_OPTIONS && strcmp(l->HTReqArg, "*") == 0) {
    // "OPTIONS *" asks about the server itself, not about a document.
    l->HTReason = 0;
    l->HTOut.status = 200;
    HTAA_reasonMessage(request, l);
    return 200;
  }
  int translated = HTTranslateReq(request, 0, l);
  request->http10Outbound = 0;
  if (l->runtimeConfig && l->HTReqTranslated) {
    // A local cursor, so walking the shared list does not move its head.
    HTList* cur = l->runtimeConfig->http10Templates;
    while (auto* t = static_cast<HTTemplate*>(HTList_nextObject(&cur))) {
      if (HTTemplate_matchUrl(t, nullptr, l->HTReqTranslated, l)) {
        request->http10Outbound = 1;
        HTTRACE(HT_TRACE_REQUEST, "Request..... Sending HTTP/1.0 due to SendHTTP10Outbound template match.\n");
      }
    }
  }

  if (request->method == HT_METHOD_CONNECT && translated) {
    // Runs after translation, since it checks HTReqTranslated and replaces it with the vetted
    // address.
    int refused = !l->HTReqTranslated || !c ? 7 : checkConnect(l, c);
    if (refused) {
      l->HTReason = refused;
      l->HTOut.status = 403;
      HTAA_reasonMessage(request, l);
      return 403;
    }
  }
  if (c && (c->apiSteps & HT_API_NAMETRANS) && t && t->pluginAnswered) {
    // The plug-in has already sent the response, so -1 ends the request without a reason message.
    l->HTOut.status = -1;
    return -1;
  }

  bool objectRedirect = false;
  if (translated) {
    int reason = l->HTReason;
    const char* checked = l->HTReqTranslated ? l->HTReqTranslated : l->HTScriptName;
    // Proxied requests that came as a path are checked too: the back end
    // would resolve the dots outside the rules that matched.
    bool dotCheck = reason != 2 && (reason != 1 || l->HTReverseProxy);
    if (dotCheck && reason == 1) checked = urlPath(checked);
    if (dotCheck && hasDotDot(checked, l)) {
      HTTRACE(HT_TRACE_DOTDOT, "Illegal..... attempt to use /../ (\"%s\")\n", checked);
      l->HTReason = 11;
    } else if (reason != 13 && reason != 2) {
      if (l->HTScriptName) {
        l->HTReason = HTAA_checkAccess(request, 0, l);
      } else if (reason == 1) {
        // Granted access returns 1, so HTReason goes on saying that the request is proxied.
        l->HTReason = HTAA_checkAccess(request, 1, l);
        if (l->HTReason == 1) {
          HTTRACE(HT_TRACE_PROXY, "Proxying.... URL %s\n", l->HTReqTranslated ? l->HTReqTranslated : "");
        } else if (a) {
          a->refusedForProxy = 1;
        }
      } else {
        const char* t = l->HTReqTranslated;
        char* scheme = t && strchr(t, ':') ? HTUrl_partOf(t, HT_URL_ACCESS, l) : nullptr;
        // A translated name with a scheme other than file, which no proxy rule claimed, is refused
        // with 7.
        if (scheme && *scheme && strcasecomp(scheme, "file") != 0) {
          l->HTReason = 7;
          if (a) a->refusedForProxy = 1;
        } else {
          setStep(s, HT_STEP_OBJECTTYPE);
          int notFound = 0;
          bool decided = false;
          if (c && (ApiStepMask(l) & HT_API_OBJECTTYPE)) {
            int rc = ApiStep_run(HT_API_STEP_OBJECTTYPE, l);
            if (rc != 0) {
              // 200 means the step settled the object, though type, length and date are still
              // filled in here. Any other non-zero code ends the request at once.
              if (rc != 200) return rc;
              struct stat st;
              HTAA_setObjectInfo(HTFile_stat(l->HTReqTranslated, &st) == 0 ? &st : nullptr, l);
              decided = true;
            }
          }
          if (!decided && httpd_object_type(&notFound, l) == 0) {
            // HTReason is 2 by now; running the access check would overwrite it and lose the
            // redirection.
            objectRedirect = true;
          } else {
            l->HTReason = HTAA_checkAccess(request, 0, l);
            // Not found is reported only once access is granted, so a refused client gets the same
            // answer whether or not the file exists.
            if (l->HTReason == 0 && notFound) l->HTReason = 17;
          }
        }
      }
    }
  }
  (void)objectRedirect;

  int status = HTAA_reasonStatus(l->HTReason, l->HTOut.status);
  if (l->HTReason == 2) {
    const HTRuleEntry* rule = l->HTRuleOptions;
    // A redirect rule with a code of its own overrides the status derived from the reason.
    if (rule && rule->op == HT_RULE_REDIRECT && rule->redirectCode > 0) status = rule->redirectCode;
    if (l->HTLocation) {
      // The driver sends the redirection to the translated name.
      l->HTReqTranslated = l->HTLocation;
      l->HTReqTranslatedLen = strlen(l->HTLocation);
    }
  }
  // A hidden proxy gets 5 from HTAA_checkAccess for a refused address; here it becomes 6, as for
  // any proxy.
  if ((l->HTReason == 5 || l->HTReason == 6) && a && a->refusedForProxy) l->HTReason = 6;
  l->HTOut.status = status;
  HTAA_reasonMessage(request, l);
  return l->HTOut.status;
}

char* HTAA_composeAuthHeaders(HTRqstObj*, LTHD* l) {
  const HTAARequestState* a = HTAA_requestState(l);
  HTAAProt* setup = a ? a->currentProt : nullptr;
  if (!setup) {
    HTTRACE(kTrace, "Question..... Document not protected\n%s", " -- why was this function called??\n");
    return nullptr;
  }
  // The kind of header follows the status, so HTOut.status must be set before this is called.
  bool proxy = l->HTOut.status == 407;
  HTTRACE(kTrace, "AA notice... %s-Authenticate headers for \"%s\"\n", proxy ? "Proxy" : "WWW",
          l->HTReqTranslated ? l->HTReqTranslated : "-none-");
  std::string out;
  // Each scheme the setup lists gets a header line of its own, in the order of the scheme numbers.
  for (int scheme = 0; scheme < HT_AUTH_SCHEMES; ++scheme) {
    if (HTAuthScheme_find(setup->schemes, scheme) == -1) continue;
    const char* name = HTAuthScheme_name(scheme);
    if (!name) {
      HTTRACE(kTrace, "INTERNAL.... No name found for scheme number %d\n", scheme);
      continue;
    }
    // The scheme named "New" is a placeholder that the setup's own plug-in scheme name replaces.
    if (strcmp(name, "New") == 0 && setup->pluginScheme) name = setup->pluginScheme;
    out += proxy ? "Proxy" : "WWW";
    out += "-Authenticate: ";
    out += name;
    if (scheme == 2 || scheme == 3) {
      const char* realm = HTAAProt_serverId(setup);
      out += " realm=\"";
      out += realm ? realm : "UNKNOWN";
      out += '"';
    }
    out += "\r\n";
  }
  // A heap copy that the caller has to free; it is empty, not null, when the setup lists no
  // scheme.
  return strdup(out.c_str());
}

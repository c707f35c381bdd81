// The junction site selector: the affinity cookie "QELPROXY_SERVERSELECTOR"
// that keeps a browser on the junction it last used, in the cookie mode of
// junction rewriting (JunctionRewrite on usecookie). Responses of type
// text/html or text/css that pass the rewrite stream carry the request's
// junction prefix in the cookie; a later request whose path matches no
// mapping rule gets that prefix put in front of its path. The cookie is
// taken out of every request before it is forwarded.
#pragma once

struct HTRespHead;
struct HTTemplate;
struct LTHD;

// What the selector takes from the folders above: the request's junction
// prefix (NULL without one) and the split of a changed request argument
// into its parts. Installed once by the start-up; an entry left NULL gives
// no prefix, and no split.
struct HTSiteSelectorHooks {
  const char* (*junctionPrefix)(LTHD* lthd);
  void (*splitArgument)(LTHD* lthd);
};
// The table is kept, not copied; the one installed before is returned.
const HTSiteSelectorHooks* HTSiteSelector_setHooks(const HTSiteSelectorHooks* hooks);

// Adds a mapping rule's template to the process-wide selector list (a copy
// of it, so that a configuration freed later takes nothing from the list);
// an absent template, the root catch-all "/*" and a template already listed
// are not added.
void HTSiteSelector_addRule(HTTemplate* tmpl);

// The request step, after the request headers are read: takes the selector
// cookie out of the request's Cookie header and, when the path matches no
// listed template (and is neither missing nor "/"), puts the cookie's
// junction in front of the request argument. The cookie steers only into a
// junction: its value must be a path and the new argument must match a
// listed template, else it is ignored. Returns the new argument (request
// pool) or NULL.
char* HTSiteSelector_request(LTHD* lthd);

// The response step of the rewrite stream: with a junction prefix, a
// response of type text/html or text/css gets another Set-Cookie header
// carrying it (path "/", expiring in an hour). The type and the new line
// are those of the head passing the stream (a relayed response's own);
// without one, the request's content type (else its reply header) and its
// reply header lines. The result is not used.
int HTSiteSelector_response(LTHD* lthd, HTRespHead* head);

// The selector's Set-Cookie value for a prefix at a time: with the expiry
// date "QELPROXY_SERVERSELECTOR=<prefix>; expires=Www, dd-Mmm-yyyy
// hh:mm:ss GMT; path=/", one hour after `now`. Request-pool text.
char* HTSiteSelector_cookie(const char* prefix, long long now, LTHD* lthd);

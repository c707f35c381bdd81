// Import of Squid configuration directives.
//
// Squid directives in a configuration file (their names lower-cased and
// without "_", as every directive reaches the parsers: http_port is
// "httpport") are translated into the engine's own settings where the
// engine has an equivalent and refused with message 958 where it has none.
// What the directives of one load imply is added by the post-load step of
// that load: CONNECT and tunnelling, the upstream parent proxy, the
// accelerator's Proxy rule, Protect rules for a proxy_auth password file and
// the forward-proxy rules "http:*" and "ftp:*". A load without Squid
// directives gets none of that.
//
// Squid access control (acl, http_access and the other lists built on acl)
// has no translation: when such directives are present the forward-proxy
// rules are not added, and the error log says so, so that the engine never
// forwards for clients the Squid file meant to refuse.
#pragma once

struct LTHD;
struct HTConfigData;

// 1 when the Squid directive name (lower case, without "_") is one the
// engine refuses, else 0.
int HTSquid_isUnsupported(const char* directive);

// After every load: turns what the Squid directives of the load set into
// engine settings and rules, then drops the load's Squid records.
void HTSquid_postLoad(HTConfigData* configuration, LTHD* lthd);

// Frees the Squid records and the Squid protection setup of a
// configuration.
void HTSquid_free(HTConfigData* configuration, LTHD* lthd);

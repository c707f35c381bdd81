// Rating rules for plug-ins: a plug-in parses a rule text into a numbered
// rule (its handle), supplies a rule to the request it runs for, and frees
// a handle. libhttpdapi.so offers the three operations to plug-ins under
// the same names.
//
// Result codes: 0 done, 1 not parsed or not found, 2 not stored or handle
// mismatch, 3 argument missing; nothing is done without a result pointer.
// The rules are kept by reference: a request that a rule was supplied to
// holds it until the request ends, so freeing its handle meanwhile does not
// pull it from under the request.
#pragma once

// Start-up: makes the table of numbered rules on the first start.
void SorvelAPI_init(int firstStart);

// Parses the rule text (*length bytes, at least 13) into a new rule and
// stores its number in *rule.
void HTTPD_parse_rule(void* handle, const char* text, unsigned long* length, unsigned long* rule, long* rc);
// The rule numbered *rule becomes the chosen rule of the calling thread's
// request.
void HTTPD_supply_rule(void* handle, unsigned long* rule, long* rc);
// Takes the rule numbered *rule out of the table and drops the table's
// hold on it.
void HTTPD_free_rule(void* handle, unsigned long* rule, long* rc);
// Rules the table holds (tests).
int SorvelAPI_ruleCount(void);

// Import of Squid configuration directives.
#pragma once

struct LTHD;
struct HTConfigData;

// After every load: turns what the Squid directives set into engine settings
// (tunnelling, accelerator, Protect and forward-proxy rules).
void HTSquid_postLoad(HTConfigData* configuration, LTHD* lthd);

// The DIRECT and SOCKS forms: the "direct", "deny" and "sockd" lines of the
// SOCKS rule file (corvlib/socks.h gives its format). Their processors and
// page builders are declared in adv_forms.h.
#pragma once

#include <string>

// The SOCKS rule file of the configuration set that ruleFile names, found
// where the engine looks for it (HTConfigPath_socksFile): the last
// SocksConfigFile line of the set, else "socks.cnf" beside ruleFile, else
// in the etc directory. *readable tells whether it can be opened for
// reading.
std::string AdvSocksFilePath(const char* ruleFile, bool* readable);

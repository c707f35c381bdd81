// The PACFORM and PACPROXY forms: the proxy auto-configuration files of the
// folder PacFilePath names. PACFORM lists, creates (by name), opens and
// deletes them; PACPROXY writes one file's primary proxy, secondary proxy
// and fallback to a direct connection. Their processors, page builders and
// flows are declared in adv_forms.h.
#pragma once

#include <string>

// What a PAC file says: each proxy's type ("PROXY" or "SOCKS"), host and
// port (empty when not given), and the direct value ("yes" or "no").
struct AdvPacProxies {
  std::string primaryType, primary, primaryPort;
  std::string secondaryType, secondary, secondaryPort;
  std::string direct;
};

// The text of the PAC file: the header, the marker lines the PACPROXY page
// reads back, and FindProxyForURL returning the entries in the order
// primary, secondary, DIRECT (DIRECT when the direct value is "yes").
std::string AdvPacFileText(const AdvPacProxies& p);

// Whether the name can be the name of a PAC file of the folder: one path
// component of letters, digits, ".", "_" and "-" ending in ".pac".
bool AdvPacFileName(const std::string& name);

// The SOCKS rules of a configuration.
#pragma once

struct LTHD;
struct HTConfigData;

// Loads the SOCKS rule file into the configuration's runtime settings
// (corvlib/socks.h gives its format) from where HTConfigPath_socksFile
// locates it: the file SocksConfigFile names (a relative name below
// ServerRoot), else "socks.cnf" beside the first configuration file when it
// is a regular file there, else "socks.cnf" in the etc directory. A configured file that
// cannot be opened logs message 951; without SocksConfigFile a missing file
// only means no SOCKS rules.
void loadSocksConfig(HTConfigData* configuration, LTHD* lthd);

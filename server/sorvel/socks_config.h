// The SOCKS rules of a configuration.
#pragma once

struct LTHD;
struct HTConfigData;

// Loads the SOCKS rules into the configuration's library settings: the file
// named by SocksConfigFile, else "socks.cnf" beside the first configuration
// file, else "socks.cnf" in the etc directory. A file that cannot be read
// is traced and ignored.
void loadSocksConfig(HTConfigData* configuration, LTHD* lthd);

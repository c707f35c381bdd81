// Paths of a configuration file set: how a ServerRoot value and the file
// named by a ConfigFile or RCAConfigFile line are resolved, and the
// canonical form under which a file of the set is known.
//
// The engine's reader and the configuration-file library of the form
// programs both resolve through these functions, so that the forms edit
// exactly the files the engine reads.
#pragma once

#include <string>

// The directory part of a file path: "." for a bare name, "/" for a file
// in the root directory.
std::string HTConfigPath_directoryOf(const char* file);

// A leading "~user" replaced by the user-directory template (the HomeDir
// value, ending in '/') followed by the user name; the path as it is when it
// does not start with '~' or no template is set. "" for NULL.
std::string HTConfigPath_expandTilde(const char* path, const char* homeDirs);

// The user-directory template of a HomeDir value: the value ending in '/'
// (or '\\'). "" for a missing or empty value.
std::string HTConfigPath_homeDirs(const char* value);

// The value of a ServerRoot line: "~user" expanded, a relative value taken
// from the directory of the file that holds the line, "." and ".." removed
// and a trailing '/' dropped. "" for a missing value.
std::string HTConfigPath_serverRoot(const char* value, const char* namingFile, const char* homeDirs);

// The file a ConfigFile or RCAConfigFile line names: a relative name lies
// below the ServerRoot set before the line, or beside the naming file while
// no ServerRoot is set; "~user" is expanded. "" for NULL.
std::string HTConfigPath_include(const char* name, const char* serverRoot, const char* namingFile,
                                 const char* homeDirs);

// The canonical form of a file of the set: absolute, with symbolic links,
// "." and ".." resolved. A file that does not exist yet keeps the lexical
// form of its absolute path. Files are the same exactly when their canonical
// forms are equal (Linux names differ by case).
std::string HTConfigPath_canonical(const char* path);

// The etc directory beside the programs' install location (the directory
// above the running program's, then "etc"); "" when it cannot be told.
std::string HTConfigPath_installEtc(void);

// The etc directory as the engine takes it: QELPROXY_ETC, else the install
// location's (HTConfigPath_installEtc), else QELPROXY_SYSCONFDIR, else
// "/etc".
std::string HTConfigPath_etcDirectory(void);

// The SOCKS rule file of a configuration: the SocksConfigFile value when one
// is set (a relative name below the server root, else beside the first
// configuration file), else "socks.cnf" beside the first configuration file
// when a regular file is there, else "socks.cnf" in the etc directory. The
// engine's loader and the forms that edit the file both locate it here.
std::string HTConfigPath_socksFile(const char* configured, const char* serverRoot, const char* firstFile,
                                   const char* etcDirectory);

// Editing group files: adding a user to a group and deleting a user from
// every group. A group file holds one entry per group, "group: definition",
// where the definition may go on over following lines after a line that
// ends with ","; blank lines and "#" comments stand between entries.
//
// Entries are read as the engine's group-file reader reads them, lines of
// any length. A member is an item of the definition at the top level
// (separated by commas outside parentheses); only plain names are matched,
// so parenthesised lists, "@" address parts and "!" distinguished names stay
// as they are. An entry that changes is written on one line, "group: a, b",
// every other line byte for byte as it was. The file is rewritten through a
// temporary file in its directory renamed over it, holding a flock on
// "<file>.lock" from reading to writing, and keeps its mode.
#pragma once

// Adds the user to every entry of the group (compared case-sensitively)
// that does not list it yet; without such an entry, appends "group: user".
// A missing file is created. 0 done, 1 no group name, or the file cannot be
// read or written.
int CfgAddUserToGrp(const char* user, const char* group, const char* path);
// Removes every occurrence of the user from every entry; an entry left
// without members is dropped. A file without a line is left as it is.
// 0 done, 1 the file cannot be read, 2 it cannot be rewritten.
int CfgDelUserFromGrp(const char* user, const char* path);

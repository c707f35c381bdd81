// Small readers of directive values shared by the configuration parsers.
#pragma once
#include <initializer_list>
#include <string>

// A whole decimal number with an optional sign (surrounding blanks allowed);
// false for anything else, or a value beyond a long.
bool HTConfig_parseInt(const char* text, long* out);
// A TCP port number: a whole decimal number as HTConfig_parseInt reads it,
// from 1 to 65535; false for anything else (a larger value would be cut to
// 16 bits at bind time and name another port).
bool HTConfig_parsePort(const char* text, long* out);
// On and off words as the runtime reads them (HTValue_onOff): a word that
// is neither is not on (and not off).
int HTConfig_isOn(const char* word);
int HTConfig_isOff(const char* word);
// A URL template of a per-URL directive is valid when it begins with "*",
// or when what stands before its first "*" (all of it without one) reads,
// without regard to case, as the start of one of the schemes given
// ("HTTP://", ...) up to that scheme's length.
bool HTConfig_templateStartsLike(const char* text, std::initializer_list<const char*> schemes);
// A heap copy of a text (NULL for NULL); out of memory is fatal.
char* HTConfig_strdup(const char* text);
// *field becomes a heap copy of text (NULL for NULL); the old text is freed.
void HTConfig_setText(char** field, const char* text);
// A path with "." and ".." parts and repeated "/" folded away, as written
// (no file system look-up).
std::string HTConfig_normalPath(const char* path);

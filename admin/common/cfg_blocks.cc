// Protection setups and rules, LDAPInfo blocks and cache-array Member
// blocks as records.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "admin/common/cfg_internal.h"
#include "corvlib/htstring.h"
#include "corvlib/memory.h"

namespace {

using namespace cfg;

// A top-level line of one of the directives whose second word is the name.
TopLine findNamed(CfgFile* files, bool firstOnly, const char* name, std::initializer_list<const char*> directives) {
  // A miss is a TopLine with a NULL line, which removeBlock accepts as it is. The first match in
  // the order of topLines wins, whichever of the directives it bears.
  if (!name) return {nullptr, nullptr};
  for (const TopLine& t : topLines(files, firstOnly)) {
    bool wanted = false;
    for (const char* d : directives) wanted = wanted || firstWordIs(t.line->text, d);
    if (wanted && CfgSameWord(CfgSecondWord(t.line->text), name)) return t;
  }
  return {nullptr, nullptr};
}

// The last line of the block a head opens: the head itself when its text
// (comment cut) holds no '{' or closes it again; else the first following
// line holding '}', or the file's last line.
CfgLine* blockEnd(CfgLine* head) {
  std::string c = cleaned(head->text);
  size_t open = c.find('{');
  if (open == std::string::npos || c.find('}', open) != std::string::npos) return head;
  // Keeps the last line seen, so a block that is not closed ends with the file and callers get a
  // line in every case.
  CfgLine* last = head;
  for (CfgLine* l = head->next; l; l = l->next) {
    last = l;
    if (strchr(l->text, '}')) break;
  }
  return last;
}

// Where a removed block stood: its file and the line before it (NULL when it
// was the file's first line).
struct Removed {
  CfgFile* file = nullptr;
  CfgLine* before = nullptr;
  // The line behind the block, NULL at the end of the file. The removers of LDAPInfo and Member
  // blocks return it, while placeAt works from the line before.
  CfgLine* after = nullptr;
};

// Notes both neighbours before the range is unlinked; they lie outside it, so they can still serve
// as anchors afterwards. If nothing was found the result is all NULL, and callers test r.file to
// learn whether a block was removed.
Removed removeBlock(const TopLine& t) {
  Removed r;
  if (!t.line) return r;
  CfgLine* end = blockEnd(t.line);
  r.file = t.file;
  r.before = t.line->previous;
  r.after = end->next;
  removeRange(t.file, t.line, end);
  return r;
}

// Places a chain before the first line of the directive whose second word
// is the name, or after its block (mode 2); false when there is none.
bool placeAtNamed(CfgFile* files, bool firstOnly, const char* name, const char* directive, int mode, CfgLine* chain) {
  TopLine t = findNamed(files, firstOnly, name, {directive});
  if (!t.line) return false;
  // Any mode but 2 places the chain before the line. After a block means after its last line,
  // since the line behind the head is still inside the block.
  if (mode == 2) {
    insertAfter(t.file, blockEnd(t.line), chain);
  } else {
    insertBefore(t.file, t.line, chain);
  }
  return true;
}

// Places a chain where a removed block stood.
void placeAt(const Removed& r, CfgLine* chain) { insertAfter(r.file, r.before, chain); }

// The value of a sub-key line: the rest after the sub-key, without its
// comment, line end and surrounding white space.
std::string subKeyValue(const char* text, bool cutComment) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  std::string rest = p;
  // Without cutComment a '#' and what follows it stay in the value: "Port 389 # main" gives "389 #
  // main". The LDAPInfo reader asks for this form, the protection reader for the other.
  if (!cutComment) rest = rest.substr(0, rest.find_first_of("\r\n"));
  return cutComment ? cleaned(rest) : trim(rest);
}

std::string unquoted(std::string value) {
  // Quotes go only as a pair. The size test keeps a value that is a single quote, which is both
  // front and back, from being cut with a negative length.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

void setField(char** field, const std::string& value) {
  // The old value is released first, so when a block repeats a sub-key the last line wins and
  // nothing leaks.
  free(*field);
  *field = heapCopy(value);
}

// A word of a head line: set, one word, no brace.
bool headWord(const char* word) {
  if (empty(word)) return false;
  // A blank would shift the words that the reader takes by position, and a brace would open or
  // close a block. Bytes from 0x80 up are allowed, thanks to the cast.
  for (const char* p = word; *p; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == '{' || *p == '}' || *p == '"') return false;
  }
  return true;
}

// ---- Protection records ----

struct ProtKey {
  const char* key;
  char* CfgProtection::*field;
  const char* format;  // a value sub-key's line
};

// The value sub-keys in the order the writer inserts them after the head.
const ProtKey kValueKeys[] = {
    {"UserID", &CfgProtection::UserID, "      UserID       %s"},
    {"GroupID", &CfgProtection::GroupID, "      GroupID      %s"},
    {"ServerID", &CfgProtection::ServerID, "      ServerID     %s"},
    {"AuthType", &CfgProtection::AuthType, "      AuthType     %s"},
    {"GetMask", &CfgProtection::GetMask, "      GetMask      %s"},
    {"PutMask", &CfgProtection::PutMask, "      PutMask      %s"},
    {"PostMask", &CfgProtection::PostMask, "      PostMask     %s"},
    {"DeleteMask", &CfgProtection::DeleteMask, "      DeleteMask   %s"},
    {"Mask", &CfgProtection::Mask, "      Mask         %s"},
    {"ACLOverride", &CfgProtection::ACLOverride, "      ACLOverride  %s"},
    {"PasswdFile", &CfgProtection::PasswdFile, "      PasswdFile   %s"},
    {"GroupFile", &CfgProtection::GroupFile, "      GroupFile    %s"},
};

// The certificate name sub-keys, in the same sense.
const ProtKey kNameKeys[] = {
    {"CommonName", &CfgProtection::CommonName, nullptr},
    {"IssuerCommonName", &CfgProtection::IssuerCommonName, nullptr},
    {"Country", &CfgProtection::Country, nullptr},
    {"IssuerCountry", &CfgProtection::IssuerCountry, nullptr},
    {"Locality", &CfgProtection::Locality, nullptr},
    {"IssuerLocality", &CfgProtection::IssuerLocality, nullptr},
    {"StateOrProvince", &CfgProtection::StateOrProvince, nullptr},
    {"IssuerStateOrProvince", &CfgProtection::IssuerStateOrProvince, nullptr},
    {"Organization", &CfgProtection::Organization, nullptr},
    {"IssuerOrganization", &CfgProtection::IssuerOrganization, nullptr},
    {"OrgUnit", &CfgProtection::OrgUnit, nullptr},
    {"IssuerOrgUnit", &CfgProtection::IssuerOrgUnit, nullptr},
};

// CfgFreeProtection releases exactly these fields. A string added to CfgProtection, or to one of
// the key tables above, has to be listed here too or it leaks.
char* CfgProtection::*const kProtFields[] = {
    &CfgProtection::directive,
    &CfgProtection::templ,
    &CfgProtection::setupName,
    &CfgProtection::UserID,
    &CfgProtection::forAddress,
    &CfgProtection::GroupID,
    &CfgProtection::ServerID,
    &CfgProtection::AuthType,
    &CfgProtection::GetMask,
    &CfgProtection::PutMask,
    &CfgProtection::PostMask,
    &CfgProtection::Mask,
    &CfgProtection::ACLOverride,
    &CfgProtection::PasswdFile,
    &CfgProtection::GroupFile,
    &CfgProtection::DeleteMask,
    &CfgProtection::SSL_ClientAuth,
    &CfgProtection::CommonName,
    &CfgProtection::IssuerCommonName,
    &CfgProtection::Country,
    &CfgProtection::IssuerCountry,
    &CfgProtection::Locality,
    &CfgProtection::IssuerLocality,
    &CfgProtection::StateOrProvince,
    &CfgProtection::IssuerStateOrProvince,
    &CfgProtection::Organization,
    &CfgProtection::IssuerOrganization,
    &CfgProtection::OrgUnit,
    &CfgProtection::IssuerOrgUnit,
};

// The three directives share one name space for lookups by name, so replacing "x" may take out a
// block of another directive than the one being written.
constexpr std::initializer_list<const char*> kProtDirectives = {"protect", "defprot", "protection"};

bool holds(const char* text, char c) { return text && strchr(text, c); }

// The lines of a protection record, or false when a value cannot be
// written.
bool protectionLines(const CfgProtection* r, bool isProtection, Chain* chain) {
  // The directive is required; the other three may be empty but must be single words when set.
  // CfgWriteProtection has already made sure that a template or a setup name is there, so the head
  // below has a name.
  if (!headWord(r->directive) || (!empty(r->templ) && !headWord(r->templ)) ||
      (!empty(r->setupName) && !headWord(r->setupName)) || (!empty(r->forAddress) && !headWord(r->forAddress))) {
    return false;
  }
  // A template together with a setup name makes a one-line rule that refers to the setup. The
  // record's sub-keys are not written in this form.
  if (!empty(r->templ) && !empty(r->setupName)) {
    chain->add(empty(r->forAddress)
                   ? format("%s  %s  %s", r->directive, r->templ, r->setupName)
                   : format("%s  %s  %s  FOR %s", r->directive, r->templ, r->setupName, r->forAddress));
    return chain->valid();
  }
  const char* head = empty(r->templ) ? r->setupName : r->templ;
  // A Protection block is a named setup: its head has no address.
  if (isProtection || empty(r->forAddress)) {
    chain->add(format("%s  %s  {", r->directive, head));
  } else {
    chain->add(format("%s  %s  %s  {", r->directive, head, r->forAddress));
  }
  // Collected first because the order is turned round below. With UserID, PasswdFile and
  // CommonName set, the block lists CommonName, then PasswdFile, then UserID.
  std::vector<std::string> keys;
  for (const ProtKey& k : kValueKeys) {
    const char* v = r->*k.field;
    if (empty(v)) continue;
    if (!blockValue(v, false)) return false;
    keys.push_back(format(k.format, v));
  }
  // The field is a flag: a '1' anywhere in it writes the line, while NULL or "0" leaves it out.
  // The reader stores "1" for this sub-key, so the flag survives reading and writing back.
  if (holds(r->SSL_ClientAuth, '1')) keys.push_back("      SSL_ClientAuth  client");
  for (const ProtKey& k : kNameKeys) {
    const char* v = r->*k.field;
    if (empty(v)) continue;
    if (!blockValue(v, true)) return false;
    // Quotes are added only around a value with a space; CfgReadProtection takes them off again.
    keys.push_back(strchr(v, ' ') ? format("      %s   \"%s\"", k.key, v) : format("      %s   %s", k.key, v));
  }
  // Each sub-key goes in right after the head: they stand in reverse order.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) chain->add(*k);
  chain->add("}");
  return chain->valid();
}

bool isCommentLine(const CfgLine* line) {
  const char* p = line->text;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '#';
}

// The place of a new protection text when no line of its key decides:
// before the first line of its directive or the first mapping rule line of
// the file (above the comment lines right over a rule), else the file's
// head.
void placeDefault(CfgFile* file, const char* directive, bool isProtection, CfgLine* chain) {
  static const char* const kRules[] = {"exec", "pass", "map", "fail", "redirect"};
  // Only the given file is scanned. Its lines are tried in order, so whichever comes first, a line
  // of the directive or a rule, decides the place.
  for (const TopLine& t : topLines(file, true)) {
    if (lineOfName(t.line, directive)) {
      insertBefore(file, t.line, chain);
      return;
    }
    // For a Protection setup a Protect line counts as a rule as well, so the setup lands above the
    // rules that may name it.
    bool rule = isProtection && firstWordIs(t.line->text, "protect");
    for (const char* r : kRules) rule = rule || firstWordIs(t.line->text, r);
    if (!rule) continue;
    // Climbs over the comment lines right above the rule so that they stay with it, but does not
    // climb onto the file's first line. With two comment lines and then a Pass line, the text goes
    // between the two comments.
    CfgLine* at = t.line;
    while (at->previous && at->previous != file->first && isCommentLine(at->previous)) at = at->previous;
    insertBefore(file, at, chain);
    return;
  }
  // An anchor of NULL puts the chain at the head of the file.
  insertAfter(file, nullptr, chain);
}

// ---- LDAPInfo and Member blocks ----

struct LdapKey {
  const char* key;
  char* CfgLdapInfo::*field;
  const char* format;
  bool quoted;
  bool timeout;  // seconds: the number alone is kept
};

// The rows also give the order of the written lines. CfgFreeLdapInfo releases the name and the
// fields listed here, so a new string field needs a row to be freed.
const LdapKey kLdapKeys[] = {
    {"Host", &CfgLdapInfo::Host, "      Host                     %s", false, false},
    {"Port", &CfgLdapInfo::Port, "      Port                     %s", false, false},
    {"Transport", &CfgLdapInfo::Transport, "      Transport                %s", false, false},
    {"KeyFileName", &CfgLdapInfo::KeyFileName, "      KeyFileName              %s", false, false},
    {"KeyLabel", &CfgLdapInfo::KeyLabel, "      KeyLabel              \"%s\"", true, false},
    {"ClientAuthType", &CfgLdapInfo::ClientAuthType, "      ClientAuthType           %s", false, false},
    {"ServerAuthType", &CfgLdapInfo::ServerAuthType, "      ServerAuthType           %s", false, false},
    {"ServerDN", &CfgLdapInfo::ServerDN, "      ServerDN                 \"%s\"", true, false},
    {"ServerPasswordStashFile", &CfgLdapInfo::ServerPasswordStashFile, "      ServerPasswordStashFile  %s", false,
     false},
    {"UserSearchBase", &CfgLdapInfo::UserSearchBase, "      UserSearchBase           \"%s\"", true, false},
    {"UserNameFilter", &CfgLdapInfo::UserNameFilter, "      UserNameFilter           \"%s\"", true, false},
    {"UserNameFieldSep", &CfgLdapInfo::UserNameFieldSep, "      UserNameFieldSep           \"%s\"", true, false},
    {"UserCertFilter", &CfgLdapInfo::UserCertFilter, "      UserCertFilter           \"%s\"", true, false},
    {"GroupSearchBase", &CfgLdapInfo::GroupSearchBase, "      GroupSearchBase          \"%s\"", true, false},
    {"GroupNameFilter", &CfgLdapInfo::GroupNameFilter, "      GroupNameFilter          \"%s\"", true, false},
    {"GroupMemberAttrs", &CfgLdapInfo::GroupMemberAttrs, "      GroupMemberAttrs          \"%s\"", true, false},
    {"IdleConnTimeout", &CfgLdapInfo::IdleConnTimeout, "      IdleConnTimeout          %s seconds", false, true},
    {"WaitToRetryConnTime", &CfgLdapInfo::WaitToRetryConnTime, "      WaitToRetryConnTime      %s seconds", false,
     true},
    {"SearchTimeout", &CfgLdapInfo::SearchTimeout, "      SearchTimeout            %s seconds", false, true},
    {"CacheTimeout", &CfgLdapInfo::CacheTimeout, "      CacheTimeout             %s seconds", false, true},
};

// The end of the last block of the directive among the top-level lines.
TopLine lastBlockOf(CfgFile* files, bool firstOnly, const char* directive) {
  // Here the line of the result is the end of the block and not its head, so it can be passed to
  // insertAfter as it is. Later matches overwrite earlier ones.
  TopLine found{nullptr, nullptr};
  for (const TopLine& t : topLines(files, firstOnly)) {
    if (firstWordIs(t.line->text, directive)) found = {t.file, blockEnd(t.line)};
  }
  return found;
}

CfgFile* lastFile(CfgFile* files) {
  while (files && files->next) files = files->next;
  return files;
}

}  // namespace

void CfgFreeProtection(CfgProtection* record) {
  if (!record) return;
  for (char* CfgProtection::*f : kProtFields) free(record->*f);
  free(record);
}

CfgProtection* CfgReadProtection(CfgFile* files, const char* name) {
  TopLine t = findNamed(files, false, name, kProtDirectives);
  if (!t.line) return nullptr;
  auto* r = static_cast<CfgProtection*>(HT_CALLOC(1, sizeof(CfgProtection)));
  std::string head = cleaned(t.line->text);
  std::vector<std::string> w = tokens(head);
  // A missing word reads as an empty string, so a short head line cannot index past the list.
  auto word = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  r->directive = heapCopy(word(0));
  // A one-line rule is read by position: directive, template, setup name, the word FOR, address.
  // The address is therefore word 4, and word 3 is skipped.
  if (head.find('{') == std::string::npos) {
    r->templ = heapCopy(word(1));
    r->setupName = heapCopy(word(2));
    r->forAddress = heapCopy(word(4));
    return r;
  }
  // The word after the directive is the setup's own name in a Protection block, but a template for
  // the other directives.
  if (HTKeyword_compareDirective(r->directive, "protection") == 0) {
    r->setupName = heapCopy(word(1));
  } else {
    r->templ = heapCopy(word(1));
  }
  // "Protect template address {": the address stands before the brace.
  if (w.size() > 3 && w[2].find('{') == std::string::npos && w[3][0] == '{') r->forAddress = heapCopy(w[2]);
  // Reads up to the first line with a '}', the same mark at which blockEnd stops, so reading and
  // removing agree on how far an open block reaches.
  for (CfgLine* l = t.line->next; l && !strchr(l->text, '}'); l = l->next) {
    for (const ProtKey& k : kValueKeys) {
      if (CfgSameWord(l->text, k.key)) setField(&(r->*k.field), subKeyValue(l->text, true));
    }
    for (const ProtKey& k : kNameKeys) {
      if (CfgSameWord(l->text, k.key)) setField(&(r->*k.field), unquoted(subKeyValue(l->text, true)));
    }
    // The value on the line is not kept; its presence alone sets the flag.
    if (CfgSameWord(l->text, "SSL_ClientAuth")) setField(&r->SSL_ClientAuth, "1");
  }
  return r;
}

// NULL is returned both when nothing was found and when the block stood at the head of its file.
// *file is set only after a removal, so a caller that clears it beforehand can tell the two cases
// apart.
CfgLine* CfgRemoveBlock(CfgFile* files, const char* name, CfgFile** file) {
  TopLine t = findNamed(files, false, name, kProtDirectives);
  if (!t.line) return nullptr;
  Removed r = removeBlock(t);
  if (file) *file = r.file;
  return r.before;
}

// The key names the block to replace or to stand beside; the record gives the new name, so a block
// can be renamed. The result is 1 when written, 2 without a directive, 3 with neither template nor
// setup name, and 0 when there is no file, the directive is another one or a value cannot be
// written. A NULL record also gives 1, with nothing changed.
int CfgWriteProtection(CfgFile* files, const CfgProtection* record, const char* key, int mode) {
  if (!record) return 1;
  if (empty(record->directive)) return 2;
  if (empty(record->templ) && empty(record->setupName)) return 3;
  if (!files) return 0;
  const bool isProtection = HTKeyword_compareDirective(record->directive, "protection") == 0;
  const bool isProtect = HTKeyword_compareDirective(record->directive, "protect") == 0;
  if (!isProtection && !isProtect && HTKeyword_compareDirective(record->directive, "defprot") != 0) return 0;
  Chain chain(setOf(files));
  // The text is complete before an old block is removed, so a refused record leaves the files as
  // they were.
  if (!protectionLines(record, isProtection, &chain)) return 0;
  CfgLine* text = chain.build();

  // A Protection setup replaces the block of its key in any mode; the other directives do so only
  // in mode 3. The new text takes the old place, in the file where the old block stood.
  if (mode == 3 || isProtection) {
    Removed r = removeBlock(findNamed(files, false, key, kProtDirectives));
    if (r.file) {
      placeAt(r, text);
      return 1;
    }
    // With nothing to replace, mode 3 puts the text at the head of the first file and skips the
    // search for a default place.
    if (mode == 3) {
      insertAfter(files, nullptr, text);
      return 1;
    }
  }
  if (isProtect && placeAtNamed(files, false, key, "protect", mode, text)) return 1;
  // A Protect rule without a neighbour goes into the last file of the set, a DefProt or Protection
  // text into the first.
  placeDefault(isProtect ? lastFile(files) : files, record->directive, isProtection, text);
  return 1;
}

void CfgFreeLdapInfo(CfgLdapInfo* record) {
  if (!record) return;
  free(record->name);
  for (const LdapKey& k : kLdapKeys) free(record->*k.field);
  free(record);
}

CfgLdapInfo* CfgReadLdapInfo(CfgFile* files, const char* name) {
  // LDAPInfo blocks are looked up in the first file only, here as well as in the remover and the
  // writer; Member blocks and protections are sought in the whole set.
  TopLine t = findNamed(files, true, name, {"ldapinfo"});
  if (!t.line) return nullptr;
  auto* r = static_cast<CfgLdapInfo*>(HT_CALLOC(1, sizeof(CfgLdapInfo)));
  r->name = heapCopy(firstWord(CfgSecondWord(t.line->text)));
  for (CfgLine* l = t.line->next; l && !strchr(l->text, '}'); l = l->next) {
    for (const LdapKey& k : kLdapKeys) {
      if (!CfgSameWord(l->text, k.key)) continue;
      std::string value = subKeyValue(l->text, false);
      // The quotes go before the time-out is cut at its first blank, so "30 seconds" is kept as
      // "30".
      if (k.quoted) value = unquoted(value);
      // A time-out is kept as its number; the writer adds the unit.
      if (k.timeout) value = value.substr(0, value.find_first_of(" \t"));
      setField(&(r->*k.field), value);
    }
  }
  return r;
}

// NULL means either that no block had the name or that the removed block was the last thing in the
// file.
CfgLine* CfgRemoveNamedBlockFirstFile(CfgFile* files, const char* name) {
  return removeBlock(findNamed(files, true, name, {"ldapinfo"})).after;
}

// The name finds the old block and record->name heads the new one, so the two may differ. Mode 3
// replaces, mode 2 places after and other modes before the named block. When the name is not
// found, the text follows the last LDAPInfo block, or ends the first file if there is none.
int CfgWriteLdapInfo(CfgFile* files, const CfgLdapInfo* record, const char* name, int mode) {
  if (!files || !record || !headWord(record->name)) return 0;
  Chain chain(setOf(files));
  chain.add(format("LDAPInfo %s {", record->name));
  for (const LdapKey& k : kLdapKeys) {
    const char* v = record->*k.field;
    if (empty(v)) continue;
    // Nothing has been inserted or removed yet, so leaving here keeps the old block.
    if (!blockValue(v, k.quoted)) return 0;
    chain.add(format(k.format, v));
  }
  chain.add("}");
  if (!chain.valid()) return 0;
  CfgLine* text = chain.build();
  if (mode == 3) {
    Removed r = removeBlock(findNamed(files, true, name, {"ldapinfo"}));
    if (r.file) {
      placeAt(r, text);
      return 1;
    }
  }
  // Mode 3 gets here only after its lookup failed; this one fails for the same name too and leads
  // on to the default place.
  if (placeAtNamed(files, true, name, "ldapinfo", mode, text)) return 1;
  TopLine last = lastBlockOf(files, true, "ldapinfo");
  insertAfter(files, last.line ? last.line : lastLine(files), text);
  return 1;
}

CfgLine* CfgRemoveNamedBlock(CfgFile* files, const char* name) {
  return removeBlock(findNamed(files, false, name, {"member"})).after;
}

void CfgFreeMember(CfgMember* record) {
  if (!record) return;
  // Each string of the record has to stand in this list to be released; spare is freed although
  // CfgWriteMember does not write it.
  for (char** f : {&record->name, &record->RCAAddr, &record->RCAPort, &record->spare, &record->Timeout,
                   &record->BindSpecific, &record->ReuseAddr}) {
    free(*f);
  }
  free(record);
}

int CfgWriteMember(CfgFile* files, const CfgMember* record, const char* name, int mode) {
  if (!files || !record || !headWord(record->name)) return 0;
  // The unit is part of the format, so Timeout must hold the number alone: "5000" is written as
  // "Timeout 5000 milliseconds".
  struct {
    const char* value;
    const char* format;
  } const rows[] = {
      {record->RCAAddr, "     RCAAddr %s"},
      {record->RCAPort, "     RCAPort %s"},
      {record->Timeout, "     Timeout %s milliseconds"},
      {record->BindSpecific, "     BindSpecific %s"},
      {record->ReuseAddr, "     ReuseAddr %s"},
  };
  Chain chain(setOf(files));
  chain.add(format("Member %s {", record->name));
  for (const auto& row : rows) {
    // A value that is not given is left out: the engine keeps its default.
    if (empty(row.value)) continue;
    if (!blockValue(row.value, false)) return 0;
    chain.add(format(row.format, row.value));
  }
  chain.add("}");
  if (!chain.valid()) return 0;
  CfgLine* text = chain.build();
  if (mode == 3) {
    Removed r = removeBlock(findNamed(files, false, name, {"member"}));
    if (r.file) {
      placeAt(r, text);
    } else {
      // In mode 3 a missing name appends to the first file, whereas the other modes fall back to a
      // place after the last Member block of the whole set.
      insertAfter(files, lastLine(files), text);
    }
    return 1;
  }
  if (placeAtNamed(files, false, name, "member", mode, text)) return 1;
  TopLine last = lastBlockOf(files, false, "member");
  if (last.line) {
    // The anchor may lie in any file of the set, so the file found with it is passed along and not
    // the first one.
    insertAfter(last.file, last.line, text);
  } else {
    CfgFile* f = lastFile(files);
    insertAfter(f, lastLine(f), text);
  }
  return 1;
}

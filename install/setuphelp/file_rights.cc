// Granting file rights (AddFilePermission): a POSIX ACL entry for a user or
// group on a path and, on a directory, in its default ACL, so that what is
// made inside inherits it.
#include <acl/libacl.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <strings.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/setuphelp/setup_args.h"
#include "install/setuphelp/setuphelp.h"

namespace {

// Whom an entry is for: a named user or a named group.
struct Principal {
  acl_tag_t tag;
  id_t id;
};

template <typename Entry, typename Lookup>
bool lookUp(Lookup lookup, const std::string& name, Entry* entry, Entry** found) {
  std::vector<char> buffer(1024);
  for (;;) {
    int rc = lookup(name.c_str(), entry, buffer.data(), buffer.size(), found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && *found;
  }
}

// "current" (any case) is the effective user; any other name is the user
// of that name, else the group of that name.
bool principalOf(const std::string& name, Principal* out) {
  if (strcasecmp(name.c_str(), "current") == 0) {
    *out = {ACL_USER, geteuid()};
    return true;
  }
  passwd user;
  passwd* foundUser = nullptr;
  if (lookUp(getpwnam_r, name, &user, &foundUser)) {
    *out = {ACL_USER, foundUser->pw_uid};
    return true;
  }
  group grp;
  group* foundGroup = nullptr;
  if (lookUp(getgrnam_r, name, &grp, &foundGroup)) {
    *out = {ACL_GROUP, foundGroup->gr_gid};
    return true;
  }
  return false;
}

constexpr unsigned kRead = 4, kWrite = 2, kExecute = 1;

// The rights of the letters (r, w, x; a all three; d delete, which has no
// POSIX right of its own and sets *deleteAsked). False for a letter that
// names no right.
bool rightsOf(const std::string& letters, unsigned* rights, bool* deleteAsked) {
  *rights = 0;
  for (char c : letters) {
    switch (c | 0x20) {
      case 'r': *rights |= kRead; break;
      case 'w': *rights |= kWrite; break;
      case 'x': *rights |= kExecute; break;
      case 'a': *rights |= kRead | kWrite | kExecute; break;
      case 'd': *deleteAsked = true; break;
      default: return false;
    }
  }
  return true;
}

unsigned entryRights(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return 0;
  return (acl_get_perm(set, ACL_READ) == 1 ? kRead : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? kWrite : 0) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? kExecute : 0);
}

bool setRights(acl_entry_t entry, unsigned rights) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) return false;
  if ((rights & kRead) && acl_add_perm(set, ACL_READ) != 0) return false;
  if ((rights & kWrite) && acl_add_perm(set, ACL_WRITE) != 0) return false;
  if ((rights & kExecute) && acl_add_perm(set, ACL_EXECUTE) != 0) return false;
  return acl_set_permset(entry, set) == 0;
}

// The id a named entry is for.
bool qualifierOf(acl_entry_t entry, id_t* id) {
  void* q = acl_get_qualifier(entry);
  if (!q) return false;
  *id = *static_cast<id_t*>(q);
  acl_free(q);
  return true;
}

// Gives the principal its entry in the list: with keep, the other named
// entries stay and an entry the principal has already gains the rights;
// without, the other named entries go. Then the mask is recomputed.
bool addEntry(acl_t* acl, const Principal& who, unsigned rights, bool keep) {
  acl_entry_t entry;
  acl_entry_t own = nullptr;
  std::vector<acl_entry_t> others;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    id_t id;
    if (!qualifierOf(entry, &id)) return false;
    if (tag == who.tag && id == who.id) {
      own = entry;
    } else {
      others.push_back(entry);
    }
  }
  if (!keep) {
    for (acl_entry_t e : others) {
      if (acl_delete_entry(*acl, e) != 0) return false;
    }
  }
  if (own) {
    if (!setRights(own, keep ? entryRights(own) | rights : rights)) return false;
  } else {
    if (acl_create_entry(acl, &own) != 0 || acl_set_tag_type(own, who.tag) != 0 ||
        acl_set_qualifier(own, &who.id) != 0 || !setRights(own, rights)) {
      return false;
    }
  }
  return acl_calc_mask(acl) == 0 && acl_valid(*acl) == 0;
}

// Adds the entry to the path's list of the type; a directory without a
// default list starts one from its mode's owner, group and other rights.
bool addToFile(const std::string& path, acl_type_t type, mode_t mode, const Principal& who, unsigned rights,
               bool keep) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) return false;
  acl_entry_t probe;
  if (type == ACL_TYPE_DEFAULT && acl_get_entry(acl, ACL_FIRST_ENTRY, &probe) != 1) {
    acl_free(acl);
    acl = acl_from_mode(mode);
    if (!acl) return false;
  }
  bool ok = addEntry(&acl, who, rights, keep) && acl_set_file(path.c_str(), type, acl) == 0;
  acl_free(acl);
  return ok;
}

}  // namespace

int AddFilePermission(void*, int* n, char* args) {
  std::vector<std::string> a = setuphelp::splitArgs(args);
  if (a.size() < 3) return 0;
  struct stat st;
  if (stat(a[0].c_str(), &st) != 0) return 0;
  const bool directory = S_ISDIR(st.st_mode);
  Principal who;
  if (!principalOf(a[1], &who)) return 0;
  bool deleteAsked = false;
  unsigned rights = 0;
  unsigned inside = 0;
  if (!rightsOf(a[2], &rights, &deleteAsked)) return 0;
  inside = rights;
  if (directory && a.size() > 3 && !rightsOf(a[3], &inside, &deleteAsked)) return 0;
  if (deleteAsked) {
    fprintf(stderr,
            "AddFilePermission: the delete right for %s on %s is not granted: deleting is the write right "
            "of the parent directory\n",
            a[1].c_str(), a[0].c_str());
  }
  if (rights == 0 || (directory && inside == 0)) return 0;
  const bool keep = n && *n != 0;
  if (!addToFile(a[0], ACL_TYPE_ACCESS, st.st_mode, who, rights, keep)) return 0;
  if (directory && !addToFile(a[0], ACL_TYPE_DEFAULT, st.st_mode, who, inside, keep)) return 0;
  return 1;
}

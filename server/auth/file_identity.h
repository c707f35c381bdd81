// What makes an access-control file "changed": its device and inode, its
// size, or its modification time to the nanosecond. Two edits within one
// second, or a file replaced by another of the same time, are both seen.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

struct HTAAFileId {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  time_t seconds = 0;
  long nanoseconds = 0;
  bool known = false;  // false before the file was first read
};

inline HTAAFileId HTAAFileId_of(const struct stat& st) {
  HTAAFileId id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.seconds = st.st_mtim.tv_sec;
  id.nanoseconds = st.st_mtim.tv_nsec;
  id.known = true;
  return id;
}

inline bool operator==(const HTAAFileId& a, const HTAAFileId& b) {
  return a.known == b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}
inline bool operator!=(const HTAAFileId& a, const HTAAFileId& b) { return !(a == b); }

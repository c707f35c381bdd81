// Opening, creating and revalidating cached files: the opens for reading
// with their freshness rules, for revalidation, writing and update, the
// creation of new and replacement files, the look-up of a stored URI by
// id, the waits of readers for a writer and the device statistics.
//
// Exclusion is by the header buffer's openFlags and openUsers under the
// file's mutex stripe: many readers, or one holder of the open lock. A
// reader of a fresh, complete object takes the stripe once to open it,
// and to close it only when it is the object's last user or its close
// falls in a later second than its open (dropSharedRead in cfs_close.cc).
// Its claim keeps writers and revalidation out, so it reads its size,
// flags and attributes from copies taken at the open, and its blocks stay
// pinned by its own references while it serves them.
#include <string.h>

#include <memory>

#include "server/cache/cfs_internal.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_writer.h"
#include "server/cache/store_hooks.h"
#include "server/cache/uri_ids.h"

using namespace htcfs;

namespace {

// A null URI is traced as an empty string, so an operation can trace its arguments before it
// checks them.
char* traceUri(const char* uri, char* out, size_t size) { return HTCTrace_uri(uri ? uri : "", out, size); }

// The trace switch is tested before the buffer is declared or the URI formatted, so an open with
// tracing off pays only for the test. The do/while form makes the macro one statement, usable
// wherever a call is.
#define TRACE_URI(name, uri)                                                \
  do {                                                                      \
    if (HTCTrace_isOn(HTC_TRACE_FSOPS)) {                                   \
      char t_[HTC_TRACE_URI_MAX + 32];                                      \
      HTCTrace_print("> %s: uri %s\n", name, traceUri(uri, t_, sizeof t_)); \
    }                                                                       \
  } while (0)

// Returns void so that the void operations below can trace and leave in one statement: return
// traceExit(...).
void traceExit(const char* name, int error) { HTC_TRACE(HTC_TRACE_FSOPS, "< %s: error %d\n", name, error); }

// A descriptor of `mode` with the normalised URI and its id; notFit is the
// error of a URI that does not fit (23 for opens, 6 for creates).
HTCFileDesc* startDesc(HTCFsHandle* fs, uint32_t mode, const char* uri, bool translate, int notFit, int* error) {
  HTCFileDesc* d = HTCFs_AllocFileDesc(fs, mode, error);
  if (!d) return nullptr;
  // A null URI is given the length -1 and so takes the same error path as one that does not fit
  // into HTC_NAME_MAX.
  int n = uri ? HTCFsOps_UriCopy(d->uri, uri, HTC_NAME_MAX) : -1;
  if (n < 0) {
    HTCFs_FreeFileDesc(fs, d);
    *error = notFit;
    return nullptr;
  }
  d->uriLen = static_cast<uint32_t>(n);
  // The id made here finds the file in the hash and also picks its lock stripes through stripeOf.
  // HTCFsOps_ReaderWait must therefore hash with the same function as the opens, or it would wait
  // on another stripe than the one a writer wakes.
  if (translate) {
    HTCFsOps_HashRequestUri(d->uri, n, d->fileId);
  } else {
    HTCFsOps_HashUri(d->uri, n, d->fileId, nullptr);
  }
  return d;
}

// Gives back what an open took before its claim.
void abandon(HTCFsHandle* fs, HTCFileDesc* d, HTCHeaderBuffer* hdr) {
  // Valid only while the user count has not been raised: it returns the look-up's reference, not a
  // claim. After claim() a descriptor must go through closeDesc instead. The callers release their
  // stripes first.
  if (hdr) HTCHio_Release(fs->hioHandle, hdr, 0);
  HTCFs_FreeFileDesc(fs, d);
}

// Compares the stored name of the open file with the descriptor's URI.
int uriCheck(HTCFileDesc* d) {
  // The look-up goes by a hash of the URI, so the stored name has the last word on whether this is
  // the right file. The name follows the block header of the first block. The caller has already
  // compared the lengths, which is why comparing uriLen bytes is enough, and has claimed the file,
  // because the read runs without its locks.
  int e = HTC_OK;
  void* scratch = HTCFs_AllocHeaderBuffer(d->fsHandle, &e);
  if (!scratch) return e;
  e = readFirst(d, false, static_cast<char*>(scratch), HTC_BLOCK_HEADER_SIZE, d->uriLen);
  if (e == HTC_OK && memcmp(scratch, d->uri, d->uriLen) != 0) e = HTC_E_NOT_FOUND;
  HTCFs_FreeHeaderBuffer(d->fsHandle, scratch);
  return e;
}

// OpenRead reports these as validFlag 1 for kFresh, 2 for kUsable (may be served although past its
// time) and 0 for kStale.
enum class Freshness { kFresh, kUsable, kStale };

// Decides by the first rule that matches, so the order of the tests is part of the result. The
// value e is 0 to 7: 0 and 4 ignore expiry, 2 and 6 force it, 3 and 7 tolerate an old file, 1 and
// 5 apply every limit. The mutex stripe must be held, since live fields of the record are read.
Freshness freshness(HTCFsHandle* fs, HTCHeaderBuffer* f, int e, uint32_t minFresh, uint32_t maxAge, uint32_t maxStale) {
  const int64_t now = now64();
  const uint8_t flags = get(f, rec::Head::flags);
  const uint8_t state = get(f, rec::File::state);
  const int64_t expires = get(f, rec::File::expires);
  const int64_t sent = get(f, rec::File::sentTime);
  // Counts only once the file has expired, and the second of expiry itself is included. The last
  // line of this function uses a strict comparison, so a file without this state is still fresh in
  // that second.
  const bool mustRevalidate = (state & HTC_S_MUSTREVALIDATE) && expires <= now;
  // This comes before the forced expiration, so for such a file e == 6 gives kFresh, not kStale.
  if (e >= 4 && (flags & HTC_F_CDF) && !(flags & HTC_F_LOADDELAY)) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  CDF enabled and we are subscribing to it! No expire checking. \n");
    return Freshness::kFresh;
  }
  if (e == 2 || e == 6) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  Forced expiration\n");
    return Freshness::kStale;
  }
  if (e == 0 || e == 4) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  Ignore expiration\n");
    return Freshness::kFresh;
  }
  // Set by a revalidation that found the file in use; it makes later opens see the file as stale
  // until an update open clears it. Opens that ignore expiration have already returned above and
  // do not notice it.
  if (flags & HTC_F_REVALIDATE) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  Must revalidate, flags %x\n", flags);
    return Freshness::kStale;
  }
  if (e == 3 || e == 7) {
    if (mustRevalidate) {
      HTC_TRACE(HTC_TRACE_FSOPS, "  Must-revalidate, expires %u, ignore max-stale\n", static_cast<unsigned>(expires));
      return Freshness::kStale;
    }
    // Age alone never makes the file stale here, only kUsable. With sent 1000 and maxAge 60 the
    // file is fresh up to 1060 and usable from 1061; a maxAge of 0 is usable at once.
    if (maxAge == 0 || sent + maxAge < now) return Freshness::kUsable;
    HTC_TRACE(HTC_TRACE_FSOPS, "  Valid file, sent_time %u\n", static_cast<unsigned>(sent));
    return Freshness::kFresh;
  }
  if (mustRevalidate) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  Must-revalidate, expires %u\n", static_cast<unsigned>(expires));
    return Freshness::kStale;
  }
  // maxStale extends the life of the file and minFresh shortens it. With expires 1000, maxStale 30
  // and minFresh 10, the file passes at 1020 (1030 against 1030) and is stale at 1021. The 64-bit
  // operands keep these sums from wrapping near the end of the u32 range.
  if (expires + maxStale < now + minFresh) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  Stale file, expires %u\n", static_cast<unsigned>(expires));
    return Freshness::kStale;
  }
  if (maxAge == 0 || sent + maxAge < now) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  Stale file, sent_time %u\n", static_cast<unsigned>(sent));
    return Freshness::kStale;
  }
  // The instance's own upper limit on age, applied even when the caller's maxAge would allow more.
  if (sent + static_cast<int64_t>(fs->gcMaxLifetime) < now) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  Stale file, sent_time %u, exceeded gcMaxLifetime %u\n", static_cast<unsigned>(sent),
              fs->gcMaxLifetime);
    return Freshness::kStale;
  }
  HTC_TRACE(HTC_TRACE_FSOPS, "  Valid file, expires %u, sent_time %u\n", static_cast<unsigned>(expires),
            static_cast<unsigned>(sent));
  // An expired file gets this far only because maxStale covered it, hence kUsable. In the example
  // above, now = 1010 ends here with validFlag 2.
  return expires < now ? Freshness::kUsable : Freshness::kFresh;
}

// A buffer without an assigned device counts as temporary too, so a following reader goes on
// waiting for it and no read claim is taken on it.
bool onTempDevice(const HTCHeaderBuffer* b) {
  return b->deviceId == HTC_DEVICE_TEMP || b->deviceId == HTC_DEVICE_UNASSIGNED;
}

enum class Exclusive { kRevalidate, kWrite, kUpdate };

// Looks the file up, tests and sets the exclusion flags under one hold of the mutex stripe, claims
// the file, and only then reads its name from the block without locks. Testing and claiming in
// separate holds would let two openers both succeed.
void openExclusive(const char* name, Exclusive kind, HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, int* error) {
  TRACE_URI(name, uri);
  InstanceCall call(fs, error);
  if (!call.entered()) return traceExit(name, *error);
  // Revalidation gets the update mode as well; only the checks and flags in the switch below tell
  // the two apart.
  uint32_t mode = kind == Exclusive::kWrite ? HTC_FD_WRITE : HTC_FD_UPDATE;
  HTCFileDesc* d = startDesc(fs, mode, uri, true, HTC_E_NOT_FOUND, error);
  if (!d) return traceExit(name, *error);
  FileLocks locks(fs, stripeOf(d));
  HTCHeaderBuffer* f = lookupForOpen(locks, d, error);
  if (!f) {
    abandon(fs, d, nullptr);
    return traceExit(name, *error);
  }
  // For use before the claim only. The stripes are released before the reference and the
  // descriptor are given back.
  auto fail = [&](int e) {
    locks.release();
    abandon(fs, d, f);
    *error = e;
    traceExit(name, e);
  };
  // Rejects a different URI with the same id without reading a block, and gives uriCheck the equal
  // lengths it relies on.
  if (get(f, rec::File::nameLength) != d->uriLen) return fail(HTC_E_NOT_FOUND);
  if (f->openFlags & (HTC_HB_DOOMED | HTC_HB_OPENLOCK)) return fail(HTC_E_NOT_FOUND);
  uint8_t& flags = byteRef(f, rec::Head::flags);
  switch (kind) {
    case Exclusive::kRevalidate:
      // The file cannot be taken from its users, so it is marked instead: the next open that
      // checks expiration will find it stale.
      if (f->openUsers != 0) {
        flags |= HTC_F_REVALIDATE;
        return fail(HTC_E_IN_USE);
      }
      // With keepExpired the open lock is left alone, because it would turn away the readers who
      // may still use the expired copy.
      if (!fs->keepExpired) f->openFlags |= HTC_HB_OPENLOCK;
      break;
    case Exclusive::kWrite:
      // Writing tolerates no other user, with or without keepExpired.
      if (f->openUsers != 0) return fail(HTC_E_IN_USE);
      f->openFlags |= HTC_HB_OPENLOCK;
      break;
    case Exclusive::kUpdate:
      // With keepExpired, readers may stay while the file is updated, so the updating flag, not
      // the user count, is what keeps a second updater out.
      if ((f->openUsers != 0 && !fs->keepExpired) || (flags & HTC_F_UPDATING)) return fail(HTC_E_IN_USE);
      if (!fs->keepExpired) f->openFlags |= HTC_HB_OPENLOCK;
      flags = static_cast<uint8_t>((flags & ~HTC_F_REVALIDATE) | HTC_F_UPDATING);
      break;
  }
  // The claim must be made before the stripes are released: it keeps the file in use while its
  // name is read without locks.
  claim(f);
  d->hdrp = f;
  locks.release();
  int e = uriCheck(d);
  // The user count is raised by now, so the descriptor has to be closed, not abandoned.
  if (e != HTC_OK) {
    int ignored = 0;
    closeDesc(&d, &ignored);
    *error = e;
    return traceExit(name, e);
  }
  *fdp = d;
  *error = HTC_OK;
  traceExit(name, HTC_OK);
}

// The record of a new file in a new header buffer.
void fillFileRecord(HTCHeaderBuffer* h, const HTCFileDesc* d, uint32_t lastModified, uint32_t maxUnused,
                    uint32_t expires) {
  // Whatever is not set below starts at zero, including the flags, the state and the usage count.
  // firstVariant needs its own value for "none".
  memset(h->header, 0, HTC_HEADER_SIZE);
  put(h, rec::Head::kind, HTC_KIND_FILE);
  memcpy(bytesOf(h, rec::Object::fileId), d->fileId, HTC_FILE_ID_SIZE);
  put(h, rec::File::expires, expires);
  put(h, rec::File::lastModified, lastModified);
  put(h, rec::File::maxUnused, maxUnused);
  // Read once, so that last access and sent time of a new file are equal.
  uint32_t now = now32();
  put(h, rec::File::lastAccess, now);
  put(h, rec::File::sentTime, now);
  put(h, rec::File::nameLength, static_cast<uint16_t>(d->uriLen));
  put(h, rec::File::firstVariant, kHTCLocationNone);
}

// CreateFile (temp false) and CreateTempFile (temp true).
void create(const char* name, bool temp, HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, uint32_t lastModified,
            uint32_t maxUnused, uint32_t expires, int wait, int* error) {
  // Builds a file on the temporary device with the caller as its only user and holder of the open
  // lock. A plain create enters it in the hash at once. A temporary one stays out of the hash, so
  // an existing file under the same URI can still be found, and its descriptor remembers the one
  // it replaces.
  TRACE_URI(name, uri);
  InstanceCall call(fs, error);
  if (!call.entered()) return traceExit(name, *error);
  uint32_t mode = HTC_FD_WRITE | (temp ? HTC_FD_TEMP : 0u);
  HTCFileDesc* d = startDesc(fs, mode, uri, true, HTC_E_EXISTS, error);
  if (!d) return traceExit(name, *error);
  if (!HTCFsOps_CheckCreateUri(static_cast<int>(d->uriLen), fs->blockSize, error)) {
    abandon(fs, d, nullptr);
    return traceExit(name, *error);
  }
  FileLocks locks(fs, stripeOf(d));
  // The stripes are held from this look-up until the new entry is in the hash, so two creates of
  // one URI cannot both find it absent. A temporary file takes no stripes, since nobody can find
  // it through the hash.
  if (!temp) {
    locks.fileWrite();
    locks.mutex();
    HTCHeaderBuffer* other = nullptr;
    // Finding nothing is the good case here, so the look-up's code goes into a local: *error
    // steers the steps below and must not carry it.
    int e = HTC_OK;
    HTCHash_Lookup(fs->hashHandle, d->fileId, &other, &e);
    if (e == HTC_OK) {
      locks.release();
      abandon(fs, d, other);
      *error = HTC_E_EXISTS;
      return traceExit(name, *error);
    }
  }
  // From here each step runs only while *error is still HTC_OK, and a single block below undoes
  // whatever was done. The hash entry comes last, when the record is filled and in the header
  // cache.
  HTCContainer* tmp = HTCFs_AllocTempCntr(fs, error);
  HTCHeaderBuffer* h = nullptr;
  if (tmp) HTCHio_Alloc(fs->hioHandle, &h, error);
  if (*error == HTC_OK) {
    fillFileRecord(h, d, lastModified, maxUnused, expires);
    HTCHio_Insert(fs->hioHandle, HTC_DEVICE_TEMP, tmp->number, 1, h, error);
  }
  if (*error == HTC_OK && !temp) HTCHash_Insert(fs->hashHandle, d->fileId, HTC_DEVICE_TEMP, tmp->number, 1, error);
  if (*error != HTC_OK) {
    locks.release();
    if (h) {
      // The buffer is invalidated before its reference goes back, so the half-made file does not
      // stay in the header cache.
      HTCHio_Invalidate(fs->hioHandle, h);
      HTCHio_Release(fs->hioHandle, h, 0);
    }
    HTCFs_FreeTempCntr(fs, tmp);
    abandon(fs, d, nullptr);
    return traceExit(name, *error);
  }
  // For a plain create the instance lock is taken while the file's stripes are held. Code that
  // holds the instance lock must not wait for a file stripe, or the two could deadlock.
  HTCFs_LockInstance(fs);
  ++fs->numCacheFiles;
  HTCFs_UnlockInstance(fs);
  // Set before the stripes are released: a plain file is already in the hash, and a reader
  // arriving next must find it locked. The user count is set directly, so creating a file does not
  // count as a use of it.
  h->openFlags = static_cast<uint16_t>(HTC_HB_OPENLOCK | (temp ? HTC_HB_UNHASHED : 0u));
  h->openUsers = 1;
  locks.release();
  d->hdrp = h;
  d->tmpCntr = tmp;
  d->waitFlag = static_cast<uint32_t>(wait);
  // Reads the caller's old descriptor before the next line overwrites it; for a temporary create
  // *fdp must hold a meaningful value on entry.
  if (temp) d->replacedFdp = *fdp;
  *fdp = d;
  traceExit(name, HTC_OK);
}

}  // namespace

namespace htcfs {

HTCHeaderBuffer* lookupForOpen(FileLocks& locks, HTCFileDesc* d, int* error) {
  // The file lock comes before the mutex; FileLocks asserts this order. On success both stay held,
  // and the caller must release them.
  locks.fileRead();
  locks.mutex();
  HTCHeaderBuffer* f = nullptr;
  HTCHash_Lookup(d->fsHandle->hashHandle, d->fileId, &f, error);
  if (*error == HTC_OK) return f;
  locks.release();
  return nullptr;
}

void claim(HTCHeaderBuffer* b) {
  // The user count must be exact, as exclusion depends on it, so reaching its limit is an
  // assertion. The usage count is only a statistic and simply stays at HTC_USAGE_MAX.
  HTC_ASSERT(b->openUsers < 0xFFFFu);
  ++b->openUsers;
  uint16_t u = get(b, usageField(b));
  if (u < HTC_USAGE_MAX) put(b, usageField(b), static_cast<uint16_t>(u + 1));
  put(b, lastAccessField(b), now32());
}

void takeReadClaim(HTCFileDesc* d) {
  const HTCHeaderBuffer* f = d->hdrp;
  const HTCHeaderBuffer* v = d->vhdrp;
  const uint16_t unfinished = HTC_HB_OPENLOCK | HTC_HB_DOOMED;
  // An open that turned into an update has lost HTC_FD_READ and gets no claim. The variant, when
  // there is one, must meet the same conditions as the file, because both records are copied.
  d->readClaim = (d->mode & HTC_FD_READ) && !(d->mode & HTC_FD_UPDATE) && !(f->openFlags & unfinished) &&
                 !onTempDevice(f) && !(v && ((v->openFlags & unfinished) || onTempDevice(v)));
  if (d->readClaim) copyClaimedRecords(d);
}

}  // namespace htcfs

// The path is: look-up, an optional wait for a writer, freshness, choice of a variant, claims,
// then a check of the stored name without locks. A stale file can turn this open into the one that
// updates it; validFlag 0 tells the caller about the staleness.
void HTCFsOps_OpenRead(HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, uint32_t minFresh, uint32_t maxAge,
                       uint32_t maxStale, int wait, int expFlag, int varyCount, const char* const* varyNames,
                       const char* const* varyValues, int* varyFlag, int* validFlag, int* error) {
  static const char kName[] = "HTCFsOps_OpenRead";
  TRACE_URI(kName, uri);
  InstanceCall call(fs, error);
  if (!call.entered()) return traceExit(kName, *error);
  // expFlag packs two values: the low byte is the expiration mode and the next byte holds the
  // HTC_EXPEXT bits. For example, 0x0103 gives e = 3 and ext = 1. Only the low three bits of e
  // reach freshness().
  const int e = expFlag & 0xFF;
  const int ext = (expFlag >> 8) & 0xFF;
  HTCFileDesc* d = startDesc(fs, HTC_FD_READ, uri, true, HTC_E_NOT_FOUND, error);
  if (!d) return traceExit(kName, *error);
  FileLocks locks(fs, stripeOf(d));
  HTCHeaderBuffer* f = lookupForOpen(locks, d, error);
  if (!f) {
    abandon(fs, d, nullptr);
    return traceExit(kName, *error);
  }
  // Used before the claims only; it returns references and leaves the user counts alone.
  auto fail = [&](int code) {
    locks.release();
    if (d->vhdrp) HTCHio_Release(fs->hioHandle, d->vhdrp, 0);
    d->vhdrp = nullptr;
    abandon(fs, d, f);
    *error = code;
    traceExit(kName, code);
  };
  d->readState = 0;
  if (onTempDevice(f) && (ext & HTC_EXPEXT_FOLLOW)) {
    HTC_TRACE(HTC_TRACE_FSOPS, "  HTCFsOps_OpenRead: Waiting %d seconds for first block on a valid device.\n", wait);
    d->readState |= HTC_FD_WAITED;
    // The wait holds only the mutex stripe: the writer must be able to take
    // the file's lock to complete or abandon the copy meanwhile. The header
    // buffer stays referenced by this open.
    locks.release();
    {
      // Lives in its own scope so that the mutex is released before the file lock is taken again;
      // the other order would break the lock order.
      FileLocks waiting(fs, stripeOf(d));
      waiting.mutex();
      // A writer that gives the copy up leaves it on the temporary device
      // without its open lock: no use waiting for it any longer.
      for (int left = wait;
           left > 0 && onTempDevice(f) && (f->openFlags & HTC_HB_OPENLOCK) && !(f->openFlags & HTC_HB_DOOMED); --left) {
        // Waits in steps of a second and tests again after each, because files share stripes and a
        // wake-up may concern another one. A wait of 5 means at most five rounds, each ended by
        // time or by a wake-up.
        waiting.wait(1);
      }
    }
    locks.fileRead();
    locks.mutex();
    // The device decides, not the way the loop ended, since the file may have changed between the
    // two holds of the stripe. For the same reason the checks below come after the wait.
    if (onTempDevice(f)) {
      HTC_TRACE(HTC_TRACE_FSOPS, "  HTCFsOps_OpenRead: the first block is still on the temp device, return %d\n",
                HTC_E_NOT_FOUND);
      return fail(HTC_E_NOT_FOUND);
    }
  }
  if (get(f, rec::File::nameLength) != d->uriLen) return fail(HTC_E_NOT_FOUND);
  if (get(f, rec::File::state) & HTC_S_UNUSABLE) return fail(HTC_E_UNUSABLE);
  if (f->openFlags & HTC_HB_DOOMED) return fail(HTC_E_NOT_FOUND);
  // A following reader may join a file whose writer still holds the open lock; others are told it
  // does not exist.
  if ((f->openFlags & HTC_HB_OPENLOCK) && !(ext & HTC_EXPEXT_FOLLOW)) return fail(HTC_E_NOT_FOUND);
  Freshness verdict = freshness(fs, f, e & 7, minFresh, maxAge, maxStale);
  uint8_t& flags = byteRef(f, rec::Head::flags);
  if (verdict == Freshness::kStale) {
    // Without keepExpired a stale file must be locked for its update, which is impossible while
    // others use it, so the caller gets a miss.
    if (f->openUsers != 0 && !fs->keepExpired) return fail(HTC_E_NOT_FOUND);
    // The verdict stays kStale: the caller receives validFlag 0, but a plain read descriptor, and
    // the file is not marked as being updated.
    if (ext & HTC_EXPEXT_NO_UPDATE) {
      HTC_TRACE(HTC_TRACE_FSOPS, "    The caller will not update the cache entry, keep its state.\n");
    } else if (fs->keepExpired && (flags & HTC_F_UPDATING)) {
      HTC_TRACE(HTC_TRACE_FSOPS, "  Keep expired and updated by other thread.\n");
      // Somebody else is already fetching a new copy, so this reader is served the expired one as
      // valid (validFlag 1).
      verdict = Freshness::kFresh;
    } else {
      // This open becomes the updater. The flag set below makes later opens under keepExpired take
      // the branch above, so one caller refreshes the file while the rest read the old copy.
      d->mode = (d->mode & ~HTC_FD_READ) | HTC_FD_UPDATE;
      if (fs->keepExpired) {
        HTC_TRACE(HTC_TRACE_FSOPS, "  Open lock is disabled by keep expired.\n");
      } else {
        f->openFlags |= HTC_HB_OPENLOCK;
      }
      flags = static_cast<uint8_t>((flags & ~HTC_F_REVALIDATE) | HTC_F_UPDATING);
    }
  }
  // A stale file gets no variant here, as its content is about to be checked; HTCFsOps_ReopenRead
  // can choose one afterwards. selectVariant receives the file through the descriptor, so hdrp is
  // set first.
  if (verdict != Freshness::kStale && get(f, rec::File::varySum) != 0 && varyCount > 0) {
    d->hdrp = f;
    selectVariant(d, uri, varyCount, varyNames, varyValues);
  }
  claim(f);
  // File and variant each keep their own user count, and the close has to lower both.
  if (d->vhdrp) claim(d->vhdrp);
  d->hdrp = f;
  // Must follow the claims, so that the copies contain the usage count and access time they wrote,
  // and must precede the release of the stripe.
  takeReadClaim(d);
  // A read claim's close may leave the record as this open changed it:
  // the change goes to the header writer from here.
  const bool queue = d->readClaim && markDirty(fs, f);
  d->waitSeconds = wait > 0 ? static_cast<uint32_t>(wait) : 0;
  d->waitFlag = 0;
  if (ext & HTC_EXPEXT_FOLLOW) d->mode |= HTC_FD_FOLLOW;
  locks.release();
  if (queue) HTCWhdr_ScheduleWrite(fs, f);
  // Reads blocks, so it runs without the stripes and relies on the claims to keep the objects in
  // place. On failure those claims are undone by closeDesc.
  int v = verifyOpened(d);
  if (v != HTC_OK) {
    int ignored = 0;
    closeDesc(&d, &ignored);
    *error = v;
    return traceExit(kName, v);
  }
  *varyFlag = d->vhdrp ? 1 : 0;
  *validFlag = verdict == Freshness::kStale ? 0 : verdict == Freshness::kUsable ? 2 : 1;
  *fdp = d;
  *error = HTC_OK;
  HTC_TRACE(HTC_TRACE_FSOPS, "< %s: validFlag %d, varyFlag %d, error 0\n", kName, *validFlag, *varyFlag);
}

void HTCFsOps_OpenRevalidate(HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, int* error) {
  openExclusive("HTCFsOps_OpenRevalidate", Exclusive::kRevalidate, fs, fdp, uri, error);
}

void HTCFsOps_OpenWrite(HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, int* error) {
  openExclusive("HTCFsOps_OpenWrite", Exclusive::kWrite, fs, fdp, uri, error);
}

void HTCFsOps_OpenUpdate(HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, int* error) {
  openExclusive("HTCFsOps_OpenUpdate", Exclusive::kUpdate, fs, fdp, uri, error);
}

// Turns a descriptor held for update or writing into a reader without closing it, so its user
// count on the file carries over. The caller's pointer is cleared at once and set again only on
// success; after a failure the descriptor is gone.
void HTCFsOps_ReopenRead(HTCFileDesc** fdp, int varyCount, const char* const* varyNames, const char* const* varyValues,
                         int* varyFlag, int* error) {
  static const char kName[] = "HTCFsOps_ReopenRead";
  HTC_TRACE(HTC_TRACE_FSOPS, "> %s: fdp %p\n", kName, static_cast<void*>(fdp ? *fdp : nullptr));
  HTCFileDesc* d = fdp ? *fdp : nullptr;
  if (fdp) *fdp = nullptr;
  if (varyFlag) *varyFlag = 0;
  DescCall call(d, error);
  if (!call.alive()) {
    HTCFs_FreeDeadDesc(&d);
    return traceExit(kName, *error);
  }
  HTCFileDesc* self = d;
  FileLocks locks(d->fsHandle, stripeOf(d));
  // The mutex alone is enough: only flags and records change, the hash is not touched, and the
  // descriptor's claim holds the file.
  locks.mutex();
  HTCHeaderBuffer* f = d->hdrp;
  f->openFlags &= static_cast<uint16_t>(~HTC_HB_OPENLOCK);
  // Only an updating descriptor may clear this flag. Under keepExpired it could otherwise belong
  // to another descriptor whose update is still running.
  if (d->mode & HTC_FD_UPDATE) byteRef(f, rec::Head::flags) &= static_cast<uint8_t>(~HTC_F_UPDATING);
  d->mode = (d->mode & ~HTC_FD_UPDATE) | HTC_FD_READ;
  // A variant that is already open is kept. A newly selected one needs its own claim, while the
  // file is not claimed a second time.
  if (!d->vhdrp && get(f, rec::File::varySum) != 0 && varyCount > 0) {
    selectVariant(d, d->uri, varyCount, varyNames, varyValues);
    if (d->vhdrp) claim(d->vhdrp);
  }
  put(f, rec::File::lastAccess, now32());
  locks.release();
  int e = verifyOpened(d);
  if (e != HTC_OK) {
    int ignored = 0;
    closeDesc(&self, &ignored);
    *error = e;
    return traceExit(kName, e);
  }
  if (varyFlag) *varyFlag = d->vhdrp ? 1 : 0;
  *fdp = d;
  *error = HTC_OK;
  traceExit(kName, HTC_OK);
}

void HTCFsOps_CreateFile(HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, uint32_t lastModified, uint32_t maxUnused,
                         uint32_t expires, int wait, int* error) {
  create("HTCFsOps_CreateFile", false, fs, fdp, uri, lastModified, maxUnused, expires, wait, error);
}

void HTCFsOps_CreateTempFile(HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, uint32_t lastModified,
                             uint32_t maxUnused, uint32_t expires, int wait, int* error) {
  create("HTCFsOps_CreateTempFile", true, fs, fdp, uri, lastModified, maxUnused, expires, wait, error);
}

// Finds the name from the id alone and copies it from the file's first block. No terminating zero
// is added here, so the caller must go by uriLen.
void HTCFsOps_UriFromFileId(HTCFsHandle* fs, const unsigned char* fileId, int uriMax, char* uriBuf, int* uriLen,
                            int* error) {
  static const char kName[] = "HTCFsOps_UriFromFileId";
  HTC_TRACE(HTC_TRACE_FSOPS, "> %s: uriMax %d\n", kName, uriMax);
  InstanceCall call(fs, error);
  if (!call.entered()) return traceExit(kName, *error);
  HTCFileDesc* d = HTCFs_AllocFileDesc(fs, HTC_FD_LOOKUP, error);
  if (!d) return traceExit(kName, *error);
  memcpy(d->fileId, fileId, HTC_FILE_ID_SIZE);
  FileLocks locks(fs, stripeOf(d));
  HTCHeaderBuffer* f = lookupForOpen(locks, d, error);
  if (!f) {
    abandon(fs, d, nullptr);
    return traceExit(kName, *error);
  }
  uint32_t stored = get(f, rec::File::nameLength);
  // The negative case is tested first, because the cast would turn -1 into 4294967295 and let it
  // pass. A stored name of 20 bytes needs a uriMax of at least 20.
  if (uriMax < 0 || static_cast<uint32_t>(uriMax) < stored || !uriBuf) {
    locks.release();
    abandon(fs, d, f);
    *error = HTC_E_URI_TOO_LONG;
    return traceExit(kName, *error);
  }
  // Raised directly instead of through claim(): asking for the name is not a use of the file, so
  // usage count and last access stay as they are. closeDesc takes the user count down again.
  ++f->openUsers;
  d->hdrp = f;
  locks.release();
  int e = readFirst(d, false, uriBuf, HTC_BLOCK_HEADER_SIZE, stored);
  if (e == HTC_OK && uriLen) *uriLen = static_cast<int>(stored);
  int ignored = 0;
  closeDesc(&d, &ignored);
  *error = e;
  traceExit(kName, e);
}

// Sleeps on the stripe of the URI without looking the file up or testing anything. A return can
// mean a wake-up for this file, one for another file on the stripe, or the end of the time, so the
// caller has to try its open again.
void HTCFsOps_ReaderWait(HTCFsHandle* fs, const char* uri, int seconds) {
  TRACE_URI("HTCFsOps_ReaderWait", uri);
  int error = 0;
  InstanceCall call(fs, &error);
  if (!call.entered() || !uri) return;
  std::unique_ptr<char[]> name(new char[HTC_NAME_MAX]);
  int n = HTCFsOps_UriCopy(name.get(), uri, HTC_NAME_MAX);
  if (n < 0) return;
  unsigned char id[HTC_FILE_ID_SIZE];
  HTCFsOps_HashRequestUri(name.get(), n, id);
  FileLocks locks(fs, HTC_LockIndex(id));
  locks.mutex();
  if (seconds > 0) locks.wait(seconds);
}

void HTCFsOps_WakeupReader(HTCFileDesc** fdp, int* error) {
  HTCFileDesc* d = fdp ? *fdp : nullptr;
  DescCall call(d, error);
  if (!call.alive()) return;
  FileLocks locks(d->fsHandle, stripeOf(d));
  // Broadcasting under the mutex closes the gap between a reader's test and its wait: both happen
  // under the same stripe, so the wake-up cannot fall in between. Readers of other files on the
  // stripe wake too and test again.
  locks.mutex();
  locks.broadcast();
  *error = HTC_OK;
}

// The device is named by its position in the instance's list, counted from 0. The instance lock is
// held across the walk and the copying, so the figures belong together.
void HTCFsOps_GetStat(HTCFsHandle* fs, int device, char* name, int nameMax, int* state, double* totalContainers,
                      double* fullContainers, int* error) {
  InstanceCall call(fs, error);
  if (!call.entered()) return;
  HTCFs_LockInstance(fs);
  HTCDevice* d = fs->devices.head;
  for (int k = 0; d && k < device; ++k) d = d->next;
  // A negative position leaves the loop at the head of the list, so it needs its own test; a
  // position past the end arrives as null.
  if (device < 0 || !d) {
    HTCFs_UnlockInstance(fs);
    *error = HTC_E_DEVICE_ID;
    return;
  }
  if (name && nameMax > 0) {
    // A longer name is cut to nameMax - 1 characters and still terminated.
    snprintf(name, static_cast<size_t>(nameMax), "%s", d->name ? d->name : "");
  }
  if (state) *state = static_cast<int>(d->state);
  // The addition is done in double, so it cannot overflow the integer type; a maxContainer of 99
  // is reported as 100.
  if (totalContainers) *totalContainers = static_cast<double>(d->maxContainer) + 1.0;
  if (fullContainers) *fullContainers = static_cast<double>(d->fullCount);
  HTCFs_UnlockInstance(fs);
  *error = HTC_OK;
}

// Touches none of its other arguments, so they may be null.
void HTCFsOps_NotSupported(void*, void*, void*, int* error) {
  if (error) *error = HTC_E_NOT_SUPPORTED;
}

// Disk instances over device files formatted by storeformat or made by
// hand: the first start formats them, a clean stop lets the next start add
// them without a check, anything else sends them through the three passes,
// which repair or drop what a crash left behind; ids go to the first gap,
// unreadable devices are left out, a failed pass formats its device.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_util.h"
#include "server/cache/cache_instance.h"
#include "server/cache/device_format.h"
#include "server/cache/store_messages.h"
#include "store_test_util.h"

namespace {

using cachetest::CollectPrinters;
using storetest::blocksFor;
using storetest::countLines;
using storetest::DeviceImage;
using storetest::Gate;
using storetest::kB;
using storetest::kC;
using storetest::kE;

// The size, in blocks, of a device with three containers. Most capacity checks below multiply by
// that 3, so they change with this constant.
const uint32_t kThree = blocksFor(3);

// Each test makes device files in its own scratch directory, runs one or more instances over them
// through start() and stop(), and compares three views: the printed lines, the fields of the
// running instance, and the super blocks and headers read straight from the files.
class DeviceCheck : public storetest::InstanceTest {
 protected:
  DeviceCheck() : dir_("fsck") {}
  std::vector<std::string> devices(int n, uint32_t blocks = kThree) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      // The running number keeps names unique across calls in one test: two calls for two devices
      // give dev0-0, dev1-1, then dev0-2, dev1-3. A test that loops over rows therefore never
      // meets a file an earlier row used.
      paths.push_back(dir_.file("dev" + std::to_string(i) + "-" + std::to_string(next_++)));
      storetest::storeformat(paths.back(), blocks);
    }
    return paths;
  }
  // Starts an instance over the devices and waits until it is online.
  void start(const std::vector<std::string>& paths) {
    // Drops the lines of earlier starts, so that an expected count such as one "Starting pass 1"
    // covers this start and what follows it.
    CollectPrinters::clear();
    int e = -1;
    fs_ = storetest::diskInstance(paths, &e);
    ASSERT_EQ(e, 0);
    // The check of the devices runs before the instance is online, so its messages can be counted
    // once this returns without an error.
    HTCFs_WaitOnline(fs_, &e);
    ASSERT_EQ(e, 0);
  }
  // Tests look for the final super block only after this call: a device reads as in use while the
  // instance runs, and becomes clean, if at all, by the stop.
  void stop() { HTCFs_Destroy(&fs_); }
  // The format must hold exactly one %s, which takes the path. The newline at its end is part of
  // the text compared.
  static std::string line(const char* format, const std::string& path) {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, format, path.c_str());
    return buffer;
  }
  // Searches the info and error lines together, so a caller need not know which printer received a
  // message.
  static size_t printed(const char* format, const std::string& path) {
    std::vector<std::string> all = CollectPrinters::info();
    std::vector<std::string> errors = CollectPrinters::error();
    all.insert(all.end(), errors.begin(), errors.end());
    return countLines(all, line(format, path));
  }
  // The kinds and first id bytes the iteration yields.
  std::multiset<std::pair<char, std::string>> cached() {
    // A multiset keeps duplicates visible: if a file survived on two devices, it would appear
    // twice here and fail the comparison, where a set would hide it.
    std::multiset<std::pair<char, std::string>> seen;
    HTCIterator it;
    int e = -1;
    HTCIter_Begin(fs_, &it, &e);
    EXPECT_EQ(e, 0);
    // Receives the raw header: byte 0 is the kind and the id begins at byte 4. The tests use ids
    // that differ in their first two characters, such as F1 and F2, so two bytes are enough to
    // tell records apart.
    unsigned char h[HTC_HEADER_SIZE];
    while (HTCIter_Next(&it, h, &e))
      seen.emplace(static_cast<char>(h[0]), std::string(reinterpret_cast<char*>(h + 4), 2));
    HTCIter_Done(&it);
    return seen;
  }

  // Holds every device file of the test; its destructor removes the directory with all of them.
  cachetest::ScratchDir dir_;
  // Shared by all helpers and tests that name files, including the derived fixture, and only ever
  // counts up.
  int next_ = 0;
};

// The same two files go through format, stop, start and stop again. The middle part checks what
// the clean stop wrote, because the second start decides from those values whether it can skip the
// check.
TEST_F(DeviceCheck, TheFirstStartFormatsAndACleanStopSkipsTheNextCheck) {
  std::vector<std::string> paths = devices(2);
  start(paths);
  for (const std::string& p : paths) {
    EXPECT_EQ(printed("Formatting %s\n", p), 1u);
    EXPECT_EQ(printed("Finished formatting %s\n", p), 1u);
    // Read from the device file: the running instance marks its devices in use.
    EXPECT_EQ(DeviceImage(p).readSuper().flags, HTC_SB_IN_USE);
  }
  // Two devices of three containers make six. The container held as current counts towards the
  // size although it is not in the empty list.
  EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(6 * kC * kB / 1024));
  ASSERT_TRUE(fs_->devices.head && fs_->devices.head->next);
  HTCDevice* d = fs_->devices.head;
  // A container writer may already hold the first empty container.
  HTCFs_LockInstance(fs_);
  // The writer moves a container from the empty list to the writing list at a moment the test does
  // not control. The sum stays fixed: 2 + 0 before the move, 1 + 1 after it. The lock keeps the
  // writer from moving one between the two reads.
  EXPECT_TRUE(d->state == HTC_DEV_EMPTY || d->state == HTC_DEV_WRITE) << d->state;
  EXPECT_EQ(d->emptyCount + d->writing.count, 2u);
  EXPECT_EQ(d->current->number, 0);  // container lo
  // Outside the middle range: filled first.
  EXPECT_EQ((d->writing.head ? d->writing.head : d->empty.head)->number, 2);
  // The same sum for the whole instance: two usable containers on each of the two devices, whether
  // still empty or already with a writer.
  EXPECT_EQ(fs_->emptyCntrs + d->writing.count + d->next->writing.count, 4u);
  HTCFs_UnlockInstance(fs_);
  stop();
  uint32_t mount = 0;
  for (int i = 0; i < 2; ++i) {
    HTCSuperBlock sb = DeviceImage(paths[i]).readSuper();
    EXPECT_EQ(sb.deviceId, i);
    EXPECT_EQ(sb.flags, HTC_SB_CLEAN);
    EXPECT_EQ(sb.deviceCount, 2u);
    EXPECT_EQ(sb.extentSize, kE);
    EXPECT_STREQ(sb.label, HTC_DEVICE_LABEL);
    // The first device supplies the stop time and the second must match it. A difference would
    // send both devices through the passes at the next start.
    if (i == 0) mount = sb.lastMount;
    EXPECT_EQ(sb.lastMount, mount);
    HTCDiskHeader c = DeviceImage(paths[i]).header(2, 0);
    // Slot 0 of a container holds the container's own record; the slots after it hold files,
    // extents and variants. Slot 700 is read below as a sample of those, which formatting leaves
    // free.
    EXPECT_TRUE(HTCDiskHeader_IsValidContainer(&c, static_cast<uint16_t>(i), 2, &DeviceImage(paths[i]).geometry()));
    EXPECT_EQ(c.flags, HTC_CNTR_EMPTY);
    EXPECT_EQ(DeviceImage(paths[i]).header(2, 700).kind, HTC_KIND_FREE);
  }
  // Without this, two super blocks that both kept a zero time would pass the equality check above.
  EXPECT_NE(mount, 0u);

  start(paths);
  for (const std::string& p : paths) {
    EXPECT_EQ(printed("Skipping consistency check on %s\n", p), 1u);
    EXPECT_EQ(printed("Starting pass 1 on %s\n", p), 0u);
    EXPECT_EQ(DeviceImage(p).readSuper().flags, HTC_SB_IN_USE);
  }
  EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(6 * kC * kB / 1024));
  stop();
  for (const std::string& p : paths) EXPECT_EQ(DeviceImage(p).readSuper().flags, HTC_SB_CLEAN);
}

TEST_F(DeviceCheck, OneDeviceThatWasNotStoppedCleanlySendsEveryDeviceThroughThePasses) {
  struct Row {
    const char* what;
    // The flags and the device count are written as given, while mountDelta is added to the stop
    // time found on the device. Each row breaks one condition of a clean start and leaves the
    // other two intact.
    uint32_t flags, mountDelta, devices;
  } rows[] = {
      {"in use (a crash)", HTC_SB_IN_USE, 0, 2},
      {"another stop time", HTC_SB_CLEAN, 5, 2},
      {"another device count", HTC_SB_CLEAN, 0, 3},
  };
  for (const Row& r : rows) {
    std::vector<std::string> paths = devices(2);
    start(paths);
    stop();
    DeviceImage image(paths[1]);
    HTCSuperBlock sb = image.readSuper();
    // Only the second device is changed, and its id, size and extent size are written back as
    // read. The loop below still expects all passes on both devices.
    image.writeSuper(sb.deviceId, sb.blockCount, r.devices, sb.lastMount + r.mountDelta, sb.extentSize, r.flags);
    start(paths);
    for (const std::string& p : paths) {
      for (const char* f : {"Starting pass 1 on %s\n", "Finished pass 2 on %s\n", "Finished pass 3 on %s\n"}) {
        EXPECT_EQ(printed(f, p), 1u) << r.what << ": " << f;
      }
      // Failing the clean test leads to a check, not to a format, so the contents of the device
      // have a chance to survive.
      EXPECT_EQ(printed("Formatting %s\n", p), 0u) << r.what;
    }
    EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(6 * kC * kB / 1024)) << r.what;
    stop();
  }
}

TEST_F(DeviceCheck, ARestartChecksTheDevicesAndTheFinalStopLeavesThemUnclean) {
  std::vector<std::string> paths = devices(1);
  start(paths);
  // The restart rebuilds the instance in place, so fs_ stays valid and the same handle is waited
  // on again.
  HTCFs_ScheduleRestart(fs_);
  int e = -1;
  HTCFs_WaitOnline(fs_, &e);
  ASSERT_EQ(e, 0);
  // The first start formatted this new device and ran no pass on it, so the single line comes from
  // the restart.
  EXPECT_EQ(printed("Finished pass 3 on %s\n", paths[0]), 1u);
  EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(3 * kC * kB / 1024));
  stop();
  // After a restart the final stop does not mark the device clean, which is why the start below
  // runs pass 1 again.
  EXPECT_EQ(DeviceImage(paths[0]).readSuper().flags, HTC_SB_IN_USE);
  start(paths);
  EXPECT_EQ(printed("Starting pass 1 on %s\n", paths[0]), 1u);
}

TEST_F(DeviceCheck, AShutdownDuringARestartEndsTheRebuildAndStopsUnclean) {
  std::vector<std::string> paths = devices(1);
  start(paths);
  // Armed before the restart is scheduled, so that the message cannot go by unnoticed.
  Gate::get().arm("The proxy cache is restarting.\n");
  HTCFs_ScheduleRestart(fs_);
  Gate::get().awaitReached();
  // The shutdown runs on its own thread so that this one stays free to watch the flag and open the
  // gate; it is joined only after the release.
  std::thread stopper([this] { HTCFs_Shutdown(fs_); });
  // The cleared flag shows that the shutdown request has reached the instance. Releasing the gate
  // earlier could let the restart finish first, and the test would no longer cover a shutdown in
  // the middle of it.
  for (bool asked = false; !asked; std::this_thread::yield()) {
    HTCFs_LockInstance(fs_);
    asked = !(fs_->flags & HTCFS_RESTARTING);
    HTCFs_UnlockInstance(fs_);
  }
  Gate::get().release();
  stopper.join();
  int e = -1;
  EXPECT_EQ(HTCFs_IsOnline(fs_, &e), 0);
  EXPECT_EQ(e, HTC_E_INVALID_STATE);
  std::vector<std::string> info = CollectPrinters::info();
  EXPECT_EQ(countLines(info, "The proxy cache is back up\n"), 1u);
  EXPECT_EQ(countLines(info, "The proxy cache has shut down\n"), 2u);
  stop();
  EXPECT_EQ(DeviceImage(paths[0]).readSuper().flags, HTC_SB_IN_USE);
}

TEST_F(DeviceCheck, NewDevicesGetTheFirstFreeId) {
  const uint16_t kNew = HTC_DEVICE_UNASSIGNED;
  struct Row {
    // The ids written to the three devices, in the order they are given to the instance; expect
    // holds the ids found after the stop. In the first row the gap at 1 stays unused, because the
    // new device is last and gets 2 + 1 = 3.
    uint16_t ids[3];
    uint16_t expect[3];
  } rows[] = {
      {{0, 2, kNew}, {0, 2, 3}},  // the last device: one above the highest
      {{0, kNew, 2}, {0, 1, 2}},  // another: the first gap
      {{5, 5, 7}, {5, 0, 7}},     // a second device with a held id is formatted
  };
  for (const Row& r : rows) {
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
      paths.push_back(dir_.file("id" + std::to_string(next_++)));
      storetest::makeDeviceFile(paths.back(), blocksFor(2));
      DeviceImage image(paths.back());
      if (r.ids[i] == kNew) {
        // A device without an id carries zeros for count, time and extent size, and the formatted
        // flag. The others are marked in use, so they are checked and keep their ids.
        image.writeSuper(kNew, blocksFor(2), 0, 0, 0, HTC_SB_FORMATTED);
      } else {
        image.writeSuper(r.ids[i], blocksFor(2), 3, 1000, kE, HTC_SB_IN_USE);
      }
    }
    start(paths);
    stop();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(DeviceImage(paths[i]).readSuper().deviceId, r.expect[i]) << i;
      // An id changes only by formatting, so the two lists tell which message to expect. In the
      // last row the second device goes from 5 to 0: it is formatted and never enters pass 1.
      bool formatted = r.expect[i] != r.ids[i];
      EXPECT_EQ(printed("Formatting %s\n", paths[i]), formatted ? 1u : 0u) << i;
      EXPECT_EQ(printed("Starting pass 1 on %s\n", paths[i]), formatted ? 0u : 1u) << i;
    }
  }
}

TEST_F(DeviceCheck, ADeviceWithADamagedSuperBlockIsLeftOutAndNotFormatted) {
  std::vector<std::string> paths = devices(2);
  start(paths);
  stop();
  // One changed byte in the magic is enough to make the super block unreadable to the store.
  DeviceImage(paths[0]).corrupt(HTC_SB_MAGIC + 3, "X");
  start(paths);
  EXPECT_EQ(printed("Read Superblock on device %s failed: Device needs to be formatted\n", paths[0]), 1u);
  EXPECT_EQ(printed("Aborting consistency check on %s: Device needs to be formatted\n", paths[0]), 1u);
  // The healthy device still starts without a check. Its super block records two devices, and two
  // were given, even though only one is usable.
  EXPECT_EQ(printed("Skipping consistency check on %s\n", paths[1]), 1u);
  EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(3 * kC * kB / 1024));
  EXPECT_EQ(fs_->usableDevices, 1u);
  stop();
  int e = -1;
  // Reads the file again after the stop to show that the damage is still there. Null is passed for
  // each value the test does not want.
  HTCFsck_ReadSuperBlock(paths[0].c_str(), kB, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &e);
  EXPECT_EQ(e, HTC_E_FORMAT);

  // With no readable device the instance cannot even be sized.
  CollectPrinters::clear();
  fs_ = storetest::diskInstance({paths[0]}, &e);
  // Here creation itself fails and leaves no instance. In the case below creation succeeds, and
  // the error appears only when waiting for the instance to come online.
  EXPECT_EQ(e, HTC_E_FORMAT);
  EXPECT_EQ(fs_, nullptr);

  // A super block that promises more blocks than the device has: the
  // format refuses it, no device is usable and the instance stops with
  // the check's error.
  std::string small = dir_.file("small");
  storetest::makeDeviceFile(small, kThree);
  // The file has room for three containers while its super block claims five.
  DeviceImage(small).writeSuper(HTC_DEVICE_UNASSIGNED, blocksFor(5), 0, 0, 0, HTC_SB_FORMATTED);
  CollectPrinters::clear();
  fs_ = storetest::diskInstance({small}, &e);
  ASSERT_EQ(e, 0);
  HTCFs_WaitOnline(fs_, &e);
  EXPECT_EQ(e, HTC_E_FORMAT);
  EXPECT_EQ(HTCFs_IsOnline(fs_, &e), 0);
  EXPECT_EQ(e, HTC_E_FORMAT);
  EXPECT_EQ(countLines(CollectPrinters::error(), "Failed to start the proxy cache: Device needs to be formatted\n"),
            1u);
}

// A device of three containers written by hand, checked as after a crash.
class DamagedDevice : public DeviceCheck {
 protected:
  std::string make(uint16_t id = 0, int devices = 1) {
    std::string path = dir_.file("hand" + std::to_string(next_++));
    storetest::makeDeviceFile(path, kThree);
    // The in-use flag is what makes the next start run the passes over the records a test writes
    // by hand. No container record exists yet; each test adds its own before start().
    DeviceImage(path).writeSuper(id, kThree, static_cast<uint32_t>(devices), 1000, kE, HTC_SB_IN_USE);
    return path;
  }
  void container(const std::string& path, uint16_t id, uint16_t c, uint8_t state, uint16_t generation) {
    // The record goes to slot 0. Records placed in the container need the same generation, or the
    // check drops them.
    DeviceImage(path).putHeader(c, 0, storetest::containerRecord(id, c, state, generation));
  }
};

TEST_F(DamagedDevice, InvalidContainerRecordsMakeEveryContainerEmpty) {
  std::string path = make();
  // One record of another device, one of another size, one not a container.
  container(path, 5, 0, HTC_CNTR_FULL, 3);
  // Built as a valid record first and then changed in one field, so that the extent size alone is
  // the reason for refusing it.
  HTCDiskHeader wrongSize = storetest::containerRecord(0, 1, HTC_CNTR_FULL, 3);
  wrongSize.u.container.extentSize = 4;
  DeviceImage(path).putHeader(1, 0, wrongSize);
  DeviceImage(path).putHeader(2, 0, storetest::fileRecord("zz", 3, 20, 10, 0, false));
  // This file's generation matches that of its container record. It is lost because the container
  // record names device 5, and the slot must read as free at the end.
  DeviceImage(path).putHeader(0, 9, storetest::fileRecord("F1", 3, 20, 10, 0, false));
  start({path});
  HTCDevice* d = fs_->devices.head;
  ASSERT_TRUE(d);
  HTCFs_LockInstance(fs_);
  EXPECT_TRUE(d->state == HTC_DEV_EMPTY || d->state == HTC_DEV_WRITE) << d->state;
  EXPECT_EQ(d->emptyCount + d->writing.count, 2u);
  HTCFs_UnlockInstance(fs_);
  EXPECT_TRUE(cached().empty());
  stop();
  DeviceImage image(path);
  for (uint16_t c = 0; c < 3; ++c) {
    HTCDiskHeader h = image.header(c, 0);
    EXPECT_TRUE(HTCDiskHeader_IsValidContainer(&h, 0, c, &image.geometry())) << c;
    EXPECT_EQ(h.flags, HTC_CNTR_EMPTY);
    // The containers were written with generation 3; emptying them sets it back to 0.
    EXPECT_EQ(h.generation, 0);
  }
  EXPECT_EQ(image.header(0, 9).kind, HTC_KIND_FREE);
}

TEST_F(DamagedDevice, AFullDeviceGivesUpItsMiddleContainer) {
  std::string path = make();
  // No container is left empty, so the check has to empty one. It picks number 1, which becomes
  // the current container, and two of the three stay full.
  for (uint16_t c = 0; c < 3; ++c) container(path, 0, c, HTC_CNTR_FULL, 4);
  // F1 lies in the container that is given up and disappears with it; F2 in container 2 survives.
  DeviceImage(path).putHeader(1, 1, storetest::fileRecord("F1", 4, 20, 10, 0, false));
  DeviceImage(path).putHeader(2, 1, storetest::fileRecord("F2", 4, 20, 10, 0, false));
  start({path});
  HTCDevice* d = fs_->devices.head;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, static_cast<uint32_t>(HTC_DEV_FULL));
  EXPECT_EQ(d->fullCount, 2u);
  EXPECT_EQ(d->current->number, 1);
  EXPECT_EQ(cached(), (std::multiset<std::pair<char, std::string>>{{'f', "F2"}}));
  stop();
  DeviceImage image(path);
  HTCDiskHeader middle = image.header(1, 0);
  EXPECT_EQ(middle.flags, HTC_CNTR_EMPTY);
  EXPECT_EQ(middle.generation, 0);
  EXPECT_EQ(image.header(1, 1).kind, HTC_KIND_FREE);
  EXPECT_EQ(image.header(2, 1).kind, HTC_KIND_FILE);
  EXPECT_EQ(image.header(2, 0).flags, HTC_CNTR_FULL);
}

TEST_F(DamagedDevice, OnlyFilesWhoseLinksHoldAreKept) {
  const uint16_t g = 1;
  const HTCLocation none = kHTCLocationNone;
  // Builds locations in container 0 only; those in container 1 are written out in the loop for F8.
  auto at = [](uint16_t device, uint16_t slot) { return HTCLocation{device, 0, slot}; };
  // 150000 body bytes with a 20-byte name take 19 blocks: three extents.
  const uint32_t big = 150000;
  std::string a = make(0, 2), b = make(1, 2);
  container(a, 0, 0, HTC_CNTR_FULL, g);
  container(a, 0, 1, HTC_CNTR_COLLECTED, g);
  container(a, 0, 2, HTC_CNTR_EMPTY, 0);
  container(b, 1, 0, HTC_CNTR_FULL, g);
  container(b, 1, 1, HTC_CNTR_EMPTY, 0);
  container(b, 1, 2, HTC_CNTR_EMPTY, 0);
  DeviceImage A(a), B(b);
  // F1: one extent. Its id is also held by a file on the other device.
  A.putHeader(0, 1, storetest::fileRecord("F1", g, 20, 1000, 0, false));
  B.putHeader(0, 1, storetest::fileRecord("F1", g, 20, 1000, 0, false));
  // F2: three extents, the last on the other device.
  A.putHeader(0, 2, storetest::fileRecord("F2", g, 20, big, 3, true));
  // An extent record names the next record, the previous one, its index in the chain, its first
  // block and its block count. F2 runs from slot 2 to 3, 4 and then slot 7 of the other device,
  // with 8 + 8 + 3 = 19 blocks, exactly what its size needs.
  A.putHeader(0, 3, storetest::extentRecord("F2", g, at(0, 4), at(0, 2), 0, 10, 8));
  A.putHeader(0, 4, storetest::extentRecord("F2", g, {1, 0, 7}, at(0, 3), 1, 18, 8));
  B.putHeader(0, 7, storetest::extentRecord("F2", g, none, at(0, 4), 2, 26, 3));
  // F3: a chain that ends one extent early.
  A.putHeader(0, 6, storetest::fileRecord("F3", g, 20, big, 7, true));
  A.putHeader(0, 7, storetest::extentRecord("F3", g, at(0, 8), at(0, 6), 0, 40, 8));
  // The chain stops here with 8 + 8 = 16 of the 19 blocks, so the file and both extents are
  // dropped.
  A.putHeader(0, 8, storetest::extentRecord("F3", g, none, at(0, 7), 1, 48, 8));
  // F4: its variant does not point back at it.
  HTCDiskHeader f4 = storetest::fileRecord("F4", g, 20, 100, 60, false);
  f4.u.file.firstVariant = at(0, 10);
  A.putHeader(0, 9, f4);
  // The variant points back at slot 1, where F1 lies, instead of slot 9. Both the file and the
  // variant are dropped.
  A.putHeader(0, 10, storetest::variantRecord("F4", g, at(0, 1), 61));
  // F5: a file with a good variant.
  HTCDiskHeader f5 = storetest::fileRecord("F5", g, 20, 100, 70, false);
  f5.u.file.firstVariant = at(0, 12);
  A.putHeader(0, 11, f5);
  A.putHeader(0, 12, storetest::variantRecord("F5", g, at(0, 11), 71));
  // F6: a record of another generation than its container.
  A.putHeader(0, 13, storetest::fileRecord("F6", g + 1, 20, 100, 80, false));
  // F7: blocks beyond the container's data blocks.
  A.putHeader(0, 14, storetest::fileRecord("F7", g, 20, 100, storetest::kD, false));
  // F8 in the collected container: a chain of one record more than its
  // three extents.
  A.putHeader(1, 1, storetest::fileRecord("F8", g, 20, big, 2, true));
  // The first three counts already give the 19 blocks; the fourth record is the surplus one.
  const uint16_t counts[] = {8, 8, 3, 1};
  for (uint16_t k = 0; k < 4; ++k) {
    // For k = 0 the record in slot 2 points on to slot 3 and back to slot 1, the file itself. For
    // k = 3 the record in slot 5 ends the chain.
    HTCLocation next = k < 3 ? HTCLocation{0, 1, static_cast<uint16_t>(3 + k)} : none;
    HTCLocation previous = {0, 1, static_cast<uint16_t>(1 + k)};
    A.putHeader(1, static_cast<uint16_t>(2 + k), storetest::extentRecord("F8", g, next, previous, k, k * 8, counts[k]));
  }

  start({a, b});
  EXPECT_EQ(cached(),
            (std::multiset<std::pair<char, std::string>>{{'f', "F1"}, {'f', "F2"}, {'f', "F5"}, {'v', "F5"}}));
  // The count includes variants: F1, F2, F5 and the variant of F5.
  EXPECT_EQ(HTCFs_CacheFiles(fs_), 4);
  // The collected container waits for the compactor, which empties it.
  const std::string finished = "Finished compacting " + a + ",";
  bool compacted = false;
  // Waits at most 1000 times 10 milliseconds, about ten seconds. Only the start of the line is
  // compared, up to the comma after the path.
  for (int i = 0; i < 1000 && !compacted; ++i) {
    for (const std::string& l : CollectPrinters::info()) compacted = compacted || l.rfind(finished, 0) == 0;
    if (!compacted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(compacted);
  HTCFs_LockInstance(fs_);
  EXPECT_EQ(fs_->compactCntrs, 0u);
  HTCFs_UnlockInstance(fs_);
  stop();

  auto kind = [](DeviceImage& image, uint16_t c, uint16_t s) { return static_cast<char>(image.header(c, s).kind); };
  // Kept records lose their orphan marks; dropped ones are free.
  for (uint16_t s : {2, 3, 4, 11, 12}) {
    HTCDiskHeader h = A.header(0, s);
    EXPECT_NE(h.kind, HTC_KIND_FREE) << s;
    EXPECT_FALSE(h.flags & HTC_F_ORPHAN) << s;
  }
  EXPECT_EQ(kind(B, 0, 7), 'e');
  EXPECT_FALSE(B.header(0, 7).flags & HTC_F_ORPHAN);
  // These are the records of F3, F4, F6 and F7. Slot 1 is in neither list, because the test does
  // not fix which device keeps F1.
  for (uint16_t s : {6, 7, 8, 9, 10, 13, 14}) EXPECT_EQ(kind(A, 0, s), 'x') << s;
  // The file record of F8 and all four of its extents.
  for (uint16_t s : {1, 2, 3, 4, 5}) EXPECT_EQ(kind(A, 1, s), 'x') << s;
  // Of the two records of F1 exactly one stays.
  EXPECT_EQ((kind(A, 0, 1) == 'f') + (kind(B, 0, 1) == 'f'), 1);
  EXPECT_EQ(A.header(1, 0).flags, HTC_CNTR_EMPTY);
}

TEST_F(DeviceCheck, ADeviceWhosePassOneFailsIsFormatted) {
  std::vector<std::string> paths = devices(1);
  std::vector<std::string> larger = devices(1, blocksFor(5));
  paths.push_back(larger[0]);
  start(paths);
  stop();
  DeviceImage image(paths[1]);
  HTCSuperBlock sb = image.readSuper();
  // Only the flag changes, so both devices go through the passes and the second one reaches the
  // reads that fail.
  image.writeSuper(sb.deviceId, sb.blockCount, sb.deviceCount, sb.lastMount, sb.extentSize, HTC_SB_IN_USE);
  {
    // Reads beyond the end of the smaller device belong to the larger one.
    storetest::TransferHook hook;
    const off_t limit = static_cast<off_t>(kThree) * kB;
    // Only reads fail; writes past the limit still succeed, so formatting can complete. The hook
    // lives in this block alone and is gone before the stop and the final reads.
    hook->fail = [limit](const storetest::Transfers::Call& c) { return !c.write && c.offset >= limit; };
    start(paths);
  }
  EXPECT_EQ(printed("Pass 1 on %s failed: Input/output error\n", paths[1]), 1u);
  EXPECT_EQ(printed("Finished formatting %s\n", paths[1]), 1u);
  // The failure stays with its own device: the smaller one completes all passes.
  EXPECT_EQ(printed("Finished pass 3 on %s\n", paths[0]), 1u);
  EXPECT_EQ(printed("Starting pass 2 on %s\n", paths[1]), 0u);
  // Three containers and five make eight, so the device formatted after its failure counts in
  // full.
  EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(8 * kC * kB / 1024));
  stop();
  for (const std::string& p : paths) EXPECT_EQ(DeviceImage(p).readSuper().flags, HTC_SB_CLEAN);
}

TEST_F(DeviceCheck, AMemoryTooSmallForTheCacheStillMakesAnInstance) {
  std::vector<std::string> paths = devices(1);
  // Both rows use the same file: the first start formats it, the second finds it cleanly stopped.
  // A memory of 0 is accepted like one that is merely too small.
  for (uint32_t memKB : {64u, 0u}) {
    CollectPrinters::clear();
    int e = -1;
    fs_ = storetest::diskInstance(paths, &e, memKB);
    ASSERT_EQ(e, 0) << memKB;
    std::vector<std::string> info = CollectPrinters::info();
    // Compares only the beginning of the warning, since the text after it is not of interest here,
    // and expects it once per instance.
    EXPECT_EQ(std::count_if(info.begin(), info.end(),
                            [](const std::string& l) { return l.rfind("WARNING: Cache is using ", 0) == 0; }),
              1);
    // With too little memory the header cache gets no blocks at all, while the data cache still
    // gets kC, and the instance comes online with that.
    EXPECT_EQ(fs_->hdrBlkCacheSize, 0u);
    EXPECT_EQ(fs_->dataBlkCacheSize, kC);
    HTCFs_WaitOnline(fs_, &e);
    EXPECT_EQ(e, 0);
    stop();
  }
}

}  // namespace

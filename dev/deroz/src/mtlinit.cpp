// DEROZ start-up, log-in and log-out, and the two platform settings.
#include <cctype>
#include <cstring>

#include "deroz.h"
#include "dosfs.h"
#include "env.h"
#include "intl.h"
#include "derozint.h"
#include "log.h"
#ifdef DEROZ_HAVE_STORE
#include "ms.h"
#endif

namespace {

// Runs log-in and log-out over two layers, the network driver and the message store, and keeps in
// a flag byte which of them were brought up. mtlLogin starts the driver first and the store
// second; mtlLogout reads the flags to decide what to take down and then clears them. The store is
// reached through a replaceable table of functions, the settings through a replaceable reader.
// Both platform settings stay 0 until mtlLoadPlatformSettings runs and are served from memory
// afterwards.
const char kSrc[] = "\\dev\\deroz\\src\\mtlinit.cpp";

uint8_t gLoginFlags = 0;
std::string gLoginName;
int16_t gInboxDrive = -1;
uint8_t gPlatformFlag = 0;
uint16_t gRebuildMode = 0;

#ifdef DEROZ_HAVE_STORE
StatusCode defaultStoreInit(uint16_t store, uint16_t flags) { return msInit(store, flags); }
StatusCode defaultStoreTerm() { return msTerm(); }
#else
StatusCode defaultStoreInit(uint16_t, uint16_t) { return 0; }
StatusCode defaultStoreTerm() { return 0; }
#endif
const char* defaultMailboxDir() { return envUserMailDir(); }
int16_t defaultCurrentDrive() { return int16_t(dos::getCurrentDrive()); }
const MtlStoreOps kDefaultStore = {defaultStoreInit, defaultStoreTerm, defaultMailboxDir, defaultCurrentDrive};
const MtlStoreOps* gStore = &kDefaultStore;

int32_t defaultSetting(uint16_t) { return 0; }
int32_t (*gSetting)(uint16_t) = defaultSetting;

// Drives count from 0: a path starting "C:" or "c:" gives 'c' - 'a' = 2. A null path or one
// without a drive falls back to the current drive, and a result outside 0 to 25 becomes -1.
int16_t inboxDriveOf(const char* path) {
  int16_t drive;
  if (path && path[0] && path[1] == ':')
    drive = int16_t(std::tolower(static_cast<unsigned char>(path[0])) - 'a');
  else
    drive = gStore->currentDrive ? gStore->currentDrive() : -1;
  return drive >= 0 && drive <= 25 ? drive : -1;
}

}  // namespace

// Keeps the pointer, not a copy, so the table must stay alive while it is set; null brings back
// the default. Single members may be null, since the code here tests each one before calling it.
void mtlSetStoreOps(const MtlStoreOps* ops) { gStore = ops ? ops : &kDefaultStore; }

const char* mtlMailboxDir() { return gStore->mailboxDir ? gStore->mailboxDir() : nullptr; }
void mtlSetSettingReader(int32_t (*getLong)(uint16_t)) { gSetting = getLong ? getLong : defaultSetting; }

StatusCode mtlInit() { return mtlDriverSetup(); }

// Nothing of DEROZ's own to release; the driver is told the run ends.
StatusCode mtlTerm() {
  mtlTermHook();
  return 0;
}

StatusCode mtlDriverLogin(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                          uint8_t flagByte) {
  // The new-mail poll timers run from the driver log-in on.
  if (StatusCode st = mtlStartPollTimers()) return st;
  return mtlDriverMtaInit(user, w1, w2, store, flags, flagByte);
}

StatusCode mtlLogin(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags) {
  if (!user) return logErrorAt(kSrc, __LINE__)(kMtlNoUser, "no user name");
  PStrByte name[256];
  // Byte 0 holds the length, so length + 1 bytes carry the whole name; the longest name, 255
  // characters, fills the buffer exactly.
  std::memcpy(name, user, size_t(user[0]) + 1);
  if (intlTranslateP(kIntlSetCp850, kIntlSetIso8859, name) != 0) {
    // Without a translation table the name is kept as given.
    std::memcpy(name, user, size_t(user[0]) + 1);
  }
  gLoginName.assign(reinterpret_cast<const char*>(name + 1), name[0]);
  gLoginFlags = 0;
  gInboxDrive = -1;
  // Bit 0 of flags skips the driver and logs in to the store alone.
  if (!(flags & 0x01)) {
    StatusCode st = mtlDriverLogin(user, w1, w2, store, flags, 1);
    if (st != 0 && mtlIsMessageError(st)) return st;
    // A session-level failure (no network) is tolerated.
    gLoginFlags |= kMtlLoggedDriver;
  }
  StatusCode storeStatus = gStore->init ? gStore->init(store, flags) : 0;
  // The driver flag stays set on this way out, so a later mtlLogout still takes the driver down.
  // The two accepted codes count as success but are still returned to the caller.
  if (storeStatus != 0 && storeStatus != kMtlStoreNew && storeStatus != kMtlStoreRebuilt) return storeStatus;
  gLoginFlags |= kMtlLoggedStore;
  gInboxDrive = inboxDriveOf(gStore->mailboxDir ? gStore->mailboxDir() : nullptr);
  return storeStatus;
}

// Brings up the driver alone and leaves the name, the store flag and the inbox drive untouched. A
// session-level failure sets the flag as in mtlLogin, but here its status is also returned.
StatusCode mtlDriverLoginAgain(const PStrByte* user) {
  if (!user) return logErrorAt(kSrc, __LINE__)(kMtlNoUser, "no user name");
  if (StatusCode st = mtlNetLoaded()) return st;
  StatusCode st = mtlDriverMtaInit(user, 0, 0, 0, 0, 1);
  if (st == 0 || !mtlIsMessageError(st)) gLoginFlags |= kMtlLoggedDriver;
  return st;
}

StatusCode mtlLogout() {
  StatusCode driverStatus = 0, storeStatus = 0;
  // The store is closed between the driver's two steps, and a failing step does not stop the later
  // ones.
  if (gLoginFlags & kMtlLoggedDriver) driverStatus = mtlDriverLogoutHook();
  if (gLoginFlags & kMtlLoggedStore) storeStatus = gStore->term ? gStore->term() : 0;
  if (gLoginFlags & kMtlLoggedDriver) {
    StatusCode st = mtlDriverMtaTerm();
    // A failure of the last driver step replaces an earlier one; at the end a driver error hides a
    // store error.
    if (st) driverStatus = st;
  }
  gLoginFlags = 0;
  return driverStatus ? driverStatus : storeStatus;
}

uint8_t mtlLoginFlags() { return gLoginFlags; }
int16_t mtlInboxDrive() { return gInboxDrive; }
std::string mtlLoginName() { return gLoginName; }

StatusCode mtlLoadPlatformSettings() {
  // Only the low 16 bits count: 0x10000 reads as 0.
  gPlatformFlag = (gSetting(0x4009) & 0xFFFF) != 0 ? 1 : 0;
  gRebuildMode = uint16_t(gSetting(0x4004) & 0xFFFF);
  return 0;
}

StatusCode mtlGetPlatformFlag(uint8_t* out) {
  *out = gPlatformFlag;
  return 0;
}

uint16_t mtlTextRebuildMode() { return gRebuildMode; }

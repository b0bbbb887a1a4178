// Helpers shared by the adapter's sources, the seams of the parts built
// later, and the tests' fresh start.
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "filsec.h"
#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

// Converts between length-prefixed and ordinary text, and holds the replaceable functions and
// once-per-run notices that other adapter sources rely on. The hooks start out with working
// defaults, so they can be called before anything is installed, and resetForTest puts them back.
const char kSrc[] = "\\dev\\pelko\\src\\pelkoutil.cpp";

std::set<std::string>& noticed() {
  static std::set<std::string> names;
  return names;
}

StatusCode defaultSetStamp(const std::array<uint8_t, 4>&) { return pelkoint::notBuilt("pmsFolderDbSetStamp"); }

// Re-opening the envelopes of open messages belongs to the network store's
// message part; with no message open there is nothing to re-open.
StatusCode defaultReopen() { return msgOpenCount() == 0 ? 0 : pelkoint::notBuilt("pmsReopenEnvelope"); }

pelkoint::RecoveryHooks gHooks{defaultSetStamp, defaultReopen};

uint8_t (*gSecureMode)() = filGetSecureMode;

}  // namespace

namespace pelkoint {

// The casts matter because tolower is undefined for negative char values.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The first byte is the length, so the text may hold zero bytes; null gives an empty string.
std::string fromPStr(const PStrByte* p) {
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

// No terminating zero is written; readers must go by the length byte.
void toPStr(std::string_view text, PStrByte out[256]) {
  const size_t n = text.size() < kPStrMax ? text.size() : kPStrMax;
  out[0] = static_cast<PStrByte>(n);
  std::memcpy(out + 1, text.data(), n);
}

StatusCode notBuilt(const char* routine) {
  // The insert succeeds only for a routine's first notice, so later calls return the code without
  // logging.
  if (noticed().insert(routine).second) logAt(kSrc, __LINE__)(1, nullptr, "%s: not built yet", routine);
  return kPkoNotBuilt;
}

void resetNotBuilt() { noticed().clear(); }

void setSecureModeSource(uint8_t (*source)()) { gSecureMode = source ? source : filGetSecureMode; }
uint8_t secureMode() { return gSecureMode(); }

// Each member falls back by itself, so a caller may replace one hook and leave the other null.
void setRecoveryHooks(const RecoveryHooks* hooks) {
  gHooks.folderDbSetStamp = hooks && hooks->folderDbSetStamp ? hooks->folderDbSetStamp : defaultSetStamp;
  gHooks.reopenCachedMessages = hooks && hooks->reopenCachedMessages ? hooks->reopenCachedMessages : defaultReopen;
}

const RecoveryHooks& recoveryHooks() { return gHooks; }

void resetForTest() {
  pkoState() = PkoSessionState{};
  pnamCacheTerm();
  resetTimeState();
  resetNotBuilt();
  setRecoveryHooks(nullptr);
  setSecureModeSource(nullptr);
  setOtherMailboxSource(nullptr);
  pnamBrowseReset();
  pmsPendingResetForTest();
}

}  // namespace pelkoint

// Private to dev/pelko: helpers shared by the adapter's sources and the
// seams that later parts of the adapter fill.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "pelko.h"

namespace pelkoint {

// ASCII case-insensitive equality, as names compare.
bool equalNoCase(std::string_view a, std::string_view b);

// A PStr's characters as text, and text into a PStr (cut at 255).
std::string fromPStr(const PStrByte* p);
void toPStr(std::string_view text, PStrByte out[256]);

// The membership test; *answered is set when the naming service gave its
// answer (member or not), clear when the test itself failed.
StatusCode testMembership(const char* list, const char* member, bool* answered);

// The mailbox name another user's directory profile names (the
// shared-mailbox part's lookup; null: the default, which is not built yet).
void setOtherMailboxSource(StatusCode (*source)(const std::string& user, std::string& mailbox));

// Whether a text holds a wildcard ('*' or '?').
inline bool hasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// Logs once per run "<routine>: not built yet" and returns 98.
StatusCode notBuilt(const char* routine);

// What session recovery needs of the parts of the network store that are
// built later. Defaults log "<routine>: not built yet" and give 98; the
// re-open answers 0 while no message is open.
struct RecoveryHooks {
  StatusCode (*folderDbSetStamp)(const std::array<uint8_t, 4>& stamp) = nullptr;
  StatusCode (*reopenCachedMessages)() = nullptr;
};

// The secure-mailbox mode (the file manager's by default; tests set their own).
void setSecureModeSource(uint8_t (*source)());
uint8_t secureMode();
void setRecoveryHooks(const RecoveryHooks* hooks);  // null: the defaults
const RecoveryHooks& recoveryHooks();

// A fresh start for tests: the session state, the time cache, the name
// cache and the once-per-run notices.
void resetForTest();
void resetTimeState();
void resetNotBuilt();

}  // namespace pelkoint

// The name cache's table: made empty, freed whole, and an entry's text and
// class replaced (a kind-2 pair refreshed); 82 when it is not cached.
StatusCode pnamCacheCreate();
StatusCode pnamCacheFreeAll();
StatusCode pnamCacheReplace(const NameCacheEntry& entry);

struct StoreOps;
namespace pelkoint {
// The network store's table for the store dispatch.
const StoreOps* networkStoreOps();
}  // namespace pelkoint

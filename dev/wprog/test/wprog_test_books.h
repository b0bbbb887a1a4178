// Test set-ups of the program start the core on a mail directory of their
// own, where no address books have been made yet: the directory step of
// their start-up makes the empty private and public books on its first
// start, as the demo does with the directory tool before the synchroniser.
#pragma once

#include "core.h"
#include "dir.h"

namespace wprogtest {

inline StatusCode dirInitMakingBooks() {
  for (int tries = 0; tries < 3; ++tries) {
    const StatusCode r = dirInit();
    if (r != kDirPrivateMissing && r != kDirPublicMissing) return r;
    if (const StatusCode made = dirCreate(r == kDirPrivateMissing ? 1 : 2, kDirDefaultBookSize)) return made;
  }
  return dirInit();
}

// After wprogInstallCore: the core's directory step makes missing books.
inline void makeBooksAtStart() { coreHooks().dirInit = dirInitMakingBooks; }

}  // namespace wprogtest

// The synchroniser's fuzz targets start alike: a scratch drive T as the
// configuration directory, the core services, the program's texts, no log.
#pragma once

#include <cstdlib>
#include <cstring>

#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "util_fuzz.h"
#include "vavuzo.h"

namespace fuzz {

inline void startSynchroniser() {
  mapScratchDrive('T');
  logSetEnabled(false);
  if (memInit() || lstInit() || filInit()) std::abort();
  vavuzoLoadTexts();
  vavuzoSetLogging(false);
  std::strcpy(vavuzoRun().options.configDir, "T:\\");
}

}  // namespace fuzz

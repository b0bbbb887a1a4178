// The directory-assistance names phase: the names of the network's
// directory-assistance database that match "Retrieve NCDA Pattern" go into
// the private address book, through a temporary QVD file that the directory
// administration library writes and reads back. The kinds chosen (names,
// aliases, lists) select what is exported; the import takes every kind the
// file holds. Whatever fails, the temporary file is deleted and a started
// library run is ended.
#include <cstring>
#include <string>

#include "fil.h"
#include "log.h"
#include "vavuzo.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\vavuzoncda.cpp";

constexpr uint16_t kKindNames = 1, kKindAliases = 2, kKindLists = 4, kKindsAll = 7;
constexpr uint16_t kRunOptions = 35;
constexpr StatusCode kNoTempName = 1161;

// Which defaults said "not built yet" in this run.
bool gSaid[6] = {};

StatusCode notBuilt(int which, const char* routine) {
  if (!gSaid[which]) {
    gSaid[which] = true;
    vavuzoPrint(1, "%s: not built yet", routine);
    logAt(kSrc, __LINE__)(1, nullptr, "%s: not built yet", routine);
  }
  return 98;
}

const VavuzoNamesOps kDefaults = {
    [](uint32_t* count) {
      *count = 0;
      return notBuilt(0, "dirCount");
    },
    [](uint32_t) { return notBuilt(1, "dauInit"); },
    [] { return StatusCode(0); },
    [](char* path, size_t size) {
      if (size) path[0] = '\0';
      return notBuilt(2, "dauTempName");
    },
    [](const uint8_t*, const char*, uint16_t, uint16_t) { return notBuilt(3, "dauNcdaToQvd"); },
    [](const char*) { return notBuilt(4, "dauQvdImport"); },
    [](uint16_t, uint16_t) {},
    [] {},
    [](uint32_t* ok, uint32_t* failed) { *ok = *failed = 0; },
};
VavuzoNamesOps gOps = kDefaults;

}  // namespace

void vavuzoSetNamesOps(const VavuzoNamesOps* ops) { gOps = ops ? *ops : kDefaults; }

StatusCode vavuzoGetNcdaNames() {
  SyncConfig& cfg = vavuzoConfig();
  const uint16_t kinds = static_cast<uint16_t>((cfg.ncdaNames ? kKindNames : 0) | (cfg.ncdaAliases ? kKindAliases : 0) |
                                               (cfg.ncdaLists ? kKindLists : 0));
  gOps.clearCounters();
  vavuzoRun().options.names = 0;  // the phase runs once
  vavuzoPrint(1, vavuzoText(kOmsnStat, 20));
  bool started = false;
  char temp[261] = {};
  StatusCode st = 0;
  uint32_t records = 0;
  if ((st = gOps.dirCount(&records)) == 0) {
    if ((st = gOps.dauInit(records)) == 0) started = true;
  }
  if (st) vavuzoPrint(1, vavuzoText(kOmsnXerr, 104), int{st});
  if (!st) {
    st = gOps.dauTempName(temp, sizeof temp);
    if (!st && !temp[0]) st = kNoTempName;
    if (st) {
      temp[0] = '\0';
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 104), int{st});
    }
  }
  if (!st) {
    uint8_t pattern[256];
    vavuzoToPStr(cfg.ncdaPattern, pattern);
    gOps.setRun(kRunOptions, kinds);
    if ((st = gOps.dauNcdaToQvd(pattern, temp, 0, kinds))) vavuzoPrint(1, vavuzoText(kOmsnXerr, 105), int{st});
  }
  if (!st) {
    gOps.setRun(kRunOptions, kKindsAll);
    if ((st = gOps.dauQvdImport(temp))) vavuzoPrint(1, vavuzoText(kOmsnXerr, 106), int{st});
  }
  if (!st) {
    if ((st = filDelete(temp))) vavuzoPrint(1, vavuzoText(kOmsnXerr, 107));
    temp[0] = '\0';
  }
  if (!st) {
    started = false;
    if ((st = gOps.dauEnd())) vavuzoPrint(1, vavuzoText(kOmsnXerr, 107));
  }
  if (!st) {
    uint32_t ok = 0, failed = 0;
    gOps.counters(&ok, &failed);
    vavuzoPrint(1, vavuzoText(kOmsnStat, 40));
    vavuzoPrint(1, vavuzoText(kOmsnStat, 38), static_cast<unsigned long>(ok));
    vavuzoPrint(1, vavuzoText(kOmsnStat, 39), static_cast<unsigned long>(failed));
    return 0;
  }
  vavuzoPrint(1, vavuzoText(kOmsnErr, 12));
  // Nothing stays behind: the temporary file and the library run.
  if (temp[0] && filExists(temp)) filDelete(temp);
  if (started) gOps.dauEnd();
  return st;
}

void vavuzoResetNamesSeams() {
  for (bool& s : gSaid) s = false;
}

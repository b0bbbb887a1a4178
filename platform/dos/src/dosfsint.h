// Private parts of the DOS file-system layer shared by its source files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dosfs.h"

namespace dos::internal {

enum class DeviceKind { None, Con, Nul, Printer, Serial };

// A DOS path after lookup.
struct Resolved {
    uint8_t drive = 0;                    // 0 = A
    std::vector<std::string> comps;       // components in their spelling on disk
    std::string host;                     // Linux path
    std::string hostDir;                  // Linux path of the containing directory
    bool exists = false;                  // the last component exists
    struct stat st {};                    // valid when exists
    DeviceKind device = DeviceKind::None; // the last component names a device
    std::string deviceName;               // LPT1, COM1, ... for printer/serial
    bool dirKnown = false;                // dirSt holds the containing directory's stat
    struct stat dirSt {};
};

// What a lookup must find.
enum class Want { Any, Directory };

// Looks a name up in a Linux directory: exact first, else the single entry
// that matches ignoring case.  0 found (*spelled and *stOut set), 2 none, 5
// ambiguous.  *dirOut receives the directory's stat when the lookup took it
// (*dirKnown is then set).
uint16_t lookup(const std::string& dir, const std::string& name, std::string* spelled, struct stat* stOut,
                struct stat* dirOut = nullptr, bool* dirKnown = nullptr);

// Resolves a DOS path.  The directories on the way must exist (3); the last
// component need not.  0 or a DOS error; the extended error is not set here.
// lastSpelled: the last component is found only as spelled (no other
// spelling of it is looked for).
uint16_t resolve(const char* path, Resolved* out, bool lastSpelled = false);

// Linux directory of a drive's current directory; empty when the drive is not mapped.
std::string driveRoot(uint8_t drive);

// Records the outcome of a call as the extended error and returns it.
uint16_t fail(uint16_t code, bool outOfResource = false);
uint16_t ok();

// Ensures the maps are read ($OMAIL_DRIVES, $OMAIL_DEVICES) on first use.
void ensureInit();

// DOS attribute byte of an existing entry.
uint8_t attributesOf(const std::string& host, const struct stat& st);

// Expands an 8.3 name or pattern to its 11-character blank-padded form; false
// when the text is not 8.3 shaped.
bool expandName(const char* name, char out[11]);
bool isValidComponent(const std::string& comp, bool allowWild);

// Local time conversions of the layer's zone.
bool zoneSet();
int32_t zoneWest();
// A moment's local wall-clock time and back, by the local-time rules or the
// fixed zone; false when neither is set (the host's local time applies).
bool utcToLocal(time_t t, time_t* local);
bool localToUtc(time_t local, time_t* t);
bool hostTimeToDos(time_t t, uint16_t* date, uint16_t* time);
bool dosToHostTime(uint16_t date, uint16_t time, time_t* out);

// True when another open of this file (in this or another process) holds it
// under a sharing mode; then it may not be deleted or replaced.
bool openUnderSharing(const struct stat& st, const std::string& host);

}  // namespace dos::internal

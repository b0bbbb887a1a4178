// ZADUZEVE's run: its text tables and options, the chain of core
// libraries, the mail session, the copy of every network folder into the
// store and the emptying of the network mailbox afterwards.
#include "prgimppk.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "deroz.h"
#include "dpmi.h"
#include "env.h"
#include "log.h"
#include "mem.h"
#include "mtlpack.h"
#include "pelko.h"
#include "pko.h"
#include "rsc.h"
#include "wincon.h"
#include "zavurav.h"

namespace {

// Copies a user's network mailbox into the local store and, on request, empties the network side.
// ipkMain loads the text tables, turns the options into flags in the shared gState, starts the
// core libraries level by level and opens the mail session. Message import, address book import
// and the two emptying steps follow in that order, each while the status is still 0. Ids of copied
// messages collect in gState.imported, and after an import ipkEmptyFolder deletes by that set, so
// the order must not change. ipkExit takes down what the start reached, even after a failure.
const char kSrc[] = "\\dev\\wprog\\src\\prgimppk.cpp";
const char kResourceFile[] = "OMAILUTL.RSC";
// The number of texts in the six tables together. ipkLoadTables refuses any other sum, so adding
// or removing a text means changing this too.
constexpr uint16_t kTableTotal = 39;
constexpr StatusCode kDstUnreadable = 1574;
// The order must match the IpkTable values: a table is loaded by its position here and looked up
// by its enum value.
const char* const kTableNames[kIpkTableCount] = {"IMPLKERR", "IMPLKCPY", "IMPLKHLP",
                                                  "IMPLKPRM", "IMPLKKWD", "IMPLKMEM"};

// Attributes set from a message's status character.
constexpr AttrNumber kAttrReceipt = 10, kAttrRead = 20, kAttr25 = 25, kAttr27 = 27, kAttr47 = 47;
// Built-in store folders the messages are filed in.
constexpr FolderId kFolderWastebasket = 3, kFolderRead = 4, kFolderSent = 5;

// Start-up steps, counted so that a failed start takes down what it reached.
enum Level : int16_t {
  // The values run from 1 to 15 in the order of ipkStartLibraries, and 0 means nothing is up. A
  // new step has to take the same place here and there, because ipkStopLibraries compares levels
  // with <.
  kLvMem = 1, kLvFil, kLvRsc, kLvIntl, kLvMtl, kLvEnv, kLvFilSec, kLvTdb, kLvLst, kLvNmt, kLvTm, kLvRdb,
  kLvAttr, kLvDir, kLvLogin
};

IpkState gState;
// Replacements for console output, console input and the folder count; a null member falls back to
// the default function.
IpkSeams gSeams;

void defaultWrite(const char* text, size_t length) { win::ConsoleWrite(stdout, text, length); }
bool defaultReadLine(std::string* line) { return win::ConsoleReadLine(stdin, *line); }
StatusCode defaultFolderCount(FolderRef folder, uint32_t* count) {
  *count = 0;
  FolderInfo info;
  if (StatusCode st = fdrGetInfo(folder, &info)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  *count = info.messageCount;
  return 0;
}

const char* kwd(uint16_t n) { return ipkText(kIpkKwd, n); }
const char* err(uint16_t n) { return ipkText(kIpkErr, n); }
const char* prm(uint16_t n) { return ipkText(kIpkPrm, n); }

void toPStr(const std::string& text, PStrByte* out) {
  const size_t n = text.size() < kPStrMax ? text.size() : kPStrMax;
  out[0] = static_cast<PStrByte>(n);
  if (n) std::memcpy(out + 1, text.data(), n);
}
std::string fromPStr(const PStrByte* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Logs the raw network result and hands back the status it is mapped to, so a caller can log and
// return in one statement.
StatusCode logLine(StatusCode status, int line, const char* what, int raw) {
  logAt(kSrc, line)(1, nullptr, "ZadUzeve %s %d", what, raw);
  return logErrorAt(kSrc, line)(status, nullptr);
}

// The statuses that end the whole message import.
bool endsImport(StatusCode st) {
  // ipkImportFolder stops on kIpkFolderFull and kIpkBadClass as well; a failure with another
  // status costs just the one message.
  return st == 28 || st == 1152 || st == 1160 || st == 1169 || st == kIpkMailUnreachable || st == kIpkNotLoggedIn;
}

// The subject of a network message, for the texts that name it ("" when
// the envelope cannot be read).
std::string messageTitle(const std::string& folder, const std::string& id) {
  const IpkState& s = gState;
  pko::ClassicEnvelope env{};
  // When the envelope cannot be read the id stands in for the subject, so the texts still name the
  // message.
  if (pko::PkoGetMailEnvelope(s.session, s.mailbox, folder, id, env) != pko::kOk) return id;
  pko::PkoReleaseMailEnvelope(s.session, id);
  const char* p = reinterpret_cast<const char*>(env.data() + 128);
  // The subject field may fill its 64 bytes without a terminator, hence strnlen.
  return std::string(p, strnlen(p, 64));
}

bool sameFolderName(const std::string& a, const std::string& b) { return a == b; }

// One page of a folder's messages.
StatusCode listMessages(const std::string& folder, uint16_t start, std::vector<pko::MsgListEntry>& out,
                        uint16_t* count, uint16_t* more) {
  const IpkState& s = gState;
  uint16_t n = 0, continuation = 0;
  const pko::Result r =
      pko::PkoListMailMsgs(s.session, s.mailbox, folder, out, start, kIpkPage, n, continuation, 1);
  // Past this check the reported count is capped at the entries really delivered, so callers can
  // index the page up to *count.
  if (r != pko::kOk) return logLine(kIpkMailUnreachable, __LINE__, "PkoListMailMsgs", r);
  *count = n < out.size() ? n : static_cast<uint16_t>(out.size());
  *more = continuation;
  return 0;
}

// Calls fn for every network folder, a page of 10 at a time.
template <typename Fn>
StatusCode eachFolder(Fn fn) {
  // A status other than 0 from fn ends the walk and is returned. start is a position in the
  // network's list, so fn must not add or remove folders.
  const IpkState& s = gState;
  uint16_t start = 0;
  for (;;) {
    std::vector<pko::FolderEntry> page;
    uint16_t count = 0, total = 0;
    const pko::Result r = pko::PkoListMailFolders(s.session, s.mailbox, page, start, kIpkPage, count, total);
    if (r != pko::kOk) return logLine(kIpkMailUnreachable, __LINE__, "PkoListMailFolders", r);
    if (count > page.size()) count = static_cast<uint16_t>(page.size());
    if (count == 0) return 0;
    for (uint16_t i = 0; i < count; ++i)
      if (StatusCode st = fn(page[i])) return st;
    start = static_cast<uint16_t>(start + count);
    // A short page is the last one. 23 folders come as 10, 10 and 3; 20 folders take a third
    // request, which returns none and ends the loop above.
    if (count < kIpkPage) return 0;
  }
}

}  // namespace

IpkState& ipkState() { return gState; }
// The seams are not part of the state and survive a reset.
void ipkResetState() { gState = IpkState(); }

// Null puts the default functions back.
void ipkSetSeams(const IpkSeams* seams) { gSeams = seams ? *seams : IpkSeams(); }

const char* ipkText(IpkTable table, uint16_t n) {
  const IpkState& s = gState;
  // A missing table or text gives "" rather than null, so callers can print the result or look at
  // its first character unchecked, even before the tables are loaded.
  if (table >= kIpkTableCount || !s.tables[table] || n >= s.counts[table] || !s.tables[table][n]) return "";
  return s.tables[table][n];
}

void ipkPrint(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf reports the length it wanted, not what it stored: a text of 3000 characters is
  // written as its first 2047.
  const size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  (gSeams.write ? gSeams.write : defaultWrite)(buffer, length);
}

bool ipkAskYes() {
  std::string line;
  if (!(gSeams.readLine ? gSeams.readLine : defaultReadLine)(&line)) return false;  // end of input: no
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::string word;
  while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && word.size() < 255) word += line[i++];
  // Only the first letter counts, and only the answer is upper-cased, so the keyword must start
  // with a capital. With "Y" there, "  yes please" is a yes; an empty line or an empty keyword is
  // a no.
  const char* yes = kwd(0);
  return !word.empty() && yes[0] && std::toupper(static_cast<unsigned char>(word[0])) == yes[0];
}

// ---- tables and options --------------------------------------------------------------------

bool ipkLoadTables() {
  IpkState& s = gState;
  if (s.tablesLoaded) return true;
  uint32_t total = 0;
  for (int t = 0; t < kIpkTableCount; ++t) {
    uint16_t count = 0;
    s.tables[t] = zavuravLoadTable(kTableNames[t], &count);
    // A table that failed to load counts as empty, which makes the total below come out wrong and
    // the load fail.
    s.counts[t] = s.tables[t] ? count : 0;
    total += s.counts[t];
  }
  if (total != kTableTotal) {
    // The error table may itself be the one that failed, so its text is printed only when it is
    // there.
    if (s.counts[kIpkErr] > 1) ipkPrint("%s", err(1));
    return false;
  }
  s.tablesLoaded = 1;
  return true;
}

StatusCode ipkParseOptions(int argc, char** argv) {
  IpkState& s = gState;
  // The other flags are not cleared here; ipkMain resets the whole state before parsing.
  s.importMessages = s.importAddressBook = s.rearrange = 0;
  if (argc < 2) {
    s.importMessages = s.importAddressBook = s.rearrange = 1;
    return 0;
  }
  // Each of -M, -D and -R is on when chosen, or by a default that later
  // choices may drop again.
  bool chosenM = false, chosenD = false, chosenR = false;
  // Defaults belong to options that say nothing about what to import, and they are settled in the
  // order given. "-Q -M" imports messages only: -Q turns the three defaults on, then -M chooses
  // itself and drops the other two.
  bool defaultM = false, defaultD = false, defaultR = false;
  auto defaultsOn = [&] { defaultM = defaultD = defaultR = true; };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg || arg[0] != '-') return kIpkBadParameters;
    switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
      case 'M': chosenM = true; defaultD = defaultR = false; break;
      case 'D': chosenD = true; defaultM = defaultR = false; break;
      case 'A': chosenM = chosenD = true; defaultR = false; break;
      case 'R': chosenR = true; defaultM = defaultD = false; break;
      case 'P': s.emptyMailbox = 1; defaultM = defaultD = defaultR = false; break;
      case 'F': s.emptyAddressBook = 1; defaultM = defaultD = defaultR = false; break;
      case 'Q': s.quiet = 1; defaultsOn(); break;
      case '#': s.memoryReport = 1; defaultsOn(); break;
      case 'E': {
        // The directory may be attached to the letter or be the next argument, which then must not
        // start with '-'.
        const char* path = arg + 2;
        if (!*path) {
          if (i + 1 >= argc || argv[i + 1][0] == '-') return kIpkBadParameters;
          path = argv[++i];
        }
        std::snprintf(s.productDir, sizeof s.productDir, "%s", path);
        if (!chosenM && !chosenD) defaultsOn();
        break;
      }
      case '?':
      // Parsing goes on after a help request, so a bad option further along still turns the call
      // into an error.
      case 'H': s.help = 1; break;
      default: return kIpkBadParameters;
    }
  }
  s.importMessages = chosenM || defaultM;
  s.importAddressBook = chosenD || defaultD;
  s.rearrange = chosenR || defaultR;
  // -R alone ends here: it only changes where imported messages are filed, so without an import
  // there is nothing to do.
  if (!s.importMessages && !s.importAddressBook && !s.emptyMailbox && !s.emptyAddressBook && !s.help)
    return kIpkBadParameters;
  return 0;
}

void ipkShowHelp() {
  ipkPrint("%s", ipkText(kIpkHlp, 0));
  ipkPrint("%s", ipkText(kIpkHlp, 1));
}
void ipkShowBanner() { ipkPrint("%s", ipkText(kIpkCpy, 0)); }

void ipkReportStatus(StatusCode status) {
  switch (status) {
    case 0: ipkPrint("%s", err(0)); break;
    case kIpkBadParameters: ipkPrint("%s", err(2)); break;
    case 1351: ipkPrint("%s", err(3)); break;
    case 1218: ipkPrint("%s", err(4)); break;
    case 1216: ipkPrint("%s", err(5)); break;
    case 1215: ipkPrint("%s", err(6)); break;
    case 1214: ipkPrint("%s", err(7)); break;
    default: corePrintError(status, nullptr);
  }
}

// ---- start-up and shut-down -----------------------------------------------------------------

void ipkOpenResources(PStrByte user[256]) {
  // The name comes from the environment variable that a string resource names, or from the
  // network. An empty result means neither gave one.
  user[0] = 0;
  std::vector<uint8_t> bytes;
  if (rscCopyResource("CSTR", kIpkUserVariable, &bytes) == 0 && !bytes.empty()) {
    const std::string variable(reinterpret_cast<const char*>(bytes.data()),
                               strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    rscReleaseResource("CSTR", kIpkUserVariable);
    const char* value = variable.empty() ? nullptr : std::getenv(variable.c_str());
    if (value) toPStr(value, user);
  }
  // The network's user replaces the variable's when the variable gave none or the platform code is
  // 2. If the network then cannot tell, the name is cleared, even one the variable had given.
  if (mtlNetLoaded() != 0 && (user[0] == 0 || mtlGetPlatformCode() == 2)) {
    PStrByte current[256] = {};
    if (mtlGetUser(current) == 0)
      std::memcpy(user, current, static_cast<size_t>(current[0]) + 1);
    else
      user[0] = 0;
  }
}

StatusCode ipkStartLibraries() {
  IpkState& s = gState;
  CoreHooks& h = coreHooks();
  // A hook that is not set counts as a step that succeeded.
  auto call = [](StatusCode (*fn)()) { return fn ? fn() : StatusCode{0}; };
  auto fail = [](StatusCode st, const char* text) {
    ipkPrint("%s", text);
    return st;
  };
  StatusCode st = 0;
  // The level rises only after a step has succeeded, and a failed step returns without undoing
  // anything. ipkExit then takes down the levels reached, so a caller must run it after a failure
  // too.
  s.level = 0;
  if (h.netDetect) h.netDetect();
  if ((st = call(h.memInit))) return fail(st, "Error initializing the memory manager\n");
  s.level = kLvMem;
  if ((st = call(h.envInitProgramDir))) return fail(st, "Error looking for OMAIL program directory\n");
  if ((st = call(h.filInit))) return fail(st, "Error initializing the file module\n");
  s.level = kLvFil;
  if ((st = call(h.rscInit))) return fail(st, "Error initializing the resource manager\n");
  char path[300];
  // Needs the program directory found above, which is why that step comes before the resource
  // file.
  std::snprintf(path, sizeof path, "%s%s", h.programDir ? h.programDir() : "", kResourceFile);
  if (h.rscOpenFile && (st = h.rscOpenFile(path, &s.resourceFile))) return fail(st, "Error opening resource file\n");
  // Raised after the file is open, not after rscInit, because closing at this level uses
  // s.resourceFile.
  s.level = kLvRsc;
  if ((st = call(h.intlInit))) return fail(st, "Error initializing the international utilities\n");
  s.level = kLvIntl;
  if ((st = call(h.mtlInit))) return fail(st, "Error initializing DEROZ\n");
  s.level = kLvMtl;
  // Set before envInit and the configuration files, so that they are looked for in the directory
  // given with -E.
  if (s.productDir[0]) envSetUserDirOverride(s.productDir);
  PStrByte user[256] = {};
  // Needs both the resource file and the mtl level, since the name may come from either.
  ipkOpenResources(user);
  if (h.envInit && (st = h.envInit(user, 0))) return fail(st, "Error looking for OMAIL environment variable\n");
  s.level = kLvEnv;
  if ((st = call(h.envReadConfigFiles))) return fail(st, "Error reading .INI/.CFG files\n");
  if (h.filSecInit && (st = h.filSecInit(false))) return corePrintError(st, nullptr);
  s.level = kLvFilSec;
  if ((st = call(h.tdbInit))) return fail(st, "Error initializing the tiny database\n");
  s.level = kLvTdb;
  if ((st = call(h.lstInit))) return fail(st, "Error initializing the list manager\n");
  s.level = kLvLst;
  if (h.nmtInit && (st = h.nmtInit(1))) return fail(st, "Error initializing the name table\n");
  s.level = kLvNmt;
  if ((st = call(h.tmInit))) return fail(st, "Error initializing date/time handling\n");
  s.level = kLvTm;
  // kDstUnreadable is let through; the run goes on without those rules.
  if ((st = call(h.tmLoadDstFile)) && st != kDstUnreadable)
    return fail(st, "Error loading daylight savings time rules\n");
  const char* rdb = h.ruleDatabasePath ? h.ruleDatabasePath() : "";
  // The rule database is created only when its file is missing, and then opened like an existing
  // one. Without a filExists hook the creation is skipped.
  if (h.filExists && !h.filExists(rdb ? rdb : "") && (st = call(h.rdbCreate)))
    return fail(st, "Error creating the rule database\n");
  if ((st = call(h.rdbOpen))) return fail(st, "Error initializing the rule database\n");
  s.level = kLvRdb;
  if (h.attrInit && (st = h.attrInit(1))) {
    // The attribute table is built again when it cannot be loaded.
    if ((st = call(h.attrBuildTable))) return fail(st, "Error initializing the attribute manager\n");
  }
  s.level = kLvAttr;
  if ((st = call(h.dirInit))) return fail(st, "Error initializing the directory manager\n");
  s.level = kLvDir;
  if (h.mtlLogin && (st = h.mtlLogin(user, 0, 0, 0))) return st;
  s.level = kLvLogin;
  s.librariesUp = 1;
  return 0;
}

void ipkStopLibraries() {
  IpkState& s = gState;
  CoreHooks& h = coreHooks();
  // Runs a closing step only if the start got that far. A failure is printed and the remaining
  // steps still run.
  auto take = [&](int16_t level, StatusCode (*fn)(), const char* text) {
    if (s.level < level || !fn) return;
    if (StatusCode st = fn()) corePrintError(st, "%s", text);
  };
  // Steps go from the highest level down, so a library is closed before those started ahead of it.
  // The file, environment and time levels have no closing step here.
  take(kLvLogin, h.mtlLogout, "Logging out from DEROZ");
  take(kLvDir, h.dirTerm, "Shutting down directory services");
  take(kLvAttr, h.attrTerm, "Shutting down the attribute manager");
  take(kLvRdb, h.rdbClose, "Shutting down the rule database");
  take(kLvNmt, h.nmtTerm, "Shutting down the name table");
  take(kLvLst, h.lstTerm, "Shutting down the list manager");
  take(kLvTdb, h.tdbTerm, "Shutting down the tiny database");
  take(kLvFilSec, h.filSecTerm, "Shutting down secure mailbox support");
  take(kLvMtl, h.mtlTerm, "Shutting down DEROZ");
  if (s.level >= kLvIntl && h.intlReset) h.intlReset();
  if (s.level >= kLvRsc && h.rscCloseFile) {
    if (StatusCode st = h.rscCloseFile(s.resourceFile)) corePrintError(st, "Closing resource file %s", kResourceFile);
  }
  take(kLvMem, h.memShutdown, "Shutting down the memory manager");
  // With the level back at 0 a second call does nothing.
  s.level = 0;
  s.librariesUp = 0;
}

StatusCode ipkStart() {
  IpkState& s = gState;
  // The memory check: the least conventional memory, and the least total of
  // conventional and expanded memory.
  const unsigned long leastConventional = std::strtoul(ipkText(kIpkMem, 0), nullptr, 10);
  const unsigned long leastTotal = std::strtoul(ipkText(kIpkMem, 1), nullptr, 10);
  uint32_t conventional = 0, total = 0, ems = 0, emsTotal = 0;
  uint8_t major = 0, minor = 0;
  // The machine reports the conventional memory below 640K (BIOS 12h) but
  // no free part of it: that size is what the tool may count on.
  if (!dpmiConventionalMemory(&conventional, &total)) total = 0;
  conventional = total;
  if (!dpmiEmsQuery(&major, &minor, &ems, &emsTotal)) ems = 0;
  // Equal limits mean expanded memory cannot make a difference, so conventional memory alone is
  // tested and the message names one figure. Otherwise both limits must be met, the total with
  // expanded memory added.
  if (leastConventional == leastTotal) {
    if (conventional < leastConventional) {
      ipkPrint(ipkText(kIpkMem, 3), leastConventional);
      // Status 1 with the level still 0 tells ipkMain that the reason has already been printed.
      return 1;
    }
  } else if (conventional < leastConventional || static_cast<unsigned long>(conventional) + ems < leastTotal) {
    ipkPrint(ipkText(kIpkMem, 2), leastTotal, leastConventional);
    return 1;
  }
  if (StatusCode st = ipkStartLibraries()) return st;
  PStrByte name[256] = {};
  if (StatusCode st = pkoInitCheck(name)) return st;
  pnamExpandName(name);
  // Read after pnamExpandName, which works on the name in place.
  s.mailbox = fromPStr(name);
  PStrByte service[256] = {};
  if (StatusCode st = pinstall_checkprof(s.mailbox.c_str(), service)) return st;
  s.mailService = fromPStr(service);
  uint16_t revision = 0, session = 0;
  pko::Result r = pko::PkoStartMailSession(s.mailbox, s.mailService, revision, session);
  if (r != pko::kOk) return logLine(kIpkMailUnreachable, __LINE__, "PkoStartMailSession", r);
  s.session = session;
  // Set as soon as the session exists, so that ipkExit ends it even if one of the steps below
  // fails.
  s.sessionStarted = 1;
  PkoSessionState& p = pkoState();
  uint32_t seconds = 0;
  int16_t zone = 0;
  std::string zoneName;
  r = pko::PkoGetTime(seconds, zone, zoneName);
  if (r != pko::kOk) return logLine(kIpkNotLoggedIn, __LINE__, "PkoGetTime", r);
  // The shared session state is filled in only after the time request has succeeded. The address
  // book calls take their login from savedLogin, so they need a completed start.
  p.zoneMinutes = zone;
  p.zoneName = zoneName;
  p.session = session;
  p.mailRevision = revision;
  p.savedLogin = s.mailbox;
  p.driverPresent = p.apiReady = p.mailAlive = true;
  return pnamCacheInit();
}

int ipkExit() {
  IpkState& s = gState;
  // Measured first, while the memory manager is still up.
  if (s.memoryReport && !s.quiet) {
    uint32_t used = 0;
    memFreeSpace(2, &used, nullptr, nullptr, nullptr, nullptr);
    ipkPrint(ipkText(kIpkMem, 4), static_cast<unsigned long>(used));
  }
  // What leans on the libraries goes before them.
  pnamCacheTerm();
  if (s.sessionStarted) pko::PkoEndMailSession(s.session);
  s.sessionStarted = 0;
  pkoState().mailAlive = false;
  if (s.level >= kLvMtl) mtlJournalEnd();
  // The level is tested as well because a failed start leaves librariesUp at 0 with some libraries
  // running.
  if (s.librariesUp || s.level) ipkStopLibraries();
  return 0;
}

int ipkMain(int argc, char** argv) {
  ipkResetState();
  IpkState& s = gState;
  // Nothing is reported here: without the tables the status texts are missing too.
  if (!ipkLoadTables()) return 1;
  StatusCode st = ipkParseOptions(argc, argv);
  if (st == 0 && s.help) {
    // Help is answered before the memory check and the libraries, so it works on a machine where
    // the start would fail.
    ipkShowHelp();
    return 0;
  }
  if (st == 0) {
    st = ipkStart();
    if (st == 1 && !s.level) return 1;  // the memory check said why
    if (st == 0) {
      if (!s.quiet) ipkShowBanner();
      if (s.importMessages) {
        if (!s.quiet) ipkPrint("%s", prm(2));
        st = ipkImportMailbox();
      }
      if (st == 0 && s.importAddressBook) {
        if (!s.quiet) ipkPrint("%s", prm(4));
        st = ipkImportAddressBook(nullptr, nullptr);
        if (st == 0 && !s.quiet) ipkPrint("%s", prm(5));
      }
      // Emptying waits for both imports to return 0. Single messages that failed do not change the
      // status; they are protected by being absent from the imported set.
      if (st == 0 && s.emptyMailbox) st = ipkEmptyMailbox();
      if (st == 0 && s.emptyAddressBook) st = ipkEmptyAddressBook();
    }
    // Runs after a failed start as well, which has only partly come up.
    ipkExit();
  }
  // Bad parameters come straight here, with nothing started and nothing to stop.
  if (!s.quiet) ipkReportStatus(st);
  return st;
}

// ---- the mailbox ------------------------------------------------------------------------------

StatusCode ipkImportMailbox() {
  // Changes what emptying means. With it set, only messages in s.imported are deleted; in a run
  // without message import the mailbox is emptied whole.
  gState.mailboxImported = 1;
  return eachFolder([](const pko::FolderEntry& f) {
    ipkPrint("\n");
    return ipkImportFolder(f.shortName, f.messages);
  });
}

StatusCode ipkImportFolder(const std::string& folder, uint32_t total) {
  IpkState& s = gState;
  uint16_t start = 0;
  for (;;) {
    std::vector<pko::MsgListEntry> page;
    uint16_t count = 0, more = 0;
    if (StatusCode st = listMessages(folder, start, page, &count, &more)) return st;
    if (start == 0 && count == 0) {
      // An empty network folder is still made in the store.
      if (!s.quiet) ipkPrint(prm(3), folder.c_str(), 0, 0);
      FolderRef ref;
      // Status '4' and no rearranging select the plain lookup by name, free of the redirections
      // for '2' and '3'.
      return ipkFindOrCreateFolder(folder, '4', &ref, false);
    }
    // Used for the progress text alone. If 12 messages were announced but the page at 10 brings 5,
    // the total becomes 15, and the counter does not run past it.
    if (total < static_cast<uint32_t>(start) + count) total = static_cast<uint32_t>(start) + count;
    for (uint16_t i = 0; i < count; ++i) {
      const pko::MsgListEntry& e = page[i];
      if (!s.quiet) ipkPrint(prm(3), folder.c_str(), start + i + 1, static_cast<int>(total));
      // Fetched ahead for class 'S' because ipkImportMessage decides by it how to read the
      // message. For the other classes the title is looked up only when a failure has to be
      // reported.
      const std::string title = e.msgClass == 'S' ? messageTitle(folder, e.id) : std::string();
      const StatusCode st = ipkImportMessage(folder, e.id, e.msgClass, e.kind, title);
      if (st == 0) {
        // Recorded only after the message is closed in the store; this entry is what later permits
        // its deletion on the network.
        s.imported.insert(e.id);
        continue;
      }
      if (endsImport(st) || st == kIpkFolderFull || st == kIpkBadClass) return st;
      ++s.failedMessages;
      if (!s.quiet) ipkPrint(err(8), (title.empty() ? messageTitle(folder, e.id) : title).c_str(), st);
    }
    start = static_cast<uint16_t>(start + count);
    // Either sign of the end will do: a short page, or no continuation reported.
    if (count < kIpkPage || !more) return 0;
  }
}

StatusCode ipkFindOrCreateFolder(const std::string& netFolder, char status, FolderRef* out, bool rearrange) {
  *out = FolderRef();
  // When rearranging, the status outweighs the network folder: '3' goes to the sent folder and '2'
  // to the read one, and no folder is created for them.
  if (rearrange && status == '3') {
    out->id = kFolderSent;
    return 0;
  }
  if (rearrange && status == '2') {
    out->id = kFolderRead;
    return 0;
  }
  // The network's own folder names are compared exactly: "GENERAL" is a
  // folder of the user's, not the inbox.
  if (sameFolderName(netFolder, kwd(2))) {
    out->id = kFolderInbox;
    return 0;
  }
  if (sameFolderName(netFolder, kwd(3))) {
    out->id = kFolderWastebasket;
    return 0;
  }
  PStrByte name[256];
  toPStr(netFolder, name);
  if (fdrFindByName(name, out) != 0) {
    FolderHandle created = nullptr;
    if (StatusCode st = fdrCreate(name, &created)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    StatusCode st = fdrGetId(created, out);
    // Released before the status is tested, so a failed fdrGetId does not leak the handle.
    fdrRelease(created);
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  // Applies without rearranging too: a message with status '2' is not filed in the outbox, where a
  // folder name may have led.
  if (status == '2' && out->id == kFolderOutbox) out->id = kFolderRead;
  return 0;
}

StatusCode ipkImportMessage(const std::string& folder, const std::string& id, char msgClass, char status,
                            const std::string& title) {
  IpkState& s = gState;
  FolderRef ref;
  if (StatusCode st = ipkFindOrCreateFolder(folder, status, &ref, s.rearrange != 0)) return st;
  FolderHandle fh = nullptr;
  if (StatusCode st = fdrGetHandle(ref, &fh)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  uint32_t held = 0;
  StatusCode st = (gSeams.folderCount ? gSeams.folderCount : defaultFolderCount)(ref, &held);
  // Tested before a message is created, so a full folder leaves nothing to clean up. The status
  // ends the import, not just this message.
  if (st == 0 && held > kIpkFolderMax) {
    if (!s.quiet) {
      PStrByte name[256] = {};
      fdrGetName(fh, name);
      ipkPrint(err(9), fromPStr(name).c_str());
    }
    st = logErrorAt(kSrc, __LINE__)(kIpkFolderFull, nullptr);
  }
  MsgHandle msg = nullptr;
  if (st == 0) {
    // The message is created in its folder first and filled in place; the end of the method then
    // keeps or deletes it.
    MsgId local;
    if ((st = msgCreateInFolder(ref, &msg, &local))) st = logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  if (st == 0) {
    switch (msgClass) {
      case 'M':
      case 'R':
        st = pkorecvMessage(id, folder, msg);
        if (st == 0 && msgClass == 'M') {
          const StatusCode unpacked = mtlUnpack(msg);
          // Other results of unpacking are ignored and the message stays as it was received.
          if (pkoIsMessageError(unpacked)) st = unpacked;
        }
        break;
      case 'S':
        // A report titled as undelivered mail is read as an ordinary message.
        st = title == kwd(4) ? pkorecvMessage(id, folder, msg) : pkorecvStatusReport(id, folder, msg);
        break;
      case 'U': st = pkorecvNonDelivery(id, folder, msg); break;
      default:
        logAt(kSrc, __LINE__)(1, nullptr, "ZadUzeve Bad Msg Type encountered %c", msgClass);
        if (!s.quiet) ipkPrint("%s", err(10));
        st = logErrorAt(kSrc, __LINE__)(kIpkBadClass, nullptr);
    }
  }
  if (st == 0) {
    // Runs after the receive step so that these values replace what it may have set. Each call
    // depends on the one before it having succeeded, and an unlisted status character leaves the
    // attributes alone.
    switch (status) {
      case '1': st = msgSetReplaceTrue(msg, kAttr47); break;
      case '2':
        st = msgSetReplaceTrue(msg, kAttr25);
        if (st == 0) st = msgSetReplaceTrue(msg, kAttrRead);
        if (st == 0) st = msgSetReplaceFalse(msg, kAttr27);
        break;
      case '3':
        st = msgSetReplaceTrue(msg, kAttrRead);
        if (st == 0) st = msgSetReplaceFalse(msg, kAttrReceipt);
        break;
      case '4':
        st = msgSetReplaceTrue(msg, kAttrRead);
        if (st == 0) st = msgSetReplaceFalse(msg, kAttrReceipt);
        if (st == 0) st = msgSetReplaceTrue(msg, kAttr47);
        break;
      default: break;
    }
    if (st) st = logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  if (msg) {
    if (st == 0) {
      if ((st = msgClose(msg))) st = logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    } else {
      // A message that failed part way is removed instead of staying half filled. The result of
      // the delete is dropped so that st still tells the first failure.
      msgDelete(msg);
    }
  }
  fdrRelease(fh);
  return st;
}

StatusCode ipkEmptyFolder(const std::string& folder, uint32_t* stayed) {
  IpkState& s = gState;
  uint16_t start = 0;
  for (;;) {
    std::vector<pko::MsgListEntry> page;
    uint16_t count = 0, more = 0;
    if (StatusCode st = listMessages(folder, start, page, &count, &more)) return st;
    uint16_t kept = 0;
    for (uint16_t i = 0; i < count; ++i) {
      const pko::MsgListEntry& e = page[i];
      // An unknown class stops the emptying with an error; messages deleted before it stay
      // deleted.
      if (e.msgClass != 'M' && e.msgClass != 'R' && e.msgClass != 'S' && e.msgClass != 'U') {
        if (!s.quiet) ipkPrint("%s", err(10));
        logAt(kSrc, __LINE__)(1, nullptr, "ZadUzeve Bad message type encountered %c", e.msgClass);
        return logErrorAt(kSrc, __LINE__)(kIpkBadClass, nullptr);
      }
      // After an import only the messages it copied go: a message that could
      // not be copied stays on the network.
      if (s.mailboxImported && !s.imported.count(e.id)) {
        ++kept;
        ++*stayed;
        continue;
      }
      const pko::Result r = pko::PkoDeleteMailMsg(s.session, s.mailbox, folder, e.id);
      if (r != pko::kOk) {
        logAt(kSrc, __LINE__)(1, nullptr, "ZadUzeve PkoDleteMailMsg %d", static_cast<int>(r));
        if (!s.quiet) ipkPrint(err(13), folder.c_str(), messageTitle(folder, e.id).c_str(), static_cast<int>(r));
        // Counted as kept so that the next page starts behind it; otherwise the same message would
        // be tried again without end.
        ++kept;
        ++*stayed;
      }
    }
    // Deleting moves the later messages up, so the position advances only by those that stayed.
    // After a page of 10 with 7 deleted and 3 kept, the former message 10 stands at 3, and that is
    // where the next page starts.
    start = static_cast<uint16_t>(start + kept);
    if (count < kIpkPage) return 0;
  }
}

StatusCode ipkEmptyMailbox() {
  IpkState& s = gState;
  // Quiet mode asks nothing and goes straight to the deletes. A no leaves the mailbox as it is and
  // counts as success.
  if (!s.quiet) {
    ipkPrint("%s", prm(0));
    if (!ipkAskYes()) return 0;
  }
  // The same keyword that ipkFindOrCreateFolder maps to the store's wastebasket.
  const std::string wastebasket = kwd(3);
  uint32_t stayed = 0;
  bool sawWastebasket = false;
  StatusCode st = eachFolder([&](const pko::FolderEntry& f) {
    if (f.shortName == wastebasket) {
      sawWastebasket = true;
      return StatusCode{0};
    }
    return ipkEmptyFolder(f.shortName, &stayed);
  });
  if (st) return st;
  // The deletes above moved messages there; it goes last.
  if (!sawWastebasket) {
    // The folder may have come into being through the deletes, so the list is walked once more.
    // This walk only looks: if it fails, the wastebasket counts as absent.
    eachFolder([&](const pko::FolderEntry& f) {
      if (f.shortName == wastebasket) sawWastebasket = true;
      return StatusCode{0};
    });
  }
  if (sawWastebasket && (st = ipkEmptyFolder(wastebasket, &stayed))) return st;
  if (s.quiet) return 0;
  // Covers both messages kept because they were not copied and those the network would not delete.
  if (stayed)
    ipkPrint(err(11), static_cast<unsigned long>(stayed));
  else
    ipkPrint("%s", prm(6));
  return 0;
}

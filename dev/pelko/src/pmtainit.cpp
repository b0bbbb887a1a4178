// The mail session: log-in (pkoMtaInit) and log-out (pkoMtaTerm), the
// module-wide session state, the driver's information records and the
// character-set retagging of messages that cross to and from the network,
// and the directory-assistance session.
#include <cctype>
#include <cstring>

#include "deroz.h"
#include "env.h"
#include "intl.h"
#include "log.h"
#include "modreg.h"
#include "pelkoint.h"

namespace {

// Goes into each log record with the line number, so a code that several places return can be
// traced to the one that raised it.
const char kSrc[] = "\\dev\\pelko\\src\\pmtainit.cpp";

// The only copy of the session state. Code outside this file reaches it by reference through
// pkoState(), so a flag cleared here is seen at once by the name functions.
PkoSessionState gState;

// Returns the status the logger hands back, so a caller can log and leave in one statement.
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// Only logs; the caller still has to return its own status.
void logCode(StatusCode st, int line) { logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st)); }

// Changes the flags only and ends no session. Once mailAlive is false, neither pkoMtaInit nor
// pkoMtaTerm calls pkoapiEndMailSession.
void clearReady(PkoSessionState& s) {
  s.ncdaAlive = false;
  s.mailAlive = false;
  s.apiReady = false;
}

// What the mail library offers by name: the newer session call and, with
// it, shredding.
void probeMailLibrary(bool& newer, bool& shred) {
  newer = false;
  // Stays true when the newer call is absent. That does no harm, because logIn looks at shred only
  // when extended is set, and extended needs the newer call.
  shred = true;
  const uint16_t lib = modreg::LoadLibrary("pkomail.dll");
  // A result below 32 is an error code of the 16-bit LoadLibrary and not a handle, so there is
  // nothing to free.
  if (lib < 32) return;
  if (modreg::GetProcAddress(lib, "PkoStartMailSession2")) {
    newer = true;
    shred = modreg::GetProcAddress(lib, "PkoShredMailMsg") != nullptr;
  }
  modreg::FreeLibrary(lib);
}

// The log-in once the client API answers; `late` and `warning` are held
// back and returned only when nothing failed.
StatusCode logIn(const PStrByte* name, StatusCode& late, StatusCode& warning) {
  PkoSessionState& s = gState;
  // The server is asked for its revision only outside net-store mode; with that mode on,
  // serverRevision keeps its old value.
  if (!envNetStoreMode()) {
    std::string drivePort, text;
    if (StatusCode st = pkoapiGetDriveZPort(drivePort)) {
      clearReady(s);
      return st;
    }
    uint32_t a1 = 0, a2 = 0;
    if (StatusCode st = pkoapiGetSvrRev(drivePort, text, s.serverRevision, a1, a2)) {
      clearReady(s);
      logCode(st, __LINE__);
      return st;
    }
    // 41050 itself is refused, so 41051 is the lowest revision that passes.
    if (s.serverRevision <= 41050) return kPkoServerTooOld;
  }
  s.namingPresent = true;
  // Must come before savedLogin can be replaced below. The later comparison of the two names is
  // what reveals that another user's mailbox was asked for.
  s.loginCopy = s.savedLogin;
  pkoSaveUserGroupOrg();

  // The given name in the network's character set, full and canonical.
  char text[256] = {};
  // A length-prefixed name holds at most 255 characters, so with its closing null it just fits the
  // 256 bytes of text.
  const std::string given = pelkoint::fromPStr(name);
  std::memcpy(text, given.c_str(), given.size() + 1);
  if (StatusCode st = intlTranslateC(kIntlSetCp850, kIntlSetIso8859, text)) return internal(st, __LINE__);
  PStrByte full[256];
  pelkoint::toPStr(text, full);
  pnamExpandName(full);
  std::string canonical = pelkoint::fromPStr(full);
  if (StatusCode st = pkoapiFormatNcName(canonical)) {
    // Both codes are logged, because the caller gets only kPkoNotCanonical and the cause would
    // otherwise be lost.
    logCode(st, __LINE__);
    logCode(kPkoNotCanonical, __LINE__);
    return kPkoNotCanonical;
  }
  // Only net-store mode lets the given name take over as savedLogin. In the other mode the name
  // has been checked for form, and the log-in goes on under the name already saved.
  if (envNetStoreMode()) s.savedLogin = canonical.substr(0, kPkoNameMax);
  pkoSaveUserGroupOrg();

  std::string value, second;
  StatusCode st = pkoapiGetNcProfileEntry(s.savedLogin, "setmail", value, second);
  // An entry that exists with an empty value counts the same as no entry; any other status is
  // passed on unchanged.
  if (st == kPkoNotFound || (st == 0 && value.empty())) return kPkoNoSetmail;
  if (st) return st;
  std::string mailbox;
  pkoMailboxFromProfile(value, second, mailbox);
  if (pnamValidate(mailbox.c_str(), 0, nullptr) != 0) return kPkoBadMailbox;
  std::string canonicalBox = mailbox;
  // A mailbox without a canonical form does not stop the log-in. The session is then started with
  // the profile's spelling, s.mailbox is left alone, and the warning reaches the caller only if
  // all later steps succeed.
  if (pkoapiFormatNcName(canonicalBox) != 0) {
    warning = kPkoMailUnreachable;
  } else {
    mailbox = canonicalBox;
    s.mailbox = canonicalBox.substr(0, kPkoNameMax);
  }

  bool shred = true;
  probeMailLibrary(s.newerSessionCall, shred);
  if (s.newerSessionCall)
    st = pkoapiStartMailSession2(s.loginCopy, mailbox, s.mailRevision, s.session, s.sessionArea, s.sessionStamp);
  else
    st = pkoapiStartMailSession(s.loginCopy, mailbox, s.mailRevision, s.session);
  if (st) return internal(st, __LINE__);
  // Set as soon as the session exists, so that a failure in any step below makes pkoMtaInit end
  // it.
  s.mailAlive = true;
  s.reconnectAllowed = true;
  // Both conditions count: revision 7 with an older mail library still gives false.
  // pkoSharedMode() reads this flag, so it has to be set before the mailbox choice below.
  s.extended = s.mailRevision >= 7 && s.newerSessionCall;
  if (s.extended && s.mailRevision >= 9 && !shred) {
    // Posing as revision 8 keeps later revision tests from relying on shredding: a server at 10 is
    // recorded as 8, and pkoServerRevAtLeast10() then answers false.
    s.mailRevision = 8;
    // An earlier warning about the mailbox takes precedence, since only one can be returned.
    if (!warning) warning = kPkoNoShredding;
  }

  // Another user's mailbox: only in shared mode, through the shared
  // session or, without the secure mailbox, the mailbox change.
  bool opened = false;
  uint16_t w1 = 0, w2 = 0, w3 = 0;
  if (!pelkoint::equalNoCase(s.savedLogin, s.loginCopy)) {
    if (pkoSharedMode()) {
      st = pkoapiShareMailSession(s.session, s.savedLogin, 1, w1, w2, w3);
      if (st == kPkoNoShare) {
        if (pelkoint::secureMode()) return internal(kPkoSecureMailbox, __LINE__);
        if (StatusCode c = pkoapiChangeMailboxSession(s.session, s.loginCopy, s.savedLogin))
          return internal(c, __LINE__);
      } else if (st) {
        return internal(st, __LINE__);
      }
      opened = true;
    } else {
      // Without shared mode the other name is given up and the session stays with the login user.
      // The user, group and organisation are saved again, as after the earlier change of
      // savedLogin.
      s.savedLogin = s.loginCopy;
      pkoSaveUserGroupOrg();
    }
  }
  // An extended session is shared for the user's own mailbox too, unless the branch above has
  // already opened another one.
  if (s.extended && !opened && pelkoint::equalNoCase(s.savedLogin, s.loginCopy)) {
    if (StatusCode sh = pkoapiShareMailSession(s.session, s.savedLogin, 1, w1, w2, w3)) return internal(sh, __LINE__);
  }

  pko::UserMailInfo info;
  if (s.extended) {
    if (StatusCode i = pkoapiGetUserMailInfo2(s.session, s.savedLogin, info)) return internal(i, __LINE__);
    // Bytes 2 and 3 form a 16-bit number, low byte first. The two record kinds read it in opposite
    // ways: bytes 1, 0 give 1, which grants the permission in the older record and denies it in
    // this one. pnamClassifyName needs the permission for wildcards in the organisation.
    s.mailPermission = (info.bytes[2] | (info.bytes[3] << 8)) == 0;
    s.limitChar = static_cast<char>(info.bytes[8]);
  } else {
    if (StatusCode i = pkoapiGetUserMailInfo(s.session, s.savedLogin, info)) return internal(i, __LINE__);
    s.mailPermission = (info.bytes[2] | (info.bytes[3] << 8)) == 1;
  }

  uint32_t seconds = 0;
  std::string zoneName;
  const pko::Result r = pko::PkoGetTime(seconds, s.zoneMinutes, zoneName);
  if (r != 0) {
    // The failure travels in late while the function returns 0, so pkoMtaInit skips its failure
    // path and still reports kPkoNotLoggedIn.
    late = kPkoNotLoggedIn;
    clearReady(s);
    logAt(kSrc, __LINE__)(1, nullptr, "PkoGetTime %d", static_cast<int>(r));
    return 0;
  }
  s.zoneName = zoneName.substr(0, 3);
  // The name cache comes last, and its status is the result of the whole log-in.
  return pnamCacheInit();
}

}  // namespace

PkoSessionState& pkoState() { return gState; }

// False until logIn has set extended, whatever the environment says.
bool pkoSharedMode() { return gState.extended && envNetStoreMode(); }

// Completes the mailbox name according to the number of '@' left after the quotes are dropped.
// With none, the whole text is appended as it stands: "Ann" and "@Sales@Acme" give
// "Ann@Sales@Acme". With one, only the part of text from its first '@' is added: "Ann@Sales" and
// "x@Acme" give "Ann@Sales@Acme". With two or more, the value is taken as complete.
StatusCode pkoMailboxFromProfile(std::string_view value, std::string_view text, std::string& out) {
  out.clear();
  for (char c : value)
    if (c != '"') out += c;
  size_t ats = 0;
  for (char c : out) ats += c == '@';
  if (ats == 0) {
    out += text;
  } else if (ats == 1) {
    const size_t at = text.find('@');
    if (at != std::string_view::npos) out += text.substr(at);
  }
  return 0;
}

// Runs the full log-in when the client API is ready. Otherwise it checks the name, sets up the
// name cache and reports kPkoNotLoggedIn even though nothing failed. A null user is treated as an
// empty name. All paths meet at the end, where the line width and the log's flush setting are put
// right.
StatusCode pkoMtaInit(const PStrByte* user, uint16_t, uint16_t, uint16_t, uint16_t, uint8_t) {
  PkoSessionState& s = gState;
  const bool oldFlush = logSetFlushEach(true);
  // Cleared first, so that pkoSharedMode() cannot answer from an earlier log-in while this one is
  // under way.
  s.extended = false;
  StatusCode late = 0, warning = 0, result = 0;
  // The caller's name is checked as a local copy: its buffer is never
  // written.
  PStrByte name[256] = {};
  // The length byte is at most 255, so length and text together never exceed the 256 bytes of
  // name.
  if (user) std::memcpy(name, user, static_cast<size_t>(user[0]) + 1);
  if (!s.apiReady) {
    const std::string text = pelkoint::fromPStr(name);
    if (user && name[0] != 0 && pnamValidate(text.c_str(), 0, nullptr) != 0) {
      result = kPkoBadUserName;
    } else {
      late = kPkoNotLoggedIn;
      result = pnamCacheInit();
    }
  } else {
    result = logIn(name, late, warning);
  }
  if (result != 0) {
    if (s.mailAlive) {
      pkoapiEndMailSession(s.session);
      s.mailAlive = false;
    }
    pko::PkoClientCleanup();
  } else {
    // Of the held-back codes, late outranks warning, because it says that there is no usable
    // log-in.
    result = late ? late : warning;
  }
  // A width of 0 counts as not set; a width already chosen is kept.
  if (envLineWidth() == 0) envSetLineWidth(76);
  logSetFlushEach(oldFlush);
  return result;
}

// Closes everything even when a step fails, and returns the first failure. The client library is
// cleaned up last, since the calls that end the sessions go through it.
StatusCode pkoMtaTerm() {
  PkoSessionState& s = gState;
  StatusCode first = 0;
  if (s.apiReady) {
    if (s.mailAlive) {
      first = pkoapiEndMailSession(s.session);
      s.reconnectAllowed = false;
      s.mailAlive = false;
    }
    // Clearing this before pkoNcdaClose() is harmless: that function goes by ncdaAlive and still
    // ends its session.
    s.apiReady = false;
  }
  if (StatusCode st = pkoNcdaClose(); st && !first) first = st;
  if (StatusCode st = pnamCacheTerm(); st && !first) first = st;
  s.savedLogin.clear();
  pko::PkoClientCleanup();
  return first;
}

uint16_t pkoDriverKind() { return 2; }

StatusCode pkoGetTransportOptions(TransportOptions* out) {
  *out = TransportOptions{};
  // 18 stands in when the environment gives 0.
  out->f11 = envTransportValue() ? envTransportValue() : 18;
  return 0;
}

// Tests the revision as logIn recorded it, which may be lower than the one the server reported.
bool pkoServerRevAtLeast10() { return gState.mailRevision >= 10; }

StatusCode pkoTagCharsetIn(void* message) {
  if (pkoSharedMode()) return 0;
  const uint16_t running = mtlRunningCharset();
  // Both network sets are paired with the running set. pkoTagCharsetOut passes the same two sets
  // in the opposite positions, with the message's own tag in place of the running one.
  return mtlRetag(message, kIntlSetIso8859, running, kIntlSetCp850, running, false, true, nullptr);
}

StatusCode pkoTagCharsetOut(void* message) {
  if (pkoSharedMode()) return 0;
  AttrValue text;
  const StatusCode st = mtlGetMessageAttr(message, 8, &text);
  // Only the status matters here, as the text is not used. A message without the attribute goes on
  // to be retagged; any other error stops it.
  if (st != 0 && st != kPkoNotFound) return st;
  uint16_t tag = 0;
  int16_t index = 0;
  if (StatusCode t = mtlGetCharsetTag(message, &tag, &index)) return t;
  return mtlRetag(message, tag, kIntlSetIso8859, tag, kIntlSetCp850, false, true, nullptr);
}

// ---- the directory-assistance session ----------------------------------------------
// One session per run, opened on first use as the user's profile asks
// ("!setncda", else "!!setncda") and closed at log-out.

namespace {

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

// The first two characters of `text` are those of `option` (any case).
bool optionStart(const char* text, const char* option) {
  // Two characters decide, so "/of" and "/OFF" are the same. The test for 0 comes first and keeps
  // a one-character text from being read past its end. The casts are needed because tolower is
  // undefined for negative char values.
  for (int i = 0; i < 2; ++i)
    if (text[i] == 0 || std::tolower(static_cast<unsigned char>(text[i])) !=
                            std::tolower(static_cast<unsigned char>(option[i])))
      return false;
  return true;
}

// One open of a socket to the directory-assistance service; the name is
// the wanted server (empty: any) and comes back as the one that answered.
pko::Result openSocket(std::string& name, std::string& server) {
  std::string port;
  uint16_t socket = 0, word = 0;
  const pko::Result r = pko::PkoOpenNcdaSocket(port, 1, name, server, 25, envNcdaValue(), socket, word);
  // The socket is closed at once: the open serves to learn which server answers, and the session
  // itself is started later through an RPC port.
  if (r == 0) pko::PkoCloseSocket(socket);
  return r;
}

}  // namespace

// Splits a setting into a server name and a mode: 1 for /NOALT, 2 for /ALT or no option, 3 for
// /OFF. A quoted "Main Srv" followed by /NOALT gives the name Main Srv and mode 1. A null or blank
// value leaves *mode as the caller set it, with an empty name. After an error the name may be
// partly filled and must not be used.
StatusCode pkoNcdaParseSetting(uint16_t* mode, const char* value, char name[kNcdaNameMax + 1]) {
  name[0] = 0;
  const char* p = value ? value : "";
  while (blankOrTab(*p)) ++p;
  if (*p == 0) return 0;
  const bool quoted = *p == '"';
  // Without quotes a leading /OFF is the option; inside quotes the same text is a server name.
  if (!quoted && optionStart(p, "/OFF")) {
    *mode = 3;
    return 0;
  }
  if (quoted) ++p;
  size_t n = 0;
  while (*p != 0 && n < kNcdaNameMax && (quoted ? *p != '"' : !blankOrTab(*p))) name[n++] = *p++;
  name[n] = 0;
  // A name of exactly kNcdaNameMax characters is accepted if it ends there; one character more is
  // refused, not cut.
  if (n == kNcdaNameMax && *p != 0 && (quoted ? *p != '"' : !blankOrTab(*p))) return kPkoBadNcdaSetting;
  // A quoted name that runs to the end of the value without a closing quote is also accepted.
  if (*p == 0) {
    *mode = 2;
    return 0;
  }
  ++p;  // the closing quote, or the blank or tab that ended the name
  while (blankOrTab(*p)) ++p;
  if (*p == 0) {
    *mode = 2;
    return 0;
  }
  if (optionStart(p, "/ALT")) {
    *mode = 2;
  } else if (optionStart(p, "/NOALT")) {
    *mode = 1;
  } else if (optionStart(p, "/OFF")) {
    *mode = 3;
    name[0] = 0;
  } else {
    return kPkoBadNcdaSetting;
  }
  return 0;
}

// Finds a server, asks for its RPC port and starts the session on it, each step using the one
// before. A return of 0 does not prove that a session exists: mode 3 and names over 16 characters
// also end here with 0, so callers must look at ncdaAlive.
StatusCode pkoNcdaConnect(uint16_t mode, const char* name) {
  PkoSessionState& s = gState;
  std::string wanted = name ? name : "";
  if (mode == 3 || wanted.size() > 16) return 0;
  std::string server;
  // Noted beforehand, because openSocket overwrites wanted with the name of the server that
  // answered.
  const bool byName = !wanted.empty();
  pko::Result r = openSocket(wanted, server);
  if (r == 0) {
    if (byName) s.ncdaServer = server;
  } else {
    logAt(kSrc, __LINE__)(1, nullptr, "PkoOpenNcdaSocket %d", static_cast<int>(r));
    // Another server is tried only if the named one is busy and the mode allows it; /NOALT, any
    // other error or an empty name ends the attempt.
    if (r != pko::kBusy || mode == 1 || wanted.empty()) return kPkoNcdaUnreachable;
    // The named server is busy: any server will do.
    wanted.clear();
    r = openSocket(wanted, server);
    if (r != 0) {
      logAt(kSrc, __LINE__)(1, nullptr, "PkoOpenNcdaSocket %d", static_cast<int>(r));
      return kPkoNcdaUnreachable;
    }
  }
  std::string port, named;
  r = pko::PkoGetRpcPort(server, port, named);
  if (r != 0) {
    logAt(kSrc, __LINE__)(1, nullptr, "PkoGetRpcPort %d", static_cast<int>(r));
    return kPkoNcdaUnreachable;
  }
  r = pko::PkoStartNcdaSession(port, s.ncdaSession);
  if (r != 0) {
    logAt(kSrc, __LINE__)(1, nullptr, "PkoStartNcdaSession %d", static_cast<int>(r));
    return kPkoNcdaUnreachable;
  }
  s.ncdaAlive = true;
  // Stays set if the session later dies. That is how pnamVerifyNcda tells a lost session, which it
  // tries to restore, from one that never existed.
  s.ncdaOpened = true;
  return 0;
}

// Makes at most one attempt per run. ncdaTried is set before any work, so after a failure further
// calls return 0 at once until pkoNcdaClose() resets it.
StatusCode pkoNcdaOpen() {
  PkoSessionState& s = gState;
  if (s.ncdaTried) return 0;
  s.ncdaTried = true;
  if (!s.apiReady) return kPkoNcdaUnreachable;
  std::string value, text;
  StatusCode st = pkoapiGetNcProfileEntry(s.savedLogin, "!setncda", value, text);
  if (st == kPkoNotFound) st = pkoapiGetNcProfileEntry(s.savedLogin, "!!setncda", value, text);
  // If neither profile entry exists, mode 0 and the empty name go to pkoNcdaConnect, which then
  // takes any server.
  uint16_t mode = 0;
  char name[kNcdaNameMax + 1] = {};
  if (st == 0) {
    // An entry that is present but empty turns directory assistance off, unlike a missing entry.
    if (value.empty()) return 0;
    if (pkoNcdaParseSetting(&mode, value.c_str(), name) != 0) return 0;  // no directory assistance
  } else if (st != kPkoNotFound) {
    return st;
  }
  st = pkoNcdaConnect(mode, name);
  // Failing to reach directory assistance is not an error for the caller, who finds ncdaAlive
  // false instead.
  return st == kPkoNcdaUnreachable || st == kPkoBadNcdaSetting ? 0 : st;
}

StatusCode pkoNcdaClose() {
  PkoSessionState& s = gState;
  StatusCode result = 0;
  if (s.ncdaAlive) {
    if (const pko::Result r = pko::PkoEndNcdaSession(s.ncdaSession)) {
      logAt(kSrc, __LINE__)(1, nullptr, "PkoEndNcdaSession %d", static_cast<int>(r));
      result = kPkoNcdaUnreachable;
    }
  }
  // The flags are reset even if ending the session failed, so a later pkoNcdaOpen() starts afresh.
  s.ncdaOpened = false;
  s.ncdaAlive = false;
  s.ncdaTried = false;
  return result;
}

// Liveness checks and reconnects of the mail session and of the
// directory-assistance session.
#include "env.h"
#include "log.h"
#include "pelkoint.h"

namespace {

// Finds out whether the mail and directory-assistance sessions still answer, opens new ones and
// records the outcome in the shared session state. The mail check also compares the login name,
// and a changed user clears reconnectAllowed, which blocks pelko_try_mail_reconnect. The
// directory-assistance reconnect trusts a new session only after Verify_ncda_alive has had an
// answer from it.
const char kSrc[] = "\\dev\\pelko\\src\\precover.cpp";

struct StatsCall {
  uint16_t session;
  // Borrowed, so the string must outlive the call; Pelko_check_mail_alive points it at the session
  // state's loginCopy.
  const std::string* user;
  pko::MailboxStats stats;
};

// pkoapiRetry hands over a plain pointer, which must be a StatsCall; the statistics serve only as
// a sign of life.
pko::Result callStats(void* context) {
  auto* c = static_cast<StatsCall*>(context);
  return pko::PkoGetMailboxStats(c->session, *c->user, "General", c->stats);
}

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

}  // namespace

StatusCode Pelko_check_mail_alive() {
  PkoSessionState& s = pkoState();
  StatsCall call{s.session, &s.loginCopy, {}};
  const pko::Result r = pkoapiRetry(callStats, &call, __LINE__);
  if (r != 0) {
    logAt(kSrc, __LINE__)(1, nullptr, "Pelko_check_mail_alive PkoGetMailboxStats %d", static_cast<int>(r));
    // Only a lost session clears the flag; after other errors it stays as it was, though the
    // caller is told that mail is unreachable.
    if (r == pko::kSessionLost) s.mailAlive = false;
    return kPkoMailUnreachable;
  }
  s.mailAlive = true;
  s.apiReady = true;
  const StatusCode st = pkoCheckLoginName();
  if (st == 0) return 0;
  // If the name could not be read, the session is kept and the error passed on; only a real change
  // of user ends it.
  if (st != kPkoLoginChanged) return logCode(st, __LINE__);
  // Another user logged in at the workstation: everything ends until the
  // next log-in.
  if (s.mailAlive) pkoapiEndMailSession(s.session);
  pkoNcdaClose();
  s.ncdaAlive = false;
  s.ncdaOpened = false;
  s.mailAlive = false;
  s.reconnectAllowed = false;
  s.apiReady = false;
  return logCode(kPkoMailUnreachable, __LINE__);
}

StatusCode pkoCheckLoginName() {
  const PkoSessionState& s = pkoState();
  std::string name;
  if (StatusCode st = pkoapiGetUserName(name)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  // Upper and lower case do not count as a change of user.
  if (!pelkoint::equalNoCase(name, s.loginCopy)) {
    logAt(kSrc, __LINE__)(1, nullptr, "login name has changed from %s to %s", s.loginCopy.c_str(), name.c_str());
    return logCode(kPkoLoginChanged, __LINE__);
  }
  return 0;
}

StatusCode pelko_try_mail_reconnect() {
  PkoSessionState& s = pkoState();
  if (!s.reconnectAllowed) return kPkoMailUnreachable;
  uint16_t revision = 0, session = 0;
  const StatusCode st = s.extended ? pkoapiStartMailSession2(s.savedLogin, s.mailbox, revision, session,
                                                             s.sessionArea, s.sessionStamp)
                                   : pkoapiStartMailSession(s.savedLogin, s.mailbox, revision, session);
  if (st) return kPkoMailUnreachable;
  s.session = session;
  if (pkoSharedMode()) {
    uint16_t w1 = 0, w2 = 0, w3 = 0;
    if (pkoapiShareMailSession(s.session, s.savedLogin, 1, w1, w2, w3) != 0) {
      // A session that cannot be shared is ended again, so that it does not stay open on the
      // server.
      pko::PkoEndMailSession(s.session);
      return kPkoMailUnreachable;
    }
    if (StatusCode d = pelkoint::recoveryHooks().folderDbSetStamp(s.sessionStamp))
      return logInternalErrorAt(kSrc, __LINE__)(d, nullptr);
    if (StatusCode o = pelkoint::recoveryHooks().reopenCachedMessages())
      return logInternalErrorAt(kSrc, __LINE__)(o, nullptr);
  }
  // Set only after the steps above, so a failed reconnect does not report a live session.
  s.mailAlive = true;
  s.apiReady = true;
  logAt(kSrc, __LINE__)(1, nullptr, "pelko_try_mail_reconnect success");
  return 0;
}

StatusCode pelko_try_ncda_reconnect() {
  PkoSessionState& s = pkoState();
  std::string server = s.ncdaServer;
  bool ok = true;
  if (server.empty()) {
    // With no server name known, opening a socket serves to find one; the socket is closed at
    // once, and the name is used for this attempt only.
    std::string port, service, found;
    uint16_t socket = 0, word = 0;
    ok = pko::PkoOpenNcdaSocket(port, 1, service, found, 25, envNcdaValue(), socket, word) == 0;
    if (ok) {
      server = found;
      pko::PkoCloseSocket(socket);
    }
  }
  std::string port, named;
  // Each step needs the one before: the server gives the port, and the port starts the session.
  // After a failure the remaining calls are skipped.
  if (ok) ok = pko::PkoGetRpcPort(server, port, named) == 0;
  if (ok) ok = pko::PkoStartNcdaSession(port, s.ncdaSession) == 0;
  if (!ok) {
    s.ncdaAlive = false;
    return kPkoNcdaUnreachable;
  }
  // Clears ncdaAlive itself when it fails, so nothing has to be reset here.
  if (!Verify_ncda_alive()) return kPkoNcdaUnreachable;
  s.ncdaAlive = true;
  logAt(kSrc, __LINE__)(1, nullptr, "pelko_try_ncda_reconnect sucesss 1");
  return 0;
}

bool Verify_ncda_alive() {
  PkoSessionState& s = pkoState();
  uint16_t found = 0;
  std::string text;
  // Only the result code counts: any answer without an error proves the session alive, whether or
  // not the name was found.
  const pko::Result r = pko::PkoVerifyNcdaName(s.ncdaSession, "zzzzz zzzzz", 0, found, text);
  if (r == 0) return true;
  logAt(kSrc, __LINE__)(1, nullptr, "Verify_ncda_alive PkoVerifyNcdaName %d", static_cast<int>(r));
  s.ncdaAlive = false;
  return false;
}

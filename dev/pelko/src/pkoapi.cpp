// The call layer over the network's client and mail libraries: one wrapper
// per library operation, the retry of transient results, the two error maps
// and the session-wide statuses.
#include <cstdarg>
#include <ctime>
#include <functional>
#include <set>

#include "deroz.h"
#include "log.h"
#include "pelkoint.h"
#include "tm.h"

namespace {

// Turns each library call into a StatusCode in which 0 means success, so that callers need not
// know the library's result numbers. A wrapper hands its call as a lambda to retry(), which may
// run it several times, and the final result then goes either to a status chosen in the wrapper or
// through failed() to pkoapiMapError(). The wrappers share gClock, which times the waits, and
// pkoState(), which supplies the session to some calls, loses its mailAlive flag when the mail
// session is lost and can receive a server revision. Calls block the caller while retry() waits.
const char kSrc[] = "\\dev\\pelko\\src\\pkoapi.cpp";

// Starts from 0, so the reading is 0 if tmNow() leaves the variable untouched.
uint32_t defaultNow() {
  TimeValue t = 0;
  tmNow(&t);
  return t;
}

// Sleeps 50 ms, which gives waitSeconds() about twenty clock readings a second. An early wake-up
// by a signal does no harm, because the loop there goes by the clock and not by the number of
// pauses.
void defaultPause() {
  timespec ts{0, 50 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Shared by every wait and by pelkoNow(). Both members must be callable at all times;
// pelkoSetClock() keeps this by putting a default in place of a null one.
PelkoClock gClock{defaultNow, defaultPause};

// Results 1 to 498 and 65535 count as transient; 0 and the rest, such as 499 or 3083, are final at
// once. The range also covers 162, 163 and 101, which have statuses of their own further down, so
// those statuses are returned only after all the attempts are used up.
bool retryable(pko::Result r) { return (r >= 1 && r <= 498) || r == 65535; }

// Polls until the clock has moved on by w from its first reading: starting at 100 with w = 3, it
// returns once now() gives 103 or more. A replacement clock must therefore advance, by itself or
// through pause(), or the loop does not end.
void waitSeconds(uint32_t w) {
  const uint32_t until = gClock.now() + w;
  while (gClock.now() < until) gClock.pause();
}

// Calls until the result is final: a transient result is retried after a
// wait of one second more than the calls made so far, five calls at most.
pko::Result retry(const std::function<pko::Result()>& call) {
  pko::Result r = 0;
  for (int calls = 1;; ++calls) {
    r = call();
    // The limit is tested before the wait, so no time is spent after the fifth call. A result that
    // stays transient costs waits of 2, 3, 4 and 5 seconds, 14 in all, and is then returned like a
    // final one.
    if (!retryable(r) || calls >= 5) return r;
    const int w = calls + 1;
    logAt(kSrc, __LINE__)(1, nullptr, "API Call Retry Wait %d secs", w);
    waitSeconds(static_cast<uint32_t>(w));
  }
}

// A failed call: the operation line, the mapped status and its
// "Error Code" line.
StatusCode failed(int mode, pko::Result r, const char* op, int line) {
  if (op) logAt(kSrc, line)(1, nullptr, "%s %d", op, static_cast<int>(r));
  // Mapping can do more than pick a status: it may set the sub code and mark the mail session as
  // lost. It should run once for a failed call.
  const StatusCode st = pkoapiMapError(mode, r);
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

// Wrapper of the common pattern: no special results.
StatusCode plain(int mode, const char* op, int line, const std::function<pko::Result()>& call) {
  const pko::Result r = retry(call);
  return r == 0 ? 0 : failed(mode, r, op, line);
}

// Wrapper whose listed results mean "nothing there" (82, no log line, or the
// operation line first when `lineFirst`).
StatusCode nothingThere(const char* op, int line, std::initializer_list<pko::Result> none, bool lineFirst,
                        const std::function<pko::Result()>& call) {
  const pko::Result r = retry(call);
  if (r == 0) return 0;
  for (pko::Result n : none)
    if (r == n) {
      if (lineFirst) logAt(kSrc, line)(1, nullptr, "%s %d", op, static_cast<int>(r));
      return kPkoNotFound;
    }
  return failed(1, r, op, line);
}

}  // namespace

// Replaces each member separately: a clock with only now set keeps the default pause, and a null
// clock restores both defaults. The members are copied, so the caller's structure need not outlive
// the call.
void pelkoSetClock(const PelkoClock* clock) {
  gClock.now = clock && clock->now ? clock->now : defaultNow;
  gClock.pause = clock && clock->pause ? clock->pause : defaultPause;
}

uint32_t pelkoNow() { return gClock.now(); }

// Gives code outside this file the same retry rule for a plain function pointer. The context is
// passed unchanged to each attempt, so the callback must tolerate being run up to five times. The
// unnamed last argument has no effect on the number of attempts.
pko::Result pkoapiRetry(pko::Result (*call)(void*), void* context, int) {
  return retry([&] { return call(context); });
}

// ---- error maps ------------------------------------------------------------------------------

StatusCode pkoapiMapError(int mode, uint16_t result) {
  if (mode == 1) {
    // Busy returns before shlSetSubCode(), so the sub code from an earlier failure stays in place.
    // Do not read it after kPkoBusy as if it belonged to this result.
    if (result == 162 || result == 163) return kPkoBusy;
    shlSetSubCode(result);
    if (result == pko::kSessionLost) {
      // Records the loss in the shared state as well as in the status, so code that does not see
      // this return value can still find out. Only the mail map does this.
      pkoState().mailAlive = false;
      return kPkoSessionLost;
    }
    return kPkoMailFailure;
  }
  shlSetSubCode(result);
  return kPkoClientFailure;
}

// A pure lookup that sets no sub code and logs nothing. Several results share a status, for
// example 1002, 1007 and 1011 all give 1224, so the original number cannot be recovered from it.
// Even 0 falls to the default and gives 758, so call it for failures only.
StatusCode pkoapiMapNcError(uint16_t result) {
  switch (result) {
    case 1001: return 1176;
    case 1002: case 1007: case 1011: return 1224;
    case 1003: case 1009: case 1012: return 1223;
    case 1004: case 1005: case 1013: case 1016: return 1213;
    case 1046: return kPkoNoShare;
    case 1055: return kPkoNotFound;
    case 1081: return 1169;
    default: return 758;
  }
}

// The session-wide statuses are DEROZ's list.
bool pkoIsMessageError(StatusCode status) { return status != 0 && !mtlIsSessionStatus(status); }

// ---- mail sessions ----------------------------------------------------------------------------

StatusCode pkoapiStartMailSession(std::string_view user, std::string_view mailbox, uint16_t& revision,
                                  uint16_t& session) {
  return plain(1, "PkoStartMailSession", __LINE__,
               [&] { return pko::PkoStartMailSession(user, mailbox, revision, session); });
}

StatusCode pkoapiStartMailSession2(std::string_view user, std::string_view mailbox, uint16_t& revision,
                                   uint16_t& session, std::array<uint8_t, 4>& area, std::array<uint8_t, 4>& stamp) {
  return plain(1, "PkoStartMailSession2", __LINE__,
               [&] { return pko::PkoStartMailSession2(user, mailbox, revision, session, area, stamp); });
}

// Leaves pkoState() alone on success: its session member still holds whatever number it had
// before.
StatusCode pkoapiEndMailSession(uint16_t session) {
  return plain(1, "PkoEndMailSession", __LINE__, [&] { return pko::PkoEndMailSession(session); });
}

// ---- folders ----------------------------------------------------------------------------------

StatusCode pkoapiCreateMailFolder(uint16_t session, std::string_view user, std::string_view folder) {
  const pko::Result r = retry([&] { return pko::PkoCreateMailFolder(session, user, folder); });
  if (r == 0) return 0;
  // A string_view need not end in a null character, which %s requires, so the name is copied to a
  // string first. The copy is made only on the failure path.
  const std::string f(folder);
  logAt(kSrc, __LINE__)(1, nullptr, "PkoCreateMailFolder  %s %d", f.c_str(), static_cast<int>(r));
  // The null op keeps failed() from logging a second operation line after the one with the folder
  // name; it adds only the "Error Code" line.
  return failed(1, r, nullptr, __LINE__);
}

StatusCode pkoapiDeleteMailFolder(uint16_t session, std::string_view user, std::string_view folder) {
  const pko::Result r = retry([&] { return pko::PkoDeleteMailFolder(session, user, folder); });
  if (r == 0) return 0;
  const std::string f(folder);
  logAt(kSrc, __LINE__)(1, nullptr, "PkoDeleteMailFolder %d shrt %s", static_cast<int>(r), f.c_str());
  return failed(1, r, nullptr, __LINE__);
}

StatusCode pkoapiRenameMailFolder(uint16_t session, std::string_view user, std::string_view oldName,
                                  std::string_view newName) {
  const pko::Result r = retry([&] { return pko::PkoRenameMailFolder(session, user, oldName, newName); });
  if (r == 0) return 0;
  const std::string a(oldName), b(newName);
  logAt(kSrc, __LINE__)(1, nullptr, "PkoRenameMailFolder %d old %s new %s", static_cast<int>(r), a.c_str(),
                        b.c_str());
  return failed(1, r, nullptr, __LINE__);
}

StatusCode pkoapiListMailFolders(uint16_t session, std::string_view user, std::vector<pko::FolderEntry>& out,
                                 uint16_t start, uint16_t maxCount, uint16_t& count, uint16_t& continuation) {
  // With a null op a failure here leaves only the "Error Code" line, which does not name the
  // operation. The source line number is what identifies it.
  return plain(1, nullptr, __LINE__,
               [&] { return pko::PkoListMailFolders(session, user, out, start, maxCount, count, continuation); });
}

StatusCode pkoapiGetMailFolders(uint16_t session, std::string_view user, std::vector<pko::FolderEntry>& out,
                                uint16_t start, uint16_t maxCount, uint16_t& count, uint16_t& total) {
  return plain(1, "PkoGetMailFolders", __LINE__,
               [&] { return pko::PkoGetMailFolders(session, user, out, start, maxCount, count, total); });
}

// The session argument is ignored in favour of the one in pkoState(). It is read once before the
// retries, so all attempts use the same session even if the shared state changes during a wait.
StatusCode pkoapiSetMailFolderName(uint16_t, std::string_view user, std::string_view shortName,
                                   std::string_view longName) {
  const uint16_t session = pkoState().session;
  const pko::Result r = retry([&] { return pko::PkoSetMailFolderName(session, user, shortName, longName); });
  if (r == 0) return 0;
  const std::string a(shortName), b(longName);
  logAt(kSrc, __LINE__)(1, nullptr, "PkoSetMailFolderName %d shrt %s long %s", static_cast<int>(r), a.c_str(),
                        b.c_str());
  return failed(1, r, nullptr, __LINE__);
}

// ---- messages -----------------------------------------------------------------------------------

StatusCode pkoapiInitImportMailEnvelope(uint16_t session, std::string& id, int32_t flag) {
  return plain(1, "PkoInitImportMailEnvelope", __LINE__,
               [&] { return pko::PkoInitImportMailEnvelope(session, id, flag); });
}

StatusCode pkoapiShredMailMsg(uint16_t session, std::string_view user, std::string_view folder, std::string_view id) {
  return plain(1, "PkoShredMailMsg", __LINE__, [&] { return pko::PkoShredMailMsg(session, user, folder, id); });
}

StatusCode pkoapiMoveMailMsg(uint16_t session, std::string_view user, std::string_view from, std::string_view id,
                             std::string_view to) {
  const pko::Result r = retry([&] { return pko::PkoMoveMailMsg(session, user, from, id, to); });
  if (r == 0) return 0;
  logAt(kSrc, __LINE__)(1, nullptr, "PkoMoveMailMsg %d", static_cast<int>(r));
  // Tested after the operation line and before the mapping, so a missing message is logged by name
  // but leaves the sub code alone and writes no "Error Code" line. Note that moving has its own
  // constant here, not pko::kNotFound.
  if (r == pko::kMoveNotFound) return kPkoNotFound;
  return failed(1, r, nullptr, __LINE__);
}

StatusCode pkoapiCopyMailMsg(uint16_t session, std::string_view user, std::string_view from, std::string_view id,
                             std::string_view to, std::string& newId) {
  return plain(1, "PkoCopyMailMsg", __LINE__,
               [&] { return pko::PkoCopyMailMsg(session, user, from, id, to, newId); });
}

StatusCode pkoapiSendMailMsg(uint16_t session, std::string_view user, std::string_view folder, std::string_view id) {
  return plain(1, "PkoSendMailMsg", __LINE__, [&] { return pko::PkoSendMailMsg(session, user, folder, id); });
}

StatusCode pkoapiSendMailCertification(uint16_t session, std::string_view user, std::string_view folder,
                                       std::string_view id) {
  // The last library argument is fixed at 1 and callers have no way to change it.
  return plain(1, "PkoSendMailCertification", __LINE__,
               [&] { return pko::PkoSendMailCertification(session, user, folder, id, 1); });
}

StatusCode pkoapiCountNewMailMsgs(uint16_t session, std::string_view user, uint16_t& count) {
  return plain(1, "PkoCountNewMailMsgs", __LINE__, [&] { return pko::PkoCountNewMailMsgs(session, user, count); });
}

namespace {
// The undelivered-message calls: the operation line first; "no such
// message" gives 82, logged as its own "Error Code".
StatusCode undelivered(const char* op, int line, pko::Result r) {
  if (r == 0) return 0;
  logAt(kSrc, line)(1, nullptr, "%s %d", op, static_cast<int>(r));
  if (r == pko::kNotFound) {
    logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(kPkoNotFound));
    return kPkoNotFound;
  }
  return failed(1, r, nullptr, line);
}
}  // namespace

StatusCode pkoapiDetachMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                                   std::string_view id, std::string& newId) {
  return undelivered("PkoDetachMailUndeliv", __LINE__,
                     retry([&] { return pko::PkoDetachMailUndeliv(session, user, folder, id, newId); }));
}

StatusCode pkoapiRecoverMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                                    std::string_view id, std::string& newId) {
  return undelivered("PkoRecoverMailUndeliv", __LINE__,
                     retry([&] { return pko::PkoRecoverMailUndeliv(session, user, folder, id, newId); }));
}

StatusCode pkoapiDuplicateMailMsg(uint16_t session, std::string_view user, std::string_view folder,
                                  std::string_view id, std::string& newId) {
  // The logged name carries the suffix _1, which the library function lacks, so search the log for
  // this spelling.
  return plain(1, "PkoDuplicateMailMsg_1", __LINE__,
               [&] { return pko::PkoDuplicateMailMsg(session, user, folder, id, newId); });
}

// ---- body parts ------------------------------------------------------------------------------------

StatusCode pkoapiGetMailBodyPartSize(uint16_t session, std::string_view user, std::string_view folder,
                                     std::string_view id, uint16_t part, uint32_t& size) {
  return plain(1, "PkoGetMailBodyPartSize", __LINE__,
               [&] { return pko::PkoGetMailBodyPartSize(session, user, folder, id, part, size); });
}

StatusCode pkoapiGetMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view id, uint16_t part, uint8_t* buffer, uint16_t chunk,
                                 uint16_t& count) {
  // pko::kNoBodyPart is an expected answer here and comes back as kPkoNotFound without a log line.
  // Callers must tell that status apart from real failures, which are logged and mapped.
  return nothingThere("PkoGetMailBodyPart", __LINE__, {pko::kNoBodyPart}, false,
                      [&] { return pko::PkoGetMailBodyPart(session, user, folder, id, part, buffer, chunk, count); });
}

StatusCode pkoapiGetMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                                  std::string_view id, uint16_t part, uint8_t* buffer, uint16_t chunk,
                                  uint16_t& count) {
  return nothingThere("PkoGetMailBodyPart2", __LINE__, {pko::kNoBodyPart}, false, [&] {
    return pko::PkoGetMailBodyPart2(session, user, folder, id, part, buffer, chunk, count);
  });
}

StatusCode pkoapiStoreMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                                   std::string_view id, uint16_t part, const uint8_t* data, uint16_t length,
                                   uint16_t chunk) {
  return plain(1, "PkoStoreMailBodyPart", __LINE__, [&] {
    return pko::PkoStoreMailBodyPart(session, user, folder, id, part, data, length, chunk);
  });
}

StatusCode pkoapiStoreMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                                    std::string_view id, uint16_t part, const uint8_t* data, uint16_t length,
                                    uint16_t chunk, uint16_t w1, uint16_t w2) {
  return plain(1, "PkoStoreMailBodyPart2", __LINE__, [&] {
    return pko::PkoStoreMailBodyPart2(session, user, folder, id, part, data, length, chunk, w1, w2);
  });
}

StatusCode pkoapiGetMailBodyPartList(uint16_t session, std::string_view id, std::vector<pko::BodyPartInfo>& out,
                                     uint16_t& count) {
  // Unlike the body part reads above, a missing list leaves an operation line in the log, because
  // lineFirst is true.
  return nothingThere("PkoGetMailBodyPartList", __LINE__, {pko::kNotFound}, true,
                      [&] { return pko::PkoGetMailBodyPartList(session, id, out, count); });
}

StatusCode pkoapiStoreMailBodyPartList(uint16_t session, std::string_view id,
                                       const std::vector<pko::BodyPartInfo>& list, uint16_t count) {
  return plain(1, "PkoStoreMailBodyPartList", __LINE__,
               [&] { return pko::PkoStoreMailBodyPartList(session, id, list, count); });
}

StatusCode pkoapiGetMailMsgStatus(uint16_t session, std::string_view user, std::string_view folder,
                                  std::string_view id, uint8_t* buffer, uint16_t chunk, uint16_t& inOutCount) {
  // Uses the body part result, not pko::kNotFound, as its quiet "nothing there" answer. A
  // pko::kNotFound from this call would go through the ordinary error map.
  return nothingThere("PkoGetMailMsgStatus", __LINE__, {pko::kNoBodyPart}, false, [&] {
    return pko::PkoGetMailMsgStatus(session, user, folder, id, buffer, chunk, inOutCount);
  });
}

// ---- envelopes ---------------------------------------------------------------------------------------

StatusCode pkoapiGetMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view id, pko::ClassicEnvelope& out) {
  return plain(1, "PkoGetMailEnvelope", __LINE__,
               [&] { return pko::PkoGetMailEnvelope(session, user, folder, id, out); });
}

StatusCode pkoapiGetMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                       std::string_view id, std::vector<pko::EnvelopeField>& fields,
                                       uint16_t count, uint16_t& outWord) {
  // Cleared first so that the test after the call cannot pick up an old value from the caller's
  // variable.
  outWord = 0;
  const StatusCode st = nothingThere("PkoGetMailEnvelopeFields", __LINE__, {pko::kNotFound}, true, [&] {
    return pko::PkoGetMailEnvelopeFields(session, user, folder, id, fields, count, outWord);
  });
  // A call can succeed and still deliver a nonzero word. That is logged but the status stays 0, so
  // a caller that cares must look at outWord itself.
  if (st == 0 && outWord != 0)
    logAt(kSrc, __LINE__)(1, nullptr, "PkoGetMailEnvelopeFields %d", static_cast<int>(outWord));
  return st;
}

StatusCode pkoapiSetMailEnvelopeFields(uint16_t session, std::string_view user, std::string& id,
                                       std::string_view folder, const std::vector<pko::EnvelopeField>& fields,
                                       uint16_t count) {
  uint16_t error = 0;
  pko::Result r = retry([&] { return pko::PkoSetMailEnvelopeFields(session, user, folder, id, fields, count, error); });
  // The library reports through two channels, and a nonzero error word turns an apparent success
  // into a failure. This happens after retry() has returned, so such a code is not retried even
  // within the transient range: result 0 with error 162 gives kPkoBusy straight away.
  if (r == 0 && error != 0) r = error;
  return r == 0 ? 0 : failed(1, r, "PkoSetMailEnvelopeFields", __LINE__);
}

StatusCode pkoapiListMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                        std::string_view id, std::vector<pko::EnvelopeFieldEntry>& out, uint16_t start,
                                        uint16_t maxCount, uint16_t& count, uint16_t& total) {
  return nothingThere("PkoListMailEnvelopeFields", __LINE__, {pko::kNotFound}, true, [&] {
    return pko::PkoListMailEnvelopeFields(session, user, folder, id, out, start, maxCount, count, total);
  });
}

StatusCode pkoapiStoreMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                                   std::string_view id, const pko::ClassicEnvelope& env) {
  return plain(1, "PkoStoreMailEnvelope", __LINE__,
               [&] { return pko::PkoStoreMailEnvelope(session, user, folder, id, env); });
}

StatusCode pkoapiStoreNewMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                                      std::string& id, uint16_t& flag) {
  return plain(1, "PkoStoreNewMailEnvelope", __LINE__,
               [&] { return pko::PkoStoreNewMailEnvelope(session, user, folder, id, flag); });
}

StatusCode pkoapiReleaseMailEnvelope(uint16_t session, std::string_view id) {
  return nothingThere("PkoReleaseMailEnvelope", __LINE__, {pko::kNotFound}, true,
                      [&] { return pko::PkoReleaseMailEnvelope(session, id); });
}

StatusCode pkoapiRecordMailSubmission(uint16_t session, std::string_view key, std::string_view id) {
  return plain(1, "PkoRecordMailSubmission", __LINE__,
               [&] { return pko::PkoRecordMailSubmission(session, key, id); });
}

StatusCode pkoapiFindMailSubmission(uint16_t session, std::string_view key, std::string& id, uint16_t& state) {
  // An unknown key is a normal answer to a lookup, so it gives kPkoNotFound with no log line; id
  // and state should be used only when the status is 0.
  return nothingThere("PkoFindMailSubmission", __LINE__, {pko::kNotFound}, false,
                      [&] { return pko::PkoFindMailSubmission(session, key, id, state); });
}

StatusCode pkoapiForgetMailSubmission(uint16_t session, std::string_view key) {
  // Forgetting a key that is not recorded gives kPkoNotFound, not 0, and is not logged. A caller
  // that only wants the key gone can accept both.
  return nothingThere("PkoForgetMailSubmission", __LINE__, {pko::kNotFound}, false,
                      [&] { return pko::PkoForgetMailSubmission(session, key); });
}

// ---- recipients ---------------------------------------------------------------------------------------

StatusCode pkoapiStoreMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string_view name) {
  const pko::Result r = retry([&] { return pko::PkoStoreMailRecipient(session, id, kind, name); });
  if (r == 0) return 0;
  logAt(kSrc, __LINE__)(1, nullptr, "PkoStoreMailRecipient %d", static_cast<int>(r));
  // The listed codes lie above the transient range, so they arrive here after a single call. They
  // describe the recipient and not the session, and they return without a sub code or an "Error
  // Code" line; for example 3015 gives kPkoInvalidName and 3066 gives kPkoListTooLong.
  switch (r) {
    case 3001: case 3002: case 3015: case 3016: case 3067: case 3068: case 3069: case 3070:
      return kPkoInvalidName;
    case 3066:
      return kPkoListTooLong;
    default:
      return failed(1, r, nullptr, __LINE__);
  }
}

StatusCode pkoapiGetMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string& name,
                                  uint16_t index) {
  return plain(1, "PkoGetMailRecipient", __LINE__,
               [&] { return pko::PkoGetMailRecipient(session, id, kind, name, index); });
}

StatusCode pkoapiDeleteMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string_view name) {
  return plain(1, "PkoDeleteMailRecipient", __LINE__,
               [&] { return pko::PkoDeleteMailRecipient(session, id, kind, name); });
}

// ---- user and mailbox -------------------------------------------------------------------------------------

StatusCode pkoapiGetUserMailInfo(uint16_t, std::string_view user, pko::UserMailInfo& out) {
  // The caller's session argument is unnamed and unused; the shared session is read before the
  // retries begin.
  const uint16_t session = pkoState().session;
  return plain(1, "PkoGetUserMailInfo", __LINE__, [&] { return pko::PkoGetUserMailInfo(session, user, out); });
}

StatusCode pkoapiGetUserMailInfo2(uint16_t, std::string_view user, pko::UserMailInfo& out) {
  const uint16_t session = pkoState().session;
  return plain(1, "PkoGetUserMailInfo2", __LINE__, [&] { return pko::PkoGetUserMailInfo2(session, user, out); });
}

StatusCode pkoapiGetMailMsgTimeStr(uint16_t session, std::string_view user, std::string_view id, std::string& text) {
  return plain(1, "PkoGetMailMsgTimeStr", __LINE__,
               [&] { return pko::PkoGetMailMsgTimeStr(session, user, id, text); });
}

StatusCode pkoapiIsAnyMailChanges(uint16_t, std::string_view user, uint16_t& flag) {
  const uint16_t session = pkoState().session;
  return plain(1, "PkoIsAnyMailChanges", __LINE__, [&] { return pko::PkoIsAnyMailChanges(session, user, flag); });
}

StatusCode pkoapiChangeMailboxSession(uint16_t session, std::string_view loginUser, std::string_view mailboxUser) {
  const pko::Result r = retry([&] { return pko::PkoChangeMailboxSession(session, loginUser, mailboxUser); });
  // The cases with a status of their own return without a final log line or a sub code. Among them
  // 101 is in the transient range, so kPkoAccessDenied for it comes only after five calls and 14
  // seconds of waiting, while 3083 and 3064 are answered at once.
  switch (r) {
    case 0: return 0;
    case 3083: return kPkoNoUser;
    case pko::kAccessDenied: case 101: return kPkoAccessDenied;
    case 3064: return kPkoNoShare;
    default: return failed(1, r, "PkoChangeMailboxSession", __LINE__);
  }
}

// ---- queries ------------------------------------------------------------------------------------------------

StatusCode pkoapiOpenMailQuery(uint16_t session, std::string_view user, std::string_view folder,
                               const std::vector<pko::QueryTerm>& filter, std::string_view sortField,
                               uint16_t& handle) {
  return plain(1, "PkoOpenMailQuery", __LINE__,
               [&] { return pko::PkoOpenMailQuery(session, user, folder, filter, sortField, handle); });
}

StatusCode pkoapiExtListMailMsgs(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view anchor, const std::vector<pko::ListColumn>& columns,
                                 uint32_t position, uint16_t count, uint32_t& positionWord, uint16_t handle,
                                 uint16_t& returned, uint32_t& total, std::vector<pko::ListResult>& out) {
  const pko::Result r = retry([&] {
    return pko::PkoExtListMailMsgs(session, user, folder, anchor, columns, position, count, positionWord, handle,
                                   returned, total, out);
  });
  if (r == 0) return 0;
  // The last-position listing of an empty folder finds nothing.
  if (r == pko::kNotFound && handle == pko::kListLastPosition) {
    logAt(kSrc, __LINE__)(1, nullptr, "PkoExtListMailMsgs %d", static_cast<int>(r));
    return kPkoNotFound;
  }
  // The same pko::kNotFound with any other handle ends up here and is treated as an ordinary mail
  // failure. The handle argument thus has two uses: an open query, or the special value that asks
  // for the last position.
  return failed(1, r, "PkoExtListMailMsgs", __LINE__);
}

StatusCode pkoapiCloseMailQuery(uint16_t session, std::string_view user, uint16_t handle) {
  return plain(1, "PkoCloseMailQuery", __LINE__, [&] { return pko::PkoCloseMailQuery(session, user, handle); });
}

// ---- shared mailboxes ----------------------------------------------------------------------------------------

StatusCode pkoapiShareMailSession(uint16_t session, std::string_view user, uint16_t flag, uint16_t& out1,
                                  uint16_t& out2, uint16_t& out3) {
  const pko::Result r = retry([&] { return pko::PkoShareMailSession(session, user, flag, out1, out2, out3); });
  if (r == 0) return 0;
  StatusCode st = 0;
  // The status is settled before anything is logged, and the default case calls pkoapiMapError()
  // directly instead of failed(). The log therefore gets the operation line but no "Error Code"
  // line, whichever case is taken.
  switch (r) {
    case pko::kNoShareSession: st = kPkoNoShare; break;
    case pko::kAccessDenied: case 101: st = kPkoAccessDenied; break;
    case 3083: st = kPkoNoUser; break;
    default: st = pkoapiMapError(1, r); break;
  }
  logAt(kSrc, __LINE__)(1, nullptr, "PkoShareMailSession %d", static_cast<int>(r));
  return st;
}

StatusCode pkoapiSetShareMailboxAccess(uint16_t session, std::string_view mailbox, const pko::ShareAccess& access) {
  const pko::Result r = retry([&] { return pko::PkoSetShareMailboxAccess(session, mailbox, access); });
  if (r == 0) return 0;
  logAt(kSrc, __LINE__)(1, nullptr, "PkoSetShareMailboxAccess %d", static_cast<int>(r));
  // Only the setter gives this result a meaning of its own; pkoapiGetShareMailboxAccess() below
  // sends the same result through the general map.
  if (r == pko::kNoShareSession) return kPkoNoShare;
  return failed(1, r, nullptr, __LINE__);
}

StatusCode pkoapiGetShareMailboxAccess(uint16_t session, std::string_view mailbox, pko::ShareAccess& access) {
  return plain(1, "PkoGetShareMailboxAccess", __LINE__,
               [&] { return pko::PkoGetShareMailboxAccess(session, mailbox, access); });
}

// ---- client library -----------------------------------------------------------------------------------------

StatusCode pkoapiFormatNcName(std::string& name) {
  // The library call takes the name as both input and output. Keeping the original lets each
  // attempt start from what the caller passed, not from text a failed attempt may have changed,
  // and lets the log show the name as given. After a failure, name is not put back.
  const std::string given = name;
  const pko::Result r = retry([&] {
    name = given;
    return pko::PkoFormatNcName(name);
  });
  if (r == 0) return 0;
  logAt(kSrc, __LINE__)(1, nullptr, "PkoFormatNcName %s %d", given.c_str(), static_cast<int>(r));
  return failed(0, r, nullptr, __LINE__);
}

StatusCode pkoapiGetSvrRev(std::string_view drivePort, std::string& text, uint16_t& revision, uint32_t& area1,
                           uint32_t& area2) {
  const pko::Result r = retry([&] { return pko::PkoGetSvrRev(drivePort, text, revision, area1, area2); });
  if (r == 0) return 0;
  logAt(kSrc, __LINE__)(1, nullptr, "PkoGetSvrRev %d", static_cast<int>(r));
  // The old-revision answer of a server that passes.
  if (r == pko::kSvrRevOld) {
    revision = 41051;
    pkoState().serverRevision = 41051;
    return 0;
  }
  return failed(0, r, nullptr, __LINE__);
}

StatusCode pkoapiGetUserName(std::string& name) {
  const pko::Result r = retry([&] { return pko::PkoGetUserName(name); });
  if (r != 0) return pkoapiMapError(0, r);
  // A successful call with an empty name is still useless to the caller, so it is reported as
  // kPkoClientFailure with sub code 0. Neither failure path here writes an operation or "Error
  // Code" line.
  if (name.empty()) return pkoapiMapError(0, 0);
  return 0;
}

StatusCode pkoapiGetDriveZPort(std::string& text) {
  // Mode 0 selects the client map, and the null op means that a failure is logged by its "Error
  // Code" line alone.
  return plain(0, nullptr, __LINE__, [&] { return pko::PkoGetDriveZPort(text); });
}

StatusCode pkoapiFindSvc(uint16_t svcClass, std::string& name) {
  // Mode 1 sends failures through the mail map, so a result without a case of its own gives
  // kPkoMailFailure and not kPkoClientFailure. The two session calls at the end of the file do the
  // same.
  return plain(1, "PkoFindSvc", __LINE__, [&] { return pko::PkoFindSvc(svcClass, name); });
}

StatusCode pkoapiGetNcProfileEntry(std::string_view user, std::string_view entry, std::string& value,
                                   std::string& text) {
  const pko::Result r = retry([&] { return pko::PkoGetNcProfileEntry(user, entry, value, text); });
  if (r == 0) return 0;
  // A missing entry is an expected answer, so it returns before any logging or mapping; other
  // failures use the client map.
  if (r == pko::kProfileNotFound) return kPkoNotFound;
  return failed(0, r, "PkoGetNcProfileEntry", __LINE__);
}

StatusCode pkoapiGetNcListMembers(const pko::NcSession& session, std::string_view list, uint16_t& continuation,
                                  pko::NcListMembersPage& out) {
  // These three results are all reported as kPkoNotFound without a log line. That differs from
  // pkoapiMapNcError(), which would give 1176 for 1001, 1213 for 1013 and 758 for 1024, so the two
  // must not be taken as interchangeable.
  return nothingThere("PkoGetSNcListMembers", __LINE__, {1001, 1013, 1024}, false,
                      [&] { return pko::PkoGetSNcListMembers(session, list, continuation, out); });
}

StatusCode pkoapiEndNcSession(pko::NcSession& session) {
  return plain(1, "PkoEndNcSession", __LINE__, [&] { return pko::PkoEndNcSession(session); });
}

StatusCode pkoapiStartNcSession(pko::NcSession& out) {
  return plain(1, "PkoStartNcSession", __LINE__, [&] { return pko::PkoStartNcSession(out); });
}

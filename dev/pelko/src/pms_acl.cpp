// The access list of a shared network mailbox: up to five users its owner
// lets use it. Read and changed in the running mail session, or through a
// session of its own on the mailbox another user's directory profile names;
// such a session is ended on every path.
#include <cstring>
#include <string>

#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_acl.cpp";
constexpr size_t kNameBuffer = 64;
// Shared use needs a session revision above this value: 6 is refused, 7 passes when pkoSharedMode
// also holds.
constexpr uint16_t kShareRevision = 6;

StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// A name between the code page of the store and the service's ISO 8859,
// in a 64-byte buffer as the access list carries it.
StatusCode convert(std::string& name, uint16_t from, uint16_t to) {
  // At most 63 bytes are taken, so the padding leaves a terminating zero for the in-place
  // translation; a 70-byte name loses its last 7 bytes.
  std::string buffer = name.substr(0, kNameBuffer - 1);
  buffer.resize(kNameBuffer, '\0');
  if (StatusCode st = intlTranslateC(from, to, buffer.data())) return st;
  name = buffer.c_str();
  return 0;
}

// The session an access call goes through, ended when it was opened here.
struct AccessSession {
  uint16_t session = 0;
  // Set only for a session this struct must end; the running mail session is borrowed with opened
  // left false and outlives the struct.
  bool opened = false;
  std::string owner;
  ~AccessSession() {
    if (opened) pkoapiEndMailSession(session);
  }
};

// Fills in the session and the owner's name for an access call. Flag 1 opens a session on the
// mailbox of the named user, or of the local user when no name is given; any other flag borrows
// the running session. The struct belongs to the caller, so a session opened here lasts until the
// caller returns.
StatusCode prepare(uint16_t flag, const uint8_t* mailbox, AccessSession& a) {
  std::string user = mailbox ? reinterpret_cast<const char*>(mailbox) : "";
  if (!user.empty())
    if (StatusCode st = pmsNameToNetCharset(user)) return internal(st, __LINE__);
  std::string own;
  if (flag == 1) {
    bool shareable = false;
    if (StatusCode st =
            pmsOpenOtherMailbox(&own, user.empty() ? nullptr : user.c_str(), nullptr, &a.session, &shareable))
      return internal(st, __LINE__);
    // Marked before the sharing check, so that the refusal below still ends the session.
    a.opened = true;
    if (!shareable) return logErrorAt(kSrc, __LINE__)(kPmsNotShareable, nullptr);
  } else {
    a.session = pkoState().session;
    own = pkoState().savedLogin;
  }
  a.owner = user.empty() ? own : user;
  return 0;
}

}  // namespace

StatusCode pmsNameToNetCharset(std::string& name) { return convert(name, kIntlSetCp850, kIntlSetIso8859); }
StatusCode pmsNameFromNetCharset(std::string& name) { return convert(name, kIntlSetIso8859, kIntlSetCp850); }

// Follows the user's profile entry to a mailbox name and, when session is given, starts a session
// there under the local login. A null session makes it a pure lookup, and shareable is then left
// unset.
StatusCode pmsOpenOtherMailbox(std::string* ownLogin, const char* user, std::string* mailbox, uint16_t* session,
                               bool* shareable) {
  std::string own;
  if (StatusCode st = pkoapiGetUserName(own)) return internal(st, __LINE__);
  std::string name = user && *user ? user : own;
  if (StatusCode st = pkoapiFormatNcName(name)) return internal(st, __LINE__);
  std::string value, text, box;
  if (StatusCode st = pkoapiGetNcProfileEntry(name, "setmail", value, text)) return internal(st, __LINE__);
  if (StatusCode st = pkoMailboxFromProfile(value, text, box)) return internal(st, __LINE__);
  if (StatusCode st = pkoapiFormatNcName(box)) return internal(st, __LINE__);
  // Written before the session starts, so both names are filled even when the start fails.
  if (ownLogin) *ownLogin = own;
  if (mailbox) *mailbox = box;
  if (!session) return 0;
  uint16_t revision = 0, handle = 0;
  if (StatusCode st = pkoapiStartMailSession(own, box, revision, handle)) return internal(st, __LINE__);
  *session = handle;
  if (shareable) *shareable = revision > kShareRevision && pkoSharedMode();
  return 0;
}

StatusCode pmsGetAccessRights(ListHandle* out, uint16_t flag, const uint8_t* mailbox) {
  *out = nullptr;
  AccessSession a;
  if (StatusCode st = prepare(flag, mailbox, a)) return st;
  pko::ShareAccess access;
  if (StatusCode st = pkoapiGetShareMailboxAccess(a.session, a.owner, access)) return st;
  ListHandle list = nullptr;
  if (StatusCode st = lstCreate(int16_t(kValText), kLstVariable, 0, &list)) return internal(st, __LINE__);
  for (size_t i = 0; i < access.names.size() && i < pko::kShareMax; ++i) {
    std::string name = access.names[i];
    StatusCode st = pmsNameFromNetCharset(name);
    PStrByte p[256] = {};
    if (!st) {
      pelkoint::toPStr(name, p);
      st = lstInsertPStr(list, -1, p);
    }
    // A half-filled list is disposed of here; out stays null until the list is complete, and then
    // the caller owns it.
    if (st) {
      memDisposeHandle(list);
      return internal(st, __LINE__);
    }
  }
  *out = list;
  return 0;
}

// A null list counts as empty and sends an access record without names.
StatusCode pmsSetAccessRights(ListHandle list, uint16_t flag, const uint8_t* mailbox) {
  uint16_t count = 0;
  if (list && lstCount(list, &count) != 0) return internal(kPmsTooManyNames, __LINE__);
  if (count > pko::kShareMax) return logErrorAt(kSrc, __LINE__)(kPmsTooManyNames, nullptr);
  pko::ShareAccess access;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t buffer[kPStrMax + 2] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, i, buffer, sizeof buffer, &full)) return internal(st, __LINE__);
    std::string name = pelkoint::fromPStr(buffer);
    if (StatusCode st = pmsNameToNetCharset(name)) return internal(st, __LINE__);
    access.names.push_back(name);
  }
  // Prepared only after the whole list has been read and converted, so that a bad name costs no
  // session.
  AccessSession a;
  if (StatusCode st = prepare(flag, mailbox, a)) return st;
  return pkoapiSetShareMailboxAccess(a.session, a.owner, access);
}

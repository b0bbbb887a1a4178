// The DDE client layer: conversation records, the client transactions with
// the engine's time-out, DDEML errors as status codes, and advise data
// posted as events of kind 9.
#include <cstring>
#include <set>
#include <vector>

#include "log.h"
#include "rulddeint.h"
#include "win.h"

// Connecting packs a DDEML conversation and its two string handles into a memory block whose
// handle the caller keeps. Later operations check and unpack that record, make an item string
// where one is needed, and run one client transaction. Advise links live in a separate list that
// ties item strings to record handles, which lets the callback turn incoming data into a posted
// event. ddeClientInit has to run first, because string handles and conversations belong to
// gInstance; ddeClientTerm releases what remains. Zero is success throughout.
static const char kSrc[] = "\\dev\\rule\\src\\ruldde.cpp";

namespace {

// Zero means no instance: ddeClientInit returns early on any other value, and ddeClientTerm sets
// it back.
uint32_t gInstance = 0;
// Entries are kept in ascending order of their conversation word, and each owns its item string
// handle, which must be freed before the entry goes.
ListHandle gAdvise = nullptr;
// Raised when a link is recorded and lowered when the list is empty; while it is false the
// callback ignores advise data.
bool gAdviseFlag = false;
// Every live conversation record: a handle from a rule is checked here
// before its block is read as a record.
std::set<MemHandle> gRecords;

// A link is the record handle as a word in bytes 0 to 3 and the item string handle in bytes 4 to
// 7.
constexpr uint16_t kLinkBytes = 8;

// Low byte first: 0x1234 is stored as 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  // Widening before the shift keeps a top byte of 0x80 or more from overflowing a signed int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Gives a handle the four-byte form that link entries and event fields store; handleOf reverses
// it.
uint32_t wordOf(MemHandle h) {
  uint8_t w[4];
  valPutHandle(w, h);
  return get32(w);
}
MemHandle handleOf(uint32_t word) {
  uint8_t w[4];
  put32(w, word);
  return valGetHandle(w);
}

// A string handle for a text (0 with the DDEML status when it cannot be made).
StatusCode makeString(const char* text, win::HSZ* out) {
  *out = win::DdeCreateStringHandle(gInstance, text, win::CP_WINANSI);
  if (*out) return 0;
  // The fallback keeps a failure from returning 0, which callers would read as success with a
  // usable string handle.
  StatusCode st = ddeLastError();
  return st ? st : kDdeErrorBase + (win::DMLERR_INVALIDPARAMETER - win::DMLERR_FIRST);
}

StatusCode failed() {
  const StatusCode st = ddeLastError();
  return st ? st : kDdeErrorBase + (win::DMLERR_NOTPROCESSED - win::DMLERR_FIRST);
}

StatusCode transact(const DdeConversation& r, const uint8_t* data, uint32_t bytes, win::HSZ item, uint16_t type,
                    win::HDDEDATA* out) {
  const win::HDDEDATA got = win::DdeClientTransaction(data, bytes, r.conv, item, win::CF_TEXT, type,
                                                      uint32_t(rulDdeTimeout()), nullptr);
  if (out) *out = got;
  // Success is any nonzero result. Only a request passes out, and it then has a data handle to
  // free.
  return got ? 0 : failed();
}

// Appends a length-prefixed name; false when it does not fit.
bool putName(uint8_t* block, size_t* at, const char* name) {
  const size_t n = std::strlen(name);
  // The length must fit one byte, and the extra 1 counts that byte. A five-character name at
  // offset 0 fills bytes 0 to 5 and moves the offset to 6.
  if (n > 255 || *at + 1 + n > kDdeNamesBytes) return false;
  block[(*at)++] = uint8_t(n);
  std::memcpy(block + *at, name, n);
  *at += n;
  return true;
}

// Once the post succeeds, the names and text handles belong to the event and ddeFreeAdviseEvent
// releases them.
StatusCode postAdvise(MemHandle record, win::HCONV conv, win::HSZ topic, win::HSZ item, win::HDDEDATA data) {
  char service[256] = {}, topicName[256] = {}, itemName[256] = {};
  win::CONVINFO info;
  // The callback receives topic and item but no service, so that name comes from the conversation.
  // If the query fails it stays empty and packs as a single zero byte.
  if (win::DdeQueryConvInfo(conv, win::QID_SYNC, &info))
    win::DdeQueryString(gInstance, info.hszSvcPartner, service, sizeof service, win::CP_WINANSI);
  win::DdeQueryString(gInstance, topic, topicName, sizeof topicName, win::CP_WINANSI);
  win::DdeQueryString(gInstance, item, itemName, sizeof itemName, win::CP_WINANSI);
  uint8_t block[kDdeNamesBytes] = {};
  size_t at = 0;
  if (!putName(block, &at, service) || !putName(block, &at, topicName) || !putName(block, &at, itemName))
    return logErrorAt(kSrc, __LINE__)(kDdeNamesTooLong, "advise names of '%s'", itemName);
  MemHandle names = nullptr;
  if (StatusCode st = memPtrToHand(block, &names, int16_t(kDdeNamesBytes))) return st;
  uint32_t size = 0;
  const uint8_t* bytes = win::DdeAccessData(data, &size);
  // The text ends at the first zero byte or at size, whichever comes first, so unterminated data
  // is not read past its end. Five bytes "12", 0, "xx" give n = 2.
  size_t n = 0;
  while (bytes && n < size && bytes[n]) ++n;
  // Text longer than one handle can hold is cut off without an error.
  if (n > size_t(memMaxHandleSize())) n = size_t(memMaxHandleSize());
  MemHandle text = memNewHandle(int16_t(n));
  if (!text) {
    memDisposeHandle(names);
    return memError();
  }
  if (n) memSetHandleData(bytes, text, int16_t(n));
  // The bytes must be copied before this call ends access to them. The data handle itself is not
  // freed, since DDEML owns what it passes to a callback.
  win::DdeUnaccessData(data);
  EventRecord e;
  e.typeWord = kEvtExchange;
  evtPutU32(&e, kDdeOffConversation, wordOf(record));
  evtPutU32(&e, kDdeOffNames, wordOf(names));
  evtPutU32(&e, kDdeOffData, wordOf(text));
  StatusCode st = evtPost(&e);
  if (st) {
    // Nobody else will see these handles after a failed post, so they are released here.
    valForgetHandle(names);
    valForgetHandle(text);
    memDisposeHandle(names);
    memDisposeHandle(text);
  }
  return st;
}

}  // namespace

// ---- conversation records ------------------------------------------------------

void ddeRecordToBytes(const DdeConversation& r, uint8_t* out) {
  // The fields take 14 bytes: kind at 0, conversation at 2, service at 6, topic at 10.
  // ddeRecordFromBytes must use the same offsets.
  std::memset(out, 0, size_t(kDdeRecordBytes));
  put16(out, r.kind);
  put32(out + 2, r.conv);
  put32(out + 6, r.service);
  put32(out + 10, r.topic);
}

void ddeRecordFromBytes(const uint8_t* in, DdeConversation* r) {
  r->kind = get16(in);
  r->conv = get32(in + 2);
  r->service = get32(in + 6);
  r->topic = get32(in + 10);
}

StatusCode ddeNewRecord(const DdeConversation& r, MemHandle* out) {
  *out = nullptr;
  uint8_t bytes[kDdeRecordBytes];
  ddeRecordToBytes(r, bytes);
  if (StatusCode st = memPtrToHand(bytes, out, kDdeRecordBytes)) return st;
  // Without this entry ddeReadRecord would reject the new handle.
  gRecords.insert(*out);
  return 0;
}

StatusCode ddeReadRecord(MemHandle record, DdeConversation* out) {
  *out = DdeConversation{};
  if (!record || !gRecords.count(record)) return kDdeNoConversation;
  uint8_t bytes[kDdeRecordBytes];
  if (StatusCode st = memCopyOut(record, bytes, kDdeRecordBytes)) return st;
  ddeRecordFromBytes(bytes, out);
  return 0;
}

// Releases the record's memory only; the conversation and string handles inside it are the
// caller's to close first. Null is ignored.
void ddeFreeRecord(MemHandle record) {
  if (!record) return;
  gRecords.erase(record);
  valForgetHandle(record);
  memDisposeHandle(record);
}

const win::CONVCONTEXT& ddeContext() {
  static const win::CONVCONTEXT cc{};
  return cc;
}

// ---- the client instance ------------------------------------------------------------

StatusCode ddeClientInit() {
  if (gInstance) return 0;
  // A list left by an earlier failed start is reused.
  if (!gAdvise) {
    if (StatusCode st = lstCreate(kLstRawType, kLinkBytes, 0, &gAdvise)) return st;
  }
  gAdviseFlag = false;
  if (win::DdeInitialize(&gInstance, ddeClientCallback, win::APPCMD_CLIENTONLY, 0) != win::DMLERR_NO_ERROR) {
    // Leaves the next call free to try again instead of taking the early return.
    gInstance = 0;
    return logInternalErrorAt(kSrc, __LINE__)(kDdeErrorBase + (win::DMLERR_DLL_NOT_INITIALIZED - win::DMLERR_FIRST),
                                              "DDE client instance");
  }
  return 0;
}

StatusCode ddeClientTerm() {
  if (gAdvise) {
    uint16_t n = 0;
    lstCount(gAdvise, &n);
    // Disposing of the list would not free the item strings, and they have to go while the
    // instance still exists.
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t link[kLinkBytes];
      if (lstGet(gAdvise, i, link) == 0) win::DdeFreeStringHandle(gInstance, get32(link + 4));
    }
    memDisposeHandle(gAdvise);
    gAdvise = nullptr;
  }
  gAdviseFlag = false;
  if (gInstance) win::DdeUninitialize(gInstance);
  gInstance = 0;
  // Records the rules left open lose their conversations with the instance.
  const std::set<MemHandle> left = gRecords;
  // The loop walks a copy because ddeFreeRecord erases from gRecords. Records of another kind stay
  // registered.
  for (MemHandle h : left) {
    DdeConversation r;
    if (ddeReadRecord(h, &r) == 0 && r.kind == kDdeClientKind) ddeFreeRecord(h);
  }
  return 0;
}

uint32_t ddeClientInstance() { return gInstance; }

uint16_t ddeAdviseCount() {
  uint16_t n = 0;
  if (gAdvise) lstCount(gAdvise, &n);
  return n;
}

// Maps DMLERR_FIRST + 3 to kDdeErrorBase + 3. Zero covers both no error and a code out of range,
// so callers that know they failed supply their own status. Reading the error also resets it in
// DDEML, so read it once per failure.
StatusCode ddeLastError() {
  const uint16_t e = win::DdeGetLastError(gInstance);
  if (e < win::DMLERR_FIRST || e > win::DMLERR_LAST) return 0;
  return kDdeErrorBase + (e - win::DMLERR_FIRST);
}

// ---- operations ----------------------------------------------------------------------

StatusCode ddeConnect(const char* service, const char* topic, MemHandle* conversation) {
  *conversation = nullptr;
  // Zero marks a string not yet made, which the cleanup below relies on.
  win::HSZ s = 0, t = 0;
  StatusCode st = makeString(service, &s);
  if (st == 0) st = makeString(topic, &t);
  win::HCONV conv = 0;
  if (st == 0) {
    conv = win::DdeConnect(gInstance, s, t, &ddeContext());
    // No conversation is a failure even when DDEML names no error.
    if (!conv) st = ddeLastError();
    if (!conv && !st) st = kDdeNoConversation;
  }
  if (st == 0) {
    DdeConversation r;
    r.kind = kDdeClientKind;
    r.conv = conv;
    r.service = s;
    r.topic = t;
    st = ddeNewRecord(r, conversation);
    // With no record to hold it, the conversation could not be closed later.
    if (st) win::DdeDisconnect(conv);
  }
  // On success the record keeps both strings until ddeDisconnect.
  if (st) {
    if (s) win::DdeFreeStringHandle(gInstance, s);
    if (t) win::DdeFreeStringHandle(gInstance, t);
  }
  return st;
}

StatusCode ddeDisconnect(MemHandle* conversation) {
  DdeConversation r;
  if (StatusCode st = ddeReadRecord(*conversation, &r)) return st;
  bool ok = win::DdeDisconnect(r.conv);
  // The call stands before "&& ok" so that it runs even when an earlier step failed.
  ok = win::DdeFreeStringHandle(gInstance, r.service) && ok;
  ok = win::DdeFreeStringHandle(gInstance, r.topic) && ok;
  // The conversation's advise links end with it.
  if (gAdvise) {
    const uint32_t word = wordOf(*conversation);
    uint16_t n = 0;
    lstCount(gAdvise, &n);
    // Going backwards, a deletion does not shift the entries still to be visited.
    for (int32_t i = int32_t(n) - 1; i >= 0; --i) {
      uint8_t link[kLinkBytes];
      if (lstGet(gAdvise, i, link) == 0 && get32(link) == word) {
        win::DdeFreeStringHandle(gInstance, get32(link + 4));
        lstDelete(gAdvise, i);
      }
    }
    if (ddeAdviseCount() == 0) gAdviseFlag = false;
  }
  // The record is freed and the caller's handle cleared even when DDEML reported a failure, so a
  // disconnect cannot be retried.
  ddeFreeRecord(*conversation);
  *conversation = nullptr;
  return ok ? 0 : logErrorAt(kSrc, __LINE__)(kDdeDisconnectFailed, nullptr);
}

StatusCode ddeExecute(MemHandle conversation, const char* command) {
  DdeConversation r;
  if (StatusCode st = ddeReadRecord(conversation, &r)) return st;
  // The length includes the terminating zero: "[Open]" sends 7 bytes.
  return transact(r, reinterpret_cast<const uint8_t*>(command), uint32_t(std::strlen(command) + 1), 0,
                  win::XTYP_EXECUTE, nullptr);
}

StatusCode ddePoke(MemHandle conversation, const char* item, MemHandle dataText) {
  DdeConversation r;
  if (StatusCode st = ddeReadRecord(conversation, &r)) return st;
  win::HSZ h = 0;
  if (StatusCode st = makeString(item, &h)) return st;
  const int32_t n = dataText ? memGetHandleSizeLong(dataText) : 0;
  // The extra zero byte terminates the text, so 3 bytes are sent as 4, and a null or empty handle
  // sends one zero byte.
  std::vector<uint8_t> copy(size_t(n > 0 ? n : 0) + 1, 0);
  if (n > 0) {
    const uint8_t* p = memLockHandle(dataText);
    if (p) std::memcpy(copy.data(), p, size_t(n));
    memUnlockHandle(dataText);
  }
  const StatusCode st = transact(r, copy.data(), uint32_t(copy.size()), h, win::XTYP_POKE, nullptr);
  win::DdeFreeStringHandle(gInstance, h);
  return st;
}

StatusCode ddeRequest(MemHandle conversation, const char* item, MemHandle* text) {
  *text = nullptr;
  DdeConversation r;
  if (StatusCode st = ddeReadRecord(conversation, &r)) return st;
  win::HSZ h = 0;
  if (StatusCode st = makeString(item, &h)) return st;
  win::HDDEDATA data = 0;
  StatusCode st = transact(r, nullptr, 0, h, win::XTYP_REQUEST, &data);
  if (st == 0) {
    uint32_t size = 0;
    const uint8_t* bytes = win::DdeAccessData(data, &size);
    size_t n = 0;
    while (bytes && n < size && bytes[n]) ++n;
    if (n > size_t(memMaxHandleSize())) n = size_t(memMaxHandleSize());
    *text = memNewHandle(int16_t(n));
    if (!*text) st = memError();
    else if (n) memSetHandleData(bytes, *text, int16_t(n));
    win::DdeUnaccessData(data);
    // Unlike advise data, the result of a request belongs to the client and must be freed, also
    // when no text handle could be made.
    win::DdeFreeDataHandle(data);
  }
  win::DdeFreeStringHandle(gInstance, h);
  return st;
}

StatusCode ddeAdviseStart(MemHandle conversation, const char* item) {
  DdeConversation r;
  if (StatusCode st = ddeReadRecord(conversation, &r)) return st;
  win::HSZ h = 0;
  if (StatusCode st = makeString(item, &h)) return st;
  StatusCode st = transact(r, nullptr, 0, h, win::XTYP_ADVSTART, nullptr);
  if (st == 0) {
    const uint32_t word = wordOf(conversation);
    uint16_t n = 0;
    lstCount(gAdvise, &n);
    // Finds the first entry whose word is not smaller. With 10, 20, 20, 30 in the list, a new 20
    // goes in at index 1.
    int32_t at = 0;
    for (; at < int32_t(n); ++at) {
      uint8_t link[kLinkBytes];
      if (lstGet(gAdvise, at, link) == 0 && get32(link) >= word) break;
    }
    uint8_t link[kLinkBytes];
    put32(link, word);
    put32(link + 4, h);
    st = lstInsert(gAdvise, at, link, kLinkBytes);
    if (st == 0) {
      gAdviseFlag = true;
      // Returns without freeing h, which the link now owns.
      return 0;
    }
  }
  win::DdeFreeStringHandle(gInstance, h);
  return st;
}

StatusCode ddeAdviseStop(MemHandle conversation, const char* item) {
  DdeConversation r;
  if (StatusCode st = ddeReadRecord(conversation, &r)) return st;
  win::HSZ h = 0;
  if (StatusCode st = makeString(item, &h)) return st;
  StatusCode st = transact(r, nullptr, 0, h, win::XTYP_ADVSTOP, nullptr);
  if (st == 0 && gAdviseFlag) {
    const uint32_t word = wordOf(conversation);
    uint16_t n = 0;
    lstCount(gAdvise, &n);
    // Holds unless the loop finds the link; the server has already accepted the stop by then.
    st = kDdeNoLink;
    for (int32_t i = 0; i < int32_t(n); ++i) {
      uint8_t link[kLinkBytes];
      if (lstGet(gAdvise, i, link) != 0 || get32(link) != word) continue;
      // DDEML compares the strings without regard to case.
      if (win::DdeCmpStringHandles(get32(link + 4), h) != 0) continue;
      // This is the link's own reference; the one made above for the lookup is freed separately at
      // the end.
      win::DdeFreeStringHandle(gInstance, get32(link + 4));
      st = lstDelete(gAdvise, i);
      break;
    }
    if (ddeAdviseCount() == 0) gAdviseFlag = false;
    if (st == kDdeNoLink) logErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  win::DdeFreeStringHandle(gInstance, h);
  return st;
}

win::HDDEDATA ddeClientCallback(uint16_t type, uint16_t, win::HCONV conv, win::HSZ hsz1, win::HSZ hsz2,
                                win::HDDEDATA data, uintptr_t, uintptr_t) {
  if (type != win::XTYP_ADVDATA || !gAdviseFlag || !gAdvise) return 0;
  uint16_t n = 0;
  lstCount(gAdvise, &n);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t link[kLinkBytes];
    if (lstGet(gAdvise, i, link) != 0 || win::DdeCmpStringHandles(get32(link + 4), hsz2) != 0) continue;
    MemHandle record = handleOf(get32(link));
    // The server gets its acknowledgement only if the event was posted.
    return postAdvise(record, conv, hsz1, hsz2, data) == 0 ? win::DDE_FACK : 0;
  }
  return 0;
}

void ddeFreeAdviseEvent(const EventRecord& e) {
  // The event kind is in the low byte, so the high byte does not affect the test.
  if ((e.typeWord & 0xFF) != kEvtExchange) return;
  // The conversation handle is left alone, because the record outlives the event.
  for (size_t off : {kDdeOffNames, kDdeOffData}) {
    MemHandle h = handleOf(evtGetU32(e, off));
    if (!h) continue;
    valForgetHandle(h);
    memDisposeHandle(h);
  }
}

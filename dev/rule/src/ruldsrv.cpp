// The DDE service ZUVERO: its topic and item tables, the server callback,
// the System topic's items, and the Mail topic's building blocks (Mail
// conversations with an engine context and a message cursor each, the item
// and command parsers, the data producers and the advise notification).
//
// The Mail topic's data and execute handlers belong to the host program;
// this program's host answers 0 to both, so Mail offers no data and runs no
// command, while its conversations are still made and ended.
#include <cstdio>
#include <cstring>
#include <map>
#include <strings.h>
#include <vector>

#include "log.h"
#include "rulddeint.h"
#include "ruleint.h"

static const char kSrc[] = "\\dev\\rule\\src\\ruldsrv.cpp";

using rulint::gCurrent;

namespace {

constexpr uint8_t kModeSelection = 0, kModeFolder = 1;
// These number the topics in gTopics and are not record kinds: a Mail topic has kind 2 here, while
// its conversation records carry kDdeMailKind, which is 3. Mixing the two would make a Mail
// conversation read as a client one.
constexpr uint16_t kSystemKind = 1, kMailKind = 2;
constexpr size_t kExecuteBytes = 4096;
// With the closing NUL the longest argument takes 255 bytes, which fits the 256-byte output
// ddeMailParseItem writes to.
constexpr size_t kItemArgumentMax = 254;

using ItemHandler = win::HDDEDATA (*)(uint16_t type, win::HSZ topic, win::HSZ item);

struct ItemEntry {
  win::HSZ hsz = 0;
  ItemHandler handler = nullptr;
  const char* name = nullptr;
};

// One row of the topic table. The first count entries of items are data items and the next second
// entries are execute items, so loops that make or free string handles run to count + second,
// while listings and lookups of data items stop at count.
struct TopicEntry {
  win::HSZ hsz = 0;
  uint16_t kind = 0;
  ItemEntry* items = nullptr;
  uint16_t count = 0;
  uint16_t second = 0;  // execute items after the data items
  const char* name = nullptr;
};

ItemEntry gSystemItems[] = {
    {0, ddeSysTopics, "Topics"},
    {0, ddeSysItems, "SysItems"},
    {0, ddeSysFormats, "Formats"},
    {0, ddeSysHelp, "Help"},
};
// The order matters, because ddeMailParseItem takes the first name that is a prefix of the item.
// "CurrentMsg_All" has to stand before "CurrentMsg_", or the item "CurrentMsg_All" would match the
// shorter name with the argument "All". The two counts below must be kept in step with this table:
// 11 data items first, then 10 execute items.
ItemEntry gMailItems[] = {
    {0, nullptr, "CurrentMsg_All"}, {0, nullptr, "CurrentMsg_"},   {0, nullptr, "UserVariable_"},
    {0, nullptr, "UserVariableSys_"}, {0, nullptr, "NewMsg_All"},   {0, nullptr, "NewMsg_"},
    {0, nullptr, "SelectedMsg_All"}, {0, nullptr, "SelectedMsg_"}, {0, nullptr, "LastError"},
    {0, nullptr, "ConvBusy"},         {0, nullptr, "TopicItemList"},
    // execute items
    {0, nullptr, "NextMsg"},  {0, nullptr, "PreviousMsg"}, {0, nullptr, "TopMsg"},  {0, nullptr, "BottomMsg"},
    {0, nullptr, "SwitchTo_"}, {0, nullptr, "RunAction"},  {0, nullptr, "RunRule"}, {0, nullptr, "Search"},
    {0, nullptr, "SendMsg"},  {0, nullptr, "SetForm"},
};
constexpr uint16_t kMailDataItems = 11;
constexpr uint16_t kMailExecuteItems = 10;

TopicEntry gTopics[] = {
    {0, kSystemKind, gSystemItems, 4, 0, "System"},
    {0, kMailKind, gMailItems, kMailDataItems, kMailExecuteItems, "Mail"},
};
constexpr char kServiceName[] = "ZUVERO";

struct FormatEntry {
  uint16_t format;
  const char* name;
};
const FormatEntry kFormats[] = {{win::CF_TEXT, "TEXT"}};

// What a Mail conversation owns beside its record: the cursor and the engine context. Copies share
// the same raw handles, so just one copy may be released; after ddeMailConnect that is the one in
// gMailState.
struct MailState {
  DdeMailCursor cursor;
  RuleEngineContext* context = nullptr;
};

struct AdviseLink {
  MemHandle record = nullptr;
  win::HSZ item = 0;
};

uint32_t gInstance = 0;
win::HSZ gService = 0;
bool gRegistered = false;
char gExecute[kExecuteBytes] = {};
uint16_t gConversations = 0;
// Mail records in the order they were accepted, including those still waiting for their
// conversation handle. gMailState holds the cursor and context of each under the same handle, and
// ddeMailDisconnect removes a record from both.
std::vector<MemHandle> gMail;
std::map<MemHandle, MailState> gMailState;
std::vector<AdviseLink> gServerAdvise;
bool gServerAdviseFlag = false;
uint16_t gNotifyValues[13] = {};

// The host program's Mail handlers: this program offers nothing there.
win::HDDEDATA hostMailData(uint16_t, MemHandle, win::HSZ) { return 0; }
win::HDDEDATA hostMailExecute(MemHandle, win::HDDEDATA) { return 0; }

TopicEntry* topicOf(win::HSZ hsz) {
  for (TopicEntry& t : gTopics)
    if (hsz && win::DdeCmpStringHandles(t.hsz, hsz) == 0) return &t;
  return nullptr;
}

bool knownFormat(uint16_t format) {
  for (const FormatEntry& f : kFormats)
    if (f.format == format) return true;
  return false;
}

// Decides whether a partner's conversation context suits the server. A given context must agree
// with our own in flags, code page and security. Without one the partner counts as using the
// defaults, so the answer depends on our own context being plain Windows ANSI with no security.
bool acceptable(const win::CONVCONTEXT* client) {
  const win::CONVCONTEXT& own = ddeContext();
  if (client)
    return client->wFlags == own.wFlags && client->iCodePage == own.iCodePage &&
           client->dwSecurity == own.dwSecurity;
  return own.iCodePage == int16_t(win::CP_WINANSI) && own.dwSecurity == 0;
}

// Wraps a text as CF_TEXT data for the item. The size is one more than the text's length so that
// the closing NUL is sent too; the text passed in should therefore not carry its own.
win::HDDEDATA textData(const std::string& text, win::HSZ item) {
  return win::DdeCreateDataHandle(gInstance, reinterpret_cast<const uint8_t*>(text.c_str()),
                                  uint32_t(text.size() + 1), 0, item, win::CF_TEXT, 0);
}

// The answer a System item gives to a transaction.
win::HDDEDATA sysAnswer(uint16_t type, win::HSZ item, const std::string& text) {
  if (type == win::XTYP_ADVSTART) return 1;
  if (type == win::XTYP_REQUEST || type == win::XTYP_ADVREQ) return textData(text, item);
  return 0;
}

std::string joined(const ItemEntry* items, uint16_t count) {
  std::string s;
  for (uint16_t i = 0; i < count; ++i) {
    if (i) s.push_back('\t');
    s += items[i].name;
  }
  return s;
}

// Finds the Mail record by its DDEML conversation handle. This works only once
// XTYP_CONNECT_CONFIRM has stored that handle in the record; before that the record holds 0.
MemHandle mailRecordOf(win::HCONV conv) {
  for (MemHandle h : gMail) {
    DdeConversation r;
    if (ddeReadRecord(h, &r) == 0 && r.conv == conv) return h;
  }
  return nullptr;
}

// ---- cursor helpers ----------------------------------------------------------------

void releaseMessage(DdeMailCursor* c) {
  if (c->message) msgClose(c->message);
  c->message = nullptr;
  c->current = MsgId{};
}

// Lets go of what the cursor holds, from the message outwards to its folder. The id list is
// disposed only in folder mode, where it is the cursor's own copy. In selection mode it is
// borrowed from the selection entry and must survive, since the cursor may come back to that
// entry.
void releaseFolder(DdeMailCursor* c) {
  releaseMessage(c);
  if (c->order) fdrCloseOrder(c->order);
  c->order = nullptr;
  if (c->mode == kModeFolder && c->ids) memDisposeHandle(c->ids);
  c->ids = nullptr;
  if (c->folder) fdrRelease(c->folder);
  c->folder = nullptr;
}

uint16_t countOf(ListHandle ids) {
  uint16_t n = 0;
  if (ids) lstCount(ids, &n);
  return n;
}

// Opens the selection entry's folder and takes its list.
StatusCode enterEntry(DdeMailCursor* c, int32_t entry, bool last) {
  releaseFolder(c);
  c->entry = entry;
  SearchResultEntry& e = c->selection->entries[entry];
  c->folderRef = e.folder;
  if (StatusCode st = fdrGetHandle(e.folder, &c->folder)) return st;
  c->ids = e.ids;
  const uint16_t n = countOf(c->ids);
  c->index = last ? int32_t(n) - 1 : 0;
  return 0;
}

// Drops a selection entry whose list became empty.
void dropEntry(DdeMailCursor* c, int32_t entry) {
  SearchResult* s = c->selection;
  if (c->ids == s->entries[entry].ids) {
    releaseMessage(c);
    if (c->folder) fdrRelease(c->folder);
    c->folder = nullptr;
    c->ids = nullptr;
  }
  if (s->entries[entry].ids) memDisposeHandle(s->entries[entry].ids);
  for (int32_t i = entry; i < int32_t(s->count); ++i) s->entries[i] = s->entries[i + 1];
  s->entries[s->count] = SearchResultEntry{};
  --s->count;
  --c->entryCount;
}

// Opens the message at the index; a message that no longer exists leaves
// the list and the next one in the direction of travel is tried.
StatusCode openAt(DdeMailCursor* c, int dir) {
  for (;;) {
    uint16_t n = countOf(c->ids);
    if (n == 0) {
      if (c->mode == kModeFolder) return kDdeNoMessages;
      dropEntry(c, c->entry);
      if (c->entryCount == 0) return kDdeNoMessages;
      // Going forward, the entry that followed now has the dropped entry's number, so c->entry
      // already names it. Going back, the one before is wanted, entered at its end.
      int32_t e = dir < 0 ? c->entry - 1 : c->entry;
      bool last = dir < 0;
      // At either end of the selection the search turns round instead of failing: before the first
      // entry it takes the new first entry from its start, and past the last it takes the new last
      // entry from its end.
      if (e < 0) {
        e = 0;
        last = false;
      }
      if (e >= int32_t(c->entryCount)) {
        e = int32_t(c->entryCount) - 1;
        last = true;
      }
      if (StatusCode st = enterEntry(c, e, last)) return st;
      continue;
    }
    if (c->index < 0) c->index = 0;
    // Brings the index back into the list after a deletion. If the last of three messages is gone
    // while going forward, index 2 becomes 1, and the message before it is opened.
    if (c->index >= int32_t(n)) c->index = int32_t(n) - 1;
    MsgId id;
    if (StatusCode st = lstGet(c->ids, c->index, id.bytes.data())) return st;
    MsgHandle m = nullptr;
    StatusCode st = msgGetHandle(&m, id, c->folderRef);
    if (st == kMsNotFound) {
      if (StatusCode del = lstDelete(c->ids, c->index)) return del;
      if (c->mode == kModeFolder) --c->count;
      if (dir < 0) --c->index;
      if (c->index < 0) c->index = 0;
      continue;
    }
    if (st) return st;
    c->message = m;
    c->current = id;
    return 0;
  }
}

// One step through the messages, across entry borders in selection mode. The limits are tested
// before anything is released, so kDdeAtFirst and kDdeAtLast leave the current message open.
// Example: with entries of 2 and 3 messages and the cursor on the first message of the second
// entry, a step back enters the first entry at index 1.
StatusCode move(DdeMailCursor* c, int dir) {
  if (!c || !c->open) return kDdeNoMessages;
  const uint16_t n = countOf(c->ids);
  if (c->mode == kModeFolder) {
    if (n == 0) return kDdeNoMessages;
    if (dir < 0 && c->index <= 0) return kDdeAtFirst;
    if (dir > 0 && c->index >= int32_t(n) - 1) return kDdeAtLast;
    releaseMessage(c);
    c->index += dir;
    return openAt(c, dir);
  }
  if (c->entryCount == 0) return kDdeNoMessages;
  if (dir < 0 && c->index <= 0) {
    if (c->entry == 0) return kDdeAtFirst;
    if (StatusCode st = enterEntry(c, c->entry - 1, true)) return st;
    return openAt(c, dir);
  }
  if (dir > 0 && c->index >= int32_t(n) - 1) {
    if (c->entry >= int32_t(c->entryCount) - 1) return kDdeAtLast;
    if (StatusCode st = enterEntry(c, c->entry + 1, false)) return st;
    return openAt(c, dir);
  }
  releaseMessage(c);
  c->index += dir;
  return openAt(c, dir);
}

// Goes to one end of the folder or selection. The direction given to openAt points inwards, so
// when the end message no longer exists its neighbour is tried: the second from the top, or the
// last but one from the bottom.
StatusCode jump(DdeMailCursor* c, bool top) {
  if (!c || !c->open) return kDdeNoMessages;
  if (c->mode == kModeFolder) {
    const uint16_t n = countOf(c->ids);
    if (n == 0) return kDdeNoMessages;
    releaseMessage(c);
    c->index = top ? 0 : int32_t(n) - 1;
    return openAt(c, top ? 1 : -1);
  }
  if (c->entryCount == 0) return kDdeNoMessages;
  if (StatusCode st = enterEntry(c, top ? 0 : int32_t(c->entryCount) - 1, !top)) return st;
  return openAt(c, top ? 1 : -1);
}

// Converts the value in place, so its type is no longer the original one afterwards. The caller
// still has to free it, also when the conversion fails.
StatusCode textOfValue(AttrValue* v, std::vector<uint8_t>* out) {
  if (StatusCode st = valToLongText(v)) return st;
  *out = valBytesOf(*v);
  return 0;
}

std::string pstrText(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Writes a length byte and the characters without a NUL. The length has to fit one byte, so names
// over 255 characters are refused; out needs up to 256 bytes.
bool toPStr(const char* name, uint8_t* out) {
  const size_t n = std::strlen(name);
  if (n > 255) return false;
  out[0] = uint8_t(n);
  std::memcpy(out + 1, name, n);
  return true;
}

}  // namespace

// ---- registration ------------------------------------------------------------------

StatusCode ddeServerRegister() {
  gService = win::DdeCreateStringHandle(gInstance, kServiceName, win::CP_WINANSI);
  bool ok = gService != 0;
  for (TopicEntry& t : gTopics) {
    t.hsz = win::DdeCreateStringHandle(gInstance, t.name, win::CP_WINANSI);
    ok = ok && t.hsz;
    for (uint16_t i = 0; i < t.count + t.second; ++i) {
      t.items[i].hsz = win::DdeCreateStringHandle(gInstance, t.items[i].name, win::CP_WINANSI);
      ok = ok && t.items[i].hsz;
    }
  }
  if (!ok) {
    ddeServerUnregister();
    return logInternalErrorAt(kSrc, __LINE__)(ddeLastError() ? ddeLastError() : kDdeErrorBase + 3,
                                              "DDE server names");
  }
  return 0;
}

StatusCode ddeServerUnregister() {
  auto drop = [](win::HSZ* h) {
    if (*h) win::DdeFreeStringHandle(gInstance, *h);
    *h = 0;
  };
  drop(&gService);
  for (TopicEntry& t : gTopics) {
    drop(&t.hsz);
    for (uint16_t i = 0; i < t.count + t.second; ++i) drop(&t.items[i].hsz);
  }
  return 0;
}

// Goes through instance, string handles and service name in that order, since each step needs the
// one before, and a failure undoes the earlier steps in reverse. A second call while running
// returns 0 and changes nothing. gInstance goes back to 0 on failure, because it is also the sign
// that the server runs and DdeInitialize takes a nonzero value as an existing instance.
StatusCode ddeServerStart() {
  if (gInstance) return 0;
  if (win::DdeInitialize(&gInstance, ddeServerCallback, 0, 0) != win::DMLERR_NO_ERROR) {
    gInstance = 0;
    return logInternalErrorAt(kSrc, __LINE__)(kDdeErrorBase + 3, "DDE server instance");
  }
  if (StatusCode st = ddeServerRegister()) {
    win::DdeUninitialize(gInstance);
    gInstance = 0;
    return st;
  }
  if (!win::DdeNameService(gInstance, gService, 0, win::DNS_REGISTER)) {
    ddeServerUnregister();
    win::DdeUninitialize(gInstance);
    gInstance = 0;
    return logInternalErrorAt(kSrc, __LINE__)(kDdeErrorBase + 3, "register %s", kServiceName);
  }
  gRegistered = true;
  return 0;
}

StatusCode ddeServerStop() {
  if (!gInstance) return 0;
  if (gRegistered) win::DdeNameService(gInstance, gService, 0, win::DNS_UNREGISTER);
  gRegistered = false;
  // A copy is walked because ddeMailDisconnect erases the record from gMail, which would upset a
  // loop over gMail itself.
  const std::vector<MemHandle> mail = gMail;
  for (MemHandle h : mail) ddeMailDisconnect(h);
  gMail.clear();
  gServerAdvise.clear();
  gServerAdviseFlag = false;
  // The string handles belong to the instance, so they are freed while it still exists.
  ddeServerUnregister();
  // Partners learn of the end; no callback of ours runs after this.
  win::DdeUninitialize(gInstance);
  gInstance = 0;
  gConversations = 0;
  return 0;
}

uint32_t ddeServerInstance() { return gInstance; }
const char* ddeServerExecuteBuffer() { return gExecute; }
uint16_t ddeServerConversationCount() { return gConversations; }
uint16_t ddeMailConversationCount() { return uint16_t(gMail.size()); }

// ---- the callback ------------------------------------------------------------------

win::HDDEDATA ddeServerCallback(uint16_t type, uint16_t format, win::HCONV conv, win::HSZ hsz1, win::HSZ hsz2,
                                win::HDDEDATA data, uintptr_t data1, uintptr_t) {
  const auto* context = reinterpret_cast<const win::CONVCONTEXT*>(data1);
  switch (type) {
    case win::XTYP_CONNECT_CONFIRM: {
      ++gConversations;
      bool found = false;
      for (MemHandle h : gMail) {
        DdeConversation r;
        // A record with a conversation handle is already in use. The waiting ones were made during
        // XTYP_CONNECT, when no handle existed yet, and are matched here by service and topic.
        if (ddeReadRecord(h, &r) != 0 || r.conv) continue;
        if (win::DdeCmpStringHandles(r.service, hsz2) != 0 || win::DdeCmpStringHandles(r.topic, hsz1) != 0) continue;
        r.conv = conv;
        uint8_t bytes[kDdeRecordBytes];
        ddeRecordToBytes(r, bytes);
        // ddeReadRecord gave out a copy, so the new conversation handle has to be written back
        // into the record block.
        memSetHandleData(bytes, h, kDdeRecordBytes);
        found = true;
      }
      if (!found) logErrorAt(kSrc, __LINE__)(kDdeNoWaitingMail, nullptr);
      return 0;
    }
    case win::XTYP_DISCONNECT: {
      // The advise links go before the Mail records, because finding a link's conversation reads
      // its record, which ddeMailDisconnect frees. Both loops run backwards so that an erase does
      // not shift elements still to be visited.
      for (size_t i = gServerAdvise.size(); i-- > 0;) {
        DdeConversation r;
        if (ddeReadRecord(gServerAdvise[i].record, &r) == 0 && r.conv == conv) {
          win::DdeFreeStringHandle(gInstance, gServerAdvise[i].item);
          gServerAdvise.erase(gServerAdvise.begin() + long(i));
        }
      }
      for (size_t i = gMail.size(); i-- > 0;) {
        DdeConversation r;
        if (ddeReadRecord(gMail[i], &r) == 0 && r.conv == conv) {
          MemHandle h = gMail[i];
          gMail.erase(gMail.begin() + long(i));
          ddeMailDisconnect(h);
        }
      }
      if (gConversations) --gConversations;
      return 0;
    }
    default: break;
  }
  // A format of 0 passes, since transactions such as connects carry no format; any other has to be
  // in kFormats.
  if (format && !knownFormat(format)) return 0;
  if (type == win::XTYP_EXECUTE) {
    TopicEntry* t = topicOf(hsz1);
    if (!t) return 0;
    if (t->kind == kMailKind) return hostMailExecute(mailRecordOf(conv), data);
    uint32_t size = 0;
    const uint8_t* bytes = win::DdeAccessData(data, &size);
    // Stops at a NUL, at the end of the data or at 4095 bytes, so a command without a NUL is still
    // closed in the buffer and a longer one is cut. Data that cannot be accessed leaves an empty
    // command.
    size_t n = 0;
    while (bytes && n < size && n < kExecuteBytes - 1 && bytes[n]) ++n;
    if (n) std::memcpy(gExecute, bytes, n);
    gExecute[n] = 0;
    win::DdeUnaccessData(data);
    return win::DDE_FACK;
  }
  if (type == win::XTYP_WILDCONNECT) {
    if (!acceptable(context)) return 0;
    // In a wild connect a null service or topic stands for any. The answer is a list of service
    // and topic pairs, closed by a pair of zeros. With both null it holds ZUVERO with System and
    // ZUVERO with Mail, then 0 and 0, which makes 24 bytes.
    if (hsz2 && win::DdeCmpStringHandles(hsz2, gService) != 0) return 0;
    std::vector<uint8_t> pairs;
    auto put = [&](uint32_t w) {
      for (int i = 0; i < 4; ++i) pairs.push_back(uint8_t(w >> (8 * i)));
    };
    for (const TopicEntry& t : gTopics) {
      if (hsz1 && win::DdeCmpStringHandles(t.hsz, hsz1) != 0) continue;
      put(gService);
      put(t.hsz);
    }
    put(0);
    put(0);
    return win::DdeCreateDataHandle(gInstance, pairs.data(), uint32_t(pairs.size()), 0, 0, win::CF_TEXT, 0);
  }
  TopicEntry* t = topicOf(hsz1);
  if (!t) return 0;
  win::HDDEDATA result = 0;
  if (type == win::XTYP_CONNECT) {
    if (!acceptable(context)) return 0;
    if (t->kind == kSystemKind) {
      result = 1;
    } else {
      MemHandle record = nullptr;
      // DDEML has not made the conversation yet, so the record starts with handle 0 and waits in
      // gMail for XTYP_CONNECT_CONFIRM. If no context, folder or record can be had, the connection
      // is refused.
      if (ddeMailConnect(0, hsz2, hsz1, &record) == 0) {
        gMail.push_back(record);
        result = 1;
      }
    }
  } else if (t->kind == kSystemKind) {
    for (uint16_t i = 0; i < t->count; ++i) {
      if (win::DdeCmpStringHandles(t->items[i].hsz, hsz2) == 0 && t->items[i].handler) {
        result = t->items[i].handler(type, hsz1, hsz2);
        break;
      }
    }
  } else {
    result = hostMailData(type, mailRecordOf(conv), hsz2);
  }
  // The class bits of the transaction type say what DDEML expects back: a yes or no, a data handle
  // or acknowledge flags. The handlers' common result is fitted to that here, and notifications
  // get 0.
  switch (type & win::XCLASS_MASK) {
    case win::XCLASS_BOOL: return result ? 1 : 0;
    case win::XCLASS_DATA: return result;
    case win::XCLASS_FLAGS: return result ? win::DDE_FACK : 0;
    default: return 0;
  }
}

// ---- System items -------------------------------------------------------------------

win::HDDEDATA ddeSysTopics(uint16_t type, win::HSZ, win::HSZ item) {
  std::string s;
  for (const TopicEntry& t : gTopics) {
    if (!s.empty()) s.push_back('\t');
    s += t.name;
  }
  return sysAnswer(type, item, s);
}

// Lists the data items of the topic asked about, parted by tabs. For System that is Topics,
// SysItems, Formats and Help.
win::HDDEDATA ddeSysItems(uint16_t type, win::HSZ topic, win::HSZ item) {
  const TopicEntry* t = topicOf(topic);
  return sysAnswer(type, item, t ? joined(t->items, t->count) : std::string());
}

win::HDDEDATA ddeSysFormats(uint16_t type, win::HSZ, win::HSZ item) {
  std::string s;
  for (const FormatEntry& f : kFormats) {
    if (!s.empty()) s.push_back('\t');
    s += f.name;
  }
  return sysAnswer(type, item, s);
}

// Takes the help resource up to its first NUL, as textData adds the closing one. A resource that
// cannot be loaded gives an empty text, not a refusal.
win::HDDEDATA ddeSysHelp(uint16_t type, win::HSZ, win::HSZ item) {
  std::vector<uint8_t> bytes;
  std::string text;
  if (rulint::loadResource("RCDT", 102, &bytes) == 0) {
    for (uint8_t b : bytes) {
      if (!b) break;
      text.push_back(char(b));
    }
  }
  return sysAnswer(type, item, text);
}

// ---- Mail conversations -------------------------------------------------------------

StatusCode ddeMailConnect(win::HCONV conv, win::HSZ service, win::HSZ topic, MemHandle* record) {
  *record = nullptr;
  DdeConversation r;
  r.kind = kDdeMailKind;
  r.conv = conv;
  r.service = service;
  r.topic = topic;
  MailState state;
  if (StatusCode st = rulNewContext(0, &state.context)) return st;
  uint8_t folder[256] = {};
  rulint::getString(420, folder);
  StatusCode st = ddeMailOpenFolder(&state.cursor, folder);
  if (st == 0) st = ddeNewRecord(r, record);
  if (st) {
    ddeMailCloseCursor(&state.cursor);
    rulFreeContext(state.context);
    return st;
  }
  gMailState[*record] = state;
  return 0;
}

// Frees the cursor before the context, and the record last, since its handle is the key for both
// lookups. It also copes with a record already taken out of gMail, as the disconnect transaction
// does.
StatusCode ddeMailDisconnect(MemHandle record) {
  auto it = gMailState.find(record);
  StatusCode st = 0;
  if (it != gMailState.end()) {
    st = ddeMailCloseCursor(&it->second.cursor);
    rulFreeContext(it->second.context);
    gMailState.erase(it);
  }
  for (size_t i = 0; i < gMail.size(); ++i) {
    if (gMail[i] == record) {
      gMail.erase(gMail.begin() + long(i));
      break;
    }
  }
  ddeFreeRecord(record);
  return st;
}

// The pointer leads into gMailState. It stays good while other conversations come and go, as map
// elements do not move, but ends with this record's ddeMailDisconnect.
DdeMailCursor* ddeMailCursorOf(MemHandle record) {
  auto it = gMailState.find(record);
  return it == gMailState.end() ? nullptr : &it->second.cursor;
}

RuleEngineContext* ddeMailContextOf(MemHandle record) {
  auto it = gMailState.find(record);
  return it == gMailState.end() ? nullptr : it->second.context;
}

// ---- the message cursor -------------------------------------------------------------

StatusCode ddeMailOpenFolder(DdeMailCursor* c, const uint8_t* folderName) {
  ddeMailCloseCursor(c);
  // The mode has to be set before the list is made, because releaseFolder disposes the list only
  // in folder mode; otherwise the cleanup after a later failure would leave the copy behind.
  c->mode = kModeFolder;
  StatusCode st = fdrFindByName(folderName, &c->folderRef);
  if (st == 0) st = fdrGetHandle(c->folderRef, &c->folder);
  ListHandle ids = nullptr;
  if (st == 0) st = fdrOpenOrder(&c->order, c->folder, 0, 0, &ids);
  // A copy of the order's list: messages found gone leave it.
  if (st == 0) st = lstDuplicate(&c->ids, ids);
  if (st == 0) st = fdrGetTypeOf(c->folder, &c->folderType);
  if (st == 0) {
    c->count = countOf(c->ids);
    // A folder opens on its last message and looks backwards from there.
    c->index = int32_t(c->count) - 1;
    c->open = true;
    if (c->count) st = openAt(c, -1);
    // Every message found gone leaves an empty folder, which still opens.
    if (st == kDdeNoMessages) st = 0;
  }
  if (st) ddeMailCloseCursor(c);
  return st;
}

// Takes over the pending selection, or without one builds a selection of one entry from the
// current message, so the cursor code has a single form to deal with. It opens on the last message
// of the last entry.
StatusCode ddeMailOpenSelection(DdeMailCursor* c) {
  ddeMailCloseCursor(c);
  uint16_t count = 0;
  SearchResult* sel = nullptr;
  if (rulTakeSelection(&count, &sel) != 0 || !sel) {
    RuleMessageIdentity identity;
    MsgHandle handle = nullptr;
    rulGetCurrentMessage(&identity, &handle);
    if (!handle) return kDdeNoMessageToShow;
    if (StatusCode st = rulNewSearchResult(1, &sel)) return st;
    sel->entries[0].folder = identity.folder;
    StatusCode st = lstCreate(kLstRawType, int16_t(sizeof(MsgId{}.bytes)), 0, &sel->entries[0].ids);
    if (st == 0) st = lstInsert(sel->entries[0].ids, -1, identity.id.bytes.data(), uint16_t(identity.id.bytes.size()));
    if (st) {
      rulFreeSearchResult(sel);
      return st;
    }
  }
  c->mode = kModeSelection;
  // From here the cursor owns the selection. A failure further down leaves it there, to be freed
  // by ddeMailCloseCursor or by the next open.
  c->selection = sel;
  c->count = 1;
  uint16_t entries = 0;
  // Counts the entries up to the first blank one, which has neither a list nor a folder.
  while (entries < sel->count && (sel->entries[entries].ids || sel->entries[entries].folder.id ||
                                  sel->entries[entries].folder.second))
    ++entries;
  c->entryCount = entries;
  c->open = true;
  if (entries == 0) return kDdeNoMessages;
  StatusCode st = enterEntry(c, int32_t(entries) - 1, true);
  if (st == 0) st = openAt(c, -1);
  return st;
}

StatusCode ddeMailTopMsg(DdeMailCursor* c) { return jump(c, true); }
StatusCode ddeMailBottomMsg(DdeMailCursor* c) { return jump(c, false); }
StatusCode ddeMailPrevMsg(DdeMailCursor* c) { return move(c, -1); }
StatusCode ddeMailNextMsg(DdeMailCursor* c) { return move(c, 1); }

// Accepts null and an already closed cursor. The selection is freed after releaseFolder, which
// first drops the list borrowed from it. The reset to defaults makes a second close harmless, on
// which ddeMailConnect's error path relies.
StatusCode ddeMailCloseCursor(DdeMailCursor* c) {
  if (!c) return 0;
  releaseFolder(c);
  if (c->selection) rulFreeSearchResult(c->selection);
  *c = DdeMailCursor{};
  return 0;
}

bool ddeMailCurrent(const DdeMailCursor* c, MsgId* id, MsgHandle* message) {
  if (!c || !c->message) return false;
  if (id) *id = c->current;
  if (message) *message = c->message;
  return true;
}

// ---- parsers -----------------------------------------------------------------------------

StatusCode ddeMailParseItem(const char* item, int16_t* index, char* argument) {
  *index = -1;
  argument[0] = 0;
  const size_t length = std::strlen(item);
  for (uint16_t i = 0; i < kMailDataItems; ++i) {
    const size_t n = std::strlen(gMailItems[i].name);
    if (length < n || strncasecmp(item, gMailItems[i].name, n) != 0) continue;
    const size_t rest = length - n;
    if (rest > kItemArgumentMax) return logErrorAt(kSrc, __LINE__)(kDdeBadItemArgument, nullptr);
    std::memcpy(argument, item + n, rest);
    argument[rest] = 0;
    *index = int16_t(i);
    return 0;
  }
  return logErrorAt(kSrc, __LINE__)(kDdeUnknownItem, nullptr);
}

// The text need not end with a NUL, so its length is measured first, up to 4095 bytes, which
// leaves room for the NUL in the argument. The index counts from the first execute item: "RunRule
// (x)" gives 6 with the argument " (x)", whose leading blank ddeMailParenArg skips.
StatusCode ddeMailParseCommand(const uint8_t* text, size_t length, int16_t* index, char* argument) {
  *index = -1;
  argument[0] = 0;
  size_t n = 0;
  while (n < length && n < kExecuteBytes - 1 && text[n]) ++n;
  for (uint16_t i = 0; i < kMailExecuteItems; ++i) {
    const char* name = gMailItems[kMailDataItems + i].name;
    const size_t k = std::strlen(name);
    if (n < k || strncasecmp(reinterpret_cast<const char*>(text), name, k) != 0) continue;
    std::memcpy(argument, text + k, n - k);
    argument[n - k] = 0;
    *index = int16_t(i);
    return 0;
  }
  return logErrorAt(kSrc, __LINE__)(kDdeUnknownCommand, nullptr);
}

StatusCode ddeMailBracketArg(const char* argument, std::string* out) {
  out->clear();
  const size_t n = std::strlen(argument);
  // The length test keeps a single character from serving as both brackets. "[]" is valid and
  // gives an empty text.
  if (n < 2 || argument[0] != '[' || argument[n - 1] != ']') return kDdeBadItemArgument;
  out->assign(argument + 1, n - 2);
  return 0;
}

StatusCode ddeMailParenArg(const char* argument, std::string* out) {
  out->clear();
  const char* p = argument;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '(') return kDdeNotInParentheses;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  // The last closing parenthesis counts, so inner ones stay: "(f(x))" gives "f(x)". Blanks before
  // the argument are skipped but those behind it are kept, and text after the last parenthesis is
  // ignored.
  const char* close = std::strrchr(p, ')');
  if (!close) return kDdeNotInParentheses;
  out->assign(p, size_t(close - p));
  return 0;
}

// ---- data producers ---------------------------------------------------------------------

std::string ddeMailFlagData(bool flag) { return std::string(flag ? "1" : "0") + '\0'; }

// Gives at least four digits and then a text: 0 becomes "0000" with string 418, 5 becomes "0005"
// with string 419, and 3217 becomes "3217, " with that status's message text. The added NUL counts
// in the string's size.
std::string ddeMailStatusData(StatusCode status) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04u", unsigned(status));
  std::string s = digits;
  uint8_t text[256] = {};
  if (status == 0) {
    rulint::getString(418, text);
    s += pstrText(text);
  } else if (status < 1024) {
    rulint::getString(419, text);
    s += pstrText(text);
  } else {
    intlMessageText(status, text);
    s += ", " + pstrText(text);
  }
  return s + '\0';
}

StatusCode ddeMailVariableData(const char* name, std::string* out) {
  out->clear();
  uint8_t p[256];
  if (!toPStr(name, p)) return kDdeBadItemArgument;
  NameId id = 0;
  if (StatusCode st = nmtLookup(p, kNmtVariableName, kNmtLookupOnly, 0, &id)) return st;
  AttrValue v;
  if (StatusCode st = rulGetVariable(id, &v)) return st;
  std::vector<uint8_t> bytes;
  StatusCode st = textOfValue(&v, &bytes);
  // The value is freed before the status is looked at, so a failed conversion does not leak it.
  valFree(&v);
  if (st) return st;
  out->assign(bytes.begin(), bytes.end());
  out->push_back('\0');
  return 0;
}

StatusCode ddeMailAttributeData(DdeMailCursor* c, const char* name, std::string* out) {
  out->clear();
  MsgHandle message = nullptr;
  if (!ddeMailCurrent(c, nullptr, &message)) return kDdeNoMessages;
  uint8_t p[256];
  if (!toPStr(name, p)) return kDdeBadItemArgument;
  NameId id = 0;
  if (StatusCode st = nmtLookup(p, kNmtAttrName, kNmtLookupOnly, 0, &id)) return st;
  AttrValue v;
  if (StatusCode st = rulGetMessageAttr(message, id, 0, &v)) return st;
  const uint16_t type = v.type & kValTypeBits;
  // Has to be settled before textOfValue, which changes the value's type. Lists are left out, so
  // their line ends stay as they are.
  const bool lines = !(v.type & kValListBit) && (type == kValLongText || type == kValMultiText);
  std::vector<uint8_t> bytes;
  StatusCode st = textOfValue(&v, &bytes);
  valFree(&v);
  if (st) return st;
  std::string text(bytes.begin(), bytes.end());
  if (lines) {
    // CR LF line ends, in a buffer grown 64 bytes at a time up to the
    // largest block; a text that would not fit goes out as it is.
    std::string converted;
    size_t room = 64;
    bool fits = true;
    for (char ch : text) {
      // Room for the next character, two bytes for a line end, plus the closing NUL. With 63 bytes
      // written, one more character needs 65, so the room grows from 64 to 128.
      const size_t need = converted.size() + (ch == '\n' ? 2 : 1) + 1;
      while (need > room) room += 64;
      if (room > size_t(memMaxHandleSize())) {
        fits = false;
        break;
      }
      if (ch == '\n') converted.push_back('\r');
      converted.push_back(ch);
    }
    if (fits) text = converted;
  }
  *out = text + '\0';
  return 0;
}

StatusCode ddeServerNotify(const uint16_t values[13]) {
  if (!gServerAdviseFlag) return 0;
  std::memcpy(gNotifyValues, values, sizeof gNotifyValues);
  for (const AdviseLink& link : gServerAdvise) {
    DdeConversation r;
    if (StatusCode st = ddeReadRecord(link.record, &r)) return st;
    // DDEML answers this by sending XTYP_ADVREQ to ddeServerCallback, where the data is made;
    // nothing is sent from here directly.
    win::DdePostAdvise(gInstance, r.topic, link.item);
  }
  return 0;
}

// The network address book (the association record of type 20, laid out in
// prgimppk.h) into the private book of the directory services, and the
// network record emptied on request.
#include <cstdio>
#include <cstring>
#include <string>

#include "dir.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "pelko.h"
#include "pko.h"
#include "prgimppk.h"

namespace {

// Copies the user's network address book into the private directory book. ipkImportAddressBook
// fetches the record as one byte string, checks its whole chain of headers, then walks it by
// index: the member text is split into a list, an old entry of the same name is removed, and the
// new one is added as a single name or as a list. Entries left out are counted in skippedEntries
// of the shared IpkState. ipkEmptyAddressBook leaves the network record alone while that count is
// not zero, so an import has to come before it.
const char kSrc[] = "\\dev\\wprog\\src\\prgimpab.cpp";
constexpr StatusCode kDamaged = kIpkBadClass;
constexpr StatusCode kNoRoom = 103;
constexpr StatusCode kBadSyntax = 1049;
constexpr uint16_t kRawNotLoggedIn = 163;
constexpr uint16_t kRawNoRecord = 1001;  // the user has no address book
constexpr size_t kMemberMax = 255;
constexpr size_t kListMemberMax = 100;
constexpr uint8_t kPrivateBook = 1;

size_t textEnd(const uint8_t* record, size_t length, size_t from) {
  for (size_t i = from; i < length; ++i)
    if (record[i] == 0) return i;
  return length;  // no terminator inside the record
}

StatusCode damaged(size_t at) {
  logAt(kSrc, __LINE__)(1, nullptr, "Pelko Addr Import damaged record at offset %u", static_cast<unsigned>(at));
  return logErrorAt(kSrc, __LINE__)(kDamaged, nullptr);
}

// Byte 0 holds the length and there is no terminator. The target needs max + 1 bytes, and max may
// not exceed 255. A text of 120 characters copied with max 100 gets length 100 and loses the last
// 20.
void copyPStr(const PStrByte* from, PStrByte* to, size_t max) {
  const size_t n = from[0] < max ? from[0] : max;
  to[0] = static_cast<PStrByte>(n);
  if (n) std::memcpy(to + 1, from + 1, n);
}

void textPStr(const char* text, PStrByte* to, size_t max) {
  const size_t length = std::strlen(text);
  const size_t n = length < max ? length : max;
  to[0] = static_cast<PStrByte>(n);
  if (n) std::memcpy(to + 1, text, n);
}

StatusCode member(ListHandle members, uint16_t index, PStrByte out[256]) {
  uint16_t full = 0;
  out[0] = 0;
  return lstGetEx(members, index, out, 256, &full);
}

}  // namespace

// A header is a two-byte offset, high byte first, followed by a zero-terminated name; the offset
// points to the member text elsewhere in the same record. Bytes 01 20 give offset 288. An offset
// of 0, or a record with no room for a header, ends the chain: status 0 with *offset 0.
StatusCode ipkParseAddressField(const uint8_t* record, size_t length, size_t pos, size_t* offset, size_t* next) {
  *offset = 0;
  *next = length;
  if (pos + 2 > length) return 0;  // the record ends: no more headers
  const size_t at = static_cast<size_t>(record[pos]) << 8 | record[pos + 1];
  if (at == 0) return 0;
  const size_t nameEnd = textEnd(record, length, pos + 2);
  if (nameEnd >= length) return damaged(pos);
  // Both the offset and the end of the member text must lie inside the record; ipkNextAddressEntry
  // relies on this when it measures that text.
  if (at >= length || textEnd(record, length, at) >= length) return damaged(pos);
  *offset = at;
  *next = nameEnd + 1;
  return 0;
}

StatusCode ipkCheckAddressRecord(const uint8_t* record, size_t length) {
  size_t offset = 0;
  for (size_t pos = 0;;) {
    // pos goes in by value and comes back as the next header. A header takes at least three bytes,
    // so the walk ends.
    if (StatusCode st = ipkParseAddressField(record, length, pos, &offset, &pos)) return st;
    if (offset == 0) return 0;
  }
}

// Splits at commas and newlines outside square brackets and keeps the brackets in the member.
// "ANNA,[a,b]x" gives "ANNA" and "[a,b]x". A stray ']' does not take the depth below 0, while an
// unclosed '[' makes the rest one member.
StatusCode ipkParseAddressMembers(const uint8_t* text, size_t length, ListHandle members) {
  PStrByte current[256] = {};
  int depth = 0;
  auto flush = [&]() -> StatusCode {
    if (current[0] == 0) return 0;  // empty members are dropped
    StatusCode st = lstInsertPStr(members, -1, current);
    current[0] = 0;
    return st ? logInternalErrorAt(kSrc, __LINE__)(st, nullptr) : 0;
  };
  for (size_t i = 0; i < length && text[i]; ++i) {
    const uint8_t c = text[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if ((c == ',' || c == '\n') && depth == 0) {
      if (StatusCode st = flush()) return st;
      continue;
    }
    // A member keeps its first 255 characters; the rest up to the
    // separator is skipped.
    if (current[0] < kMemberMax) current[++current[0]] = c;
  }
  // The last member has no separator after it and is still waiting in current.
  return flush();
}

// Walks from the first header on each call, so no position is kept between calls. An index past
// the last entry gives status 0 with *end set and an empty name.
StatusCode ipkNextAddressEntry(const uint8_t* record, size_t length, uint32_t index, PStrByte name[256],
                               ListHandle members, uint8_t* end) {
  *end = 0;
  name[0] = 0;
  size_t pos = 0;
  for (uint32_t i = 0;; ++i) {
    size_t offset = 0, next = 0;
    if (StatusCode st = ipkParseAddressField(record, length, pos, &offset, &next)) return st;
    if (offset == 0) {
      *end = 1;
      return 0;
    }
    if (i == index) {
      // next is one past the name's terminator. With pos 10 and the name "BOB" in bytes 12 to 14,
      // next is 16 and n is 16 - 1 - 12 = 3.
      const size_t n = next - 1 - (pos + 2);
      name[0] = static_cast<PStrByte>(n < kPStrMax ? n : kPStrMax);
      std::memcpy(name + 1, record + pos + 2, name[0]);
      return ipkParseAddressMembers(record + offset, textEnd(record, length, offset) - offset, members);
    }
    pos = next;
  }
}

// Makes way for an imported entry. A name is deleted, a list is emptied and then deleted, and
// nothing found counts as success. When *keep comes back as 1 the caller must not add its entry.
StatusCode ipkRemoveOldEntry(const PStrByte* name, uint8_t* keep) {
  *keep = 0;
  DirectoryEntry found;
  PStrByte key[256];
  // Cut to the same length ipkAddAddressEntry stores, so that a long name still finds its earlier
  // copy.
  copyPStr(name, key, kDirNameMax);
  StatusCode st = dirLookup(key, kPrivateBook, &found);
  if (st == kDirNotFound) return 0;
  if (st) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  if (found.type == kDirTypeName) {
    if ((st = dirDeleteEntry(found.id))) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    return 0;
  }
  if (found.type != kDirTypeList) {
    *keep = 1;  // an entry of another kind stays; the imported one is not added
    return 0;
  }
  EntryHandle handle = nullptr;
  if ((st = dirOpenEntry(found.id, &handle))) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  uint32_t count = 0;
  st = dirMemberCount(handle, &count);
  for (uint32_t i = 0; st == 0 && i < count; ++i) {
    DirectoryEntry m;
    // Member 0 is read each time because the one before it has just been deleted; reading at i
    // would step over members as the list shrinks.
    if ((st = dirGetMember(handle, 0, &m)) == 0) st = dirDeleteMember(found.id, &m);
  }
  // Released whether or not the loop failed, and before the list itself is deleted.
  dirRelease(handle);
  if (st == 0) st = dirClearMembers(found.id);
  if (st == 0) st = dirDeleteEntry(found.id);
  return st ? logInternalErrorAt(kSrc, __LINE__)(st, nullptr) : 0;
}

// One member becomes a name entry with that address, more become a list. The caller has already
// turned away an empty member list, which would otherwise end up as a list without members.
StatusCode ipkAddAddressEntry(const PStrByte* name, ListHandle members) {
  IpkState& s = ipkState();
  uint16_t count = 0;
  if (StatusCode st = lstCount(members, &count)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  DirectoryItem item;
  item.bookFlag = 0;
  copyPStr(name, item.name, kDirNameMax);
  textPStr(ipkText(kIpkKwd, 5), item.description, kDirNameMax);
  EntryId id = 0;
  PStrByte m[256];
  if (count == 1) {
    item.type = kDirTypeName;
    if (StatusCode st = member(members, 0, m)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    copyPStr(m, item.address, kDirAddressMax);
    StatusCode st = dirAddNameLenient(&item, &id);
    // A rejected address costs just this entry: it is logged and counted, and status 0 lets the
    // import go on.
    if (st == kBadSyntax) {
      const std::string address(reinterpret_cast<const char*>(m + 1), m[0]);
      logAt(kSrc, __LINE__)(1, nullptr, "Pelko Addr Import Bad Address Syntax %s Encountered", address.c_str());
      ++s.skippedEntries;
      return 0;
    }
    return st ? logInternalErrorAt(kSrc, __LINE__)(st, nullptr) : 0;
  }
  item.type = kDirTypeList;
  // The list must exist first, since members are added under its id.
  if (StatusCode st = dirAddList(&item, &id)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  for (uint16_t i = 0; i < count; ++i) {
    if (StatusCode st = member(members, i, m)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    PStrByte cut[256];
    copyPStr(m, cut, kListMemberMax);
    StatusCode st = dirAddMember(id, cut, true);
    // A member named twice is in the list already: the others still go in.
    if (st == kDirPresent) continue;
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  return 0;
}

StatusCode ipkImportAddressEntry(const PStrByte* name, ListHandle members) {
  uint16_t count = 0;
  if (StatusCode st = lstCount(members, &count)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  // Tested before the removal, so an entry without members leaves an existing one of that name in
  // place.
  if (count == 0) return 0;
  uint8_t keep = 0;
  if (StatusCode st = ipkRemoveOldEntry(name, &keep)) return st;
  if (keep) {
    ++ipkState().skippedEntries;
    return 0;
  }
  return ipkAddAddressEntry(name, members);
}

StatusCode ipkImportAddressBook(uint32_t* count, uint32_t* /*unused*/) {
  if (!ipkLoadTables()) return 1;
  PkoSessionState& p = pkoState();
  std::string record;
  const pko::Result r = pko::PkoGetNcAssocRecord(kIpkAssocKind, p.savedLogin, 1, record, kIpkAssocMax);
  if (r == kRawNotLoggedIn) {
    logAt(kSrc, __LINE__)(1, nullptr, "Pelko Addr Import PkoGetNcAssocRecord %d", static_cast<int>(r));
    // The login is gone, so the shared session state stops claiming a live connection.
    p.ncdaAlive = p.mailAlive = p.apiReady = false;
    return logErrorAt(kSrc, __LINE__)(kIpkNotLoggedIn, nullptr);
  }
  if (r == kRawNoRecord) return 0;  // no address book: nothing to import
  if (r != pko::kOk) {
    // A read that failed imports nothing, and the caller must not go on to
    // empty the network book.
    logAt(kSrc, __LINE__)(1, nullptr, "Pelko Addr Import PkoGetNcAssocRecord %d", static_cast<int>(r));
    return logErrorAt(kSrc, __LINE__)(pkoapiMapNcError(r), nullptr);
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record.data());
  const size_t length = record.size();
  if (length == 0) return 0;
  // Checked as a whole before the first entry is written: a damaged record changes nothing in the
  // private book.
  if (StatusCode st = ipkCheckAddressRecord(bytes, length)) return st;
  for (uint32_t index = 0;; ++index) {
    ListHandle members = nullptr;
    if (StatusCode st = lstCreate(4, kLstVariable, 0, &members)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    PStrByte name[256] = {};
    uint8_t end = 0;
    StatusCode st = ipkNextAddressEntry(bytes, length, index, name, members, &end);
    if (st == 0 && !end) st = ipkImportAddressEntry(name, members);
    // Disposed before the status is looked at, so neither the error return nor the end of the book
    // leaks the list.
    memDisposeHandle(members);
    if (st) return st;
    if (end) return 0;
    // Counts the entries walked, including those skipped; the pointer may be null, as ipkMain
    // passes it.
    if (count) ++*count;
  }
}

// Returns 0 on each path: a refusal and a failed network write are not errors of the run. In quiet
// mode there is no question, and the record is emptied at once.
StatusCode ipkEmptyAddressBook() {
  IpkState& s = ipkState();
  // Entries that were not added are still only in the network book.
  if (s.skippedEntries) {
    if (!s.quiet) ipkPrint(ipkText(kIpkErr, 12), static_cast<unsigned long>(s.skippedEntries));
    return 0;
  }
  if (!s.quiet) {
    ipkPrint("%s", ipkText(kIpkPrm, 1));
    if (!ipkAskYes()) return 0;
  }
  const pko::Result r = pko::PkoSetNcAssocRecord(kIpkAssocKind, pkoState().savedLogin, 1, std::string_view());
  if (r != pko::kOk) {
    logAt(kSrc, __LINE__)(1, nullptr, "ZadUzeve PkoSetNcAssocRecord %d", static_cast<int>(r));
    if (!s.quiet) ipkPrint(ipkText(kIpkErr, 14), static_cast<int>(r));
  } else if (!s.quiet) {
    ipkPrint("%s", ipkText(kIpkPrm, 7));
  }
  return 0;
}

// Tries the numbers 1 to 999 in the keyword format and returns the first name the private book
// lacks. Nothing is reserved: until the caller adds the entry, the next call gives the same name.
StatusCode ipkUniqueRecipientName(PStrByte out[256]) {
  out[0] = 0;
  for (int n = 1; n <= 999; ++n) {
    char text[256];
    std::snprintf(text, sizeof text, ipkText(kIpkKwd, 6), n);
    PStrByte name[256];
    // Cut before the lookup, so the name tested is the name returned.
    textPStr(text, name, kDirNameMax);
    DirectoryEntry found;
    const StatusCode st = dirLookup(name, kPrivateBook, &found);
    if (st == kDirNotFound) {
      copyPStr(name, out, kPStrMax);
      return 0;
    }
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  return logErrorAt(kSrc, __LINE__)(kNoRoom, nullptr);
}

// List expansion: the members of a naming-service list, recursively (each
// list once, each name once) or flat.
#include <cstring>
#include <memory>

#include "log.h"
#include "mem.h"
#include "pelkoint.h"

namespace {

// Turns a naming-service list into an address list of shortened names, either one level deep or
// through nested lists. Both ways page through the service with walkMembers and differ in the
// callback: the flat one appends each member, the recursive one goes back into expandRecursive.
// The recursion shares two lists, the result and the names already opened, which stop repeats and
// cycles. pnamExpandListByName checks that a name is a list before either walk starts.
const char kSrc[] = "\\dev\\pelko\\src\\plstexp.cpp";

constexpr size_t kPartsMax = 63;

// Case is ignored. A null list or one that can't be counted holds nothing, and an entry that can't
// be read is passed over.
bool inList(ListHandle list, std::string_view name) {
  uint16_t count = 0;
  if (!list || lstCount(list, &count) != 0) return false;
  for (uint16_t i = 0; i < count; ++i) {
    PStrByte p[256] = {};
    uint16_t full = 0;
    if (lstGetEx(list, i, p, sizeof p, &full) == 0 && pelkoint::equalNoCase(pelkoint::fromPStr(p), name))
      return true;
  }
  return false;
}

// Appends a name; out of memory ends the expansion (12), other failures
// are recorded and the expansion goes on.
StatusCode append(ListHandle list, std::string_view name, int line) {
  PStrByte p[256];
  pelkoint::toPStr(name, p);
  const StatusCode st = lstInsertPStr(list, -1, p);
  if (st == 12) return st;
  if (st) logInternalErrorAt(kSrc, line)(st, nullptr);
  return 0;
}

std::string shortened(std::string_view name) {
  PStrByte p[256];
  pelkoint::toPStr(name, p);
  pnamShortenNameDefault(p);
  return pelkoint::fromPStr(p);
}

StatusCode newList(ListHandle* list) { return lstCreate(kAddressListType, kLstVariable, 0, list); }

void freeList(ListHandle* list) {
  if (*list) memDisposeHandle(*list);
  *list = nullptr;
}

// The pages of a list's members, each handed to `member` (which may stop
// the walk with a failure). *empty: the service said the list has none.
template <typename F>
StatusCode walkMembers(const std::string& list, bool* empty, F member) {
  *empty = false;
  pko::NcSession session;
  if (StatusCode st = pkoapiStartNcSession(session)) return st;
  StatusCode result = 0;
  uint16_t continuation = 0;
  bool first = true;
  do {
    auto page = std::make_unique<pko::NcListMembersPage>();
    const StatusCode st = pkoapiGetNcListMembers(session, list, continuation, *page);
    // Not found on the first request means no members; on a later page it merely ends the walk.
    // Both leave the result at 0, so a caller that cares must look at *empty.
    if (st == kPkoNotFound) {
      *empty = first;
      break;
    }
    if (st) {
      result = st;
      break;
    }
    // The count is held to the array's size, and strnlen covers a name that fills its field
    // without a terminator.
    for (uint16_t i = 0; i < page->count && i < page->names.size() && result == 0; ++i) {
      const auto& field = page->names[i];
      result = member(std::string(field.data(), ::strnlen(field.data(), field.size())), first && i == 0);
    }
    first = false;
  } while (result == 0 && continuation != 0);
  pkoapiEndNcSession(session);
  return result;
}

// With A holding B and C, and B holding A and D, the result is D, C: A is met again inside B and
// skipped as visited, while D and C have no members and are appended themselves.
StatusCode expandRecursive(const std::string& name, ListHandle list, ListHandle visited) {
  if (name.size() > kPartsMax) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
  const std::string own = shortened(name);
  if (inList(list, own) || inList(visited, name)) return 0;
  bool empty = false;
  StatusCode st = walkMembers(name, &empty, [&](const std::string& member, bool firstMember) -> StatusCode {
    // Marked before the first member is followed, or a list that contains itself would recurse
    // without end.
    if (firstMember) {
      if (StatusCode a = append(visited, name, __LINE__)) return a;
    }
    return expandRecursive(member, list, visited);
  });
  // A name without members is a plain name.
  if (st == 0 && empty) st = append(list, own, __LINE__);
  return st;
}

}  // namespace

StatusCode pnamExpandList(const char* listName, uint8_t recursive, ListHandle* list) {
  const std::string name = listName ? std::string(listName, ::strnlen(listName, 256)) : std::string();
  if (name.size() > kPartsMax) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
  // Any value other than 1 gives the flat form. A list handed in by the caller is added to and, on
  // failure, left to the caller with the names gathered so far.
  if (recursive == 1) {
    // The outermost call (an empty handle) makes the list and owns it.
    const bool owner = *list == nullptr;
    ListHandle visited = nullptr;
    if (owner) {
      if (StatusCode st = newList(list)) return st;
    }
    if (StatusCode st = newList(&visited)) {
      if (owner) freeList(list);
      return st;
    }
    const StatusCode st = expandRecursive(name, *list, visited);
    freeList(&visited);
    if (st && owner) freeList(list);
    return st;
  }
  // The flat form overwrites the handle with a new list. A name without members gives an empty
  // list here, where the recursive form gives the name itself.
  if (StatusCode st = newList(list)) return st;
  bool empty = false;
  const StatusCode st = walkMembers(name, &empty, [&](const std::string& member, bool) -> StatusCode {
    return append(*list, shortened(member), __LINE__);
  });
  if (st) freeList(list);
  return st;
}

StatusCode pnamExpandListByName(const PStrByte* name, uint8_t recursive, ListHandle* out) {
  if (!pkoState().apiReady) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
  PStrByte full[256];
  std::memcpy(full, name, static_cast<size_t>(name[0]) + 1);
  pnamExpandName(full);
  PStrByte mapped[256];
  uint8_t mask = 0;
  if (StatusCode st = pnamMapName(full, mapped, &mask)) return st;
  // The mask must be the list class alone; a name that maps to further classes as well is refused.
  // Until this point *out is untouched, and clearing it makes pnamExpandList create and own the
  // result.
  if (mask != pnamClassMask(kNameClassList)) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotAList, nullptr);
  *out = nullptr;
  const std::string text = pelkoint::fromPStr(full);
  return pnamExpandList(text.c_str(), recursive, out);
}

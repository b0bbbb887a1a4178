// The network store's orders and id lists: a folder's message ids in the
// order of a server query, which follows the folder's own sort keys. An
// order holds its folder, the sort attribute and direction asked for (only
// recorded) and its list of 29-byte elements (the MsgId, then zeros).
#include <cstring>

#include "log.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

// Builds lists of message ids from server queries and wraps them in order objects. folderQueryArgs
// fetches the folder's short name and sort keys, pmsSortedListBuild queries with them and repacks
// the answer, and pmsOpenSearchOrder puts the list into a heap-allocated PmsOrder that lives until
// pmsCloseOrder. pmsGetMessageIdList skips the repacking and hands out the query's own list.
const char kSrc[] = "\\dev\\pelko\\src\\pms_ord.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr int16_t kOrderElement = 29;

struct PmsOrder {
  FolderRef folder;
  uint16_t attr = 0;
  uint8_t direction = 0;
  ListHandle ids = nullptr;
};

StatusCode folderQueryArgs(FolderRef folder, std::string* shortName,
                           std::vector<std::pair<uint16_t, uint8_t>>* keys) {
  PStrByte s[256] = {};
  if (StatusCode st = pmsFolderGetNames(folder, nullptr, s)) return internal(st, __LINE__);
  *shortName = pelkoint::fromPStr(s);
  ListHandle sk = nullptr;
  if (StatusCode st = pmsFolderSortKeys(folder, &sk)) return internal(st, __LINE__);
  uint16_t n = 0;
  lstCount(sk, &n);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t b[3] = {};
    lstGet(sk, i, b);
    // A sort key is three bytes, the attribute low byte first and then one byte passed on as it
    // stands: 12 01 00 gives the pair (0x0112, 0).
    keys->emplace_back(uint16_t(b[0] | b[1] << 8), b[2]);
  }
  memDisposeHandle(sk);
  return 0;
}

}  // namespace

StatusCode pmsSortedListBuild(FolderRef folder, ListHandle* out, CriteriaHandle searchTree) {
  *out = nullptr;
  std::string shortName;
  std::vector<std::pair<uint16_t, uint8_t>> keys;
  if (StatusCode st = folderQueryArgs(folder, &shortName, &keys)) return st;
  std::vector<uint16_t> columns;
  const PkoSessionState& s = pkoState();
  // Column 20 is left out only when the session is extended and its revision is at least 9; an
  // extended session at revision 8 still asks for it.
  if (!(s.extended && s.mailRevision >= 9)) columns.push_back(20);
  ListHandle found = nullptr;
  const uint8_t kind = searchTree ? 2 : 3;
  if (StatusCode st = pmsQueryMsgList(kind, shortName, searchTree, keys, columns, &found)) return internal(st, __LINE__);
  ListHandle list = nullptr;
  StatusCode st = lstCreate(kLstRawType, kOrderElement, 0, &list);
  uint16_t n = 0;
  lstCount(found, &n);
  // A failed lstCreate skips the loop, so the query's list is still disposed of below.
  for (uint16_t i = 0; st == 0 && i < n; ++i) {
    uint8_t element[kOrderElement] = {};
    lstGet(found, i, element);
    // Clears whatever the query's element carried behind the MsgId, so the order's elements differ
    // only in their ids.
    std::memset(element + kMsgIdSize, 0, kOrderElement - kMsgIdSize);
    st = lstInsert(list, -1, element, uint16_t(kOrderElement));
  }
  memDisposeHandle(found);
  if (st) {
    if (list) memDisposeHandle(list);
    return logCode(st, __LINE__);
  }
  *out = list;
  return 0;
}

StatusCode pmsOpenSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                              CriteriaHandle criteria, uint8_t* rootFlag, ListHandle* ids) {
  *order = nullptr;
  *ids = nullptr;
  // A nonzero ascending value passes only for attribute 0 or 18: attribute 3 with ascending 1 is
  // refused, with ascending 0 it is accepted.
  if (attr != 0 && attr != 18 && ascending != 0) return logCode(kPmsBadArgument, __LINE__);
  if (!folder) return logCode(kPmsBadArgument, __LINE__);
  ListHandle list = nullptr;
  if (StatusCode st = pmsSortedListBuild(folder->ref, &list, criteria)) return st;
  // Whether the server's answer still has to be filtered message by message.
  if (criteria && rootFlag) *rootFlag = pmsQueryConvertedFlag(criteria);
  auto* o = new PmsOrder;
  o->folder = folder->ref;
  o->attr = attr;
  // Only 1 counts as ascending and is stored as 0; 0 and 2 both become 1.
  o->direction = ascending == 1 ? 0 : 1;
  // The order and *ids share this one handle. pmsCloseOrder disposes of it, so the caller must
  // neither dispose of *ids nor use it after the close.
  o->ids = list;
  *order = o;
  *ids = list;
  return 0;
}

StatusCode pmsOpenOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids) {
  return pmsOpenSearchOrder(order, folder, attr, ascending, nullptr, nullptr, ids);
}

StatusCode pmsCloseOrder(OrderHandle order) {
  auto* o = static_cast<PmsOrder*>(order);
  if (!o) return 0;
  if (o->ids) memDisposeHandle(o->ids);
  delete o;
  return 0;
}

StatusCode pmsGetMessageIdList(FolderHandle folder, ListHandle* out) {
  *out = nullptr;
  if (!folder) return logCode(kPmsBadArgument, __LINE__);
  std::string shortName;
  std::vector<std::pair<uint16_t, uint8_t>> keys;
  if (StatusCode st = folderQueryArgs(folder->ref, &shortName, &keys)) return st;
  if (StatusCode st = pmsQueryMsgList(1, shortName, 0, keys, {20}, out)) return internal(st, __LINE__);
  return 0;
}

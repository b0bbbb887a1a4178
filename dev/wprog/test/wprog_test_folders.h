// A folder's messages as the store orders them, for the program's tests.
#pragma once

#include <cstring>
#include <vector>

#include "lst.h"
#include "ms.h"

namespace wprogtest {

// Walks an order opened on the folder and copies out the ids in list order; a folder that cannot
// be opened gives the same empty vector as one without messages.
inline std::vector<MsgId> folderMessages(FolderRef ref) {
  std::vector<MsgId> out;
  FolderHandle h = nullptr;
  if (fdrGetHandle(ref, &h) != 0) return out;
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  if (fdrOpenOrder(&order, h, 0, 0, &ids) == 0 && ids) {
    uint16_t n = 0;
    lstCount(ids, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t e[256];
      uint16_t len = 0;
      lstGetEx(ids, i, e, sizeof e, &len);
      MsgId id;
      // The id is the entry's first kMsgIdSize bytes; the rest is dropped.
      std::memcpy(id.bytes.data(), e, kMsgIdSize);
      out.push_back(id);
    }
    fdrCloseOrder(order);
  }
  // Runs even when no order was opened.
  fdrRelease(h);
  return out;
}

}  // namespace wprogtest

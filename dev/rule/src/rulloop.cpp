// For-each loops at run time: a stack of loop frames in the engine context
// (the last the innermost loop) over the selection or the current message,
// the messages of a folder or of every folder, the elements of a list, or a
// range of numbers.
#include <cstring>
#include <new>
#include <vector>

#include "rulrunint.h"

using rulint::gCurrent;

namespace {

// kCurrentOnly marks a message loop that found no selection and runs once over the current
// message. kAllFolders is set when the folder operand is all zero.
enum : uint8_t { kCurrentOnly = 0x01, kAllFolders = 0x02, kReverse = 0x04 };

// One running loop. It declares no destructor, and its handles are released by freeFrame, so
// copying a frame copies the handles and just one of the copies may be freed.
struct LoopFrame {
  uint16_t kind = 0;
  uint8_t flags = 0;
  uint8_t contextSaved = 0;
  // Still 1 until the first next call, which begins the progress display instead of stepping it.
  uint8_t firstPending = 1;
  uint16_t variable = 0;
  int32_t start = 1;
  int32_t end = 0;
  int32_t step = 1;
  // Index for a list or a lone current message, where -1 stands before the first item; for a range
  // it is the value itself. It is 64 bits wide so that stepping past the largest 32-bit end cannot
  // overflow.
  int64_t position = -1;
  // Index within the message ids of the folder being walked. A range uses it as a mark instead:
  // negative until the first value has been handed out.
  int32_t listPosition = -1;
  // For a selection, the entry being walked; for folders, the one to open next.
  uint16_t nextFolder = 0;
  AttrValue list;             // kind 2: the list walked
  ListHandle folders = nullptr;  // kind 1: every folder
  ListHandle folderMessages = nullptr;
  FolderRef folder;
  FolderHandle folderHandle = nullptr;
  bool folderOpen = false;
  MessageContextSave saved;
  uint16_t progressKind = 23;
  uint16_t elementType = 0;
};

using FrameStack = std::vector<LoopFrame>;

// Gives null without a current context, when no loop has begun and create is false, or when the
// allocation fails.
FrameStack* frames(bool create) {
  if (!gCurrent) return nullptr;
  if (!gCurrent->loopFrames && create) gCurrent->loopFrames = new (std::nothrow) FrameStack;
  return static_cast<FrameStack*>(gCurrent->loopFrames);
}

// Can be called repeatedly, since each handle is cleared once released.
void releaseFolder(LoopFrame& f) {
  memDisposeHandle(f.folderMessages);
  f.folderMessages = nullptr;
  if (f.folderHandle) fdrRelease(f.folderHandle);
  f.folderHandle = nullptr;
  f.folderOpen = false;
}

void freeFrame(LoopFrame& f) {
  releaseFolder(f);
  memDisposeHandle(f.folders);
  f.folders = nullptr;
  valFree(&f.list);
  rulFreeSearchResult(f.saved.selection);
  f.saved.selection = nullptr;
}

// Deletes the stack along with its last frame. References into the popped frame are dead
// afterwards.
void popFrame() {
  FrameStack* s = frames(false);
  if (!s || s->empty()) return;
  freeFrame(s->back());
  s->pop_back();
  if (s->empty()) {
    delete s;
    gCurrent->loopFrames = nullptr;
  }
}

// The loop variable operand: a reference names it, anything else is none.
StatusCode popVariable(uint16_t* variable) {
  AttrValue v;
  *variable = 0;
  // A variable of 0 means no loop variable: messages are then opened as the current message, while
  // list elements and range values are merely counted off.
  if (StatusCode st = rulPopRaw(&v)) return st;
  if (v.type == kValAttrRef) *variable = valGet16(v.payload.data());
  rulFreeRunValue(&v);
  return 0;
}

StatusCode popReverse(bool* reverse) {
  *reverse = false;
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  StatusCode st = 0;
  // An empty operand means forward order.
  if (v.type != kValEmpty) {
    st = valToBool(&v);
    *reverse = st == 0 && v.payload[0] != 0;
  }
  valFree(&v);
  return st;
}

StatusCode popLong(int32_t* out, bool nullIsOne) {
  *out = nullIsOne ? 1 : 0;
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  StatusCode st = 0;
  // An empty step counts as 1. Empty start and end operands have no such default and go through
  // the conversion.
  if (!(nullIsOne && v.type == kValEmpty)) {
    st = valToLong(&v);
    if (st == 0) *out = valLongOf(v);
  }
  valFree(&v);
  return st;
}

// The message context goes into the frame; the current message is released.
void takeContext(LoopFrame& f) {
  // Saving must come before the release. The saved selection is also what nextFromSelection walks.
  rulSaveMessageContext(&f.saved);
  f.contextSaved = 1;
  rulReleaseCurrentMessage();
}

// Operands come off the stack last first: the reverse flag, then the variable. A selection takes
// precedence over the current message.
StatusCode beginMessages(LoopFrame& f) {
  bool reverse = false;
  if (StatusCode st = popReverse(&reverse)) return st;
  if (StatusCode st = popVariable(&f.variable)) return st;
  if (reverse) f.flags |= kReverse;
  if (gCurrent->selection) {
    f.end = gCurrent->selectionCount;
    takeContext(f);
    return 0;
  }
  // The message stays current and no context is saved, so leaving this loop has nothing to
  // restore.
  if (gCurrent->message) {
    f.end = 1;
    f.flags |= kCurrentOnly;
    return 0;
  }
  return kRulNoCurrentMessage;
}

StatusCode beginFolder(LoopFrame& f) {
  bool reverse = false;
  if (StatusCode st = popReverse(&reverse)) return st;
  if (StatusCode st = rulPopFolderRef(&f.folder, nullptr)) return st;
  if (StatusCode st = popVariable(&f.variable)) return st;
  if (reverse) f.flags |= kReverse;
  // A folder reference with both halves zero asks for every folder.
  if (f.folder.id != 0 || f.folder.second != 0) {
    FolderInfo info;
    if (StatusCode st = fdrGetInfo(f.folder, &info)) return st;
    f.end = info.messageCount;
  } else {
    f.flags |= kAllFolders;
    if (StatusCode st = fdrListFolders(&f.folders, 0)) return st;
    uint16_t n = 0;
    lstCount(f.folders, &n);
    int32_t total = 0;
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t element[22 + 256] = {};
      uint16_t full = 0;
      // Adds up the 16-bit message counts at offset 8, provided the element reaches that far:
      // folders holding 3 and 5 messages give an end of 8. The total feeds the progress display
      // and does not bound the walk, so an unreadable element is just left out.
      if (lstGetEx(f.folders, i, element, sizeof element, &full) == 0 && full >= 10) total += valGet16(element + 8);
    }
    f.end = total;
  }
  // Done last, so that a failure above leaves the current message untouched.
  takeContext(f);
  return 0;
}

StatusCode beginList(LoopFrame& f) {
  bool reverse = false;
  if (StatusCode st = popReverse(&reverse)) return st;
  // The list belongs to the frame from here on, so the error returns below rely on the caller's
  // freeFrame.
  if (StatusCode st = rulPop(&f.list)) return st;
  if (StatusCode st = popVariable(&f.variable)) return st;
  if (!(f.list.type & kValListBit)) return kRulBadArgument;
  uint16_t n = 0;
  if (StatusCode st = lstCount(valGetHandle(f.list.payload.data()), &n)) return st;
  f.end = n;
  f.elementType = uint16_t(f.list.type & kValTypeBits);
  f.progressKind = 24;
  // Next moves the position before reading, so a reverse walk starts one past the end: with 3
  // elements it goes from 3 to 2, 1, 0 and stops at -1.
  if (reverse) {
    f.flags |= kReverse;
    f.position = n;
    f.step = -1;
  }
  return 0;
}

StatusCode beginRange(LoopFrame& f) {
  if (StatusCode st = popLong(&f.step, true)) return st;
  if (StatusCode st = popLong(&f.end, false)) return st;
  if (StatusCode st = popLong(&f.start, false)) return st;
  if (StatusCode st = popVariable(&f.variable)) return st;
  // The start value itself is the first item, so the first next call must not add the step.
  f.position = f.start;
  f.progressKind = 25;
  return 0;
}

// A message produced: into the loop variable, or made current.
StatusCode produceMessage(LoopFrame& f, const FolderRef& folder, const MsgId& id, bool* produced) {
  *produced = false;
  if (f.variable) {
    AttrValue ref;
    ref.type = kValMessageRef;
    // The reference payload is the two 32-bit halves of the folder, then the message id from byte
    // 8.
    valPut32(ref.payload.data(), folder.id);
    valPut32(ref.payload.data() + 4, folder.second);
    std::memcpy(ref.payload.data() + 8, id.bytes.data(), kMsgIdSize);
    if (StatusCode st = rulSetVariable(f.variable, &ref)) return st;
    *produced = true;
    return 0;
  }
  RuleMessageIdentity identity{folder, id};
  StatusCode st = rulOpenMessageRef(&identity);
  if (rulIsSoftFailure(st)) return 0;  // passed over: the next one is tried
  if (st) return st;
  *produced = true;
  return 0;
}

// Reverse applies within each entry's ids; the entries themselves are taken in forward order.
StatusCode nextFromSelection(LoopFrame& f, bool* produced, bool* exhausted) {
  SearchResult* sel = f.saved.selection;
  while (!*produced) {
    if (!sel || !sel->entries || f.nextFolder >= sel->count) {
      *exhausted = true;
      return 0;
    }
    const SearchResultEntry& e = sel->entries[f.nextFolder];
    // An entry with folder id 0 ends the selection, even before the count is reached.
    if (e.folder.id == 0) {
      *exhausted = true;
      return 0;
    }
    uint16_t n = 0;
    if (e.ids) lstCount(e.ids, &n);
    // A negative position means this entry has not been started. In reverse with 2 ids it becomes
    // 2, then 1 is read, then 0, and -1 moves on to the next entry. An entry without ids is passed
    // over the same way.
    if (f.listPosition < 0) f.listPosition = (f.flags & kReverse) ? n : -1;
    f.listPosition += (f.flags & kReverse) ? -1 : 1;
    if (f.listPosition < 0 || f.listPosition >= n) {
      ++f.nextFolder;
      f.listPosition = -1;
      continue;
    }
    MsgId id;
    if (StatusCode st = lstGet(e.ids, f.listPosition, id.bytes.data())) return st;
    if (StatusCode st = produceMessage(f, e.folder, id, produced)) return st;
  }
  return 0;
}

// Closes the previous folder and loads the message ids of the next one.
StatusCode openNextFolder(LoopFrame& f, bool* exhausted) {
  releaseFolder(f);
  if (f.flags & kAllFolders) {
    uint16_t n = 0;
    lstCount(f.folders, &n);
    if (f.nextFolder >= n) {
      *exhausted = true;
      return 0;
    }
    uint8_t element[22 + 256] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(f.folders, f.nextFolder, element, sizeof element, &full)) return st;
    f.folder.id = valGet32(element);
    // A single folder has been walked once nextFolder is above 0.
    f.folder.second = valGet32(element + 4);
  } else if (f.nextFolder > 0) {
    *exhausted = true;
    return 0;
  }
  ++f.nextFolder;
  if (StatusCode st = fdrGetHandle(f.folder, &f.folderHandle)) return st;
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  StatusCode st = fdrOpenOrder(&order, f.folderHandle, 18, 0, &ids);
  if (st == 0) {
    // The ids are duplicated before the order is closed, so the loop walks a list the frame owns.
    st = lstDuplicate(&f.folderMessages, ids);
    fdrCloseOrder(order);
  }
  // A folder handle already obtained stays in the frame, where the next releaseFolder finds it.
  if (st) return st;
  f.folderOpen = true;
  f.listPosition = -1;
  return 0;
}

StatusCode nextFromFolders(LoopFrame& f, bool* produced, bool* exhausted) {
  while (!*produced) {
    if (!f.folderOpen) {
      if (StatusCode st = openNextFolder(f, exhausted)) return st;
      if (*exhausted) return 0;
      uint16_t n = 0;
      lstCount(f.folderMessages, &n);
      f.listPosition = (f.flags & kReverse) ? n : -1;
    }
    uint16_t n = 0;
    lstCount(f.folderMessages, &n);
    f.listPosition += (f.flags & kReverse) ? -1 : 1;
    if (f.listPosition < 0 || f.listPosition >= n) {
      // Clears folderOpen, so the next turn opens another folder; empty folders are skipped this
      // way.
      releaseFolder(f);
      continue;
    }
    MsgId id;
    if (StatusCode st = lstGet(f.folderMessages, f.listPosition, id.bytes.data())) return st;
    if (StatusCode st = produceMessage(f, f.folder, id, produced)) return st;
  }
  return 0;
}

}  // namespace

// Kind 0 walks the selection or current message, 1 folders, 2 a list and 3 a range.
StatusCode rulForEachBegin(uint16_t kind) {
  if (!gCurrent) return kRulNoCurrentMessage;
  if (kind > 3) return kRulBadProgram;
  LoopFrame f;
  f.kind = kind;
  StatusCode st = 0;
  switch (kind) {
    case 0: st = beginMessages(f); break;
    case 1: st = beginFolder(f); break;
    case 2: st = beginList(f); break;
    default: st = beginRange(f); break;
  }
  if (st == 0) {
    FrameStack* s = frames(true);
    if (!s) st = 12;
    else s->push_back(f);
    // The stacked copy now owns the handles, so the local frame must not be freed.
    if (st == 0) return 0;
  }
  // A failed begin gives back the context it took and frees the rest.
  if (f.contextSaved) rulRestoreMessageContext(0, &f.saved);
  freeFrame(f);
  return st;
}

// The result stays false when the step fails.
StatusCode rulForEachNext(AttrValue* out) {
  valSetBool(out, false);
  bool produced = false;
  StatusCode st = rulForEachNextQuick(&produced);
  if (st) return st;
  valSetBool(out, produced);
  return 0;
}

// Running out of items is a success with false; the frame stays until rulForEachLeave. Without a
// loop the status is 79.
StatusCode rulForEachNextQuick(bool* producedOut) {
  *producedOut = false;
  FrameStack* s = frames(false);
  if (!s || s->empty()) return 79;
  LoopFrame& f = s->back();
  const bool tracing = gCurrent->traceFlags & 1;
  if (f.firstPending) {
    f.firstPending = 0;
    if (tracing) {
      if (f.kind == 3) rulProgressBegin(f.progressKind, f.start, f.end, false);
      else rulProgressBegin(f.progressKind, 1, f.end, false);
    }
  } else if (tracing) {
    // A nonzero status from the progress step ends the call before an item is taken.
    if (StatusCode st = rulProgressStep(f.progressKind, f.step)) return st;
  }
  bool produced = false, exhausted = false;
  StatusCode st = 0;
  switch (f.kind) {
    case 0:
      if (f.flags & kCurrentOnly) {
        // True on the first call alone, when -1 becomes 0. Without a variable there is nothing to
        // do, as the message is already current.
        if (++f.position == 0) {
          if (f.variable) st = produceMessage(f, gCurrent->current.folder, gCurrent->current.id, &produced);
          else produced = true;
        }
      } else {
        st = nextFromSelection(f, &produced, &exhausted);
      }
      break;
    case 1: st = nextFromFolders(f, &produced, &exhausted); break;
    case 2: {
      f.position += f.step;
      if (f.position < 0 || f.position >= f.end) break;
      AttrValue e;
      e.type = f.elementType;
      uint8_t buffer[kValPayloadMax + 2] = {};
      uint16_t full = 0;
      if ((st = lstGetEx(valGetHandle(f.list.payload.data()), int32_t(f.position), buffer, sizeof buffer, &full)) != 0)
        break;
      // The buffer was cleared, so bytes beyond a short element are zero.
      std::memcpy(e.payload.data(), buffer, kValPayloadMax);
      AttrValue item;
      if ((st = valCopy(&e, &item)) != 0) break;
      if (f.variable) {
        st = rulSetVariable(f.variable, &item);
      }
      valFree(&item);
      produced = st == 0;
      break;
    }
    default: {
      // With start 1, end 5 and step 2 this gives 1, 3, 5, and 7 ends the loop. A start above the
      // end gives nothing.
      if (f.listPosition >= 0) f.position += f.step;
      f.listPosition = 0;
      if (f.position < f.start || f.position > f.end) break;
      if (f.variable) {
        AttrValue item;  // type 0 (a long), payload all zero
        valPut32(item.payload.data(), uint32_t(int32_t(f.position)));
        st = rulSetVariable(f.variable, &item);
      }
      produced = st == 0;
      break;
    }
  }
  if (st) return st;
  *producedOut = produced;
  return 0;
}

StatusCode rulForEachLeave() {
  FrameStack* s = frames(false);
  if (!s || s->empty()) return 79;
  LoopFrame& f = s->back();
  if (f.contextSaved) {
    StatusCode st = rulRestoreMessageContext(0, &f.saved);
    // A status of not found is tolerated. Other failures keep the frame with contextSaved still
    // set, so leaving can be tried again.
    if (st && st != kStatusNotFound) return st;
    f.contextSaved = 0;
  }
  // Must precede popFrame, which destroys the frame f refers to.
  if (gCurrent->traceFlags & 1) rulProgressEnd(f.progressKind);
  popFrame();
  return 0;
}

// Lends out pointers into the innermost frame so the caller can advance a range directly. They
// hold until a loop is begun or popped, since either may move or destroy the frame; the limits,
// step and variable are copies.
bool rulInnermostRange(RulRangeLoop* out) {
  FrameStack* s = frames(false);
  if (!s || s->empty() || s->back().kind != 3) return false;
  LoopFrame& f = s->back();
  out->firstPending = &f.firstPending;
  out->position = &f.position;
  out->listPosition = &f.listPosition;
  out->start = f.start;
  out->end = f.end;
  out->step = f.step;
  out->variable = f.variable;
  return true;
}

uint16_t rulLoopCount() {
  FrameStack* s = frames(false);
  return s ? uint16_t(s->size()) : 0;
}

// Drops inner loops until count remain: with 3 running and a count of 1, the two innermost go.
// Frames are freed without restoring their message context or ending progress, which
// rulForEachLeave does.
StatusCode rulLoopPopTo(uint16_t count) {
  while (rulLoopCount() > count) popFrame();
  return 0;
}

// Works on the block passed in, so it needs no current context, and clears the context's pointer
// if it is the same stack.
void rulLoopFreeAll(void* block) {
  auto* s = static_cast<FrameStack*>(block);
  if (!s) return;
  for (LoopFrame& f : *s) freeFrame(f);
  delete s;
  if (gCurrent && gCurrent->loopFrames == block) gCurrent->loopFrames = nullptr;
}

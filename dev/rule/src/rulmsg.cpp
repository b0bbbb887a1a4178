// The current message and the selection of the engine context: opening,
// releasing, saving and restoring them, visiting every selected message,
// messages named by values or by position, the event's arguments, the
// progress display, and reading message attributes.
#include <cstring>

#include "ruleint.h"
#include "stub.h"

using rulint::gCurrent;

namespace {

// Two identities are the same when the folder ids and the message ids agree; the folder's second
// word is not compared.
bool sameMessage(const RuleMessageIdentity& a, const FolderRef& folder, const MsgId& id) {
  return a.folder.id == folder.id && msgCompareIds(a.id, id);
}

// Status 1239 is turned into kValNotFound, which rulIsSoftFailure accepts, so a walk over a
// selection skips such a message instead of stopping.
StatusCode getHandle(const RuleMessageIdentity& identity, MsgHandle* out) {
  StatusCode st = msgGetHandle(out, identity.id, identity.folder);
  return st == 1239 ? StatusCode(kValNotFound) : st;
}

// The identity a message reference value holds (folder reference, MsgId).
void identityOf(const AttrValue& v, RuleMessageIdentity* out) {
  // The payload holds the folder id in bytes 0 to 3, the folder's second word in bytes 4 to 7 and
  // the message id from byte 8. The value must already be a message reference; nothing is checked
  // here.
  out->folder.id = valGet32(v.payload.data());
  out->folder.second = valGet32(v.payload.data() + 4);
  std::memcpy(out->id.bytes.data(), v.payload.data() + 8, kMsgIdSize);
}

// Progress display (engine globals).
uint16_t gProgressKind = 0;
// Text with its length in the first byte, into which the count and total are formatted at each
// display. Filled when a progress begins and emptied when it ends.
uint8_t gProgressTemplate[256] = {};
int32_t gProgressCount = 0;
int32_t gProgressTotal = 0;

void showProgress() {
  uint8_t text[256] = {};
  pstrFormat(text, gProgressTemplate, {&gProgressCount, &gProgressTotal});
  rulint::seams().showProgress(text, gProgressCount, gProgressTotal);
}

}  // namespace

// ---- search results -------------------------------------------------------------------------

StatusCode rulNewSearchResult(uint16_t folders, SearchResult** out) {
  *out = nullptr;
  auto* r = new (std::nothrow) SearchResult;
  if (!r) return 12;
  // One entry more than there are folders: 3 folders give 4 entries. The extra one lies outside
  // count, but the release looks at it as well.
  r->entries = new (std::nothrow) SearchResultEntry[size_t(folders) + 1];
  if (!r->entries) {
    delete r;
    return 12;
  }
  r->count = folders;
  *out = r;
  return 0;
}

// Goes through all entries even when a list can't be disposed of, and reports the first failure.
// Null is accepted, so callers can pass on a result they may not have.
StatusCode rulFreeSearchResult(SearchResult* result) {
  if (!result) return 0;
  StatusCode first = 0;
  for (uint16_t i = 0; result->entries && i <= result->count; ++i) {
    if (result->entries[i].ids) {
      if (StatusCode st = memDisposeHandle(result->entries[i].ids); st && !first) first = st;
    }
  }
  delete[] result->entries;
  delete result;
  return first;
}

// Adds up the lists in 32 bits and caps the sum: two lists of 40000 messages give 65535, not the
// 14464 that a 16-bit sum would wrap to. A list that can't be counted adds nothing.
uint16_t rulCountSelection(const SearchResult* result) {
  if (!result || !result->entries) return 0;
  uint32_t total = 0;
  for (uint16_t i = 0; i < result->count; ++i) {
    const SearchResultEntry& e = result->entries[i];
    // An entry with no folder and no list marks the end, even before count is reached.
    if (e.folder.id == 0 && e.folder.second == 0 && !e.ids) break;
    uint16_t n = 0;
    if (e.ids && lstCount(e.ids, &n) == 0) total += n;
  }
  return total > 0xFFFF ? 0xFFFF : uint16_t(total);
}

// ---- the current message ---------------------------------------------------------------------

MsgHandle rulEventMessageHandle(const RuleMessageIdentity* identity) {
  // Lends the event's open handle when the identity is the triggering message, sparing a second
  // opening. It needs an event of type 10 to 15 with its trigger flag set; otherwise null tells
  // the caller to get a handle itself.
  if (!gCurrent || !gCurrent->event || !gCurrent->eventMessage || !gCurrent->triggerFlag) return nullptr;
  const uint16_t type = gCurrent->event->typeWord & 0xFF;
  if (type < 10 || type > 15) return nullptr;
  return sameMessage(gCurrent->trigger, identity->folder, identity->id) ? gCurrent->eventMessage : nullptr;
}

// To be called once a handle has been closed, so that the event doesn't go on offering it. Other
// handles leave the event untouched.
void rulForgetEventMessage(MsgHandle handle) {
  if (gCurrent && handle && gCurrent->eventMessage == handle) gCurrent->eventMessage = nullptr;
}

StatusCode rulOpenMessage(uint8_t openFlags, MsgHandle handle, const RuleMessageIdentity* identity) {
  if (!gCurrent) return kRulNoCurrentMessage;
  // The release also frees the selection. A caller that wants to keep its selection must detach it
  // from the context beforehand, as rulForEachSelected and rulSaveMessageContext do.
  rulReleaseCurrentMessage();
  // A null identity is a way to leave no message current; it succeeds after the release.
  if (!identity || msjIsNullId(identity->id)) return 0;
  StatusCode st = rulint::seams().clientObjectRequest(&identity->folder, &identity->id, kRulRequestBefore);
  if (st) return st == kRulClientBusy && !gCurrent->selection ? kRulExit : st;
  uint8_t flags = openFlags;
  if (!handle) {
    handle = rulEventMessageHandle(identity);
    if (handle) {
      // The event's handle comes with the event's own open flags, which later decide whether the
      // release closes it. The caller's flags apply to other handles.
      flags = gCurrent->eventOpenFlags;
    } else if ((st = getHandle(*identity, &handle)) != 0) {
      // The request made before opening is paired with one after it, here too, where no message
      // became current and the ordinary release would not send it.
      rulint::seams().clientObjectRequest(&identity->folder, &identity->id, kRulRequestAfter);
      return st;
    }
  }
  gCurrent->current = *identity;
  gCurrent->message = handle;
  // Flags of 2 leave the context's earlier open flags standing.
  if (flags != 2) gCurrent->openFlags = flags;
  gCurrent->engineOpened = 1;
  return 0;
}

StatusCode rulOpenMessageRef(const RuleMessageIdentity* identity) { return rulOpenMessage(1, nullptr, identity); }

// Closes the current message if the engine owns it, tells the client, and drops the selection. The
// first call leaves handle and selection null, so a repeated call does nothing.
StatusCode rulReleaseCurrentMessage() {
  if (!gCurrent) return 0;
  StatusCode first = 0;
  if (gCurrent->message) {
    MsgHandle h = gCurrent->message;
    // Open flags 0: the handle was lent and stays with its owner. The
    // event's own handle, once closed here, is no longer the event's.
    if (gCurrent->openFlags != 0) {
      first = msgClose(h);
      rulForgetEventMessage(h);
    }
    // Must come before the id is cleared below, because the request names the message by it. It is
    // skipped unless rulOpenMessage made the message current.
    if (gCurrent->engineOpened)
      rulint::seams().clientObjectRequest(&gCurrent->current.folder, &gCurrent->current.id, kRulRequestAfter);
    gCurrent->message = nullptr;
    gCurrent->engineOpened = 0;
    gCurrent->current.id = MsgId{};
  }
  if (gCurrent->selection) {
    rulFreeSearchResult(gCurrent->selection);
    gCurrent->selection = nullptr;
    gCurrent->selectionCount = 0;
  }
  return first;
}

// Gives a look at the current message without passing on ownership. Either output may be null;
// without a context they are set to empty and the flags are 0.
uint8_t rulGetCurrentMessage(RuleMessageIdentity* identity, MsgHandle* handle) {
  if (identity) *identity = gCurrent ? gCurrent->current : RuleMessageIdentity{};
  if (handle) *handle = gCurrent ? gCurrent->message : nullptr;
  return gCurrent ? gCurrent->openFlags : 0;
}

StatusCode rulTakeSelection(uint16_t* count, SearchResult** selection) {
  *count = 0;
  *selection = nullptr;
  if (!gCurrent || !gCurrent->selection) return kRulNoSelection;
  *selection = gCurrent->selection;
  *count = gCurrent->selectionCount;
  // The result now belongs to the caller, who must free it or hand it back; clearing the pointer
  // keeps the next release from freeing it too.
  gCurrent->selection = nullptr;
  gCurrent->selectionCount = 0;
  return 0;
}

// Makes the first message of the first entry current and frees the result whether that works or
// not, so the caller must not use it afterwards. An empty result gives kRulNoSuchMessage.
StatusCode rulOpenSingleFound(SearchResult* result) {
  RuleMessageIdentity identity;
  StatusCode st = kRulNoSuchMessage;
  if (result && result->entries && result->count > 0 && result->entries[0].ids) {
    identity.folder = result->entries[0].folder;
    st = lstGet(result->entries[0].ids, 0, identity.id.bytes.data());
    if (st == 0) st = rulOpenMessageRef(&identity);
  }
  rulFreeSearchResult(result);
  return st;
}

// Takes over the result in all cases. A single hit becomes the current message; none or several
// are kept as the selection, with the count as the caller gave it.
StatusCode rulSetFound(SearchResult* result, uint16_t count) {
  if (!gCurrent) {
    rulFreeSearchResult(result);
    return kRulNoCurrentMessage;
  }
  // Has to precede the assignment below, since it would otherwise free the new selection.
  rulReleaseCurrentMessage();
  if (count == 1) return rulOpenSingleFound(result);
  gCurrent->selection = result;
  gCurrent->selectionCount = count;
  return 0;
}

// These failures concern one message or folder: a walk over the selection passes over them, while
// others end it.
bool rulIsSoftFailure(StatusCode st) {
  return st == kStatusNotFound || st == 121 || st == kRulClientBusy || st == kValNotFound || st == kRulNoSuchMessage;
}

// Opens the selected messages one after another and calls perMessage with each current. Messages
// that fail softly or are no longer current afterwards leave the selection; a hard failure stops
// the walk and is returned.
StatusCode rulForEachSelected(RulMessageFn perMessage, RulFolderFn perFolder, void* argument) {
  if (!gCurrent) return kRulNoCurrentMessage;
  RuleEngineContext* c = gCurrent;
  SearchResult* sel = c->selection;
  // Detached for the length of the walk, because opening a message releases the context's
  // selection and would free the lists being read.
  c->selection = nullptr;
  c->selectionCount = 0;
  // rulProgressBegin returns true when a display is already running. That one belongs to an outer
  // caller and must not be ended here.
  const bool started = !rulProgressBegin(22, 0, rulCountSelection(sel), false);
  StatusCode hard = 0;
  for (uint16_t e = 0; sel && sel->entries && e < sel->count && !hard; ++e) {
    SearchResultEntry& entry = sel->entries[e];
    if (entry.folder.id == 0 && entry.folder.second == 0 && !entry.ids) break;
    uint16_t n = 0;
    if (!entry.ids || lstCount(entry.ids, &n) != 0 || n == 0) continue;
    if (perFolder) {
      FolderHandle fh = nullptr;
      StatusCode st = fdrGetHandle(entry.folder, &fh);
      if (st == 0) {
        st = perFolder(&entry.folder, fh, argument);
        fdrRelease(fh);
      }
      // A soft failure passes over the folder but leaves its messages in the selection, unlike a
      // soft failure of a single message.
      if (st) {
        if (!rulIsSoftFailure(st)) hard = st;
        continue;
      }
    }
    int32_t i = 0;
    // The count is read again on each turn because messages may be deleted from the list. With A,
    // B, C and B failing softly at index 1, C moves to index 1, so i must stay there.
    while (!hard && lstCount(entry.ids, &n) == 0 && i < n) {
      // The step comes before the opening, so a cancel takes effect before the next message is
      // touched.
      if (StatusCode st = rulProgressStep(22, 1)) {
        hard = st;
        break;
      }
      RuleMessageIdentity identity;
      identity.folder = entry.folder;
      if (StatusCode st = lstGet(entry.ids, i, identity.id.bytes.data())) {
        hard = st;
        break;
      }
      StatusCode st = rulOpenMessageRef(&identity);
      if (st == 0) st = perMessage(argument);
      if (st) {
        if (rulIsSoftFailure(st)) {
          lstDelete(entry.ids, i);
          continue;
        }
        hard = st;
        break;
      }
      // A routine that moved the message leaves another one current.
      if (!c->message || !sameMessage(c->current, identity.folder, identity.id)) {
        lstDelete(entry.ids, i);
        continue;
      }
      ++i;
    }
  }
  // Closes the last message while the selection is still detached; done after the next line, it
  // would free what was just put back.
  rulReleaseCurrentMessage();
  c->selection = sel;
  // Counted afresh, since messages may have dropped out during the walk. After a hard failure
  // those not reached are still included.
  c->selectionCount = rulCountSelection(sel);
  if (started) rulProgressEnd(22);
  return hard;
}

// Notes the current message by identity, not by handle, and moves the selection into the save. The
// message itself stays open. A later rulRestoreMessageContext is needed to give the selection back
// or free it.
StatusCode rulSaveMessageContext(MessageContextSave* save) {
  *save = MessageContextSave{};
  if (!gCurrent) return 0;
  save->identity = gCurrent->current;
  save->openFlags = gCurrent->openFlags;
  save->triggerFlag = gCurrent->triggerFlag;
  // Two null ids could match each other, so a null current id is ruled out as the trigger.
  save->wasTrigger = sameMessage(gCurrent->trigger, gCurrent->current.folder, gCurrent->current.id) &&
                             !msjIsNullId(gCurrent->current.id)
                         ? 1
                         : 0;
  save->selection = gCurrent->selection;
  save->selectionCount = gCurrent->selectionCount;
  gCurrent->selection = nullptr;
  gCurrent->selectionCount = 0;
  return 0;
}

// Opens the saved message again and puts the selection back. A failure passed in by the caller
// outranks a failure to reopen. Without a context the saved selection is freed, as nobody else
// would own it.
StatusCode rulRestoreMessageContext(StatusCode status, MessageContextSave* save) {
  if (!gCurrent) {
    rulFreeSearchResult(save->selection);
    save->selection = nullptr;
    return status;
  }
  rulReleaseCurrentMessage();
  StatusCode st = rulOpenMessage(save->openFlags, nullptr, &save->identity);
  if (st) rulReleaseCurrentMessage();
  // Set after the opening, which releases whatever selection the context holds, and set even if
  // the message could not be reopened.
  gCurrent->selection = save->selection;
  gCurrent->selectionCount = save->selectionCount;
  save->selection = nullptr;
  if (st == 0 && save->wasTrigger) gCurrent->trigger = gCurrent->current;
  gCurrent->triggerFlag = save->triggerFlag;
  return status ? status : st;
}

// ---- messages named by values --------------------------------------------------------------

StatusCode rulOpenMessageValue(AttrValue* value, MsgHandle* out) {
  *out = nullptr;
  // The conversion works on the caller's value, from whose payload the identity is then read.
  if (StatusCode st = valToMessageRef(value, nullptr)) return st;
  RuleMessageIdentity identity;
  identityOf(*value, &identity);
  StatusCode st = rulint::seams().clientObjectRequest(&identity.folder, &identity.id, kRulRequestBefore);
  if (st) return st == kRulClientBusy ? kRulExit : st;
  // If the value names the triggering message, the caller gets the event's handle on loan.
  // rulReleaseMessageValue recognises it and leaves it open.
  if (MsgHandle h = rulEventMessageHandle(&identity)) {
    *out = h;
    return 0;
  }
  st = getHandle(identity, out);
  return st == kStatusNotFound ? kRulNoSuchMessage : st;
}

// Counterpart of rulOpenMessageValue. The release argument decides whether the client is told; the
// handle is closed regardless, unless it is null or the event's own.
StatusCode rulReleaseMessageValue(const AttrValue* value, MsgHandle handle, bool release) {
  StatusCode st = 0;
  if (handle && !(gCurrent && handle == gCurrent->eventMessage)) st = msgClose(handle);
  if (release && value && value->type == kValMessageRef) {
    RuleMessageIdentity identity;
    identityOf(*value, &identity);
    rulint::seams().clientObjectRequest(&identity.folder, &identity.id, kRulRequestAfter);
  }
  return st;
}

// Finds the id of the n-th message of a folder, counted from 1: n = 1 reads list index 0. Values
// below 1 or above the count give kRulNoSuchMessage, and out stays empty.
StatusCode rulMessageAtIndex(const FolderRef* folder, FolderHandle handle, int32_t n, MsgId* out) {
  *out = MsgId{};
  FolderHandle fh = handle;
  if (!fh) {
    if (StatusCode st = fdrGetHandle(*folder, &fh)) return st;
  }
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  StatusCode st = fdrOpenOrder(&order, fh, 0, 0, &ids);
  if (st == 0) {
    uint16_t count = 0;
    st = lstCount(ids, &count);
    if (st == 0 && (n < 1 || n > count)) st = kRulNoSuchMessage;
    if (st == 0) st = lstGet(ids, n - 1, out->bytes.data());
    // The id list was obtained with the order, so the order is closed after the id has been read.
    fdrCloseOrder(order);
  }
  // A handle supplied by the caller stays with the caller; just one fetched here is released.
  if (!handle) fdrRelease(fh);
  return st;
}

StatusCode rulStmtMakeCurrent(AttrValue* value) {
  StatusCode st = valToMessageRef(value, nullptr);
  if (st == 0) {
    RuleMessageIdentity identity;
    identityOf(*value, &identity);
    st = rulOpenMessageRef(&identity);
  }
  // The statement owns its value and frees it on success and failure alike.
  valFree(value);
  return st == kStatusNotFound ? kRulNoSuchMessage : st;
}

StatusCode rulGetEventArg(bool hasArguments, AttrValue* out, int16_t n) {
  // The result starts as an empty text, which is what a rule gets for other events, missing data
  // or a name that doesn't exist; these are not errors.
  valSetText(out, reinterpret_cast<const uint8_t*>("\0"));
  if (hasArguments) return kRulWrongArgCount;
  if (!gCurrent || !gCurrent->event || (gCurrent->event->typeWord & 0xFF) != kEvtExchange) return 0;
  // A negative n asks for the whole event data as a long text, while n from 0 up picks a name.
  if (n < 0) {
    if (!gCurrent->eventData) return 0;
    const int16_t size = memGetHandleSize(gCurrent->eventData);
    std::vector<uint8_t> bytes(size_t(size > 0 ? size : 0));
    if (!bytes.empty()) memCopyOut(gCurrent->eventData, bytes.data(), size);
    return valSetLongText(out, bytes.data(), bytes.size());
  }
  if (!gCurrent->eventNames) return 0;
  const int16_t size = memGetHandleSize(gCurrent->eventNames);
  std::vector<uint8_t> names(size_t(size > 0 ? size : 0));
  if (!names.empty()) memCopyOut(gCurrent->eventNames, names.data(), size);
  size_t at = 0;
  // The names lie one behind the other, each led by its length byte. With 3 A n n 2 B o, n = 1
  // skips 3 + 1 bytes and lands at offset 4, the length byte of Bo.
  for (int16_t k = 0; k < n && at < names.size(); ++k) at += size_t(names[at]) + 1;
  // A name whose length byte points past the end of the block counts as missing, so nothing beyond
  // the buffer is read.
  if (at >= names.size() || at + 1 + names[at] > names.size()) return 0;
  valSetText(out, names.data() + at);
  return 0;
}

// ---- progress ---------------------------------------------------------------------------------

bool rulProgressBegin(uint16_t kind, int32_t start, int32_t total, bool waitForFirstStep) {
  // One display runs at a time. True means another is active and nothing was changed; the caller
  // must then not end it.
  if (gProgressKind != 0) return true;
  rulint::seams().showStatus(reinterpret_cast<const uint8_t*>("\0"));
  gProgressKind = kind;
  intlGetIndString(gProgressTemplate, 268, kind);
  gProgressCount = start;
  gProgressTotal = total;
  if (gCurrent) gCurrent->progressWord = 281;
  // With waitForFirstStep and a start of 0 the display stays hidden until the first step, so work
  // with no steps shows nothing.
  if (!(waitForFirstStep && start == 0)) showProgress();
  return false;
}

StatusCode rulProgressStep(uint16_t kind, int32_t n) {
  // Steps for a kind that isn't on display are ignored, so a nested operation of another kind
  // doesn't disturb the count. They don't look for a cancel either.
  if (kind != gProgressKind || kind == 0) return 0;
  // A count past the top of the long range wraps, as the program's longs do.
  gProgressCount = static_cast<int32_t>(static_cast<uint32_t>(gProgressCount) + static_cast<uint32_t>(n));
  showProgress();
  // The cancel state is asked for only if polling the user interface reports something, using the
  // progress word of the current context.
  if (rulPollUi() && rulint::seams().isCancelled(gCurrent ? gCurrent->progressWord : 0)) return kRulCancelled;
  return 0;
}

// Ends the display just for the kind that began it; setting the kind to 0 lets the next
// rulProgressBegin succeed.
void rulProgressEnd(uint16_t kind) {
  if (kind != gProgressKind || kind == 0) return;
  gProgressTemplate[0] = 0;
  rulint::seams().hideProgress();
  gProgressKind = 0;
}

bool rulProgressActive() { return gProgressKind != 0; }

// ---- message attributes --------------------------------------------------------------------

StatusCode rulGetMessageAttr(MsgHandle message, uint16_t attr, uint8_t createList, AttrValue* out) {
  // Emptied first, so out is defined on every return, including the one without a message.
  valSetEmpty(out);
  if (!message) return kRulNoCurrentMessage;
  AttrValue found;
  StatusCode st = createList ? msgGetOrCreateList(message, attr, &found) : msgGet(message, attr, &found);
  // A missing attribute is not an error: the caller gets success and an empty value, and must look
  // at the value to tell.
  if (st == kStatusNotFound) return 0;
  if (st) return st;
  st = valCopy(&found, out);
  // A copy that failed midway must not leave a partly filled value behind.
  if (st) valSetEmpty(out);
  return st;
}

// Without a context the message is null, which the called function answers with
// kRulNoCurrentMessage, the same as for a context with no message open.
StatusCode rulGetCurrentMessageAttr(uint16_t attr, uint8_t createList, AttrValue* out) {
  return rulGetMessageAttr(gCurrent ? gCurrent->message : nullptr, attr, createList, out);
}

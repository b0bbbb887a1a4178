// Folder and message actions: filing, copying and deleting messages,
// creating, renaming, emptying and deleting folders, and sending. Each keeps
// the engine context's current message, trigger message and triggering
// event in step with what it changes, moves or removes the reminder timers
// of the messages it moves or removes, and posts the arrival of messages in
// their new folders.
#include <cstring>

#include "evt.h"
#include "log.h"
#include "rulmsgint.h"
#include "ruleint.h"

using rulint::gCurrent;

namespace {

// Moves, copies, removes and sends messages for rule statements and does the same for whole
// folders. Filing, archiving and deleting share rulStmtFileMessage, where a target folder id of
// zero means delete; emptying and deleting a folder share rulEmptyFolder. When a selection is
// active, filing and copying hand a callback to rulForEachSelected, and the callback re-enters the
// same function for one message. All of it works on the shared context gCurrent, so whatever is
// needed from a message is read before its handle is given up. The folder statements free the
// operands they receive.
const char kSrc[] = "\\dev\\rule\\src\\rulact.cpp";

constexpr uint16_t kAttrRead = 20, kAttrUnsent = 25, kAttrSendRequested = 48;
constexpr FolderId kFolderArchive = 3;
constexpr StatusCode kActionFailed = 154, kReportedLater = 1035;
constexpr uint16_t kRequestTriggeredSend = 6, kRequestSend = 13;

bool noUi = false;

bool isEmpty(const AttrValue* v) { return !v || v->type == kValEmpty; }

// Packs a message identity into 26 bytes: the folder id at 0, the folder's second word at 4 and
// the message id from 8, which leaves 18 bytes for the id. The caller's buffer must hold all 26.
void pack26(const FolderRef& folder, const MsgId& id, uint8_t* out) {
  valPut32(out, folder.id);
  valPut32(out + 4, folder.second);
  std::memcpy(out + 8, id.bytes.data(), kMsgIdSize);
}

// A null message id never matches, so a context without a trigger message cannot be mistaken for
// one whose trigger is this message. Only the folder's id is compared, not its second word.
bool isTrigger(const RuleMessageIdentity& m) {
  return gCurrent && gCurrent->trigger.folder.id == m.folder.id && !msjIsNullId(m.id) &&
         msgCompareIds(gCurrent->trigger.id, m.id);
}

// Returns the low byte of the type word, or 0 without a context or event. A nonzero result
// therefore also proves that gCurrent is set, which clearEventLink relies on.
uint16_t eventKind() { return gCurrent && gCurrent->event ? uint16_t(gCurrent->event->typeWord & 0xFF) : 0; }

// The triggering event lends its message for kinds 10 to 15; once that
// message is moved or removed the loan is over.
void clearEventLink() {
  const uint16_t kind = eventKind();
  if (kind >= 10 && kind <= 15) gCurrent->eventMessage = nullptr;
}

// A failed read or a value that is not boolean counts as not unsent, so callers get no error from
// here.
bool unsentFlag(MsgHandle m) {
  AttrValue v;
  const bool on = rulGetMessageAttr(m, kAttrUnsent, 0, &v) == 0 && v.type == kValBool && v.payload[0] != 0;
  valFree(&v);
  return on;
}

// A folder value as a reference; a name that no folder has becomes a new folder.
StatusCode folderOrCreate(AttrValue* value, FolderRef* out) {
  *out = FolderRef{};
  AttrValue name;
  // The lookup below converts the value in place, so the original name is kept in a copy for the
  // case where a folder has to be created from it.
  StatusCode st = valCopy(value, &name);
  if (st) return st;
  st = valToFolderRef(value, nullptr);
  if (st == kValNotFound) {
    st = valToText(&name);
    // A name too long for a short text is accepted in its cut form.
    if (st == kValCut) st = 0;
    FolderHandle h = nullptr;
    if (st == 0) st = fdrCreate(name.payload.data(), &h);
    if (st == 0) {
      st = fdrGetId(h, out);
      // The new folder was opened only to learn its id. It is closed even when fdrGetId failed,
      // and that earlier error is passed along.
      st = rulCloseFolderKeepError(st, h);
    }
  } else if (st == 0) {
    out->id = valGet32(value->payload.data());
    out->second = valGet32(value->payload.data() + 4);
  }
  valFree(&name);
  return st;
}

struct ActionArgs {
  FolderRef target;
};

// Removes the reminder timers of a message that is gone, with their rules,
// or binds them to the message's new place.
StatusCode rebindTimers(const RuleMessageIdentity& from, const FolderRef& to, const MsgId& newId) {
  uint8_t oldRef[26], newRef[26];
  pack26(from.folder, from.id, oldRef);
  pack26(to, newId, newRef);
  return evtRebindTimers(oldRef, newRef, msjIsNullId(newId) ? rulDropTimerRuleCb : nullptr);
}

}  // namespace

namespace rulint {

void identityOfRef(const AttrValue& v, RuleMessageIdentity* out) {
  out->folder.id = valGet32(v.payload.data());
  out->folder.second = valGet32(v.payload.data() + 4);
  std::memcpy(out->id.bytes.data(), v.payload.data() + 8, kMsgIdSize);
}

void messageRef(const FolderRef& folder, const MsgId& id, AttrValue* out) {
  *out = AttrValue{};
  out->type = kValMessageRef;
  pack26(folder, id, out->payload.data());
}

void setNoUserInterface(bool on) { noUi = on; }
bool noUserInterface() { return noUi; }

}  // namespace rulint

// ---- common actions -----------------------------------------------------------------------

StatusCode rulFileSelectedCb(void* argument) {
  return rulStmtFileMessage(nullptr, static_cast<ActionArgs*>(argument)->target);
}

StatusCode rulCopySelectedCb(void* argument) {
  return rulStmtCopyMessage(nullptr, static_cast<ActionArgs*>(argument)->target);
}

StatusCode rulDropTimerRuleCb(const EventRecord* event) {
  // A timer with rule id 0 has no rule to delete, and a rule that is already gone counts as
  // success, so dropping timers does not stop over it.
  const uint32_t rule = evtGetU32(*event, kEvtOffTimerId);
  if (rule == 0) return 0;
  StatusCode st = rdbDeleteRule(rule, true);
  return st == kRdbNotFound ? 0 : st;
}

StatusCode rulStmtFileMessage(AttrValue* out, FolderRef target) {
  if (gCurrent && gCurrent->selection) {
    ActionArgs a{target};
    return rulForEachSelected(rulFileSelectedCb, nullptr, &a);
  }
  if (!gCurrent || !gCurrent->message) return kRulNoCurrentMessage;
  RuleEngineContext* c = gCurrent;
  MsgId newId;
  StatusCode first = 0;
  // Filing into the folder the message is already in changes nothing: no move, no timer work and
  // no arrival event. A zero id passes this test and leads to msgDelete.
  if (!(target.id != 0 && target.id == c->current.folder.id)) {
    // Read now because the handle is no longer usable after the move, while the arrival event
    // posted later still needs the flag.
    const bool unsent = unsentFlag(c->message);
    if (isTrigger(c->current)) {
      // For event kind 15 the trigger message is marked read before it leaves its folder. A
      // failure to mark it does not stop the move.
      if (eventKind() == 15) {
        AttrValue read;
        valSetBool(&read, true);
        rulSetMessageAttr(c->message, kAttrRead, &read);
      }
      c->triggerFlag = 0;
      clearEventLink();
    }
    // Copied because the context's current identity is given up with the message below, and the
    // timers are still bound to the old place.
    const RuleMessageIdentity was = c->current;
    StatusCode st = target.id != 0 ? msgMove(&newId, target, c->message) : msgDelete(c->message);
    // The store has taken the handle either way.
    rulForgetEventMessage(c->message);
    c->openFlags = 0;
    rulReleaseCurrentMessage();
    // Tested only after the context has let go of the message, so a failed move or delete also
    // leaves no current message behind.
    if (st) return st;
    // A timer error is remembered but does not hold back the arrival event; the first error is the
    // one returned. After a delete newId stays null, so the timers are dropped and nothing is
    // posted.
    first = rebindTimers(was, target, newId);
    if (!msjIsNullId(newId)) {
      st = rulPostMessageEvent(&newId, target, unsent);
      if (!first) first = st;
    }
  }
  if (out) rulint::messageRef(target, newId, out);
  return first;
}

StatusCode rulStmtCopyMessage(AttrValue* out, FolderRef target) {
  if (gCurrent && gCurrent->selection) {
    ActionArgs a{target};
    return rulForEachSelected(rulCopySelectedCb, nullptr, &a);
  }
  if (!gCurrent || !gCurrent->message) return kRulNoCurrentMessage;
  // Copying leaves the original in place, so the trigger state, timers and current message are
  // untouched; only the copy's arrival is posted.
  const bool unsent = unsentFlag(gCurrent->message);
  MsgId copy;
  if (StatusCode st = msgCopy(&copy, target, gCurrent->message)) return st;
  if (out) rulint::messageRef(target, copy, out);
  if (msjIsNullId(copy)) return 0;  // sent instead of copied into the outbox
  return rulPostMessageEvent(&copy, target, unsent);
}

StatusCode rulEmptyFolder(AttrValue* folder, bool deleteFolder) {
  void* opened = nullptr;
  // Opens the folder and turns the operand into a folder reference in place, which is why the id
  // can be read from its payload afterwards.
  StatusCode st = valToFolderRef(folder, &opened);
  if (st) return st;
  FolderHandle h = static_cast<FolderHandle>(opened);
  FolderRef ref;
  ref.id = valGet32(folder->payload.data());
  ref.second = valGet32(folder->payload.data() + 4);
  // A built-in folder cannot be deleted: refuse before anything is removed.
  if (deleteFolder && fdrIsBuiltIn(ref.id) && ref.id != 0) {
    fdrRelease(h);
    return logErrorAt(kSrc, __LINE__)(kMsBadArgument, "delete built-in folder %u", unsigned(ref.id));
  }
  StubMessageRequest tell;
  // The null message id makes the request name the folder as a whole. The flag is 1 when the
  // folder itself goes too.
  pack26(ref, MsgId{}, tell.identity);
  tell.flag = deleteFolder ? 1 : 0;
  // The client is told before the store is touched, so an error here leaves every message in
  // place.
  st = stubDeleteFromClient(&tell);
  if (st) return rulCloseFolderKeepError(st, h);
  // The current message is let go first if it lives in this folder, since its handle would
  // otherwise outlast the message.
  if (gCurrent && gCurrent->message && gCurrent->current.folder.id == ref.id) rulReleaseCurrentMessage();
  if (gCurrent && gCurrent->triggerFlag && gCurrent->trigger.folder.id == ref.id) {
    gCurrent->triggerFlag = 0;
    clearEventLink();
  }
  // The messages' reminders go with them, as when each is deleted.
  ListHandle ids = nullptr;
  // The ids have to be listed before fdrEmpty, because afterwards there is nothing left to list.
  // The timers are dropped only once emptying has succeeded.
  st = fdrGetMessageIdList(h, &ids);
  if (st == 0) st = fdrEmpty(h);
  uint16_t n = 0;
  if (st == 0 && ids && lstCount(ids, &n) == 0) {
    for (uint16_t i = 0; i < n && st == 0; ++i) {
      RuleMessageIdentity gone;
      gone.folder = ref;
      st = lstGet(ids, i, gone.id.bytes.data());
      // The null new id selects dropping instead of rebinding. The first error ends the loop and
      // also keeps the folder from being deleted.
      if (st == 0) st = rebindTimers(gone, ref, MsgId{});
    }
  }
  memDisposeHandle(ids);
  if (st) return rulCloseFolderKeepError(st, h);
  // No close follows on this path: the handle goes to fdrDelete.
  if (deleteFolder) return fdrDelete(h);
  return rulCloseFolderKeepError(0, h);
}

// ---- statement handlers ---------------------------------------------------------------------

StatusCode rulStmtFileInFolder(AttrValue* folder, AttrValue* out) {
  FolderRef target;
  StatusCode st = folderOrCreate(folder, &target);
  if (st == 0) st = rulStmtFileMessage(out, target);
  valFree(folder);
  return st;
}

StatusCode rulStmtCopyToFolder(AttrValue* folder, AttrValue* out) {
  FolderRef target;
  StatusCode st = folderOrCreate(folder, &target);
  if (st == 0) st = rulStmtCopyMessage(out, target);
  valFree(folder);
  return st;
}

StatusCode rulStmtFileInFolder3() {
  FolderRef archive;
  // Names the folder by its fixed id, so unlike rulStmtFileInFolder this never looks up or creates
  // one.
  archive.id = kFolderArchive;
  return rulStmtFileMessage(nullptr, archive);
}

StatusCode rulStmtDeleteMessage() { return rulStmtFileMessage(nullptr, FolderRef{}); }

StatusCode rulStmtCreateFolder(AttrValue* name) {
  AttrValue text;
  StatusCode st = valCopy(name, &text);
  if (st == 0) st = valToFolderRef(name, nullptr);
  // A folder that already exists is not an error: the lookup returns 0, creation is skipped and
  // the statement succeeds.
  if (st == kValNotFound) {
    st = valToText(&text);
    if (st == kValCut) st = 0;
    FolderHandle h = nullptr;
    if (st == 0) st = fdrCreate(text.payload.data(), &h);
    if (st == 0) st = rulCloseFolderKeepError(0, h);
  }
  valFree(&text);
  valFree(name);
  return st;
}

StatusCode rulStmtRenameFolder(AttrValue* folder, AttrValue* name) {
  void* opened = nullptr;
  StatusCode st = valToFolderRef(folder, &opened);
  FolderHandle h = static_cast<FolderHandle>(opened);
  if (st == 0) st = rulValueToPlainText(name);
  // A new name that had to be cut is still used.
  if (st == kValCut) st = 0;
  if (st == 0) st = fdrSetName(h, name->payload.data());
  st = rulCloseFolderKeepError(st, h);
  valFree(folder);
  valFree(name);
  return st;
}

StatusCode rulStmtEmptyFolder(AttrValue* folder) {
  StatusCode st = rulEmptyFolder(folder, false);
  valFree(folder);
  return st;
}

StatusCode rulStmtDeleteFolder(AttrValue* folder) {
  StatusCode st = rulEmptyFolder(folder, true);
  valFree(folder);
  return st;
}

StatusCode rulClientMessageRequest(const RuleMessageIdentity* identity, MsgHandle message) {
  uint8_t packed[26];
  pack26(identity->folder, identity->id, packed);
  StubClientRequestRecord record;
  record.action = kRequestTriggeredSend;
  record.message = message;
  record.identity = packed;
  // The record points at the local packed identity and is filled in by the call, with the status
  // and, for a failure, the number of the text to show.
  stubClientRequest(&record);
  if (record.status == kActionFailed) {
    uint8_t tmpl[256] = {}, text[256] = {};
    rulint::getString(record.textId, tmpl);
    pstrFormat(text, tmpl, {});
    // Showing the error may switch the engine context, so the caller's context is noted and put
    // back. kStatusShown replaces 154 once the text has been displayed.
    RuleEngineContext* was = rulCurrentContext();
    rulShowErrorText(text);
    if (rulCurrentContext() != was) rulSwitchContext(was);
    return kStatusShown;
  }
  return record.status;
}

StatusCode rulSendTriggerMessage(const RuleMessageIdentity* identity, MsgHandle message) {
  StatusCode st = rulClientMessageRequest(identity, message);
  // Status 1035 is reported here and then treated as success, so the follow-up for a sent message
  // still runs.
  if (st == kReportedLater) {
    rulReportError(st);
    st = 0;
  }
  if (st) return st;
  st = stubAfterMessageAction(message);
  if (isTrigger(*identity)) clearEventLink();
  return st;
}

StatusCode rulStmtSendMessage(AttrValue* message) {
  RuleMessageIdentity identity;
  MsgHandle handle = nullptr;
  bool named = !isEmpty(message);
  StatusCode st = 0;
  if (named) {
    st = rulOpenMessageValue(message, &handle);
    if (st) {
      valFree(message);
      return st;
    }
    rulint::identityOfRef(*message, &identity);
  } else {
    // Nothing needs freeing on this return, as the operand is empty here.
    if (!gCurrent || !gCurrent->message) return kRulNoCurrentMessage;
    identity = gCurrent->current;
    handle = gCurrent->message;
  }
  // Worked out before sending, because the send and the release below change the context it is
  // read from.
  const bool trigger = isTrigger(identity);
  const bool triggerPath = eventKind() == 13 && trigger;
  // A refusal does not return at once: the message opened above must still be released at the end.
  if (!unsentFlag(handle)) st = kRulNotOutgoing;
  if (st == 0) {
    AttrValue on;
    valSetBool(&on, true);
    st = rulSetMessageAttr(handle, kAttrSendRequested, &on);
  }
  if (st == 0 && !triggerPath) {
    // New attachments go into the store before the client is asked to send the message. The event
    // is posted only if the client accepted the request.
    st = msgStoreNewAttachments(handle);
    if (st == 0) {
      uint8_t packed[26];
      pack26(identity.folder, identity.id, packed);
      EventRecord event;
      StubMessageRequest request;
      request.current = packed;
      request.currentHandle = handle;
      request.kind = kRequestSend;
      request.event = &event;
      st = stubSendMessage(&request);
      if (st == 0) st = evtPost(&event);
    }
  } else if (st == 0) {
    st = rulSendTriggerMessage(&identity, handle);
  }
  if (named) {
    // A named message was opened for this statement alone, so it is closed whatever happened; a
    // closing error counts only if nothing failed earlier.
    const StatusCode closed = rulReleaseMessageValue(message, handle, true);
    if (!st) st = closed;
  } else if (gCurrent) {
    // After the trigger path the handle stays the event's; after the
    // client path it is closed here, since this program's client takes
    // nothing over.
    if (triggerPath) gCurrent->openFlags = 0;
    gCurrent->engineOpened = triggerPath ? 1 : 0;
    rulReleaseCurrentMessage();
  }
  if (trigger && gCurrent) gCurrent->triggerFlag = 0;
  valFree(message);
  return st;
}

// Statements whose work the mail client does: reading a message file,
// picking or composing a message, redirecting, composing and sending in
// one step, and the client's services for a message. The engine prepares
// each request, stores the message the client hands back (as the current
// message or in a variable) or removes it again when the statement fails,
// and maps the answers. This program's client serves none of them (74 or
// 1032), so the statements end with those statuses here.
#include <cstring>

#include "log.h"
#include "rulmsgint.h"
#include "ruleint.h"
#include "rulrunint.h"
#include "stg.h"

using rulint::gCurrent;

namespace {

constexpr uint16_t kAttrTo = 1, kAttrFrom = 2, kAttrBody = 8, kAttrReplyTo = 69, kAttrRedirected = 109;
constexpr SettingId kStgWrapBody = 17667, kStgBodyBefore = 17665, kStgBodyAfter = 17666;
constexpr StatusCode kCancelled = 104, kEndOfWalk = 121;
// The walk over a selection ends at a cancel: a status the walk does not
// take for a soft failure, given back as 121.
constexpr StatusCode kCancelInWalk = 0xFFFD;

// A missing operand and an empty one count the same, so callers may pass null for no variable.
bool isEmpty(const AttrValue* v) { return !v || v->type == kValEmpty; }

// Lays out a message identity as the client takes it: the two folder numbers at 0 and 4, the
// message id from 8. The buffer must hold 8 + kMsgIdSize bytes; callers here give it 26.
void pack26(const RuleMessageIdentity& m, uint8_t* out) {
  valPut32(out, m.folder.id);
  valPut32(out + 4, m.folder.second);
  std::memcpy(out + 8, m.id.bytes.data(), kMsgIdSize);
}
void unpack26(const uint8_t* in, RuleMessageIdentity* out) {
  out->folder.id = valGet32(in);
  out->folder.second = valGet32(in + 4);
  std::memcpy(out->id.bytes.data(), in + 8, kMsgIdSize);
}

// A fresh message from the client: folder 4, no MsgId yet.
struct NewMessage {
  RuleMessageIdentity identity;
  MsgHandle handle = nullptr;
  NewMessage() { identity.folder.id = 4; }
  void from(const StubMessageRequest& r) {
    unpack26(r.identity, &identity);
    // A client that names no folder leaves both numbers 0. The message then counts as one of
    // folder 4, as in the constructor.
    if (identity.folder.id == 0 && identity.folder.second == 0) identity.folder.id = 4;
    handle = static_cast<MsgHandle>(r.handle);
  }
};

// Sets the output to empty first, so an absent operand becomes an empty value.
StatusCode copyOf(const AttrValue* v, AttrValue* out) {
  valSetEmpty(out);
  return isEmpty(v) ? 0 : valCopy(v, out);
}

StatusCode setVariable41(bool ok) {
  AttrValue v;
  valSetBool(&v, ok);
  return rulSetVariable(kRulVarStatus, &v);
}

// Ends the statement: the new message stored, or removed on failure.
StatusCode storeOrDiscard(StatusCode st, NewMessage* m, AttrValue* variable) {
  if (st == 0) st = rulStoreSelectedMessage(&m->identity, &m->handle, variable);
  if (st) rulDiscardSelectedMessage(&m->identity, &m->handle, variable);
  return st;
}

// Selection (mode and flag for the first service; the second has neither).
StatusCode selectFromClient(bool second, uint16_t mode, uint8_t flag, NewMessage* m) {
  // Checked before the client is asked, so a refused statement has no effect on it. The client
  // also needs a current message to start from.
  if (StatusCode st = rulCheckPermission()) return st;
  if (!gCurrent || !gCurrent->message) return kRulNoCurrentMessage;
  uint8_t current[26];
  pack26(gCurrent->current, current);
  StubMessageRequest r;
  r.current = current;
  r.currentHandle = gCurrent->message;
  r.mode = mode;
  r.flag = flag;
  StatusCode st = second ? stubSelectMessage2(&r) : stubSelectMessage(&r);
  // Taken over even when the client failed. It may have handed back a message all the same, and
  // callers look at the handle to decide whether one must be removed.
  m->from(r);
  return st;
}

// Carries the request through the untyped argument of the walk. The request belongs to
// serviceFor's caller and outlives the walk.
struct ClientServiceArgs {
  const StubServiceRequest* request = nullptr;
};

// Borrowed operands of a statement repeated for each selected message. The callbacks copy them,
// and the statement that started the walk frees them at its end.
struct ServiceArgs {
  const AttrValue* first = nullptr;
  const AttrValue* second = nullptr;
  const AttrValue* third = nullptr;
};

// Runs a client service for the named message, each selected one, or the current one.
StatusCode serviceFor(AttrValue* message, const StubServiceRequest* request) {
  // The target names a variable: its message, or none when it is empty.
  StatusCode st = rulResolveAttrValue(message);
  if (st) return st;
  // A named message wins over the selection, and the selection over the current message.
  if (!isEmpty(message)) {
    MsgHandle h = nullptr;
    st = rulOpenMessageValue(message, &h);
    if (st == 0) {
      RuleMessageIdentity identity;
      rulint::identityOfRef(*message, &identity);
      st = rulCallClientService(request, &identity, h);
      // The message is released whether or not the service succeeded, but a failed release counts
      // only when the service itself went well.
      const StatusCode closed = rulReleaseMessageValue(message, h, true);
      if (!st) st = closed;
    }
  } else if (gCurrent && gCurrent->selection) {
    ClientServiceArgs a{request};
    st = rulForEachSelected(rulClientServiceSelectedCb, nullptr, &a);
    // The callback turned the client's cancel into this status to stop the walk. It leaves here as
    // 121, while a cancel for a single message becomes 0 at the end of the method.
    if (st == kCancelInWalk) return kEndOfWalk;
  } else if (gCurrent && gCurrent->message) {
    st = rulCallClientService(request, &gCurrent->current, gCurrent->message);
  } else {
    st = kRulNoCurrentMessage;
  }
  return st == kCancelled ? 0 : st;
}

}  // namespace

// For-each callbacks: the statement for one selected message, with copies of its operands.
StatusCode rulRedirectSelectedCb(void* argument) {
  const ServiceArgs& a = *static_cast<const ServiceArgs*>(argument);
  AttrValue addresses;
  // The statement called below frees its operands. Without a copy the second selected message
  // would find the addresses gone.
  if (StatusCode st = copyOf(a.first, &addresses)) return st;
  return rulStmtRedirect(&addresses);
}

StatusCode rulComposeSelectedCb(void* argument) {
  const ServiceArgs& a = *static_cast<const ServiceArgs*>(argument);
  AttrValue flag, text;
  StatusCode st = copyOf(a.first, &flag);
  if (st == 0) st = copyOf(a.second, &text);
  // Only the flag is freed: when the second copy failed, the text holds nothing to free, and when
  // the first failed, the text was never filled.
  if (st) {
    valFree(&flag);
    return st;
  }
  return rulStmtComposeAndSend(&flag, &text);
}

StatusCode rulComposeSelected2Cb(void* argument) {
  const ServiceArgs& a = *static_cast<const ServiceArgs*>(argument);
  AttrValue addresses, flag, text;
  StatusCode st = copyOf(a.first, &addresses);
  if (st == 0) st = copyOf(a.second, &flag);
  if (st == 0) st = copyOf(a.third, &text);
  if (st) {
    valFree(&addresses);
    valFree(&flag);
    return st;
  }
  return rulStmtComposeAndSend2(&addresses, &flag, &text);
}

StatusCode rulClientServiceSelectedCb(void* argument) {
  const ClientServiceArgs& a = *static_cast<const ClientServiceArgs*>(argument);
  // The walk has made the selected message the current one, so the service takes it from the
  // context.
  StatusCode st = rulCallClientService(a.request, &gCurrent->current,
                                       gCurrent->message);
  return st == kCancelled ? kCancelInWalk : st;
}


// ---- storing and discarding the client's message ---------------------------------------------

StatusCode rulStoreSelectedMessage(const RuleMessageIdentity* identity, MsgHandle* handle, AttrValue* variable) {
  if (!isEmpty(variable)) {
    AttrValue name;
    // The name is converted on a copy, so the caller's variable operand keeps its type for a later
    // discard.
    StatusCode st = valCopy(variable, &name);
    if (st == 0) st = valToAttrRef(&name);
    if (st == 0) {
      AttrValue ref;
      rulint::messageRef(identity->folder, identity->id, &ref);
      st = rulSetVariable(valGet16(name.payload.data()), &ref);
    }
    valFree(&name);
    // Closes the message even when an earlier step failed, and keeps that step's error.
    st = rulCloseMessageKeepError(st, *handle);
    *handle = nullptr;
    return st;
  }
  StatusCode st = rulOpenMessage(1, *handle, identity);
  *handle = nullptr;  // the context has it now
  return st;
}

// Undoes a store at whatever point it stopped: closes the message, deletes it if it has an id, and
// empties the variable. Identity and handle are cleared, so a second call finds no message to
// close or delete.
StatusCode rulDiscardSelectedMessage(RuleMessageIdentity* identity, MsgHandle* handle, AttrValue* variable) {
  StatusCode st = 0;
  if (!msjIsNullId(identity->id)) {
    // A message that is already current belongs to the context, so it must be released there and
    // not closed through the handle. This has to happen before the deletion.
    const bool isCurrent = gCurrent && !gCurrent->selection && gCurrent->message &&
                           gCurrent->current.folder.id == identity->folder.id &&
                           msgCompareIds(gCurrent->current.id, identity->id);
    if (isCurrent) {
      rulReleaseCurrentMessage();
    } else if (*handle) {
      msgClose(*handle);
    }
    st = msgDeleteById(identity->folder, identity->id);
    identity->id = MsgId{};
  } else if (*handle) {
    msgClose(*handle);
  }
  *handle = nullptr;
  // The variable may already refer to the message just deleted. Emptying it leaves no reference to
  // a message that is gone.
  if (variable && variable->type == kValAttrRef) {
    AttrValue none;
    valSetEmpty(&none);
    rulSetVariable(valGet16(variable->payload.data()), &none);
  }
  return st;
}

// ---- selection and reading ------------------------------------------------------------------

StatusCode rulSelectMessageUi(AttrValue* variable, uint16_t mode, uint8_t flag) {
  NewMessage m;
  StatusCode st = selectFromClient(false, mode, flag, &m);
  // A failure that still brought a handle also goes through storeOrDiscard, which then removes the
  // message. With neither success nor a handle there is nothing to clean up.
  if (st == 0 || m.handle) return storeOrDiscard(st, &m, variable);
  return st;
}

StatusCode rulStmtSelectMessage(AttrValue* variable) {
  StatusCode st = rulSelectMessageUi(variable, 0, 0);
  valFree(variable);
  return st;
}

StatusCode rulStmtSelectMessage2(AttrValue* variable) {
  StatusCode st = rulSelectMessageUi(variable, 1, 0);
  valFree(variable);
  return st;
}

StatusCode rulStmtSelectUi2(AttrValue* addresses, AttrValue* variable) {
  NewMessage m;
  StatusCode st = selectFromClient(true, 0, 0, &m);
  if (st == 0 || m.handle) {
    // The addresses go in before the message is stored, because storing gives up the handle. If
    // they cannot be set, the message is discarded.
    if (st == 0 && !isEmpty(addresses)) st = rulSetMessageAttr(m.handle, kAttrTo, addresses);
    st = storeOrDiscard(st, &m, variable);
  }
  valFree(addresses);
  valFree(variable);
  return st;
}

StatusCode rulStmtReadMessageFile(AttrValue* path, AttrValue* variable) {
  StatusCode st = rulCheckPermission();
  uint8_t name[256] = {};
  if (st == 0) {
    if (isEmpty(path)) {
      intlGetStdText(1, name);
    } else {
      st = rulValueToPlainText(path);
      if (st == kValCut) st = 0;
      // Copies the length byte and its characters, at most 256 bytes, which is what name holds.
      if (st == 0) std::memcpy(name, path->payload.data(), size_t(path->payload[0]) + 1);
    }
  }
  if (st == 0) {
    char file[256] = {};
    pstrToC(name, file);
    StubMessageRequest r;
    st = stubReadMessageFile(file, &r);
    NewMessage m;
    m.from(r);
    // The same rule as for a picked message: stored on success, removed when reading failed but
    // left a handle.
    if (st == 0 || m.handle) st = storeOrDiscard(st, &m, variable);
  }
  valFree(path);
  valFree(variable);
  return st;
}

// ---- redirecting, composing and sending -------------------------------------------------------

StatusCode rulStmtRedirect(AttrValue* addresses) {
  if (gCurrent && gCurrent->selection) {
    ServiceArgs a{addresses, nullptr, nullptr};
    StatusCode st = rulForEachSelected(rulRedirectSelectedCb, nullptr, &a);
    valFree(addresses);
    return st;
  }
  MessageContextSave save;
  // The new message replaces the current one below. The saved context is put back at the end, also
  // after a failure.
  rulSaveMessageContext(&save);
  StatusCode st = gCurrent && gCurrent->message ? 0 : kRulNoCurrentMessage;
  AttrValue sender;
  valSetEmpty(&sender);
  // The sender must be read now, while the original is still current; after the selection the same
  // call would read the new message. The reply address is preferred, and the from address is used
  // when it is empty.
  if (st == 0) st = rulGetCurrentMessageAttr(kAttrReplyTo, 0, &sender);
  if (st == 0 && sender.type == kValEmpty) st = rulGetCurrentMessageAttr(kAttrFrom, 0, &sender);
  if (st == 0) st = rulSelectMessageUi(nullptr, 1, 1);
  if (st == 0) {
    StatusCode set = rulSetMessageAttr(gCurrent->message, kAttrTo, addresses);
    if (set == 0 && sender.type != kValEmpty) set = rulSetMessageAttr(gCurrent->message, kAttrReplyTo, &sender);
    if (set == 0) {
      AttrValue on;
      valSetBool(&on, true);
      set = rulSetMessageAttr(gCurrent->message, kAttrRedirected, &on);
    }
    if (set) {
      // The copy goes again; the context then has no current message.
      RuleMessageIdentity identity = gCurrent->current;
      MsgHandle none = nullptr;
      // The message is current, so the discard releases it through the context and needs no
      // handle. It works on a copy of the identity, since it clears the one it is given.
      rulDiscardSelectedMessage(&identity, &none, nullptr);
      gCurrent->current.id = MsgId{};
      gCurrent->message = nullptr;
      st = set;
    } else {
      AttrValue none;
      valSetEmpty(&none);
      st = rulStmtSendMessage(&none);
    }
  }
  valFree(&sender);
  valFree(addresses);
  return rulRestoreMessageContext(st, &save);
}

// Puts the text of one setting before the body and of another after it. The body is written back
// only if something was added, so with both settings empty the message stays unchanged.
StatusCode rulWrapBody() {
  if (stgGetLong(kStgWrapBody) == 0) return 0;
  if (!gCurrent || !gCurrent->message) return kRulNoCurrentMessage;
  AttrValue body;
  StatusCode st = rulGetCurrentMessageAttr(kAttrBody, 0, &body);
  if (st == 0 && body.type == kValEmpty) st = valSetLongText(&body, "", 0);
  bool changed = false;
  uint8_t before[256] = {}, after[256] = {};
  stgGetPString(kStgBodyBefore, before);
  stgGetPString(kStgBodyAfter, after);
  if (st == 0 && before[0]) {
    AttrValue head, end;
    valSetText(&head, before);
    valSetText(&end, rulLineEnd());
    // rulMatchOrConcat leaves its result in the first operand, so head grows step by step: the
    // text before, two line ends, then the body. The line end is set anew for the second call.
    st = rulMatchOrConcat(&head, &end, opConcat);
    if (st == 0) {
      valSetText(&end, rulLineEnd());
      st = rulMatchOrConcat(&head, &end, opConcat);
    }
    if (st == 0) st = rulMatchOrConcat(&head, &body, opConcat);
    // The joined text moves into body, which is the one freed at the end; head is not freed as
    // well.
    if (st == 0) body = head;
    else valSetEmpty(&body);
    changed = st == 0;
  }
  if (st == 0 && after[0]) {
    AttrValue end, tail;
    valSetText(&end, rulLineEnd());
    valSetText(&tail, after);
    st = rulMatchOrConcat(&body, &end, opConcat);
    if (st == 0) st = rulMatchOrConcat(&body, &tail, opConcat);
    changed = st == 0;
  }
  if (st == 0 && changed) {
    // Joining can leave another kind of text, but the body attribute is set as a long text.
    if (body.type != kValLongText) st = valToLongText(&body);
    if (st == 0) st = rulSetMessageAttr(gCurrent->message, kAttrBody, &body);
  }
  valFree(&body);
  return st;
}

// Appends the text, wraps the body, then sends. The wrapping must come after the append, or the
// closing text would stand before the appended part. The operands are used up on every path, so
// callers must not free them afterwards.
StatusCode rulFinishAndSend(AttrValue* fileFlag, AttrValue* text) {
  StatusCode st = 0;
  if (!isEmpty(text)) {
    AttrValue none;
    valSetEmpty(&none);
    // The append takes over text and flag; only the other branch frees them here.
    st = rulStmtAppendBody(text, fileFlag, &none);
  } else {
    valFree(text);
    valFree(fileFlag);
  }
  if (st == 0) st = rulWrapBody();
  if (st == 0) {
    AttrValue none;
    valSetEmpty(&none);
    st = rulStmtSendMessage(&none);
  }
  return st;
}

StatusCode rulStmtComposeAndSend(AttrValue* fileFlag, AttrValue* text) {
  if (gCurrent && gCurrent->selection) {
    ServiceArgs a{fileFlag, text, nullptr};
    StatusCode st = rulForEachSelected(rulComposeSelectedCb, nullptr, &a);
    valFree(fileFlag);
    valFree(text);
    return st;
  }
  MessageContextSave save;
  rulSaveMessageContext(&save);
  StatusCode st = rulSelectMessageUi(nullptr, 0, 0);
  if (st == 0) {
    // The operands go to rulFinishAndSend, which disposes of them. They are freed here only when
    // no message came about.
    st = rulFinishAndSend(fileFlag, text);
  } else {
    valFree(fileFlag);
    valFree(text);
  }
  return rulRestoreMessageContext(st, &save);
}

StatusCode rulStmtComposeAndSend2(AttrValue* addresses, AttrValue* fileFlag, AttrValue* text) {
  if (gCurrent && gCurrent->selection) {
    ServiceArgs a{addresses, fileFlag, text};
    StatusCode st = rulForEachSelected(rulComposeSelected2Cb, nullptr, &a);
    valFree(addresses);
    valFree(fileFlag);
    valFree(text);
    return st;
  }
  MessageContextSave save;
  rulSaveMessageContext(&save);
  AttrValue none;
  valSetEmpty(&none);
  // This call frees the addresses itself, so neither branch below may free them again. The empty
  // variable makes the new message the current one, which rulFinishAndSend works on.
  StatusCode st = rulStmtSelectUi2(addresses, &none);
  if (st == 0) {
    st = rulFinishAndSend(fileFlag, text);
  } else {
    valFree(fileFlag);
    valFree(text);
  }
  return rulRestoreMessageContext(st, &save);
}

// ---- client services --------------------------------------------------------------------------

StatusCode rulCallClientService(const StubServiceRequest* request, const RuleMessageIdentity* identity,
                                MsgHandle message) {
  // The request points at this buffer, so it is good only for the length of the call.
  uint8_t packed[26];
  pack26(*identity, packed);
  StubMessageRequest r;
  r.current = packed;
  r.currentHandle = message;
  r.request = request;
  const StatusCode st = stubRuleClientService(&r, 0, nullptr);
  // The status variable is set after a failed or cancelled service too, then to false. If setting
  // it fails, that error is returned in place of the service's own.
  if (StatusCode set = setVariable41(st == 0)) return set;
  return st;
}

StatusCode rulStmtClientService(AttrValue* message, AttrValue* flag) {
  StatusCode st = rulint::noUserInterface() ? kRulNoUserInterface : 0;
  // A missing, empty or zero flag means off. Only the flag set to on asks for permission, and it
  // changes the request word from 0 to 1.
  const bool on = flag && flag->type != kValEmpty && flag->payload[0] != 0;
  if (st == 0 && on) st = rulCheckPermission();
  if (st == 0) {
    StubServiceRequest request;
    request.word = on ? 1 : 0;
    st = serviceFor(message, &request);
  }
  valFree(message);
  valFree(flag);
  return st;
}

StatusCode rulStmtClientService2(AttrValue* message, AttrValue* text1, AttrValue* text2) {
  StatusCode st = rulint::noUserInterface() ? kRulNoUserInterface : 0;
  if (st == 0) {
    st = valToText(text1);
    // A text cut to the short form is still sent; any other failure ends the statement before the
    // client is called.
    if (st == kValCut) st = 0;
  }
  if (st == 0) {
    st = valToText(text2);
    if (st == kValCut) st = 0;
  }
  if (st == 0) {
    StubServiceRequest request;
    request.word = 2;
    // The request borrows the characters inside the two operands, so they may be freed only after
    // serviceFor is done with all its messages.
    request.text1 = text1->payload.data();
    request.text2 = text2->payload.data();
    st = serviceFor(message, &request);
  }
  valFree(message);
  valFree(text1);
  valFree(text2);
  return st;
}

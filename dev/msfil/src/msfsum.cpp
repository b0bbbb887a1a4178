// Summaries and message orders of the file store.
#include <algorithm>
#include <cstring>
#include <new>

#include "intl.h"
#include "log.h"
#include "lst.h"
#include "msfint.h"
#include "tm.h"
#include "xfer.h"

namespace {
const char kSrc[] = "\\dev\\msfil\\src\\msfsum.cpp";
// The memory manager's status for a block that cannot be allocated.
constexpr StatusCode kNoMemory = 12;

// Predicts the next index asked of msfGetSummaryById.  It belongs to one
// folder: asking another folder starts it afresh.
struct SummaryCursor {
    // Zero together with index 0 is the fresh state. The first request for any other folder id
    // replaces the whole cursor.
    FolderId folder = 0;
    // Position in the folder's messages list where the next request is expected. It can lie one
    // past the end after a forward step from the last message.
    uint32_t index = 0;
    // Direction of the step taken after a request. A wrong prediction turns it round.
    bool forward = false;
};
// One cursor serves all callers in the process, so requests that alternate between two folders
// restart it at each switch and gain nothing from the prediction.
SummaryCursor gCursor;

// Returns a reference into the folder, not a copy. A view value other than kMsfViewAttention gives
// the full message list.
const std::vector<MsfMsgElement>& viewOf(const MsfFolder* f, uint16_t view) {
    return view == kMsfViewAttention ? f->attention : f->messages;
}

// Boolean test of a summary value: type 1 as it is, empty as false, other
// types converted.
StatusCode boolOf(const AttrValue& v, bool* out, bool exactlyOne = false) {
    *out = false;
    if (v.type == kValEmpty) return 0;
    // With exactlyOne a stored 2 counts as false, otherwise any nonzero byte counts as true.
    if (v.type == kValBool) {
        *out = exactlyOne ? v.payload[0] == 1 : v.payload[0] != 0;
        return 0;
    }
    // The conversion changes its argument in place, so it works on a copy and leaves the caller's
    // value as it was.
    AttrValue c;
    StatusCode st = valCopy(&v, &c);
    if (!st) st = valToBool(&c);
    if (!st) *out = exactlyOne ? c.payload[0] == 1 : c.payload[0] != 0;
    valFree(&c);
    return st;
}

// Numeric test: the value as a long; an empty value has none.  (Converted,
// an empty value would be 0, and every message without a priority would
// show as lowest priority.)
StatusCode longOf(const AttrValue& v, bool* present, int32_t* n) {
    *present = false;
    if (v.type == kValEmpty) return 0;
    AttrValue c;
    StatusCode st = valCopy(&v, &c);
    if (!st) st = valToLong(&c);
    // When the conversion fails, present stays false and n keeps whatever the caller had in it.
    if (!st) {
        *present = true;
        *n = valLongOf(c);
    }
    valFree(&c);
    return st;
}

// The first text of a value: the value itself for a text, element 0 of a
// text list.  False when the value holds no text.
bool firstText(const AttrValue& v, uint8_t* out, uint16_t* count) {
    // Both results are set before any test, so a false return still leaves an empty
    // length-prefixed text and a count of 0.
    out[0] = 0;
    *count = 0;
    // The list bit is masked off here, so one test of the type covers a single text and a list of
    // texts.
    AttrType t = v.type & kValTypeBits;
    bool textual = t == kValText || t == kValText2 || t == kValAddress;
    if (!textual) return false;
    if (!(v.type & kValListBit)) {
        // The first payload byte is the length, so length + 1 bytes are copied. That is at most
        // 256, the size the callers' buffers must have.
        std::memcpy(out, v.payload.data(), size_t(v.payload[0]) + 1);
        *count = 1;
        return true;
    }
    ListHandle l = valGetHandle(v.payload.data());
    if (!l || lstCount(l, count) != 0) return false;
    // An empty list still counts as text, with count 0. The sender case tests the count, while the
    // recipient case stores the empty text.
    if (*count == 0) return true;
    uint16_t full = 0;
    // An element that cannot be read gives an empty text but keeps the list's count, so a list of
    // several still shows as several.
    if (lstGetEx(l, 0, out, 256, &full) != 0) {
        out[0] = 0;
        return true;
    }
    // An element shorter than its length byte claims is cut to what it holds.
    if (full == 0 || size_t(out[0]) + 1 > full) out[0] = full ? uint8_t(full - 1) : 0;
    return true;
}

void setText(AttrValue* slot, const uint8_t* text, AttrType type) { valSetText(slot, text, type); }

// Applies one summary item; the value is taken over or freed.
StatusCode applyValue(uint8_t id, AttrValue* v, MessageSummary* s) {
    StatusCode st = 0;
    bool b = false;
    bool present = false;
    int32_t n = 0;
    // Set once a summary field has taken the value over, so that the release at the end leaves it
    // alone.
    bool keep = false;
    switch (id) {
        case kMsfAttrTo: {
            uint8_t first[256];
            uint16_t count = 0;
            bool isList = (v->type & kValListBit) != 0;
            AttrType t = v->type & kValTypeBits;
            // Only a list is taken here: a single text, or a list of kValText2, leaves field 0
            // empty.
            if (isList && (t == kValText || t == kValAddress) && firstText(*v, first, &count)) {
                if (count > 1) s->flags |= kMsfSumSeveral;
                // The first entry is stored as plain text even when the list holds addresses. The
                // sender below keeps the address type.
                setText(&s->fields[0], first, kValText);
            }
            break;
        }
        case kMsfAttrFrom: {
            uint8_t sender[256];
            uint16_t count = 0;
            if (firstText(*v, sender, &count) && count > 0) {
                uint8_t user[256] = {};
                // Both texts must be nonempty before they are compared, so an empty sender never
                // matches an unset user name. A failing userName just leaves the flag off.
                if (sender[0] && msfLayerHooks().userName(user) == 0 && user[0] && intlCompareP(sender, user) == 0)
                    s->flags2 |= kMsfSum2FromUser;
                setText(&s->fields[1], sender, kValAddress);
            }
            break;
        }
        case kMsfAttrSubject:
            // The slot's old value is freed before it is overwritten. The assignment then hands
            // over what v owns, and freeing v as well would release it twice.
            valFree(&s->fields[2]);
            s->fields[2] = *v;
            keep = true;
            break;
        case kMsfAttrDate:
            valFree(&s->fields[3]);
            s->fields[3] = *v;
            keep = true;
            break;
        case kMsfAttrText19:
            valFree(&s->fields[4]);
            s->fields[4] = *v;
            keep = true;
            break;
        case kMsfAttrReceipt:
            // The conversion status lands in st and becomes the result, so a value that cannot be
            // converted fails the whole summary instead of reading as false.
            if (!(st = boolOf(*v, &b)) && b) s->flags |= kMsfSumReceipt;
            break;
        case kMsfAttrRead:
            if (!(st = boolOf(*v, &b)) && b) s->flags |= kMsfSumRead;
            break;
        case kMsfAttrMarked:
            if (!(st = boolOf(*v, &b)) && b) s->flags |= kMsfSumMarked;
            break;
        case kMsfAttrPending:
            // Strict form: only a value of exactly 1 sets the flag, and a 2 leaves it clear.
            if (!(st = boolOf(*v, &b, true)) && b) s->flags |= kMsfSumPending;
            break;
        case kMsfAttrEncrypted:
            // No conversion is tried here, so a value of another type leaves the flag off and
            // cannot fail the summary.
            if (v->type == kValBool && v->payload[0]) s->flags |= kMsfSumEncrypted;
            break;
        case kMsfAttrAttachCount:
            if (!(st = longOf(*v, &present, &n)) && present && n > 0) s->flags |= kMsfSumAttachments;
            break;
        case kMsfAttrPriority:
            // Priority 2 sets urgent, 1 sets neither flag, 0 sets lowest. An empty value also sets
            // neither, because present stays false.
            if (!(st = longOf(*v, &present, &n)) && present) {
                if (n > 1) s->flags |= kMsfSumUrgent;
                if (n == 0) s->flags2 |= kMsfSum2Lowest;
            }
            break;
        // An id without a case has still had its value read from the stream, which keeps the
        // following values in step. The value is freed below.
        default:
            break;
    }
    // Runs after a failed conversion too, so the caller has nothing left to free whatever the
    // status is.
    if (!keep) valFree(v);
    return st;
}

// Calls no valFree. A summary that still holds values has to go through msfFreeSummary before it
// is filled again.
void clearSummary(MessageSummary* s) {
    s->flags = 0;
    s->flags2 = 0;
    for (auto& f : s->fields) valSetEmpty(&f);
}

}  // namespace

// Fills a summary from the element's index entry.
StatusCode msfFillSummary(StreamHandle* s, const MsfMsgElement& e, MessageSummary* out) {
    // Done before the first step that can fail, so an early error returns with an empty summary.
    clearSummary(out);
    StatusCode st = fstrSeek(s, static_cast<int32_t>(e.recordPos), 0);
    MsfEntryHeader h;
    if (!st) st = msfXferIndexEntryHeader(s, &h, kXferRead, nullptr);
    if (!st && h.uid != e.uid) st = kMsfBadFile;  // the entry is not the one the list names
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    // The entry's values are read one after another, and each is matched to its id by its place in
    // this list alone. Skipping a read would assign all later values to the wrong ids.
    for (uint8_t id : msfState().summary) {
        AttrValue v;
        st = msfReadValue(s, &v);
        if (!st) st = applyValue(id, &v, out);
        if (st) {
            // Fields filled by earlier values are released here, so a failing call leaves the
            // caller nothing to free.
            msfFreeSummary(out);
            return logErrorAt(kSrc, __LINE__)(st, nullptr);
        }
    }
    return 0;
}

namespace {
// Opens the folder's index for one entry and releases it whether or not the entry could be read.
// The status of the read is the one returned.
StatusCode summaryOf(FolderId folder, const MsfMsgElement& e, MessageSummary* out) {
    StreamHandle s = 0;
    StatusCode st = msfOpenFolderIndex(folder, &s, 0);
    if (st) return st;
    st = msfFillSummary(&s, e, out);
    msfReleaseFolderIndex(s);
    return st;
}

StatusCode newIdList(ListHandle* out) { return lstCreate(kLstRawType, kMsgIdSize, 0, out); }

void freeList(ListHandle* l) {
    if (!*l) return;
    AttrValue v;
    // The list is wrapped in a value because valFree is what releases it. The handle is cleared
    // afterwards, and a null handle is skipped, so a second call does nothing.
    valSetList(&v, *l);
    valFree(&v);
    *l = nullptr;
}

StatusCode appendId(ListHandle l, uint32_t uid) {
    MsgId id = msfIdOf(uid);
    // Position -1 puts the id at the end. The order of the calls is therefore the order of the
    // list.
    return lstInsert(l, -1, id.bytes.data(), kMsgIdSize);
}

StatusCode uidAt(ListHandle l, uint32_t index, uint32_t* uid) {
    uint16_t n = 0;
    StatusCode st = lstCount(l, &n);
    // The range is tested on the unsigned index, before the cast to a signed position: a huge
    // index must not turn into a negative one. On failure uid is not written.
    if (!st && index >= n) st = kStatusNotFound;
    MsgId id;
    if (!st) st = lstGet(l, static_cast<int32_t>(index), id.bytes.data());
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    *uid = msfUidOf(id);
    return 0;
}

// ---- sorting an order ----------------------------------------------------------------
// Orders values for sorting: empty first, then by type, then by value.
int compareForSort(const AttrValue& a, const AttrValue& b) {
    bool ea = a.type == kValEmpty, eb = b.type == kValEmpty;
    // Two empty values are equal, which lets the stable sort keep their previous order.
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    // Two lists of the same type have no order between them and count as equal.
    if (a.type & kValListBit) return 0;
    if (a.type == kValAddress) return intlCompareP(a.payload.data(), b.payload.data());
    return valCompare(&a, &b);
}

const MsgAttrEntry* findAttr(const MsgBlock* b, uint16_t attr) {
    // The result points into the message's own attribute list. Adding an attribute or releasing
    // the message makes it invalid.
    for (const auto& a : b->attrs)
        if (a.attr == attr) return &a;
    return nullptr;
}

// A copy of one attribute of a message (empty when absent).  The copy is
// taken while the message is open: its blocks go when it is released.
StatusCode collectValue(FolderId folder, uint32_t uid, uint16_t attr, AttrValue* out) {
    valSetEmpty(out);
    const MsfLayerHooks& h = msfLayerHooks();
    MsgBlock* m = nullptr;
    StatusCode st = h.getHandle(&m, msfIdOf(uid), FolderRef{folder, 0});
    if (st) return st;
    const MsgAttrEntry* a = findAttr(m, attr);
    // The header holds every summary attribute the message has.
    bool headerHasIt = (m->flags & kMsgBodyUnread) && msfIsSummaryAttribute(attr);
    // The full read is made only when it could bring something new: the attribute was not found,
    // the header would not have shown it, and the message is neither fully loaded nor new.
    if (!a && !headerHasIt && !(m->flags & kMsgAllLoaded) && !(m->flags & kMsgNew)) {
        // Through the table, so that the texts are converted as on any read:
        // the block may be one its other holders write back later.
        st = msfStoreOps()->ReadMessage(m);
        // Looked up again because the read may have filled the attribute list.
        a = findAttr(m, attr);
    }
    if (!st && a && a->value.type != kValEmpty) st = valCopy(&a->value, out);
    // The message is released after a failed read or copy too. The earlier error is the one
    // reported.
    StatusCode r = h.release(m);
    if (st) return st;
    if (r) {
        // The caller gets no value together with an error, so the copy made above is dropped.
        valFree(out);
        return r;
    }
    return 0;
}

}  // namespace

// Sorts an order's ids by the values of its attribute (kept as they are for
// an attribute without a readable definition or with list values).
StatusCode msfSortOrder(MsfOrder* o) {
    uint16_t type = 0;
    if (msfLayerHooks().attrType(o->attr, &type) != 0 || (type & kValListBit)) return 0;
    uint16_t n = 0;
    StatusCode st = lstCount(o->list, &n);
    if (st) return st;
    // Copies of a pair share what the value owns. The pairs are not freed one by one by a
    // destructor, so freeAll has to run once on each way out.
    struct Pair {
        uint32_t uid;
        AttrValue value;
    };
    std::vector<Pair> pairs;
    pairs.reserve(n);
    auto freeAll = [&] {
        for (auto& p : pairs) valFree(&p.value);
    };
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t uid = 0;
        if ((st = uidAt(o->list, i, &uid))) break;
        Pair p{uid, AttrValue{}};
        if ((st = collectValue(o->folder, uid, o->attr, &p.value))) {
            // Every message belongs in the order: a message that cannot be read fails it.
            logErrorAt(kSrc, __LINE__)(st, nullptr);
            break;
        }
        pairs.push_back(p);
    }
    // The order's list has not been touched up to here, so a failure keeps its ids in their old
    // sequence.
    if (st) {
        freeAll();
        return st;
    }
    bool up = o->ascending != 0;
    // Both directions use a strict comparison, so equal values keep their earlier sequence either
    // way. Values 2a, 1, 2b become 1, 2a, 2b ascending and 2a, 2b, 1 descending.
    std::stable_sort(pairs.begin(), pairs.end(), [up](const Pair& a, const Pair& b) {
        int c = compareForSort(a.value, b.value);
        return up ? c < 0 : c > 0;
    });
    // From here the ids exist only in pairs until they are appended again. A failing append leaves
    // the list short, and msfOpenOrder then discards the order.
    st = lstClear(o->list);
    for (size_t i = 0; !st && i < pairs.size(); ++i) st = appendId(o->list, pairs[i].uid);
    freeAll();
    return st ? logErrorAt(kSrc, __LINE__)(st, nullptr) : 0;
}

// ---- summaries -----------------------------------------------------------------------
void msfFreeSummary(MessageSummary* s) {
    for (auto& f : s->fields) {
        valFree(&f);
        valSetEmpty(&f);
    }
}

// Hands out the predicted position and direction, but not the folder they belong to.
void msfGetSummaryCursor(uint32_t* index, bool* forward) {
    *index = gCursor.index;
    *forward = gCursor.forward;
}

void msfResetSummaryCursor() { gCursor = SummaryCursor{}; }

// The index counts in the chosen view. uid and changeCount may be null when not wanted.
StatusCode msfGetSummaryByIndex(FolderId folder, uint16_t view, uint32_t index, MessageSummary* out, uint32_t* uid,
                                uint32_t* changeCount) {
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(folder, &f);
    if (st) return st;
    const auto& list = viewOf(f, view);
    if (index >= list.size()) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    MsfMsgElement e = list[index];
    if ((st = summaryOf(folder, e, out))) return st;
    if (uid) *uid = e.uid;
    if (changeCount) {
        MsfFolderEntry r;
        if ((st = msfGetFolderEntry(folder, &r))) {
            // The summary is complete at this point but the call fails, so its values are released
            // first.
            msfFreeSummary(out);
            return logErrorAt(kSrc, __LINE__)(st, nullptr);
        }
        *changeCount = r.changeCount;
    }
    return 0;
}

StatusCode msfGetSummaryById(FolderId folder, uint32_t uid, MessageSummary* out) {
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(folder, &f);
    if (st) return st;
    if (gCursor.folder != folder) gCursor = SummaryCursor{folder, 0, false};
    size_t at = gCursor.index;
    // The range test comes first, since the index may be past the end after a forward step or
    // after the list has shrunk.
    if (at >= f->messages.size() || f->messages[at].uid != uid) {
        // A uid that is not in the folder returns here with the index and direction unchanged.
        if ((st = msfFindMessageEntry(f->messages, uid, &at))) return logErrorAt(kSrc, __LINE__)(st, nullptr);
        gCursor.index = static_cast<uint32_t>(at);
        // From a fresh cursor, asking position 0 hits and stays at 0. Asking 1 misses, turns
        // forward and predicts 2. Asking 2 hits and predicts 3. Going back to 1 misses, turns
        // round and predicts 0.
        gCursor.forward = !gCursor.forward;
    }
    if (gCursor.forward) ++gCursor.index;
    else if (gCursor.index > 0) --gCursor.index;
    // The cursor has already moved on, even if the entry then cannot be read.
    return summaryOf(folder, f->messages[at], out);
}

StatusCode msfGetMessageIndex(FolderId folder, uint16_t view, uint32_t uid, uint16_t* index) {
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(folder, &f);
    if (st) return st;
    size_t at = 0;
    if ((st = msfFindMessageEntry(viewOf(f, view), uid, &at))) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    *index = static_cast<uint16_t>(at);
    return 0;
}

StatusCode msfGetLastMessage(FolderId folder, uint32_t* uid, uint32_t* index) {
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(folder, &f);
    if (st) return st;
    if (f->attention.empty()) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    // The last entry of the attention list is chosen, but its index is given in the full list.
    // With messages 5, 7, 9 and attention 5, 7 the result is uid 7, index 1.
    uint32_t last = f->attention.back().uid;
    size_t at = 0;
    if ((st = msfFindMessageEntry(f->messages, last, &at))) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    *uid = last;
    *index = static_cast<uint32_t>(at);
    return 0;
}

// Lists the attention view, not all messages. On success the new list belongs to the caller; on
// failure it is freed and out is not written.
StatusCode msfGetMessageIdList(FolderId folder, ListHandle* out) {
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(folder, &f);
    if (st) return st;
    ListHandle l = nullptr;
    if ((st = newIdList(&l))) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    for (const auto& e : f->attention)
        if ((st = appendId(l, e.uid))) {
            freeList(&l);
            return logErrorAt(kSrc, __LINE__)(st, nullptr);
        }
    *out = l;
    return 0;
}

StatusCode msfReorderMessage(MsgBlock* msg) {
    if (!msg) return kMsfBadArgument;
    MsfFolder* f = msfCachedFolder(msg->folder.id);
    if (!f) return 0;  // the index carries the new date when the message is written
    uint32_t uid = msfUidOf(msg->id);
    size_t at = 0;
    StatusCode st = msfFindMessageEntry(f->messages, uid, &at);
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    // Copied before the erase, which removes the element and shifts those after it.
    MsfMsgElement e = f->messages[at];
    f->messages.erase(f->messages.begin() + static_cast<ptrdiff_t>(at));
    MsgAttrEntry* date = nullptr;
    for (auto& a : msg->attrs)
        if (a.attr == kMsfAttrDate) date = &a;
    // A message without a usable date is given the current time, in the message itself and not
    // just in the list.
    if (!date || date->value.type == kValEmpty) {
        TimeInterval now = 0;
        tmNowValue(&now);
        AttrValue v;
        valSetTime(&v, kValDateTime, now);
        if (date) {
            date->value = v;
        } else {
            msg->attrs.push_back(MsgAttrEntry{kMsfAttrDate, 0, v});
            date = &msg->attrs.back();
        }
    }
    // The sort key is the first four payload bytes of the date, read as a little-endian number.
    e.sortKey = leGetU32(date->value.payload.data());
    msfInsertSorted(&f->messages, e);
    // Looked up after the date may have been added, because that insertion can move the attribute
    // list and invalidate earlier pointers.
    const MsgAttrEntry* read = findAttr(msg, kMsfAttrRead);
    const MsgAttrEntry* marked = findAttr(msg, kMsfAttrMarked);
    bool isRead = read && msfIsTrue(&read->value), isMarked = marked && msfIsTrue(&marked->value);
    if (!isRead || isMarked) {
        // The old entry goes first, so the message is not listed twice. Not finding one is no
        // error: the message may just have become unread or marked.
        if (msfFindMessageEntry(f->attention, uid, &at) == 0) f->attention.erase(f->attention.begin() + static_cast<ptrdiff_t>(at));
        msfInsertSorted(&f->attention, e);
    }
    return 0;
}

// ---- orders --------------------------------------------------------------------------
StatusCode msfOpenOrder(MsfOrder** order, FolderId folder, uint16_t attr, uint8_t ascending) {
    *order = nullptr;
    auto* o = new (std::nothrow) MsfOrder;
    if (!o) return logErrorAt(kSrc, __LINE__)(kNoMemory, nullptr);
    o->folder = folder;
    o->attr = attr;
    o->ascending = ascending ? 1 : 0;
    // Without an attribute, or by descending date, the folder's own sequence is used without
    // sorting. An ascending date is sorted like any other attribute.
    o->natural = attr == 0 || (attr == kMsfAttrDate && !ascending);
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(folder, &f);
    MsfFolderEntry r;
    if (!st) st = msfGetFolderEntry(folder, &r);
    if (!st) {
        o->changeCount = r.changeCount;
        st = newIdList(&o->list);
        // The ids are copied into a list of the order's own, separate from the folder's message
        // list.
        for (size_t i = 0; !st && i < f->messages.size(); ++i) st = appendId(o->list, f->messages[i].uid);
        if (st) logErrorAt(kSrc, __LINE__)(st, nullptr);
    }
    if (!st && !o->natural) st = msfSortOrder(o);
    if (st) {
        // Also takes a half-built order: a list that was never created is null and is skipped.
        msfCloseOrder(&o);
        return st;
    }
    *order = o;
    return 0;
}

StatusCode msfCloseOrder(MsfOrder** order) {
    if (!order || !*order) return 0;
    freeList(&(*order)->list);
    freeList(&(*order)->sortState);
    delete *order;
    *order = nullptr;
    return 0;
}

// ---- the store table's entries ----------------------------------------------------------
namespace {
StatusCode opGetSummaryById(FolderHandle folder, MsgId id, MessageSummary* out) {
    if (!folder || !out) return kMsfBadArgument;
    return msfGetSummaryById(folder->ref.id, msfUidOf(id), out);
}
StatusCode opOpenOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids) {
    if (!order || !folder) return kMsfBadArgument;
    MsfOrder* o = nullptr;
    StatusCode st = msfOpenOrder(&o, folder->ref.id, attr, ascending ? 1 : 0);
    if (st) return st;
    *order = o;
    // This is the order's own list, not a copy. It is gone once the order is closed, and the
    // caller must not free it.
    if (ids) *ids = o->list;
    return 0;
}
StatusCode opCloseOrder(OrderHandle order) {
    auto* o = static_cast<MsfOrder*>(order);
    // Only the local pointer is cleared, so the caller's handle is stale after this call.
    return msfCloseOrder(&o);
}
// With an order the index counts in the order's sequence, else in the folder's.
StatusCode opGetSummaryByIndex(FolderHandle folder, OrderHandle order, uint32_t index, MessageSummary* out) {
    if (!out) return kMsfBadArgument;
    if (!order) {
        if (!folder) return kMsfBadArgument;
        return msfGetSummaryByIndex(folder->ref.id, kMsfViewAll, index, out, nullptr, nullptr);
    }
    auto* o = static_cast<MsfOrder*>(order);
    uint32_t uid = 0;
    if (StatusCode st = uidAt(o->list, index, &uid)) return st;
    // The folder comes from the order; the folder argument is not looked at when an order is
    // given.
    return msfGetSummaryById(o->folder, uid, out);
}
StatusCode opGetMessageIndex(uint32_t* index, MsgId id, FolderHandle folder, OrderHandle order) {
    if (!index) return kMsfBadArgument;
    if (!order) {
        if (!folder) return kMsfBadArgument;
        uint16_t at = 0;
        StatusCode st = msfGetMessageIndex(folder->ref.id, kMsfViewAll, msfUidOf(id), &at);
        if (!st) *index = at;
        return st;
    }
    auto* o = static_cast<MsfOrder*>(order);
    uint16_t n = 0;
    // If the count cannot be read, n stays 0 and the search ends as not found.
    lstCount(o->list, &n);
    // Searches from the front, so the cost grows with the position of the message in the order.
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t uid = 0;
        if (StatusCode st = uidAt(o->list, i, &uid)) return st;
        if (uid == msfUidOf(id)) {
            *index = i;
            return 0;
        }
    }
    return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
}
StatusCode opGetMessageIdList(FolderHandle folder, ListHandle* out) {
    if (!folder || !out) return kMsfBadArgument;
    return msfGetMessageIdList(folder->ref.id, out);
}
StatusCode opGetLastMessage(FolderHandle folder, MsgId* id, uint32_t* index) {
    if (!folder || !id || !index) return kMsfBadArgument;
    uint32_t uid = 0;
    StatusCode st = msfGetLastMessage(folder->ref.id, &uid, index);
    // The id is written only on success, so a failed call leaves the caller's value alone.
    if (!st) *id = msfIdOf(uid);
    return st;
}
StatusCode opReorderMessage(MsgHandle msg) { return msfReorderMessage(msg); }
}  // namespace

// Sets only the summary and order entries and leaves the rest of the table as it is.
void msfFillSummaryOps(StoreOps* o) {
    o->GetSummaryById = opGetSummaryById;
    o->OpenOrder = opOpenOrder;
    o->CloseOrder = opCloseOrder;
    o->GetSummaryByIndex = opGetSummaryByIndex;
    o->GetMessageIndex = opGetMessageIndex;
    o->GetMessageIdList = opGetMessageIdList;
    o->GetLastMessage = opGetLastMessage;
    o->ReorderMessage = opReorderMessage;
}

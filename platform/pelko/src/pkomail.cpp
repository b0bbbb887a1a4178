// The mail service: sessions, folders, envelopes, recipients, body parts,
// listings and queries, sending with delivery, move, copy and delete, shared
// mailboxes and the network clock. Sessions and their open envelopes and
// queries live in this process; everything else lives in the root.
#include "pkoint.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pko {

using namespace detail;

namespace {

// What PkoOpenMailQuery was given, kept until the query or its session is closed. No results are
// stored here: a page that PkoExtListMailMsgs serves runs the filter over the folder's index
// again, so mail that arrives between two pages can shift positions. The folder is held in its
// listed spelling and compared without regard to case.
struct Query {
    std::string folder;
    std::vector<QueryTerm> filter;
    std::string sortField;
    std::string markedField;   // the custom field "##S0223" stands for
};

// One slot of gSessions. A caller's handle is the slot's index plus one, so handle 0 never names a
// session. Assigning Session{} frees the slot and drops its queries and open envelopes in one
// step. Once set, `lost` stays set until that happens, and calls made through useSession are
// refused meanwhile.
struct Session {
    bool used = false;
    bool lost = false;
    std::string login;             // the authenticated user
    std::string mailbox;           // whose mailbox the id-only calls address
    // Ids alone, without the mailbox they were opened in, which is why sessionEnd and
    // PkoReleaseMailEnvelope look in both the login's mailbox and the one the session was changed
    // to.
    std::set<std::string> open;    // envelopes held open
    std::map<uint16_t, Query> queries;
    // Counted up by PkoOpenMailQuery. When the 16 bits wrap to 0 it starts again at 200, so the
    // handles given out lie in 200..65535.
    uint16_t nextQuery = 200;
};

constexpr size_t kMaxSessions = 32;
constexpr size_t kMaxQueries = 8;
constexpr size_t kMaxFolders = 200;
constexpr size_t kMaxFields = 4096;
Session gSessions[kMaxSessions];

const char kGeneral[] = "General";
const char kWastebasket[] = "Wastebasket";

// Compares byte by byte without regard to case, and is used for folder names. Trailing NULs count
// as characters here, so a field value has to go through bare() first. The casts to unsigned char
// are needed because tolower is undefined for negative values, which bytes above 127 would be
// where char is signed.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Text without the trailing NULs that name and text fields carry.
std::string bare(std::string_view v) {
    // Only NULs at the end go; one in the middle stays. The bytes "ab", NUL, NUL give "ab", and a
    // value of nothing but NULs gives the empty string, which the callers treat as no value.
    size_t n = v.size();
    while (n > 0 && v[n - 1] == 0) --n;
    return std::string(v.substr(0, n));
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads a fixed-width field of an envelope or part record. It stops at the first NUL or after
// `max` bytes, so a field filled to its last byte needs no terminator and the read stays inside
// the field.
std::string cText(const uint8_t* p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The counterpart of cText. The whole field is zeroed first, so nothing of a longer earlier value
// remains, and at most size - 1 bytes are copied, so a NUL always ends the text. A 70-byte name
// put into a 64-byte field keeps its first 63 bytes. `size` must be at least 1, or size - 1 wraps.
void putText(uint8_t* p, size_t size, std::string_view s) {
    std::memset(p, 0, size);
    std::memcpy(p, s.data(), std::min(s.size(), size - 1));
}

// The common opening of a mail call: the root's lock and the fault rules.
#define PKO_MAIL_CALL(callName)                                      \
    noteCall(callName);                                              \
    RootLock lock;                                                   \
    if (lock.status() != kOk) return lock.status();                  \
    const std::string& root = lock.root();                           \
    if (Result fault_ = faultCheck(root, callName, "mail")) return fault_;

// Turns a handle into its slot and leaves `out` null on each refusal. The range is checked before
// the array is touched. The caller must already hold the root's lock, since the fault rules are
// read from the root.
Result useSession(const std::string& root, uint16_t handle, Session*& out) {
    out = nullptr;
    if (handle == 0 || handle > kMaxSessions || !gSessions[handle - 1].used) return kBadSession;
    Session& s = gSessions[handle - 1];
    // The rule is asked for only while the session is still whole, because a pending rule is used
    // up by asking: calls on a session that is already lost leave it for the next whole one.
    if (!s.lost && faultLoseSession(root)) s.lost = true;
    if (s.lost) return kSessionLost;
    out = &s;
    return kOk;
}

// The service checks every mailbox access: the caller's own, or one whose
// share list names the caller.
Result checkUser(const std::string& root, const Session& s, std::string_view user) {
    // The share list is read anew on each call, so a name taken off it loses access at its next
    // call even in a session that already switched to the mailbox. A missing mailbox gives
    // kNotFound for the caller's own name and 3083 for another's, the number startSession also
    // returns for a user the directory does not have.
    if (!nameIsClean(user)) return kAccessDenied;
    if (nameKey(user) == nameKey(s.login)) return mailboxExists(root, user) ? kOk : kNotFound;
    if (!mailboxExists(root, user)) return 3083;
    return shareAllows(root, user, s.login) ? kOk : kAccessDenied;
}

// Looks the name up without regard to case and hands back the spelling of the folder list. Callers
// that file a message store that spelling rather than the caller's. `canonical` is left as it was
// when the folder is not found or the list cannot be read.
Result folderExists(const std::string& root, std::string_view owner, std::string_view folder,
                    std::string* canonical = nullptr) {
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, owner, f)) return r;
    for (auto& x : f)
        if (sameText(x.shortName, folder)) {
            if (canonical) *canonical = x.shortName;
            return kOk;
        }
    return kNoFolder;
}

// A message addressed by folder and id; a draft answers to any folder.
Result findMessage(const std::string& root, std::string_view owner, std::string_view folder,
                   std::string_view id, Message& m) {
    // A filed message in a different folder is reported as kNotFound, the same as an id that does
    // not exist, while a load error such as a damaged file passes through unchanged. The folder
    // test comes after the load because the folder is stored in the message itself.
    if (Result r = loadMessage(root, owner, id, m)) return r;
    if (!m.draft && !sameText(m.folder, folder)) return kNotFound;
    return kOk;
}

// The date field comes first and the filing time is the fallback, the same order the index uses
// for its date order, so the time text of a message agrees with its place in a listing.
uint32_t msgTime(const Message& m) {
    if (const Field* f = m.field("+BS0204")) return decodeNetTime(f->value).seconds;
    return m.arrived;
}

// Joins the names of one kind in stored order with a comma and a blank. Kind 1 is To, 2 is Cc and
// 3 is a blind copy. An empty result means there is no such recipient, which fieldValue reports as
// an absent field.
std::string recipientText(const Message& m, uint8_t kind) {
    std::string out;
    for (auto& [k, n] : m.recipients)
        if (k == kind) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The first entry of the part list is left out, so the loop begins at 1. The name is read from
// offset 6 of an entry, at most 128 bytes, and entries without a name are skipped. Names are
// joined by a bare comma, unlike the recipients.
std::string partNames(const Message& m) {
    std::string out;
    for (size_t i = 1; i < m.partList.size(); ++i) {
        std::string n = cText(m.partList[i].data() + 6, 128);
        if (n.empty()) continue;
        out += (out.empty() ? "" : ",") + n;
    }
    return out;
}

// A field's value as the service answers it: the recipient and attachment
// summaries are made from the message, the others are stored.
bool fieldValue(const Message& m, std::string_view ident, uint16_t index, std::string& out, uint8_t& type) {
    // These identifiers are computed for index 1 even if a stored field has the same name; the
    // stored one is not consulted, and an empty summary counts as absent. A trailing NUL is added
    // because stored text values carry one and callers strip it with bare().
    if (index == 1 && (ident == "-8S0009" || ident == "-8S000A")) {
        out = recipientText(m, ident == "-8S0009" ? 1 : 2);
        type = '8';
        if (out.empty()) return false;
        out.push_back('\0');
        return true;
    }
    if (index == 1 && ident == "*8S0202") {
        out = partNames(m);
        type = '8';
        if (out.empty()) return false;
        out.push_back('\0');
        return true;
    }
    const Field* f = m.field(ident, index);
    if (!f) return false;
    out = f->value;
    type = f->type;
    return true;
}

// A folder's messages in date order. Made from the message files afresh
// (not trusting the index) where a call rewrites them all.
std::vector<Message> folderMessages(const std::string& root, std::string_view owner, std::string_view folder) {
    // The result holds whole messages, body parts included, so the cost grows with the folder's
    // size. Deleting and renaming a folder use it because they must find the messages that are
    // really there, not what an older index says.
    MailIndex idx;
    rebuildIndex(root, owner, idx);
    std::vector<Message> out;
    if (const auto* v = indexFolder(idx, folder))
        for (const IndexEntry& e : *v) {
            // The index gives the order and the file decides: an entry whose message cannot be
            // read, is a draft or names a different folder is passed over rather than ending the
            // call.
            Message m;
            if (loadMessage(root, owner, e.idText(), m) == kOk && !m.draft && sameText(m.folder, folder))
                out.push_back(std::move(m));
        }
    return out;
}

// The entries of `sel` that a page shows still name the files the index
// saw; false when one does not (the index is then made anew).
bool pageCurrent(const std::string& root, std::string_view owner, const std::vector<const IndexEntry*>& sel,
                 size_t from, size_t count) {
    // Checks no more than the entries of one page, so a listing costs a file check per shown
    // message and not per message of the folder. A start past the end checks nothing and gives
    // true.
    for (size_t i = from; i < sel.size() && i < from + count; ++i)
        if (!indexEntryCurrent(root, owner, *sel[i])) return false;
    return true;
}

// ---------------------------------------------------------------- queries

bool numericType(uint8_t t) { return t == '2' || t == '3' || t == '4' || t == '5'; }

// Reads at most four bytes with the lowest first. Missing bytes count as zero, so values of
// different widths compare properly and an empty value is 0. The bytes 0x10 0x27 give 16 + 39 *
// 256 = 10000.
uint64_t numberOf(std::string_view v) {
    uint64_t n = 0;
    for (size_t i = 0; i < v.size() && i < 4; ++i) n |= static_cast<uint64_t>(static_cast<uint8_t>(v[i])) << (8 * i);
    return n;
}

// -1, 0, 1 comparing a stored value with a query value.
int compareValues(std::string_view stored, uint8_t storedType, const QueryValue& q) {
    // One numeric side is enough to compare both as numbers, and this is tested before the date
    // type, so a number against a date compares raw bytes rather than decoded seconds. Whatever is
    // left is compared as text, lower-cased and without trailing NULs.
    if (numericType(storedType) || numericType(q.type)) {
        uint64_t a = numberOf(stored), b = numberOf(q.bytes);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    if (storedType == 'B' || q.type == 'B') {
        uint32_t a = decodeNetTime(stored).seconds, b = decodeNetTime(q.bytes).seconds;
        return a < b ? -1 : a > b ? 1 : 0;
    }
    std::string a = lower(bare(stored)), b = lower(bare(q.bytes));
    return a < b ? -1 : a > b ? 1 : 0;
}

// The search-only fields: values the service makes from the message for
// queries alone (listings do not answer them).
bool searchValue(const Message& m, std::string_view ident, const std::string& marked, std::string& out,
                 uint8_t& type) {
    // The "##" identifiers are translated here into a stored field or a value made on the spot,
    // and any other identifier falls through to fieldValue at index 1. A false return means the
    // field is absent, which leafMatches treats differently from operator to operator.
    if (ident == "##S0224") return fieldValue(m, "-6S0203", 1, out, type);
    if (ident == "##S021E") {
        // The message's date, else the time the service filed it.
        if (fieldValue(m, "+BS0204", 1, out, type)) return true;
        // Built in the encoded form of a stored date and given type 'B', so compareValues decodes
        // it like any other date. With this fallback the field is present on every message.
        NetTime t;
        t.seconds = m.arrived;
        out = encodeNetTime(t);
        type = 'B';
        return true;
    }
    if (ident == "##S0222" || ident == "##S0221") {
        // The state character: '2' read; '4' or '1' unread or new.
        std::string state;
        // A message without a state character has neither value, so both fields are absent for it
        // rather than '0'. For state '4', "##S0222" gives '0' and "##S0221" gives '1'; for '2' it
        // is the other way round, and a character outside these three gives '0' for both.
        uint8_t t = 0;
        if (!fieldValue(m, "-0S000E", 1, state, t) || bare(state).empty()) return false;
        const char c = state[0];
        const bool set = ident == "##S0222" ? c == '2' : (c == '4' || c == '1');
        out.assign(1, set ? '1' : '0');
        type = '0';
        return true;
    }
    if (ident == "##S021F") return fieldValue(m, "+0S0008", 1, out, type);
    if (ident == "##S0223") return fieldValue(m, marked, 1, out, type);
    return fieldValue(m, ident, 1, out, type);
}

// Evaluates one leaf of the filter. The switch comes in two halves: the first holds the operators
// with a meaning for a missing field, the second is reached only when the field is present, so its
// comparisons never see a value that was not filled in.
bool leafMatches(const Message& m, const QueryTerm& t, const std::string& marked) {
    std::string v;
    uint8_t type = 0;
    bool present = searchValue(m, t.field, marked, v, type);
    bool empty = !present || bare(v).empty();
    switch (t.op) {
    // Operator 9 holds for an empty or equal value, 8 for a value that is not empty, and 10 for a
    // missing or different one. A field that holds nothing but NULs is present yet empty, so 8
    // fails on it, while 10 still compares it.
    case 9: return empty || compareValues(v, type, t.value1) == 0;
    case 8: return !empty;
    case 10: return !present || compareValues(v, type, t.value1) != 0;
    default: break;
    }
    if (!present) return false;
    switch (t.op) {
    case 1: return compareValues(v, type, t.value1) == 0;
    case 2: return compareValues(v, type, t.value1) <= 0;
    case 3: return compareValues(v, type, t.value1) >= 0;
    case 4: return compareValues(v, type, t.value1) < 0;
    case 5: return compareValues(v, type, t.value1) > 0;
    // A half-open range with the lower bound in value2 and the upper bound in value1. With value2
    // = 10 and value1 = 20, 10 matches and 20 does not, so adjoining ranges do not count a message
    // twice.
    case 6: return compareValues(v, type, t.value2) >= 0 && compareValues(v, type, t.value1) < 0;
    // Finds the query text anywhere in the value without regard to case. An empty query text is
    // found in any value, so the term then only tests that the field is present.
    case 7: return lower(bare(v)).find(lower(bare(t.value1.bytes))) != std::string::npos;
    default: return false;
    }
}

// Checks that the terms form one tree in pre-order; gives its end.
bool treeEnd(const std::vector<QueryTerm>& f, size_t at, size_t& end, int depth = 0) {
    // An operator term is followed by its left subtree and then its right one. For the terms [and,
    // A, or, B, C] the left side ends at 2, the right side starts there and the tree ends at 5. A
    // list that stops too early fails the size test. The caller must still compare `end` with the
    // list's size, as terms after a complete tree are not noticed here.
    if (at >= f.size() || depth > 64) return false;
    if (f[at].kind == 1) { end = at + 1; return true; }
    if (f[at].op != 2 && f[at].op != 3) return false;
    size_t mid;
    return treeEnd(f, at + 1, mid, depth + 1) && treeEnd(f, mid, end, depth + 1);
}

// Has no bounds or depth checks of its own: it relies on treeEnd having accepted the same list
// when the query was opened. Operator 2 is "and", 3 is "or".
bool treeMatches(const Message& m, const std::vector<QueryTerm>& f, size_t at, size_t& end, const std::string& marked) {
    if (f[at].kind == 1) { end = at + 1; return leafMatches(m, f[at], marked); }
    size_t mid;
    bool a = treeMatches(m, f, at + 1, mid, marked);
    // The right side is evaluated even when the left one has already decided the result, because
    // its walk is what finds `end`, the place where the parent's next subtree begins.
    bool b = treeMatches(m, f, mid, end, marked);
    return f[at].op == 2 ? (a && b) : (a || b);
}

bool filterMatches(const Message& m, const std::vector<QueryTerm>& f, const std::string& marked) {
    if (f.empty()) return true;
    size_t end;
    return treeMatches(m, f, 0, end, marked);
}

// Takes an id but files nothing: the caller passes the result to createMessage, which may still
// change the id, so the id must be read from the message after that call. `arrived` is provisional
// and is set again when fileDraft files the draft.
Message newDraft(const std::string& root, bool import) {
    Message m;
    m.id = newMessageId(root);
    // Only a delivered copy is new mail: the owner's own drafts and uploads never are.
    m.kind = '0';
    m.draft = true;
    m.import = import;
    m.arrived = now();
    return m;
}

// The owner acted on the message (wrote, moved, copied or deleted it): it
// is no longer new mail. A detached undelivered message keeps its kind.
void noLongerNew(Message& m) {
    // Only kind '1' changes. Kind '2', which PkoDetachMailUndeliv gives, stays what it is. The
    // change is in memory alone, so the caller has to save the message.
    if (m.kind == '1') m.kind = '0';
}

// Stores a body-part chunk: chunk k covers bytes k*q .. k*q+q-1; a short
// chunk ends the part there, a full one keeps what follows.
// A refused chunk leaves the message as it was (it may be the kept one).
Result storeChunk(Message& m, uint16_t part, const uint8_t* data, uint16_t length, uint16_t chunk, size_t q) {
    // Everything that can be refused is tested before the part is touched or created. A null
    // `data` is allowed only with length 0, the form a caller uses to end a part without adding
    // bytes.
    if (part >= kMaxBodyParts || length > q || (length > 0 && !data)) return kBadArgument;
    const size_t at = static_cast<size_t>(chunk) * q;
    // A chunk may start inside the part or exactly at its end. With q = 100 and 250 bytes stored,
    // chunk 2 starts at 200 and is taken, while chunk 3 would start at 300 and is refused. A part
    // that does not exist yet counts as size 0, so it can begin only with chunk 0.
    if (at > (m.parts[part] ? m.parts[part]->size() : 0)) return kBadArgument;   // no gaps inside a part
    std::string& p = m.parts[part] ? *m.parts[part] : m.parts[part].emplace();
    const char* bytes = reinterpret_cast<const char*>(data);
    // With q = 100 and 250 bytes stored, a full chunk 1 replaces bytes 100 to 199 and the last 50
    // stay. A chunk 1 of 30 bytes takes the other branch: the part is cut to 100 and becomes 130
    // bytes long. A full chunk that reaches the end or beyond also goes there.
    if (length == q && at + q < p.size()) {
        p.replace(at, q, bytes, length);
    } else {
        p.resize(at);
        p.append(bytes, length);
    }
    return kOk;
}

// `buffer` must have room for q bytes, since its size is not passed. A missing part is an error,
// but a chunk past the end of an existing part gives kOk with a count of 0, so a caller reads
// until the count falls below q. With 250 bytes and q = 100 the counts are 100, 100, 50, then 0.
Result readChunk(const Message& m, uint16_t part, uint8_t* buffer, uint16_t chunk, uint16_t& count, size_t q) {
    count = 0;
    if (part >= kMaxBodyParts || !buffer) return kBadArgument;
    if (!m.parts[part]) return kNoBodyPart;
    const std::string& p = *m.parts[part];
    size_t at = static_cast<size_t>(chunk) * q;
    if (at >= p.size()) return kOk;                   // past the end: nothing more
    size_t n = std::min(q, p.size() - at);
    std::memcpy(buffer, p.data() + at, n);
    count = static_cast<uint16_t>(n);
    return kOk;
}

// ---------------------------------------------------------------- the kept message

// The message this process last read or stored a body-part chunk of stays
// in memory between calls, so that a part read or written chunk by chunk
// costs its own size once rather than the whole file once per chunk. It
// serves a call only while its file is the one it was kept with (device,
// inode, size, change times): a change by any other call or process is
// seen, and the file is read again.
//
// Stored chunks wait in it until the message is written whole, as every
// write of the service is (temporary file, fsync, rename): at a short chunk,
// which ends the part, and before this process's next call of any other
// kind looks at a root (RootLock). A writer that dies in between loses the
// waiting chunks as one that died before storing them.
struct FileId {
    // Identifies one state of a message file. A save writes a new file and renames it into place,
    // which normally shows as another inode or change time even when the size is the same.
    uint64_t device = 0, inode = 0, size = 0, modified = 0, changed = 0;
    bool operator==(const FileId&) const = default;
};

// False when the file cannot be examined, most often because it was removed; `out` is then left
// alone. Both times are kept to the nanosecond, so that two writes within one second can still be
// told apart.
bool fileIdOf(const std::string& path, FileId& out) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    auto ns = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
    };
    out = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
    return true;
}

// Holds one message per process, so work that alternates between two messages reads a file at each
// switch. `file` describes the file as it was when `message` last agreed with it, and the chunks
// flagged in `waiting` are the only difference allowed between the two.
struct KeptMessage {
    bool valid = false;
    std::string root, owner, id;
    FileId file;
    Message message;
    std::array<bool, kMaxBodyParts> waiting{};   // parts with chunks not yet written
    // The owner is compared by its name key because callers may spell the same mailbox differently
    // from one chunk to the next; a plain comparison would read the file again each time.
    bool holds(const std::string& r, std::string_view o, std::string_view i) const {
        return valid && id == i && root == r && nameKey(owner) == nameKey(o);
    }
    bool dirty() const { return valid && std::find(waiting.begin(), waiting.end(), true) != waiting.end(); }
    std::string path() const { return mailboxDir(root, owner) + "/m/" + id; }
};
KeptMessage gKept;
// Set by storePart before it takes the root's lock and read by settleKeptMessage. Without it the
// lock taken for each chunk would write the message gathered so far, which is the cost the kept
// message is there to avoid.
bool gInChunkStore = false;     // a chunk store runs: its own lock does not write the kept message

// Writes the kept message's waiting chunks; the caller holds its root's
// lock. When the file changed since it was kept, the parts stored here go
// into the message as the file now holds it; a message removed meanwhile
// stays removed, and a damaged file is not written over.
Result writeKept() {
    if (!gKept.dirty()) return kOk;
    const std::string path = gKept.path();
    FileId now;
    // There is no file to write to, so the waiting chunks are dropped and the call still succeeds.
    // Saving here would bring back a message that somebody deleted.
    if (!fileIdOf(path, now)) {
        gKept = KeptMessage{};
        return kOk;
    }
    // Another process wrote the message in between. Its version becomes the base and only the
    // parts flagged as waiting are laid over it, so its changes to fields, recipients and other
    // parts survive. A flagged part replaces the file's part as a whole.
    if (!(now == gKept.file)) {
        Message current;
        // The kept message is forgotten before the error is returned; if it stayed dirty, the next
        // lock would meet the same unreadable file and fail again.
        if (Result r = loadMessage(gKept.root, gKept.owner, gKept.id, current)) {
            gKept = KeptMessage{};
            return r;
        }
        for (size_t p = 0; p < kMaxBodyParts; ++p)
            if (gKept.waiting[p]) current.parts[p] = std::move(gKept.message.parts[p]);
        gKept.message = std::move(current);
    }
    gKept.waiting.fill(false);
    Result r = saveMessage(gKept.root, gKept.owner, gKept.message);
    // The save gives the file a new identity, so it has to be taken again, or the next chunk would
    // find the kept message out of date and read the file anew. After a failed save the message is
    // forgotten, along with its unwritten chunks, and the error tells the caller so.
    if (r != kOk || !fileIdOf(path, gKept.file)) gKept = KeptMessage{};
    return r;
}

// The message by folder and id, as findMessage finds it, served from the
// kept message while its file is unchanged; a message read is kept.
Result keptMessage(const std::string& root, std::string_view owner, std::string_view folder,
                   std::string_view id, Message*& out) {
    // The pointer handed back leads into gKept. It is good only until something replaces the kept
    // message and only while the caller holds the root's lock. A caller that changes the message
    // through it must flag the part in `waiting`, as storePart does.
    out = nullptr;
    FileId now;
    if (!gKept.holds(root, owner, id) || !fileIdOf(gKept.path(), now) || !(now == gKept.file)) {
        // Another message's waiting chunks, or this one's changed behind us.
        if (Result r = writeKept()) return r;
        // Loaded into a local first, so a message that cannot be read leaves the earlier kept one
        // in place. By this point writeKept has already stored or settled whatever was waiting, so
        // replacing it loses nothing.
        Message m;
        if (Result r = loadMessage(root, owner, id, m)) return r;
        gKept = KeptMessage{};
        gKept.root = root;
        gKept.owner = std::string(owner);
        gKept.id = std::string(id);
        gKept.message = std::move(m);
        // path() is built from root, owner and id, so these have to be set before the identity is
        // taken. A file that cannot be examined leaves the kept message invalid, and the next call
        // starts over.
        gKept.valid = fileIdOf(gKept.path(), gKept.file);
        if (!gKept.valid) return kNotFound;
    }
    // Tested on each call, also when the message came from memory, because the caller may name
    // another folder than last time. The message stays kept when the folder is wrong.
    if (!gKept.message.draft && !sameText(gKept.message.folder, folder)) return kNotFound;
    out = &gKept.message;
    return kOk;
}

// The lock of another root than the one a call holds, for writing the kept
// message there.
class OtherRootLock {
public:
    // Waits until the lock is free and tries again when a signal interrupts the wait. The lock
    // file is not created when it is missing: held() is then false, and settleKeptMessage gives
    // the chunks up.
    explicit OtherRootLock(const std::string& root) {
        fd_ = ::open((root + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
            }
    }
    ~OtherRootLock() {
        // Closing the descriptor releases the flock, so there is no separate unlock.
        if (fd_ >= 0) ::close(fd_);
    }
    OtherRootLock(const OtherRootLock&) = delete;
    OtherRootLock& operator=(const OtherRootLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The service's time text of a message: the server's wall time, as in
// "Wednesday, March 4, 2026 at 10:15:00" (zone minutes are west of UTC).
std::string formatTime(uint32_t seconds, const std::map<std::string, std::string>& cfg) {
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    NetTime t = netTime(seconds, cfg);
    // The zone counts minutes west of UTC, so it is subtracted: with 300, a message of 15:15 UTC
    // shows as 10:15. The shifted value then goes through gmtime_r, which keeps the result
    // independent of this process's own time zone. The day and month names are spelled out above
    // for the same reason with regard to the locale.
    std::time_t local = static_cast<std::time_t>(seconds) - static_cast<std::time_t>(t.zoneMinutes) * 60;
    std::tm tm{};
    gmtime_r(&local, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, %s %d, %04d at %02d:%02d:%02d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void sessionEnd(const std::string& root, Session& s) {
    // Envelopes never stored do not outlive the session.
    for (auto& id : s.open)
        for (const std::string& owner : {s.login, s.mailbox}) {
            // `open` also holds filed messages that were merely looked at, so the draft test is
            // what keeps them from being deleted. When login and mailbox are the same, the second
            // round finds nothing more to delete.
            Message m;
            if (loadMessage(root, owner, id, m) == kOk && m.draft) deleteMessage(root, owner, id);
        }
    // Comes last, since the loop above walks s.open and reads s.login and s.mailbox. This also
    // frees the slot for the next startSession.
    s = Session{};
}

}  // namespace

namespace detail {

Result settleKeptMessage(const std::string& root) {
    // Without waiting chunks nothing needs writing, even if the message is kept for reading.
    // During a chunk store the waiting chunks are left to keptMessage, which writes them if the
    // store turns out to be for a different message.
    if (gInChunkStore || !gKept.dirty()) return kOk;
    if (gKept.root == root) return writeKept();
    // The waiting chunks belong to a root other than the one being locked, so that root's lock is
    // taken for the length of the write, in addition to the caller's own. If it cannot be had, the
    // chunks are dropped and kRootDamaged is returned.
    OtherRootLock other(gKept.root);
    if (!other.held()) {
        gKept = KeptMessage{};
        return kRootDamaged;
    }
    return writeKept();
}

}  // namespace detail

void resetProcessState() {
    // A fresh process holds no kept message (a forked child must not write
    // its parent's waiting chunks).
    gKept = KeptMessage{};
    // The slots are cleared without sessionEnd, so drafts that were held open stay in the root.
    for (auto& s : gSessions) s = Session{};
    resetClientState();
    resetCallCounts();
}

// ---------------------------------------------------------------- delivery

// A recipient name with its quoted name part unquoted: "Doe, Jane"@G@O
// names the user Doe, Jane@G@O.
static std::string unquotedName(std::string_view name) {
    // A name without an opening quote, or without a closing one, is returned unchanged. Directory
    // names are stored without quotes, so deliver calls this before it looks a recipient up.
    if (name.empty() || name[0] != '"') return std::string(name);
    size_t close = name.find('"', 1);
    if (close == std::string_view::npos) return std::string(name);
    return std::string(name.substr(1, close - 1)) + std::string(name.substr(close + 1));
}

// The part list of a message whose only part is its plain text.
static BodyPartInfo textPartInfo() {
    BodyPartInfo p{};
    p[0] = 1;
    p[2] = '2';
    return p;
}

namespace {

// A recipient's copy of a sent message, as delivered into "General".
Message deliveredCopy(const Message& msg, const std::string& id, uint32_t t) {
    // Starts from the whole message, so fields, parts and the part list go along, and then resets
    // what belongs to the recipient's side. Kind '1' and state "1" make the copy new and unread,
    // whatever the sender's own message was marked as.
    Message c = msg;
    c.id = id;
    c.folder = kGeneral;
    c.draft = false;
    c.import = false;
    c.kind = '1';
    c.msgClass = 'M';
    c.arrived = t;
    c.setField("-0S000E", '0', "1");
    // Blind copies name no one in the copies that are delivered.
    c.recipients.erase(std::remove_if(c.recipients.begin(), c.recipients.end(),
                                      [](auto& r) { return r.first == 3; }),
                       c.recipients.end());
    return c;
}

const char kDeliveryFile[] = "/delivery";
const char kSubmissionsFile[] = "/submitted";

struct Submission {
    std::string key, id;
    char state = '0';                   // '0' recorded, '1' sent
};
// saveSubmissions keeps the newest 64 records of a mailbox. A key older than that is forgotten,
// and PkoFindMailSubmission then answers kNotFound for it.
constexpr size_t kMaxSubmissions = 64;

// The records of a mailbox's submissions ("submitted": tab-separated lines
// KEY ID STATE, oldest first). A line that does not read so is dropped.
std::vector<Submission> loadSubmissions(const std::string& root, std::string_view owner) {
    // A missing file and one that cannot be read both give an empty list, so a lookup then finds
    // no record.
    std::vector<Submission> out;
    std::string text;
    bool exists = false;
    if (readFile(mailboxDir(root, owner) + kSubmissionsFile, text, exists) != kOk || !exists) return out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline is still read.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // A line must have two tabs and exactly one character after the second. For "k1", tab,
        // "0A", tab, "1" the tabs are at 2 and 5 and the line is 7 long, so b + 2 matches. With no
        // first tab, b takes over npos from a, and the line is dropped by the same test.
        const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos || b + 2 != line.size()) continue;
        Submission sub{line.substr(0, a), line.substr(a + 1, b - a - 1), line[b + 1]};
        if (sub.key.empty() || sub.id.empty() || (sub.state != '0' && sub.state != '1')) continue;
        out.push_back(std::move(sub));
    }
    return out;
}

Result saveSubmissions(const std::string& root, std::string_view owner, std::vector<Submission> subs) {
    // New records are added at the end, so the surplus is taken from the front: with 65 records
    // the first one goes.
    if (subs.size() > kMaxSubmissions) subs.erase(subs.begin(), subs.end() - kMaxSubmissions);
    std::string text;
    for (auto& sub : subs) text += sub.key + "\t" + sub.id + "\t" + sub.state + "\n";
    return writeFileAtomic(mailboxDir(root, owner) + kSubmissionsFile, text);
}

// The submission whose envelope was `id` has gone out.
Result markSubmissionSent(const std::string& root, std::string_view owner, std::string_view id) {
    // Records are found by the envelope's id, since a delivery record does not carry the
    // submission's key. The file is written only when a state really changes, so applying a
    // delivery a second time costs no write here.
    std::vector<Submission> subs = loadSubmissions(root, owner);
    bool changed = false;
    for (auto& sub : subs)
        if (sub.id == id && sub.state != '1') {
            sub.state = '1';
            changed = true;
        }
    if (!changed) return kOk;
    return saveSubmissions(root, owner, std::move(subs));
}

// Files every copy of a recorded delivery that is not filed yet, writes the
// sent message back, marks its submission sent and ends the record. Each
// step finds what an earlier try did, so the record may be applied again
// after any stop.
Result applyDelivery(const std::string& root, const DeliveryRecord& d) {
    // The ids were fixed when the record was written, and createMessageAs files a message under
    // exactly that id. On a second run a copy that is already there is recognised instead of being
    // filed twice.
    for (auto& [owner, id] : d.copies) {
        if (!mailboxExists(root, owner))
            if (Result r = createMailbox(root, owner)) return r;
        if (Result r = createMessageAs(root, owner, deliveredCopy(d.message, id, d.arrived))) return r;
        markChanged(root, owner);
    }
    // A sender whose mailbox has gone in the meantime gets no report; the delivery itself is not
    // held up by that.
    if (!d.reportOwner.empty() && mailboxExists(root, d.reportOwner)) {
        if (Result r = createMessageAs(root, d.reportOwner, d.report)) return r;
        markChanged(root, d.reportOwner);
    }
    if (!d.keepOwner.empty()) {
        // The sent message goes back before its submission is marked, so a submission marked as
        // sent implies that the stamped message has been stored.
        if (Result r = saveMessage(root, d.keepOwner, d.message)) return r;
        if (Result r = markSubmissionSent(root, d.keepOwner, d.message.id)) return r;
    }
    // The record is removed last. Any earlier return leaves it in place, and the next call that
    // takes the root's lock goes through the steps again.
    return removeFile(root + kDeliveryFile);
}

}  // namespace

namespace detail {

Result finishDelivery(const std::string& root) {
    const std::string path = root + kDeliveryFile;
    std::string text;
    bool exists = false;
    if (Result r = readFile(path, text, exists)) return r;
    if (!exists) return kOk;
    DeliveryRecord d;
    if (!decodeDelivery(text, d)) {
        // Never written so by the service (it is replaced whole): kept aside
        // for a look, and the network goes on.
        noteDamage(path, "damaged delivery record; kept as delivery.bad");
        // Moving the record away lets later calls go on; left in place it would be met again at
        // each lock. A rename replaces its target, so only the latest damaged record is kept.
        if (::rename(path.c_str(), (path + ".bad").c_str()) != 0) return kRootDamaged;
        return kOk;
    }
    return applyDelivery(root, d);
}

// Works in three stages: the recipients are expanded into distinct users and unknown names, then
// the stamped message, the ids of its copies and a possible report are written as one record, and
// finally applyDelivery files them. The caller's `msg` is stamped in place. Failures before the
// record is written leave no copy filed.
Result deliver(const std::string& root, const std::string& sender, Message& msg,
               std::vector<std::string>* outIds, const std::string& keepOwner) {
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    auto cfg = readConfig(root);
    std::vector<std::string> users;
    std::set<std::string> seenUsers, seenLists;
    std::vector<std::string> unknown;
    // A name is tried as a nickname, then as a list, then as a user, so a nickname hides a user of
    // the same name. The depth limit ends nicknames that point at each other, and seenLists ends
    // lists that contain one another. A user reached by several ways is added once, in the
    // directory's spelling.
    std::function<void(const std::string&, int)> expand = [&](const std::string& name, int depth) {
        if (depth > 16) return;
        if (const auto* n = dir.findNick(name)) { expand(n->target, depth + 1); return; }
        if (const auto* l = dir.findList(name)) {
            if (!seenLists.insert(nameKey(l->name)).second) return;   // a list met twice
            for (auto& mbr : l->members) expand(mbr, depth + 1);
            return;
        }
        if (const auto* u = dir.findUser(name)) {
            if (seenUsers.insert(nameKey(u->name)).second) users.push_back(u->name);
            return;
        }
        for (auto& x : unknown) if (nameKey(x) == nameKey(name)) return;
        unknown.push_back(name);
    };
    const std::string gateway = configText(cfg, "gateway", "");
    auto noteUnknown = [&](const std::string& name) {
        for (auto& x : unknown) if (nameKey(x) == nameKey(name)) return;
        unknown.push_back(name);
    };
    // Recipients of all three kinds are expanded alike; the kind matters only for what the copies
    // and the report show. Several addresses behind the gateway lead to the same gateway user, who
    // still gets one copy.
    for (auto& [k, n] : msg.recipients) {
        // A name with a bracketed suffix is an address behind a gateway: it
        // reaches the gateway's user, and nobody when there is no gateway.
        if (n.find('[') != std::string::npos) {
            if (gateway.empty()) noteUnknown(n);
            else expand(gateway, 0);
            continue;
        }
        expand(unquotedName(n), 0);
    }
    // Neither a user nor an unknown name came out, for example when there are no recipients or
    // just an empty list. With unknown names alone the delivery goes on, since the sender is to
    // get a report.
    if (users.empty() && unknown.empty()) return kBadRecipient;

    uint32_t t = now();
    std::string stamp = sender + std::string(1, '\0');
    // Overwrites whatever sender the envelope was stored with, so a recipient sees the
    // authenticated user. A date that is already set is kept, and only a message without one gets
    // the current time.
    msg.setField("-6S0203", '6', stamp);
    if (!msg.field("+BS0204")) msg.setField("+BS0204", 'B', encodeNetTime(stampTime(t, cfg)));
    // Both sender forms of the classic envelope name the authenticated
    // sender: a reader takes the second one first when it is set.
    if (msg.classic) {
        // Offset 0 holds 64 bytes and offset 64 holds 80, the same places PkoStoreMailEnvelope
        // reads the sender from. putText shortens a longer name to fit and ends it with a NUL.
        putText(msg.classic->data(), 64, sender);
        putText(msg.classic->data() + 64, 80, sender);
    }

    // Every copy's id is taken and the whole delivery recorded before the
    // first copy is filed: a delivery that stops half way is finished by
    // the next call (finishDelivery), so each recipient gets the message
    // once, and all of them do.
    DeliveryRecord d;
    d.keepOwner = keepOwner;
    d.arrived = t;
    for (auto& u : users) d.copies.emplace_back(u, newMessageId(root));
    if (!unknown.empty() && mailboxExists(root, sender)) {
        Message n;
        n.id = newMessageId(root);
        n.folder = kGeneral;
        n.draft = false;
        n.kind = '1';
        n.msgClass = 'U';
        n.arrived = t;
        std::string subject;
        if (const Field* f = msg.field("+8S0001")) subject = bare(f->value);
        n.setField("-6S0203", '6', std::string("Mail Service") + '\0');
        // The prefix is 15 characters long, so with 48 of the subject the text is at most 63 bytes
        // plus its NUL, which just fills the 64-byte subject field of the classic envelope. The
        // '\0' must be a char: the literal "\0" would append nothing.
        n.setField("+8S0001", '8', "Undeliverable: " + subject.substr(0, 48) + '\0');
        n.setField("+BS0204", 'B', encodeNetTime(stampTime(t, cfg)));
        n.setField("-0S000E", '0', "1");
        n.setField("+0S0007", '0', "U");
        n.recipients.emplace_back(1, sender);
        // The report in both layouts a reader parses: the text part (To,
        // Cc and Subject of the reported message, a line per unknown name)
        // and the status text.
        const std::string code = std::to_string(configNumber(cfg, "undelivered-status", 3042));
        std::string cc;
        for (auto& [k, r] : msg.recipients)
            if (k == 2) cc += (cc.empty() ? "" : ", ") + r;
        std::string part = "To: " + sender + "\nCc: " + cc + "\nSubject: " + subject + "\n";
        n.statusText = "MSGID: " + msg.id + "\nMSGTYPE: 1\n";
        for (auto& x : unknown) {
            // With the default status an unknown name Nobody@G@O gives a line of a tab followed by
            // "PKM3042: Nobody@G@O". The same code goes into the status text, so the two layouts
            // agree on the reason.
            part += "\tPKM" + code + ": " + x + "\n";
            n.statusText += "RECIPIENT:\nNAME: " + x + "\nSTATUS: " + code + "\nRECIPIENT:\n";
        }
        n.parts[0] = part + '\0';
        n.partList.push_back(textPartInfo());
        // Encoded after the sender and date were stamped, so the message that PkoDetachMailUndeliv
        // or PkoRecoverMailUndeliv takes out of the report later carries them too. It is the
        // sender's version, with the blind recipients still in it.
        n.original = encodeMessage(msg);
        d.reportOwner = sender;
        d.report = std::move(n);
    }
    d.message = msg;
    // From here on the delivery counts as accepted. If this write fails, nothing has been filed
    // and the ids taken are merely skipped. If applyDelivery fails afterwards, the caller gets the
    // error, but the record remains and a later call completes the delivery, so sending again
    // could deliver twice.
    if (Result r = writeFileAtomic(root + kDeliveryFile, encodeDelivery(d))) return r;
    if (Result r = applyDelivery(root, d)) return r;
    // The ids come in the order in which the users were expanded, with the report's id last when
    // there is one.
    if (outIds) {
        for (auto& c : d.copies) outIds->push_back(c.second);
        if (!d.reportOwner.empty()) outIds->push_back(d.report.id);
    }
    return kOk;
}

}  // namespace detail

// ---------------------------------------------------------------- sessions

static Result startSession(std::string_view user, std::string_view mailbox, uint16_t& outRevision,
                           uint16_t& outSession, std::array<uint8_t, 4>* stamp, const char* call,
                           std::array<uint8_t, 4>* previous = nullptr) {
    PKO_MAIL_CALL(call);
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    // The directory lookup ignores the caller's spelling, and the session then uses the
    // directory's own spelling of the name as its login.
    if (!nameIsClean(user) || !dir.findUser(user)) return 3083;
    // The mailbox name is checked for its form only. The session starts on the login's own mailbox
    // in any case, and PkoChangeMailboxSession or PkoShareMailSession turn it to another one.
    if (mailbox.empty() || !nameIsClean(mailbox)) return kBadArgument;
    std::string login = dir.findUser(user)->name;
    // The slot is only chosen here and marked as used at the very end, so an error in between
    // leaves no half-started session behind.
    size_t slot = 0;
    while (slot < kMaxSessions && gSessions[slot].used) ++slot;
    if (slot == kMaxSessions) return kTooMany;
    if (!mailboxExists(root, login))
        if (Result r = createMailbox(root, login)) return r;
    auto cfg = readConfig(root);
    if (stamp) {
        // The session stamp counts the user's sessions; it is kept in the
        // root so that it outlives the session and the process.
        std::string text;
        bool exists;
        readFile(mailboxDir(root, login) + "/stamp", text, exists);
        // A missing or empty file reads as 0, so the first start gets 1 and a previous mark of 0.
        // The new number is written before the session exists; a start that fails later would
        // leave a gap, but no number is handed out twice.
        uint32_t n = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)) + 1;
        if (Result r = writeFileAtomic(mailboxDir(root, login) + "/stamp", std::to_string(n) + "\n")) return r;
        // The lowest byte comes first: session number 300 is stored as 0x2C 0x01 0x00 0x00.
        for (int i = 0; i < 4; ++i) (*stamp)[i] = static_cast<uint8_t>(n >> (8 * i));
        // The mark of the previous newer-style start (0 for the first), so
        // that a caller can tell whether another session came in between.
        if (previous)
            for (int i = 0; i < 4; ++i) (*previous)[i] = static_cast<uint8_t>((n - 1) >> (8 * i));
    }
    Session& s = gSessions[slot];
    s = Session{};
    s.used = true;
    s.login = login;
    s.mailbox = login;
    outSession = static_cast<uint16_t>(slot + 1);
    outRevision = static_cast<uint16_t>(configNumber(cfg, "mail-revision", 9));
    return kOk;
}

Result PkoStartMailSession(std::string_view user, std::string_view mailbox, uint16_t& outRevision,
                           uint16_t& outSession) {
    return startSession(user, mailbox, outRevision, outSession, nullptr, "PkoStartMailSession");
}

// `area` receives the mark of the previous start and `outStamp` the new one. A caller that kept
// its last stamp compares it with `area`: if they differ, another session of this kind was started
// in between.
Result PkoStartMailSession2(std::string_view user, std::string_view mailbox, uint16_t& outRevision,
                            uint16_t& outSession, std::array<uint8_t, 4>& area,
                            std::array<uint8_t, 4>& outStamp) {
    return startSession(user, mailbox, outRevision, outSession, &outStamp, "PkoStartMailSession2", &area);
}

// Does not go through useSession, so a lost session can still be ended and its slot freed, and the
// fault rules do not apply here. The root's lock is needed because drafts may be deleted.
Result PkoEndMailSession(uint16_t session) {
    noteCall("PkoEndMailSession");
    RootLock lock;
    if (lock.status() != kOk) return lock.status();
    if (session == 0 || session > kMaxSessions || !gSessions[session - 1].used) return kBadSession;
    sessionEnd(lock.root(), gSessions[session - 1]);
    return kOk;
}

// Leaves `lock`, `root` and `s` in the scope of the calling function, so the root stays locked
// until that function returns. Output arguments are cleared before this macro because it may
// return at once.
#define PKO_SESSION(callName, handle)                                \
    PKO_MAIL_CALL(callName);                                         \
    Session* s = nullptr;                                            \
    if (Result r_ = useSession(root, handle, s)) return r_;

// Needs `root` and `s` from PKO_SESSION, so it has to come after it. Calls that take no user name
// check access through openEnvelope or work on the login's own mailbox.
#define PKO_USER(user)                                               \
    if (Result r_ = checkUser(root, *s, user)) return r_;

// ---------------------------------------------------------------- folders

static bool folderNameOk(std::string_view n) {
    // Counts bytes, not characters. Control characters are refused, and bytes above 127 are
    // allowed.
    if (n.empty() || n.size() > kFolderMax) return false;
    for (unsigned char c : n) if (c < 0x20 || c == 0x7f) return false;
    return true;
}

Result PkoCreateMailFolder(uint16_t session, std::string_view user, std::string_view folder) {
    PKO_SESSION("PkoCreateMailFolder", session);
    PKO_USER(user);
    if (!folderNameOk(folder)) return kBadArgument;
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, user, f)) return r;
    // "Work" and "WORK" are the same folder, since lookups ignore case. The limit on the number of
    // folders is tested after this, so a full mailbox still answers kFolderExists for a name it
    // has.
    for (auto& x : f) if (sameText(x.shortName, folder)) return kFolderExists;
    if (f.size() >= kMaxFolders) return kTooMany;
    f.push_back({std::string(folder), std::string(folder)});
    return saveFolders(root, user, f);
}

Result PkoDeleteMailFolder(uint16_t session, std::string_view user, std::string_view folder) {
    PKO_SESSION("PkoDeleteMailFolder", session);
    PKO_USER(user);
    // These two are refused because other code files messages into them by their fixed names:
    // deliveries go to "General" and deleted messages to the wastebasket.
    if (sameText(folder, kGeneral) || sameText(folder, kWastebasket)) return kBadArgument;
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, user, f)) return r;
    auto it = std::find_if(f.begin(), f.end(), [&](auto& x) { return sameText(x.shortName, folder); });
    if (it == f.end()) return kNoFolder;
    // The folder's messages go to the wastebasket rather than being lost.
    IndexBatch batch(root, user);
    // The messages are moved before the folder is taken off the list. If a save fails half way,
    // the folder still exists with the rest in it and the call can be repeated; the other order
    // would leave messages in a folder that nobody can list.
    for (auto& m : folderMessages(root, user, it->shortName)) {
        m.folder = kWastebasket;
        if (Result r = saveMessage(root, user, m)) return r;
    }
    f.erase(it);
    return saveFolders(root, user, f);
}

Result PkoRenameMailFolder(uint16_t session, std::string_view user, std::string_view oldName,
                           std::string_view newName) {
    PKO_SESSION("PkoRenameMailFolder", session);
    PKO_USER(user);
    if (!folderNameOk(newName)) return kBadArgument;
    if (sameText(oldName, kGeneral) || sameText(oldName, kWastebasket)) return kBadArgument;
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, user, f)) return r;
    auto it = std::find_if(f.begin(), f.end(), [&](auto& x) { return sameText(x.shortName, oldName); });
    if (it == f.end()) return kNoFolder;
    // The folder's own record is left out of the comparison, so a change of case alone, such as
    // "work" to "Work", is possible.
    for (auto& x : f)
        if (&x != &*it && sameText(x.shortName, newName)) return kFolderExists;
    IndexBatch batch(root, user);
    for (auto& m : folderMessages(root, user, it->shortName)) {
        m.folder = std::string(newName);
        if (Result r = saveMessage(root, user, m)) return r;
    }
    // The long name follows the short one only while the two are the same, as they are after
    // PkoCreateMailFolder. A long name set by PkoSetMailFolderName stays.
    if (it->longName == it->shortName) it->longName = std::string(newName);
    it->shortName = std::string(newName);
    return saveFolders(root, user, f);
}

// Serves both public listing calls, which differ only in the name under which they are counted and
// matched by fault rules. The counts come from the index, so no message file is opened for them. A
// start past the end gives an empty page with the total still filled in.
static Result listFolders(const char* call, uint16_t session, std::string_view user, std::vector<FolderEntry>& out,
                          uint16_t start, uint16_t maxCount, uint16_t& outCount, uint16_t& outTotal) {
    out.clear();
    outCount = outTotal = 0;
    PKO_SESSION(call, session);
    PKO_USER(user);
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, user, f)) return r;
    MailIndex idx;
    if (Result r = loadIndex(root, user, idx)) return r;
    outTotal = static_cast<uint16_t>(f.size());
    for (size_t i = start; i < f.size() && out.size() < maxCount; ++i) {
        FolderEntry e{f[i].shortName, f[i].longName, 0, 0};
        if (const auto* v = indexFolder(idx, f[i].shortName))
            for (const IndexEntry& x : *v) {
                ++e.messages;
                if (x.unread()) ++e.unread;
            }
        out.push_back(e);
    }
    outCount = static_cast<uint16_t>(out.size());
    return kOk;
}

Result PkoListMailFolders(uint16_t session, std::string_view user, std::vector<FolderEntry>& out,
                          uint16_t start, uint16_t maxCount, uint16_t& outCount, uint16_t& outTotal) {
    return listFolders("PkoListMailFolders", session, user, out, start, maxCount, outCount, outTotal);
}

Result PkoGetMailFolders(uint16_t session, std::string_view user, std::vector<FolderEntry>& out,
                         uint16_t start, uint16_t maxCount, uint16_t& outCount, uint16_t& outTotal) {
    return listFolders("PkoGetMailFolders", session, user, out, start, maxCount, outCount, outTotal);
}

Result PkoSetMailFolderName(uint16_t session, std::string_view user, std::string_view shortName,
                            std::string_view longName) {
    PKO_SESSION("PkoSetMailFolderName", session);
    PKO_USER(user);
    if (longName.empty() || longName.size() > 255) return kBadArgument;
    // The same characters are refused as in a short name, but up to 255 bytes are allowed.
    // Messages refer to a folder by its short name, so a new long name needs no change to any
    // message.
    for (unsigned char c : longName) if (c < 0x20 || c == 0x7f) return kBadArgument;
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, user, f)) return r;
    for (auto& x : f)
        if (sameText(x.shortName, shortName)) {
            x.longName = std::string(longName);
            return saveFolders(root, user, f);
        }
    return kNoFolder;
}

// ---------------------------------------------------------------- envelopes

Result PkoInitNewMailEnvelope(uint16_t session, std::string& outId) {
    outId.clear();
    PKO_SESSION("PkoInitNewMailEnvelope", session);
    Message m = newDraft(root, false);
    // The draft is made in the login's own mailbox, also when the session has switched to another
    // one. createMessage may give it a different id, so the id is read only after this.
    if (Result r = createMessage(root, s->login, m)) return r;
    s->open.insert(m.id);
    outId = m.id;
    return kOk;
}

Result PkoInitImportMailEnvelope(uint16_t session, std::string& id, int32_t flag) {
    PKO_SESSION("PkoInitImportMailEnvelope", session);
    if (Result r = checkUser(root, *s, s->mailbox)) return r;
    Message existing;
    // With flag 0 an id that still loads is taken up again, and no new envelope is made. With an
    // empty or unknown id, or any other flag, a new draft follows, and `id` is overwritten with
    // its id.
    if (flag == 0 && !id.empty() && loadMessage(root, s->mailbox, id, existing) == kOk) {
        s->open.insert(existing.id);      // held open again after a reconnect
        return kOk;
    }
    // A nonzero flag marks the draft as an import, which PkoStoreNewMailEnvelope looks at when it
    // files the message.
    Message m = newDraft(root, flag != 0);
    if (Result r = createMessage(root, s->mailbox, m)) return r;
    s->open.insert(m.id);
    id = m.id;
    return kOk;
}

// Begins with the stored classic record, if there is one, and lays the current fields over it, so
// changes made through PkoSetMailEnvelopeFields show in the old form too. The record is zeroed
// first, so a message that never had one still gives defined bytes.
static ClassicEnvelope classicOf(const Message& m) {
    ClassicEnvelope e{};
    if (m.classic) e = *m.classic;
    std::string v;
    uint8_t t;
    if (fieldValue(m, "-6S0203", 1, v, t)) putText(e.data(), 64, bare(v));
    if (fieldValue(m, "+8S0001", 1, v, t)) putText(e.data() + 128, 64, bare(v));
    // A byte other than 'Y', including the zero of a record that was never stored, is given out as
    // 'N'.
    if (e[449] != 'Y') e[449] = 'N';
    NetTime sent;
    if (const Field* f = m.field("+BS0204")) sent = decodeNetTime(f->value);
    else sent.seconds = m.arrived;
    std::string tm = encodeNetTime(sent);
    std::memcpy(e.data() + 963, tm.data(), tm.size());
    putText(e.data() + 984, 14, m.id);
    return e;
}

Result PkoGetMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                          std::string_view id, ClassicEnvelope& out) {
    PKO_SESSION("PkoGetMailEnvelope", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    out = classicOf(m);
    s->open.insert(m.id);
    return kOk;
}

// Files a draft into a folder when its envelope is stored.
static Result fileDraft(const std::string& root, std::string_view user, std::string_view folder, Message& m) {
    // Filing happens once: for a message that is already filed this does nothing, and the folder
    // passed in is not used. It changes the message in memory only, so the caller must save it.
    // `arrived` becomes the time of filing, while a date set earlier is kept.
    if (!m.draft) return kOk;
    std::string canonical;
    if (Result r = folderExists(root, user, folder, &canonical)) return r;
    m.folder = canonical;
    m.draft = false;
    m.arrived = now();
    if (!m.field("+BS0204")) m.setField("+BS0204", 'B', encodeNetTime(stampTime(m.arrived, readConfig(root))));
    markChanged(root, user);
    return kOk;
}

Result PkoStoreMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                            std::string_view id, const ClassicEnvelope& env) {
    PKO_SESSION("PkoStoreMailEnvelope", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    noLongerNew(m);
    m.classic = env;
    // The second sender field is read first and the one at offset 0 is used when it is empty. With
    // both empty, the message's sender field stays as it was. When the message is sent, deliver
    // puts the session's user in its place.
    std::string sender = cText(env.data() + 64, 80);
    if (sender.empty()) sender = cText(env.data(), 64);
    if (!sender.empty()) m.setField("-6S0203", '6', sender + '\0');
    m.setField("+8S0001", '8', cText(env.data() + 128, 64) + '\0');
    NetTime t = decodeNetTime(std::string_view(reinterpret_cast<const char*>(env.data() + 963), 10));
    // A time of zero means that the caller gave none. The date must be set before fileDraft runs,
    // because fileDraft stamps the current time on a message that still has no date.
    if (t.seconds != 0) m.setField("+BS0204", 'B', encodeNetTime(t));
    if (Result r = fileDraft(root, user, folder, m)) return r;
    return saveMessage(root, user, m);
}

Result PkoStoreNewMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                               std::string& id, uint16_t& /*flag*/) {
    PKO_SESSION("PkoStoreNewMailEnvelope", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    // Has to be read before fileDraft, which clears the draft mark.
    bool wasImport = m.draft && m.import;
    noLongerNew(m);
    if (Result r = fileDraft(root, user, folder, m)) return r;
    if (wasImport && configNumber(readConfig(root), "import-renames", 0) != 0) {
        // The service names an imported message anew when it files it.
        std::string old = m.id;
        m.id = newMessageId(root);
        // The new file is made before the old one is deleted, so a failure leaves the message
        // under its old id. The held id is exchanged and `id` is handed back, because the old one
        // no longer loads.
        if (Result r = createMessage(root, user, m)) return r;
        deleteMessage(root, user, old);
        s->open.erase(old);
        s->open.insert(m.id);
        id = m.id;
        return kOk;
    }
    return saveMessage(root, user, m);
}

Result PkoReleaseMailEnvelope(uint16_t session, std::string_view id) {
    PKO_SESSION("PkoReleaseMailEnvelope", session);
    // Only an envelope this session holds open can be released. Releasing a filed message just
    // forgets that it was held; the file is deleted only if it is still a draft.
    auto it = s->open.find(std::string(id));
    if (it == s->open.end()) return kNotFound;
    s->open.erase(it);
    Message m;
    // An envelope given up before it was stored leaves nothing behind.
    for (const std::string& owner : {s->login, s->mailbox})
        if (loadMessage(root, owner, id, m) == kOk && m.draft) deleteMessage(root, owner, id);
    return kOk;
}

Result PkoGetMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                std::string_view id, std::vector<EnvelopeField>& fields,
                                uint16_t count, uint16_t& outWord) {
    outWord = 0;
    PKO_SESSION("PkoGetMailEnvelopeFields", session);
    PKO_USER(user);
    if (count > fields.size()) return kBadArgument;
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    s->open.insert(m.id);
    // A missing field does not fail the call: its record gets result 1 and an empty value, and
    // outWord counts such records. The type of a missing field is left as the caller passed it.
    for (uint16_t i = 0; i < count; ++i) {
        EnvelopeField& f = fields[i];
        std::string v;
        uint8_t t = 0;
        if (fieldValue(m, f.ident, f.index, v, t)) {
            f.value = v;
            f.type = t;
            f.result = 0;
        } else {
            f.value.clear();
            f.result = 1;
            ++outWord;
        }
    }
    return kOk;
}

static bool fieldIdentOk(std::string_view ident) {
    if (ident.empty() || ident.size() > 31) return false;
    for (unsigned char c : ident) if (c < 0x20 || c == 0x7f) return false;
    return true;
}

Result PkoSetMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                std::string& id, const std::vector<EnvelopeField>& fields,
                                uint16_t count, uint16_t& outError) {
    outError = 0;
    PKO_SESSION("PkoSetMailEnvelopeFields", session);
    PKO_USER(user);
    if (count > fields.size()) return kBadArgument;
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    // All records are checked before any is applied: a refused call changes nothing.
    for (uint16_t i = 0; i < count; ++i) {
        const EnvelopeField& f = fields[i];
        // An identifier of at most 31 bytes, an index from 1, a value of at most 32760 bytes and
        // operation 0 (set) or 2 (remove) are accepted. A refusal is reported in outError while
        // the call itself returns kOk, so a caller has to look at both.
        if (!fieldIdentOk(f.ident) || f.index == 0 || f.value.size() > 32760 ||
            (f.operation != 0 && f.operation != 2)) {
            outError = kBadArgument;
            return kOk;
        }
    }
    for (uint16_t i = 0; i < count; ++i) {
        const EnvelopeField& f = fields[i];
        // Setting index 1 starts the field afresh, so values left from a longer earlier set do not
        // linger. The values of one field therefore have to come with index 1 first: a value
        // stored under index 2 before it would be cleared again.
        if (f.operation == 2 || f.index == 1) m.removeField(f.ident);
        if (f.operation != 2) m.setField(f.ident, f.type, f.value, f.index);
    }
    // The message file counts fields in 16 bits; far below that an envelope is full.
    if (m.fields.size() > kMaxFields) {
        outError = kTooMany;
        return kOk;
    }
    noLongerNew(m);
    s->open.insert(m.id);
    return saveMessage(root, user, m);
}

Result PkoListMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view id, std::vector<EnvelopeFieldEntry>& out,
                                 uint16_t start, uint16_t maxCount, uint16_t& outCount,
                                 uint16_t& outTotal) {
    out.clear();
    outCount = outTotal = 0;
    PKO_SESSION("PkoListMailEnvelopeFields", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    if (m.fields.empty()) return kNotFound;
    std::vector<EnvelopeFieldEntry> all;
    for (const Field& f : m.fields) {
        // Values that share an identifier are gathered into one entry, in the order in which the
        // identifiers first appear. Two values of 5 and 9 bytes give a count of 2 and a size of 9,
        // the largest. The type is that of the value with index 1 where there is one.
        auto it = std::find_if(all.begin(), all.end(), [&](const EnvelopeFieldEntry& e) { return e.ident == f.ident; });
        if (it == all.end()) {
            all.push_back({f.ident, f.type, 0, 0});
            it = all.end() - 1;
        }
        if (f.index == 1) it->type = f.type;
        ++it->count;
        it->size = std::max<uint32_t>(it->size, static_cast<uint32_t>(f.value.size()));
    }
    outTotal = static_cast<uint16_t>(all.size());
    for (size_t i = start; i < all.size() && out.size() < maxCount; ++i) out.push_back(all[i]);
    outCount = static_cast<uint16_t>(out.size());
    return kOk;
}

// ---------------------------------------------------------------- recipients

constexpr size_t kRecipientMax = 255;

// A recipient: a network name whose name part may stand in double quotes
// (it may then hold commas and blanks), optionally followed by a suffix
// in square brackets (an address behind a gateway), 255 characters at most.
static bool recipientNameOk(std::string_view full) {
    if (full.empty() || full.size() > kRecipientMax) return false;
    for (unsigned char c : full)
        if (c < 0x20 || c == 0x7f) return false;
    std::string_view name = full;
    // At most one bracketed suffix is allowed, and it must end the name. It is cut off together
    // with the blanks before it, and the rest is checked like any other name; a suffix with
    // nothing in front fails.
    if (size_t open = name.find('['); open != std::string_view::npos) {
        if (name.back() != ']' || name.find('[', open + 1) != std::string_view::npos ||
            name.find(']') != name.size() - 1)
            return false;
        name = name.substr(0, open);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    } else if (name.find(']') != std::string_view::npos) {
        return false;
    }
    std::string plain;
    if (!name.empty() && name[0] == '"') {
        size_t close = name.find('"', 1);
        if (close == std::string_view::npos || close == 1) return false;
        if (name.find('"', close + 1) != std::string_view::npos) return false;
        // The quoted part stands for one name part: keep it whole.
        plain = "x" + std::string(name.substr(close + 1));
    } else {
        if (name.find('"') != std::string_view::npos) return false;
        plain = std::string(name);
    }
    if (!nameIsClean(plain)) return false;
    std::string k = nameKey(plain);
    size_t parts = 1;
    for (char c : k) if (c == '@') ++parts;
    if (parts > 3) return false;
    size_t pos = 0;
    // The loop runs while pos is equal to the size as well, so that a trailing '@' is caught. For
    // "a@" the second round starts at 2, finds no further '@', and an end equal to the start means
    // an empty part.
    while (pos <= k.size()) {
        size_t at = k.find('@', pos);
        if (at == std::string::npos) at = k.size();
        if (at == pos) return false;                     // an empty part
        pos = at + 1;
    }
    return true;
}

// The envelope an id-only call means: in the user's own mailbox or in the
// one the session was changed to.
static Result openEnvelope(const std::string& root, Session& s, std::string_view id, Message& m,
                           std::string& owner) {
    // The login's mailbox is tried first. Only kNotFound leads on to the second mailbox; a damaged
    // file or a refused access ends the search, so an unreadable message is not mistaken for a
    // missing one. `owner` tells the caller which mailbox to save to.
    for (const std::string& o : {s.login, s.mailbox}) {
        if (Result r = checkUser(root, s, o)) return r;
        Result r = loadMessage(root, o, id, m);
        if (r == kOk) { owner = o; return kOk; }
        if (r != kNotFound) return r;
    }
    return kNotFound;
}

Result PkoStoreMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string_view name) {
    PKO_SESSION("PkoStoreMailRecipient", session);
    if (kind < 1 || kind > 3) return kBadArgument;
    if (!recipientNameOk(name)) return kBadRecipient;
    Message m;
    std::string owner;
    if (Result r = openEnvelope(root, *s, id, m, owner)) return r;
    // The same name may be stored more than once; deliver sorts out duplicates when the message is
    // sent. Whether the name exists is not checked until then either.
    if (m.recipients.size() >= 1000) return kTooMany;
    m.recipients.emplace_back(kind, std::string(name));
    return saveMessage(root, owner, m);
}

Result PkoGetMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string& outName,
                           uint16_t index) {
    outName.clear();
    PKO_SESSION("PkoGetMailRecipient", session);
    Message m;
    std::string owner;
    if (Result r = openEnvelope(root, *s, id, m, owner)) return r;
    uint16_t n = 0;
    for (auto& [k, name] : m.recipients)
        if (k == kind && n++ == index) { outName = name; break; }
    return kOk;
}

Result PkoDeleteMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string_view name) {
    PKO_SESSION("PkoDeleteMailRecipient", session);
    Message m;
    std::string owner;
    if (Result r = openEnvelope(root, *s, id, m, owner)) return r;
    for (auto it = m.recipients.begin(); it != m.recipients.end(); ++it)
        if (it->first == kind && nameKey(it->second) == nameKey(name)) {
            m.recipients.erase(it);
            return saveMessage(root, owner, m);
        }
    return kNotFound;
}

// ---------------------------------------------------------------- body parts

Result PkoGetMailBodyPartSize(uint16_t session, std::string_view user, std::string_view folder,
                              std::string_view id, uint16_t part, uint32_t& outSize) {
    outSize = 0;
    PKO_SESSION("PkoGetMailBodyPartSize", session);
    PKO_USER(user);
    if (part >= kMaxBodyParts) return kBadArgument;
    // Goes through the kept message, so asking for the size reads the file once and the chunk
    // reads that follow are served from memory. A part that does not exist has size 0 here,
    // whereas reading it gives kNoBodyPart.
    Message* m = nullptr;
    if (Result r = keptMessage(root, user, folder, id, m)) return r;
    if (m->parts[part]) outSize = static_cast<uint32_t>(m->parts[part]->size());
    return kOk;
}

// The two public calls differ in their chunk size q. A chunk number means a different offset in
// each, so one part should be read from start to end with the same call, and `buffer` must have
// room for that call's q bytes.
static Result getPart(const char* call, size_t q, uint16_t session, std::string_view user,
                      std::string_view folder, std::string_view id, uint16_t part, uint8_t* buffer,
                      uint16_t chunk, uint16_t& outCount) {
    outCount = 0;
    PKO_SESSION(call, session);
    PKO_USER(user);
    Message* m = nullptr;
    if (Result r = keptMessage(root, user, folder, id, m)) return r;
    return readChunk(*m, part, buffer, chunk, outCount, q);
}

Result PkoGetMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                          std::string_view id, uint16_t part, uint8_t* buffer, uint16_t chunk,
                          uint16_t& outCount) {
    return getPart("PkoGetMailBodyPart", kSmallChunk, session, user, folder, id, part, buffer, chunk, outCount);
}

Result PkoGetMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                           std::string_view id, uint16_t part, uint8_t* buffer, uint16_t chunk,
                           uint16_t& outCount) {
    return getPart("PkoGetMailBodyPart2", kLargeChunk, session, user, folder, id, part, buffer, chunk, outCount);
}

static Result storePart(const char* call, size_t q, uint16_t session, std::string_view user,
                        std::string_view folder, std::string_view id, uint16_t part,
                        const uint8_t* data, uint16_t length, uint16_t chunk) {
    // The chunks of one part gather in the kept message: its lock does not
    // write them, a short chunk (the part's end) does.
    struct ChunkStore {
        // The object is made before the lock is taken, so the flag is already set when RootLock
        // settles the kept message. Its destructor clears the flag on every way out, including the
        // early returns hidden in the macros.
        ChunkStore() { gInChunkStore = true; }
        ~ChunkStore() { gInChunkStore = false; }
    } inStore;
    PKO_SESSION(call, session);
    PKO_USER(user);
    Message* m = nullptr;
    if (Result r = keptMessage(root, user, folder, id, m)) return r;
    if (Result r = storeChunk(*m, part, data, length, chunk, q)) return r;
    // Set only after the chunk was accepted, so a refused chunk does not cause a write. From here
    // on the message in memory is ahead of its file.
    gKept.waiting[part] = true;
    // With q = 100 a part of 250 bytes waits after chunks 0 and 1 and is written at chunk 2. A
    // part of exactly 200 bytes has no short chunk of its own: an empty chunk 2 ends it, or the
    // next call of another kind writes it. A write error may thus be reported by that later call.
    if (length < q) return writeKept();
    return kOk;
}

Result PkoStoreMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                            std::string_view id, uint16_t part, const uint8_t* data, uint16_t length,
                            uint16_t chunk) {
    return storePart("PkoStoreMailBodyPart", kSmallChunk, session, user, folder, id, part, data, length, chunk);
}

Result PkoStoreMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                             std::string_view id, uint16_t part, const uint8_t* data, uint16_t length,
                             uint16_t chunk, uint16_t /*w1*/, uint16_t /*w2*/) {
    return storePart("PkoStoreMailBodyPart2", kLargeChunk, session, user, folder, id, part, data, length, chunk);
}

Result PkoGetMailBodyPartList(uint16_t session, std::string_view id, std::vector<BodyPartInfo>& out,
                              uint16_t& outCount) {
    out.clear();
    outCount = 0;
    PKO_SESSION("PkoGetMailBodyPartList", session);
    Message m;
    std::string owner;
    if (Result r = openEnvelope(root, *s, id, m, owner)) return r;
    if (m.partList.empty()) return kNotFound;
    out = m.partList;
    outCount = static_cast<uint16_t>(out.size());
    return kOk;
}

Result PkoStoreMailBodyPartList(uint16_t session, std::string_view id, const std::vector<BodyPartInfo>& list,
                                uint16_t count) {
    PKO_SESSION("PkoStoreMailBodyPartList", session);
    if (count > kMaxBodyParts || count > list.size()) return kBadArgument;
    Message m;
    std::string owner;
    if (Result r = openEnvelope(root, *s, id, m, owner)) return r;
    // The list is replaced as a whole, and a count of 0 clears it. It is stored apart from the
    // parts themselves, and nothing here checks that a listed part exists.
    m.partList.assign(list.begin(), list.begin() + count);
    return saveMessage(root, owner, m);
}

Result PkoGetMailMsgStatus(uint16_t session, std::string_view user, std::string_view folder,
                           std::string_view id, uint8_t* buffer, uint16_t chunk, uint16_t& inOutCount) {
    uint16_t size = inOutCount;
    inOutCount = 0;
    PKO_SESSION("PkoGetMailMsgStatus", session);
    PKO_USER(user);
    if (!buffer || size == 0) return kBadArgument;
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    // The caller's count is also the chunk size, so it must be the same on every call of a series:
    // with 100, chunk 2 starts at byte 200. The end shows as kNoBodyPart, not as a count of 0 as
    // with body parts.
    size_t at = static_cast<size_t>(chunk) * size;
    if (m.statusText.empty() || at >= m.statusText.size()) return kNoBodyPart;
    size_t n = std::min<size_t>(size, m.statusText.size() - at);
    std::memcpy(buffer, m.statusText.data() + at, n);
    inOutCount = static_cast<uint16_t>(n);
    return kOk;
}

// ---------------------------------------------------------------- messages

Result PkoDeleteMailMsg(uint16_t session, std::string_view user, std::string_view folder, std::string_view id) {
    PKO_SESSION("PkoDeleteMailMsg", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    // A draft or a message already in the wastebasket is deleted for good. Anything else is only
    // moved there below, so deleting a filed message takes two calls.
    if (m.draft || sameText(m.folder, kWastebasket)) return deleteMessage(root, user, id);
    {
        // The wastebasket is made when a mailbox without one first needs it.
        std::vector<FolderRec> f;
        // The folder is made before the message is moved into it, so that a message never names a
        // folder missing from the list.
        if (Result r = loadFolders(root, user, f)) return r;
        bool have = false;
        for (auto& x : f) have = have || sameText(x.shortName, kWastebasket);
        if (!have) {
            f.push_back({std::string(kWastebasket), std::string(kWastebasket)});
            if (Result r = saveFolders(root, user, f)) return r;
        }
    }
    m.folder = kWastebasket;
    noLongerNew(m);
    return saveMessage(root, user, m);
}

Result PkoShredMailMsg(uint16_t session, std::string_view user, std::string_view folder, std::string_view id) {
    PKO_SESSION("PkoShredMailMsg", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    // Shredding removes the file at once, whatever the folder, so the id is also taken out of the
    // held envelopes.
    s->open.erase(m.id);
    return deleteMessage(root, user, id);
}

Result PkoMoveMailMsg(uint16_t session, std::string_view user, std::string_view from, std::string_view id,
                      std::string_view to) {
    PKO_SESSION("PkoMoveMailMsg", session);
    PKO_USER(user);
    Message m;
    Result r = findMessage(root, user, from, id, m);
    // A draft has no folder to be moved from, though findMessage would accept it under any name.
    if (r == kOk && m.draft) return kNotFound;
    if (r != kOk) return r;
    std::string canonical;
    // A missing target folder is what the caller may mend (by creating it).
    if (Result fr = folderExists(root, user, to, &canonical)) return fr == kNoFolder ? Result(kMoveNotFound) : fr;
    m.folder = canonical;
    noLongerNew(m);
    return saveMessage(root, user, m);
}

Result PkoCopyMailMsg(uint16_t session, std::string_view user, std::string_view from, std::string_view id,
                      std::string_view to, std::string& outNewId) {
    outNewId.clear();
    PKO_SESSION("PkoCopyMailMsg", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, from, id, m)) return r;
    if (m.draft) return kNotFound;
    std::string canonical;
    if (Result r = folderExists(root, user, to, &canonical)) return r;
    // Copying counts as acting on the source, so the source loses its new mark as well. It is
    // saved before the copy is made and stays that way even if the copy then fails.
    if (m.kind == '1') {
        Message source = m;
        noLongerNew(source);
        if (Result r = saveMessage(root, user, source)) return r;
    }
    // Only the id, folder and new mark differ from the source; the date and filing time are
    // carried over, so the copy sorts beside the original by date.
    m.id = newMessageId(root);
    m.folder = canonical;
    noLongerNew(m);
    if (Result r = createMessage(root, user, m)) return r;
    outNewId = m.id;
    return kOk;
}

Result PkoDuplicateMailMsg(uint16_t session, std::string_view user, std::string_view folder,
                           std::string_view id, std::string& outNewId) {
    outNewId.clear();
    PKO_SESSION("PkoDuplicateMailMsg", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    if (m.draft) return kNotFound;              // only a filed message has a folder to stay in
    // Unlike PkoCopyMailMsg this leaves the kind alone: the duplicate of new mail is new mail too,
    // and for the same reason the mailbox is marked as changed.
    m.id = newMessageId(root);
    if (Result r = createMessage(root, user, m)) return r;
    markChanged(root, user);
    outNewId = m.id;
    return kOk;
}

Result PkoSendMailMsg(uint16_t session, std::string_view user, std::string_view folder, std::string_view id) {
    PKO_SESSION("PkoSendMailMsg", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    if (m.draft) return kNotFound;              // an envelope is sent once it is stored
    // The service names the sender: the user this session authenticated.
    // The message, stamped, is written back with the delivery.
    return deliver(root, s->login, m, nullptr, std::string(user));
}

// ---------------------------------------------------------------- submissions

static bool submissionKeyOk(std::string_view key) {
    // Letters, digits and '-' only. That keeps tabs and line ends out of the "submitted" file,
    // where they separate the fields and records.
    if (key.empty() || key.size() > kSubmissionKeyMax) return false;
    for (unsigned char c : key)
        if (!std::isalnum(c) && c != '-') return false;
    return true;
}

Result PkoRecordMailSubmission(uint16_t session, std::string_view key, std::string_view id) {
    PKO_SESSION("PkoRecordMailSubmission", session);
    if (!submissionKeyOk(key)) return kBadArgument;
    Message m;
    // The envelope must exist in the login's own mailbox. A damaged file is reported as such, and
    // other load errors become kNotFound.
    if (Result r = loadMessage(root, s->login, id, m)) return r == kDamaged ? r : Result(kNotFound);
    std::vector<Submission> subs = loadSubmissions(root, s->login);
    // Recording a key again replaces its earlier record, resets the state to '0' and moves it to
    // the end, where it is the last to be dropped by the limit of 64.
    subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const Submission& x) { return x.key == key; }),
               subs.end());
    subs.push_back({std::string(key), m.id, '0'});
    return saveSubmissions(root, s->login, std::move(subs));
}

Result PkoFindMailSubmission(uint16_t session, std::string_view key, std::string& outId, uint16_t& outState) {
    outId.clear();
    outState = kSubmissionNotSent;
    PKO_SESSION("PkoFindMailSubmission", session);
    if (!submissionKeyOk(key)) return kBadArgument;
    for (const Submission& sub : loadSubmissions(root, s->login)) {
        if (sub.key != key) continue;
        outId = sub.id;
        if (sub.state == '1') {
            // For a sent submission this tells whether the sender's own message is still in
            // "General". Once it has been moved, deleted or become unreadable, the answer is just
            // that it was sent. A record not yet sent keeps the state set at the top.
            Message m;
            const bool left = loadMessage(root, s->login, sub.id, m) == kOk && !m.draft && sameText(m.folder, kGeneral);
            outState = left ? kSubmissionCopyLeft : kSubmissionSent;
        }
        return kOk;
    }
    return kNotFound;
}

Result PkoForgetMailSubmission(uint16_t session, std::string_view key) {
    PKO_SESSION("PkoForgetMailSubmission", session);
    if (!submissionKeyOk(key)) return kBadArgument;
    std::vector<Submission> subs = loadSubmissions(root, s->login);
    auto it = std::find_if(subs.begin(), subs.end(), [&](const Submission& x) { return x.key == key; });
    if (it == subs.end()) return kNotFound;
    if (it->state == '0') {
        // The envelope never went out: what is left of it (a draft, or the
        // sender's own stored message in "General") goes with the record.
        Message m;
        // Kind '0' marks the owner's own message, so one that is new mail or a detached report is
        // not deleted even if the record names it. A message that was moved to another folder is
        // left alone as well.
        if (loadMessage(root, s->login, it->id, m) == kOk && m.kind == '0' &&
            (m.draft || sameText(m.folder, kGeneral))) {
            s->open.erase(m.id);
            if (Result r = deleteMessage(root, s->login, m.id)) return r;
            if (!m.draft) markChanged(root, s->login);
        }
    }
    // The record goes after the message: if the deletion fails, the record is still there and the
    // call can be repeated.
    subs.erase(it);
    return saveSubmissions(root, s->login, std::move(subs));
}

Result PkoSendMailCertification(uint16_t session, std::string_view user, std::string_view folder,
                                std::string_view id, uint16_t /*flag*/) {
    PKO_SESSION("PkoSendMailCertification", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    std::string sender;
    if (const Field* f = m.field("-6S0203")) sender = bare(f->value);
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    // The certification goes back to the sender named in the message, who must be a user of this
    // directory; otherwise there is nowhere to file it.
    const auto* u = dir.findUser(sender);
    if (!u) return kBadRecipient;
    if (!mailboxExists(root, u->name))
        if (Result r = createMailbox(root, u->name)) return r;
    auto cfg = readConfig(root);
    uint32_t t = now();
    // The kind keeps its default '1', so the sender sees the certification as new mail. It is a
    // single message filed directly, so no delivery record is needed.
    Message n;
    n.id = newMessageId(root);
    n.folder = kGeneral;
    n.draft = false;
    n.msgClass = 'S';
    n.arrived = t;
    std::string subject;
    if (const Field* f = m.field("+8S0001")) subject = bare(f->value);
    n.setField("-6S0203", '6', s->login + '\0');
    n.setField("+8S0001", '8', "Read: " + subject.substr(0, 58) + '\0');
    n.setField("+BS0204", 'B', encodeNetTime(stampTime(t, cfg)));
    n.setField("-0S000E", '0', "1");
    n.setField("+0S0007", '0', "S");
    n.recipients.emplace_back(1, u->name);
    n.parts[0] = "To: " + u->name + "\nCc: \nSubject: " + subject + "\n\t" + s->login + "\n" + '\0';
    // The same layout as the status text of a non-delivery report, told apart by message type 2
    // instead of 1, with status 0 for the user who read the message.
    n.statusText = "MSGID: " + m.id + "\nMSGTYPE: 2\nRECIPIENT:\nNAME: " + s->login + "\nSTATUS: 0\nRECIPIENT:\n";
    n.partList.push_back(textPartInfo());
    if (Result r = createMessage(root, u->name, n)) return r;
    markChanged(root, u->name);
    return kOk;
}

Result PkoListMailMsgs(uint16_t session, std::string_view user, std::string_view folder,
                       std::vector<MsgListEntry>& out, uint16_t start, uint16_t maxCount,
                       uint16_t& outCount, uint16_t& outContinuation, uint16_t /*flag*/) {
    out.clear();
    outCount = outContinuation = 0;
    PKO_SESSION("PkoListMailMsgs", session);
    PKO_USER(user);
    if (Result r = folderExists(root, user, folder)) return r;
    MailIndex idx;
    if (Result r = loadIndex(root, user, idx)) return r;
    // Points into the vectors inside `idx`, so the list is worthless once rebuildIndex has
    // replaced them. That is why each pass builds it from the start.
    std::vector<const IndexEntry*> sel;
    for (int pass = 0; pass < 2; ++pass) {
        sel.clear();
        if (const auto* v = indexFolder(idx, folder))
            for (const IndexEntry& e : *v) sel.push_back(&e);
        // Only the first pass checks the page. After one rebuild the result is taken as it is, so
        // files that keep changing cannot hold the call in a loop. kRootDamaged from the rebuild
        // does not end the listing either; the second pass goes on with what `idx` then holds.
        if (pass == 0 && !pageCurrent(root, user, sel, start, maxCount)) {
            if (Result r = rebuildIndex(root, user, idx); r != kOk && r != kRootDamaged) return r;
            continue;
        }
        break;
    }
    for (size_t i = start; i < sel.size() && out.size() < maxCount; ++i)
        out.push_back({std::string(sel[i]->idText()), sel[i]->kind, sel[i]->msgClass});
    outCount = static_cast<uint16_t>(out.size());
    // Tells whether more entries follow this page. With 25 messages, start 0 and room for 10 it is
    // 1; with start 20 five are returned and it is 0. `start` is widened first so that the sum
    // cannot wrap at 16 bits.
    outContinuation = (static_cast<size_t>(start) + out.size() < sel.size()) ? 1 : 0;
    return kOk;
}

Result PkoCountNewMailMsgs(uint16_t session, std::string_view user, uint16_t& outCount) {
    outCount = 0;
    PKO_SESSION("PkoCountNewMailMsgs", session);
    PKO_USER(user);
    MailIndex idx;
    if (Result r = loadIndex(root, user, idx)) return r;
    // Only "General" is counted, since deliveries are filed there. The count stops at 65535
    // instead of wrapping to a small number.
    if (const auto* v = indexFolder(idx, kGeneral))
        for (const IndexEntry& e : *v)
            if (e.fresh && outCount < 0xFFFF) ++outCount;
    return kOk;
}

Result PkoDetachMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                            std::string_view id, std::string& outNewId) {
    outNewId.clear();
    PKO_SESSION("PkoDetachMailUndeliv", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    // Only a non-delivery report that still holds its message qualifies. After a first detach the
    // text is cleared, so a second call ends here.
    if (m.msgClass != 'U' || m.original.empty()) return kNotFound;
    Message o;
    if (!decodeMessage(m.original, o)) return kDamaged;
    o.id = newMessageId(root);
    o.folder = m.folder;
    o.draft = false;
    // Class 'R' is what PkoRecoverMailUndeliv looks for to turn this message into mail again
    // later, and kind '2' is left alone by noLongerNew.
    o.kind = '2';
    o.msgClass = 'R';
    o.arrived = now();
    // The message is filed before the report gives it up. If the call stops in between, the report
    // still holds it and it can be detached again; the other order could lose it.
    if (Result r = createMessage(root, user, o)) return r;
    m.original.clear();                          // detached once
    if (Result r = saveMessage(root, user, m)) return r;
    outNewId = o.id;
    return kOk;
}

Result PkoRecoverMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                             std::string_view id, std::string& outNewId) {
    outNewId.clear();
    PKO_SESSION("PkoRecoverMailUndeliv", session);
    PKO_USER(user);
    Message m;
    if (Result r = findMessage(root, user, folder, id, m)) return r;
    // Two kinds of message can be recovered: a report that still holds its undelivered message,
    // and a message that PkoDetachMailUndeliv has already taken out of one. For the report the
    // message is filed before the held copy is cleared, so a stop in between does not lose it.
    if (m.msgClass == 'U') {
        // A report: its undelivered message comes back into "General" as
        // new mail, once.
        if (m.original.empty()) return kNotFound;
        Message o;
        if (!decodeMessage(m.original, o)) return kDamaged;
        o.id = newMessageId(root);
        o.folder = kGeneral;
        o.draft = false;
        o.kind = '1';
        o.msgClass = 'M';
        o.arrived = now();
        if (Result r = createMessage(root, user, o)) return r;
        m.original.clear();
        if (Result r = saveMessage(root, user, m)) return r;
        outNewId = o.id;
        return kOk;
    }
    if (m.msgClass != 'R') return kNotFound;
    std::string old = m.id;
    // The detached message becomes new mail in the folder where it lies and keeps its filing time.
    // It gets a new id, and the file under the new id is made before the old one is deleted.
    m.id = newMessageId(root);
    m.kind = '1';
    m.msgClass = 'M';
    if (Result r = createMessage(root, user, m)) return r;
    deleteMessage(root, user, old);
    outNewId = m.id;
    return kOk;
}

// ---------------------------------------------------------------- information

static void fillMailInfo(UserMailInfo& out, uint16_t permission, uint8_t limit) {
    // Zeroes the whole record, then puts the permission into bytes 2 and 3 with the lowest byte
    // first and the limit character into byte 8.
    out.bytes.fill(0);
    out.bytes[2] = static_cast<uint8_t>(permission);
    out.bytes[3] = static_cast<uint8_t>(permission >> 8);
    out.bytes[8] = limit;
}

// Access is checked like for any mailbox, but the answer comes from the service settings and is
// the same for every user. Only the first character of "limit-char" is used.
Result PkoGetUserMailInfo(uint16_t session, std::string_view user, UserMailInfo& out) {
    PKO_SESSION("PkoGetUserMailInfo", session);
    PKO_USER(user);
    auto cfg = readConfig(root);
    // The older record says 1 for a user who may send.
    fillMailInfo(out, configNumber(cfg, "mail-permission", 1) ? 1 : 0,
                 static_cast<uint8_t>(configText(cfg, "limit-char", "4").c_str()[0]));
    return kOk;
}

Result PkoGetUserMailInfo2(uint16_t session, std::string_view user, UserMailInfo& out) {
    PKO_SESSION("PkoGetUserMailInfo2", session);
    PKO_USER(user);
    auto cfg = readConfig(root);
    // The newer record says 0 for a user who may send.
    fillMailInfo(out, configNumber(cfg, "mail-permission", 1) ? 0 : 1,
                 static_cast<uint8_t>(configText(cfg, "limit-char", "4").c_str()[0]));
    return kOk;
}

// All three numbers come from the index, so no message is opened. They cover the whole folder,
// with `bytes` being the sizes of the body parts and not of the files.
Result PkoGetMailboxStats(uint16_t session, std::string_view user, std::string_view folder, MailboxStats& out) {
    out = MailboxStats{};
    PKO_SESSION("PkoGetMailboxStats", session);
    PKO_USER(user);
    if (Result r = folderExists(root, user, folder)) return r;
    MailIndex idx;
    if (Result r = loadIndex(root, user, idx)) return r;
    if (const auto* v = indexFolder(idx, folder))
        for (const IndexEntry& e : *v) {
            ++out.messages;
            if (e.unread()) ++out.unread;
            out.bytes += e.bytes;
        }
    return kOk;
}

// Needs no session, so a client can ask for the time before it logs in. The root's lock and the
// fault rules still apply.
Result PkoGetTime(uint32_t& outSeconds, int16_t& outZoneMinutes, std::string& outZoneName) {
    PKO_MAIL_CALL("PkoGetTime");
    NetTime t = netTime(now(), readConfig(root));
    outSeconds = t.seconds;
    outZoneMinutes = t.zoneMinutes;
    outZoneName = cText(reinterpret_cast<const uint8_t*>(t.zoneName.data()), 4);
    return kOk;
}

Result PkoGetMailMsgTimeStr(uint16_t session, std::string_view user, std::string_view id, std::string& outText) {
    outText.clear();
    PKO_SESSION("PkoGetMailMsgTimeStr", session);
    PKO_USER(user);
    Message m;
    if (Result r = loadMessage(root, user, id, m)) return r;
    auto cfg = readConfig(root);
    outText = configText(cfg, "time-text", "normal") == "unavailable" ? "Time unavailable" : formatTime(msgTime(m), cfg);
    return kOk;
}

Result PkoIsAnyMailChanges(uint16_t session, std::string_view user, uint16_t& outFlag) {
    outFlag = 0;
    PKO_SESSION("PkoIsAnyMailChanges", session);
    PKO_USER(user);
    std::string path = mailboxDir(root, user) + "/changes";
    std::string text;
    bool exists;
    if (Result r = readFile(path, text, exists)) return r;
    // Asking clears the mark, so it answers 1 once for any number of changes. The mark belongs to
    // the mailbox and not to the session: of two sessions that poll the same mailbox, the first to
    // ask gets the 1.
    if (exists && !text.empty() && text[0] == '1') {
        outFlag = 1;
        return writeFileAtomic(path, "0\n");
    }
    return kOk;
}

// ---------------------------------------------------------------- listings

Result PkoOpenMailQuery(uint16_t session, std::string_view user, std::string_view folder,
                        const std::vector<QueryTerm>& filter, std::string_view sortField, uint16_t& outHandle) {
    outHandle = 0;
    PKO_SESSION("PkoOpenMailQuery", session);
    PKO_USER(user);
    std::string canonical;
    if (Result r = folderExists(root, user, folder, &canonical)) return r;
    size_t end = 0;
    // treeEnd accepts a complete tree at the front of the list, and the comparison with the size
    // refuses terms left over behind it. treeMatches depends on this check, as it walks the list
    // without bounds of its own.
    if (!filter.empty() && (!treeEnd(filter, 0, end) || end != filter.size())) return kBadArgument;
    if (s->queries.size() >= kMaxQueries) return kTooMany;
    uint16_t h = s->nextQuery++;
    if (s->nextQuery == 0) s->nextQuery = 200;
    // The marked field's name is read from the settings now and kept, so "##S0223" means the same
    // field for as long as the query is open.
    s->queries[h] = Query{canonical, filter, std::string(sortField), configText(readConfig(root), "marked-field", "Marked")};
    outHandle = h;
    return kOk;
}

Result PkoCloseMailQuery(uint16_t session, std::string_view user, uint16_t handle) {
    PKO_SESSION("PkoCloseMailQuery", session);
    PKO_USER(user);
    return s->queries.erase(handle) ? kOk : kNotFound;
}

namespace {

// Where a page that begins at `anchor` starts in `sel` (entries of the
// folder's index in index order, or sorted by id); `position` when the
// listing does not hold the anchor.
size_t anchorPosition(const std::string& root, std::string_view user, std::string_view folder,
                      const std::vector<IndexEntry>* entries, const std::vector<const IndexEntry*>& sel, bool byId,
                      std::string_view anchor, size_t position) {
    // `sel` is then sorted by id, so the anchor is found by binary search. An anchor that is
    // missing, for example because the message was deleted or no longer passes the filter, sends
    // the caller back to the plain position.
    if (byId) {
        auto it = std::lower_bound(sel.begin(), sel.end(), anchor,
                                   [](const IndexEntry* e, std::string_view id) { return e->idText() < id; });
        return it != sel.end() && (*it)->idText() == anchor ? static_cast<size_t>(it - sel.begin()) : position;
    }
    size_t at = 0;
    if (!entries || !indexFindId(root, user, folder, *entries, anchor, at)) return position;
    const IndexEntry* target = &(*entries)[at];
    // Works on addresses: `sel` was filled from one vector in its own order, so its pointers
    // ascend and can be searched. The anchor may be in the folder and yet not in `sel`, when the
    // listing left it out, and the position is used then as well. std::less gives a reliable order
    // for pointers.
    auto it = std::lower_bound(sel.begin(), sel.end(), target, std::less<const IndexEntry*>());
    return it != sel.end() && *it == target ? static_cast<size_t>(it - sel.begin()) : position;
}

// The last message a listing page decoded: the next page of a caller that
// pages with an anchor begins with it. It serves while the index sees the
// same file (size and change time), as the page's own check requires.
struct ListedMessage {
    // Holds one message per thread. The index entry it was read with is kept beside it, so a file
    // that changed since then gives a different size or change time and the stored copy is not
    // used.
    bool valid = false;
    std::string root, owner;
    IndexEntry entry;
    Message message;
    bool holds(const std::string& r, std::string_view o, const IndexEntry& e) const {
        return valid && entry.idText() == e.idText() && entry.fileSize == e.fileSize &&
               entry.fileChanged == e.fileChanged && root == r && nameKey(owner) == nameKey(o);
    }
    void keep(const std::string& r, std::string_view o, const IndexEntry& e, Message&& m) {
        valid = true;
        root = r;
        owner = std::string(o);
        entry = e;
        message = std::move(m);
    }
};
thread_local ListedMessage tListed;

}  // namespace

Result PkoExtListMailMsgs(uint16_t session, std::string_view user, std::string_view folder,
                          std::string_view anchor, const std::vector<ListColumn>& columns,
                          uint32_t position, uint16_t count, uint32_t& positionWord, uint16_t handle,
                          uint16_t& outReturned, uint32_t& outTotal, std::vector<ListResult>& out) {
    out.clear();
    outReturned = 0;
    outTotal = 0;
    PKO_SESSION("PkoExtListMailMsgs", session);
    PKO_USER(user);
    if (Result r = folderExists(root, user, folder)) return r;
    const Query* query = nullptr;
    // The four reserved handles are listings that need no query to be opened. Any other handle
    // must be an open query of this session, and of the same folder it was opened on.
    if (handle != kListLastPosition && handle != kListAllByDate && handle != kListUnread && handle != kListNew) {
        auto it = s->queries.find(handle);
        if (it == s->queries.end() || !sameText(it->second.folder, folder)) return kNotFound;
        query = &it->second;
    }
    MailIndex idx;
    if (Result r = loadIndex(root, user, idx)) return r;
    std::vector<const IndexEntry*> sel;
    std::map<std::string, Message, std::less<>> loaded;   // messages a filter read
    size_t start = position;
    for (int pass = 0; pass < 2; ++pass) {
        sel.clear();
        loaded.clear();
        const auto* entries = indexFolder(idx, folder);
        const size_t all = entries ? entries->size() : 0;
        // This handle asks for the number of messages only and returns no rows. The number goes
        // into both positionWord and outTotal, and an empty folder answers kNotFound.
        if (handle == kListLastPosition) {
            if (all == 0) return kNotFound;
            positionWord = static_cast<uint32_t>(all);
            outTotal = positionWord;
            return kOk;
        }
        if (entries)
            for (const IndexEntry& e : *entries) {
                if (handle == kListAllByDate || (handle == kListUnread && e.unread()) || (handle == kListNew && e.fresh)) {
                    sel.push_back(&e);
                } else if (query) {
                    if (query->filter.empty()) {
                        sel.push_back(&e);
                        continue;
                    }
                    // A filter may name any field: the message itself is read.
                    Message m;
                    // The folder is compared again because the index may be older than the file.
                    // Messages that do not load are left out of the result instead of failing the
                    // listing.
                    if (loadMessage(root, user, e.idText(), m) != kOk || !sameText(m.folder, folder)) continue;
                    if (!filterMatches(m, query->filter, query->markedField)) continue;
                    sel.push_back(&e);
                    // Messages read for the filter are kept for this call, so that the rows below
                    // can be filled without reading the same files twice. Every match is held, not
                    // just those of the page.
                    loaded.emplace(m.id, std::move(m));
                }
            }
        // The index is already in date order, so a query sorted by "+BS0204" needs no sorting.
        // Every other sort field gives the order of the ids.
        const bool byId = query && query->sortField != "+BS0204";
        if (byId)                                           // any other order: by id
            std::stable_sort(sel.begin(), sel.end(), [](auto* a, auto* b) { return a->idText() < b->idText(); });
        start = position;
        if (!anchor.empty()) start = anchorPosition(root, user, folder, entries, sel, byId, anchor, position);
        // The page is checked from where it really starts, so the anchor must be resolved first.
        // After a rebuild the selection, the loaded messages and the start are all worked out
        // again, since they refer to the old index.
        if (pass == 0 && !pageCurrent(root, user, sel, start, count)) {
            if (Result r = rebuildIndex(root, user, idx); r != kOk && r != kRootDamaged) return r;
            continue;
        }
        break;
    }
    outTotal = static_cast<uint32_t>(sel.size());
    for (size_t i = start; i < sel.size() && out.size() < count; ++i) {
        Message own;
        const Message* m = nullptr;
        const bool last = i + 1 == sel.size() || out.size() + 1 == count;
        // The message comes from the filter's reads, else from the last row of the page before,
        // else from its file. If none of these gives it, the row is still returned with its
        // columns marked as absent, so positions and totals stay in step.
        if (auto it = loaded.find(sel[i]->idText()); it != loaded.end()) m = &it->second;
        else if (tListed.holds(root, user, *sel[i])) m = &tListed.message;
        else if (loadMessage(root, user, sel[i]->idText(), own) == kOk) m = &own;
        ListResult e;
        e.id = std::string(sel[i]->idText());
        for (auto& c : columns) {
            ListValue v;
            uint8_t t;
            v.present = m && fieldValue(*m, c.ident, 1, v.bytes, t);
            // A value longer than the column asked for is cut to the column.
            if (v.present && (c.type == '6' || c.type == '7' || c.type == '8') &&
                c.maxLength != 0xFFFFFFFFu && v.bytes.size() > c.maxLength)
                v.bytes.resize(c.maxLength);
            e.values.push_back(std::move(v));
        }
        out.push_back(std::move(e));
        // Only a message read from its file here is handed over; the others belong to `loaded` or
        // are the stored one already. A page of 10 leaves its tenth message, and a next page
        // anchored on that id finds it without a read.
        if (last && m == &own) tListed.keep(root, user, *sel[i], std::move(own));
    }
    outReturned = static_cast<uint16_t>(out.size());
    // The position at which the next page would begin: a start of 20 with 10 rows gives 30. A
    // start beyond the end is first brought down to the number of entries.
    positionWord = static_cast<uint32_t>(std::min(start, sel.size()) + out.size());
    return kOk;
}

// ---------------------------------------------------------------- sharing

Result PkoChangeMailboxSession(uint16_t session, std::string_view loginUser, std::string_view mailboxUser) {
    PKO_SESSION("PkoChangeMailboxSession", session);
    // The login named must be the one this session authenticated; the call changes the mailbox and
    // cannot change the user. Access is still judged by the login afterwards.
    if (nameKey(loginUser) != nameKey(s->login)) return kAccessDenied;
    if (Result r = checkUser(root, *s, mailboxUser)) return r;
    // Affects the calls that take no user name, and those look in the login's own mailbox first.
    // The calls with a user name go by that name and not by this.
    s->mailbox = std::string(mailboxUser);
    return kOk;
}

Result PkoShareMailSession(uint16_t session, std::string_view user, uint16_t /*flag*/, uint16_t& out1,
                           uint16_t& out2, uint16_t& out3) {
    out1 = out2 = out3 = 0;
    PKO_SESSION("PkoShareMailSession", session);
    if (Result r = checkUser(root, *s, user)) return r;
    s->mailbox = std::string(user);
    out1 = 1;
    return kOk;
}

Result PkoSetShareMailboxAccess(uint16_t session, std::string_view mailbox, const ShareAccess& access) {
    PKO_SESSION("PkoSetShareMailboxAccess", session);
    // Only the owner changes who may open a mailbox.
    if (nameKey(mailbox) != nameKey(s->login)) return kNoShareSession;
    // The whole list is checked before it is saved and replaces the earlier one, so an empty list
    // ends all sharing. Sessions that already use the mailbox are refused at their next access to
    // it.
    if (access.names.size() > kShareMax) return kTooMany;
    for (auto& n : access.names) if (!nameIsClean(n)) return kBadArgument;
    return saveShare(root, mailbox, access.names);
}

Result PkoGetShareMailboxAccess(uint16_t session, std::string_view mailbox, ShareAccess& access) {
    PKO_SESSION("PkoGetShareMailboxAccess", session);
    // The list itself is shown to the owner alone; a user who may open the mailbox cannot see who
    // else may.
    if (nameKey(mailbox) != nameKey(s->login)) return kNoShareSession;
    return loadShare(root, mailbox, access.names);
}

}  // namespace pko

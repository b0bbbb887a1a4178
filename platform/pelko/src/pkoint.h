// Private to platform/pelko: the root's files, its lock, the stored message
// record and the naming data shared by the client and mail halves.
#pragma once

#include "pko.h"

#include <map>
#include <optional>
#include <set>

namespace pko::detail {

// ---------------------------------------------------------------- the root

// Holds the root's lock (flock on ROOT/.lock) for one call.
class RootLock {
public:
    RootLock();
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;
    Result status() const { return status_; }
    const std::string& root() const { return root_; }

private:
    int fd_ = -1;
    Result status_ = kNoRoot;
    std::string root_;
};

// Writes the body-part chunks that this process's last chunk stores keep in
// memory (pkomail.cpp); every call does it once it holds the lock of `root`.
Result settleKeptMessage(const std::string& root);

// Whole files. readFile gives kOk with exists=false for a missing file.
Result readFile(const std::string& path, std::string& out, bool& exists);
// `durable` false skips the fsync: for files that are made again whenever
// they disagree with the rest (the message index).
Result writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644,
                       bool durable = true);
Result removeFile(const std::string& path);
// Keeps what is wrong with a file of the root for the tools (pko::lastDamage);
// the lock of the next call clears it.
void noteDamage(const std::string& path, const std::string& what);
void clearDamage();
bool makeDir(const std::string& path, unsigned mode = 0755);
std::vector<std::string> listDir(const std::string& path);

// Service settings (ROOT/service.cfg), read once per call.
std::map<std::string, std::string> readConfig(const std::string& root);
uint32_t configNumber(const std::map<std::string, std::string>& cfg, const std::string& key,
                      uint32_t def);
std::string configText(const std::map<std::string, std::string>& cfg, const std::string& key,
                       const std::string& def);

uint32_t now();

// Counts one call of a library function (pko::callCount).
void noteCall(const char* name);
// The time the service stamps on a new message: the server's zone, or as
// the "message-zone" setting says: "unknown" (-4096, no name), "unnamed"
// (the server's zone without its name).
NetTime stampTime(uint32_t seconds, const std::map<std::string, std::string>& cfg);

// Fault rules (ROOT/faults.cfg). `area` is "mail", "ncda", "server" or
// "naming". Returns the result the call must give, or kOk.
Result faultCheck(const std::string& root, const char* call, const char* area);
// True once when a "lose-session" rule is pending (and consumes it).
bool faultLoseSession(const std::string& root);
std::set<std::string> faultMissingExports(const std::string& root, std::string_view module);

// ---------------------------------------------------------------- names

// The user logged in on this workstation ($PELKO_STATION); kNotLoggedIn when none.
Result loggedInUser(const std::string& root, std::string& out);
// A stable 32-bit number of a directory name (never 0): the identity's user number.
uint32_t nameNumber(std::string_view name);

// Lower-case form with blanks around '@' dropped: the key names compare by.
std::string nameKey(std::string_view name);
std::string hexOf(std::string_view text);
bool unhex(std::string_view hex, std::string& out);
bool nameIsClean(std::string_view name);       // no control characters, not too long
bool nameIsThreePart(std::string_view name);

struct Directory {
    struct User { std::string name, description; };
    struct List { std::string name; std::vector<std::string> members; };
    struct Nick { std::string name, target; };
    struct Service { std::string name, description; };
    struct Profile { std::string name, entry, value, text; };
    struct Assoc { uint16_t kind; std::string name, value; };
    struct Attr { bool ncda; std::string name; uint32_t id1, id2, type, count; std::string bytes; };
    struct Owner { std::string list, name; };
    std::vector<User> users;
    std::vector<List> lists;
    std::vector<Nick> nicks;
    std::vector<Service> services;    // "service" lines; the settings name more (serviceNames)
    std::vector<Profile> profiles;
    std::vector<Assoc> assocs;
    std::vector<Attr> attrs;
    std::vector<Owner> owners;
    std::vector<std::string> later;   // well-formed lines of a later revision, kept as they are
    const User* findUser(std::string_view name) const;
    const List* findList(std::string_view name) const;
    const Nick* findNick(std::string_view name) const;
    const Service* findService(std::string_view name) const;
};
Result loadDirectory(const std::string& root, Directory& out);
// The text of directory.txt; false (and *what set) when a line is damaged.
bool parseDirectory(std::string_view text, Directory& out, std::string* what);
Result saveDirectory(const std::string& root, const Directory& dir);
// Every service the directory names: its "service" lines, the mail service
// and each "service-NAME" setting (blanks of NAME as '_'), as spelled there.
std::vector<std::string> serviceNames(const Directory& dir, const std::map<std::string, std::string>& cfg);
// The stand-in's own servers: the file server, the directory-assistance
// server and every server a "service-NAME" or "class-C" setting names.
std::vector<std::string> serverNames(const std::map<std::string, std::string>& cfg);

// ---------------------------------------------------------------- messages

struct Field {
    std::string ident;
    uint8_t type = 0;
    uint16_t index = 1;
    std::string value;
};

struct Message {
    std::string id;
    std::string folder;                 // empty while a draft
    char kind = '1';
    char msgClass = 'M';
    bool draft = true;
    bool import = false;
    uint32_t arrived = 0;               // service's time of filing
    std::vector<Field> fields;
    std::vector<std::pair<uint8_t, std::string>> recipients;
    std::vector<BodyPartInfo> partList;
    std::array<std::optional<std::string>, kMaxBodyParts> parts;
    std::optional<ClassicEnvelope> classic;
    std::string statusText;             // status and non-delivery reports
    std::string original;               // encoded undelivered message (non-delivery reports)
    const Field* field(std::string_view ident, uint16_t index = 1) const;
    void setField(std::string_view ident, uint8_t type, std::string_view value, uint16_t index = 1);
    void removeField(std::string_view ident);
};

std::string encodeMessage(const Message& m);
bool decodeMessage(std::string_view bytes, Message& out);

std::string mailboxDir(const std::string& root, std::string_view owner);
bool mailboxExists(const std::string& root, std::string_view owner);
Result createMailbox(const std::string& root, std::string_view owner);
Result loadMessage(const std::string& root, std::string_view owner, std::string_view id, Message& out);
Result saveMessage(const std::string& root, std::string_view owner, const Message& m);
// Files a message under a new id: the file is made only where no file of that
// name exists, so no message is ever written over. Should one exist after
// all, the message gets the next id (m.id changes).
Result createMessage(const std::string& root, std::string_view owner, Message& m);
Result deleteMessage(const std::string& root, std::string_view owner, std::string_view id);
// Every readable message of a mailbox; damaged files are counted, not returned.
std::vector<Message> loadMailbox(const std::string& root, std::string_view owner,
                                 size_t* damaged = nullptr);
// The next id: the counter's number plus one, and always past every id that
// a mailbox holds when the counter is missing or damaged (a damaged counter
// is noted) or when the counter's next id is taken already.
std::string newMessageId(const std::string& root);

// ---------------------------------------------------------------- the index

// One filed message as a mailbox's index keeps it (pkoindex.cpp).
constexpr size_t kIndexRecordSize = 40;
struct IndexEntry {
    std::array<char, 13> id{};          // NUL-padded
    char status = 0;                    // first character of "-0S000E" ('1' unread), 0 when none
    uint8_t fresh = 0;                  // the new mark (listing 98)
    char kind = '1';
    char msgClass = 'M';
    uint32_t time = 0;                  // "+BS0204" seconds, else the filing time: the date order
    uint32_t bytes = 0;                 // body parts' sizes together
    uint32_t fileSize = 0;              // the message file as the index saw it
    uint64_t fileChanged = 0;
    std::string_view idText() const;
    bool unread() const { return status == '1'; }
};
struct IndexStamp {
    uint64_t changed = 0;               // the message directory's change time, ns
    uint32_t inode = 0;
    bool operator==(const IndexStamp&) const = default;
};
struct MailIndex {
    IndexStamp stamp;
    std::map<std::string, std::vector<IndexEntry>> folders;   // lower-case folder name -> date order
};

IndexEntry indexEntryOf(const Message& m);
std::string encodeIndex(const MailIndex& idx);
bool decodeIndex(std::string_view bytes, MailIndex& out);
// The mailbox's index; made again from the message files (and written) when
// it is missing, damaged or older than the message directory.
Result loadIndex(const std::string& root, std::string_view owner, MailIndex& out);
Result rebuildIndex(const std::string& root, std::string_view owner, MailIndex& out);
// A folder's entries in date order; nullptr for a folder without messages.
const std::vector<IndexEntry>* indexFolder(const MailIndex& idx, std::string_view folder);
// Whether the entry's message file is still the one the index saw.
// Writes the index as it is now (its stamp taken from the message
// directory), or takes it away until it is made again.
Result saveIndex(const std::string& root, std::string_view owner, MailIndex& idx);
void dropIndex(const std::string& root, std::string_view owner);
std::vector<IndexEntry>& indexFolderFor(MailIndex& idx, std::string_view folder);
void sortIndexFolder(std::vector<IndexEntry>& entries);
bool indexEntryCurrent(const std::string& root, std::string_view owner, const IndexEntry& e);
// The position of an id among `entries`, a folder's entries of the
// mailbox's index as a listing read them; through a map of the ids made once
// per index read, so paging with an anchor costs no walk of the folder.
bool indexFindId(const std::string& root, std::string_view owner, std::string_view folder,
                 const std::vector<IndexEntry>& entries, std::string_view id, size_t& pos);

// One message file written or removed: made before the file changes (it
// takes the index away), done() after it with the message as it now is
// (nullptr: removed); failed() when the file could not be written.
class IndexChange {
public:
    IndexChange(const std::string& root, std::string_view owner);
    void done(std::string_view id, const Message* now);
    void failed();
private:
    std::string root_, owner_;
    MailIndex index_;
};

// Inside one call that writes many messages of a mailbox: the index is kept
// in memory and written once when the batch ends.
class IndexBatch {
public:
    IndexBatch(const std::string& root, std::string_view owner);
    ~IndexBatch();
    IndexBatch(const IndexBatch&) = delete;
    IndexBatch& operator=(const IndexBatch&) = delete;
private:
    bool mine_ = false;
};

struct FolderRec { std::string shortName, longName; };
Result loadFolders(const std::string& root, std::string_view owner, std::vector<FolderRec>& out);
// The text of a folders file; false (and *what set) when a line is damaged.
bool parseFolders(std::string_view text, std::vector<FolderRec>& out, std::string* what);
Result saveFolders(const std::string& root, std::string_view owner, const std::vector<FolderRec>& f);
void markChanged(const std::string& root, std::string_view owner);

Result loadShare(const std::string& root, std::string_view owner, std::vector<std::string>& out);
Result saveShare(const std::string& root, std::string_view owner, const std::vector<std::string>& names);
bool shareAllows(const std::string& root, std::string_view owner, std::string_view who);

NetTime netTime(uint32_t seconds, const std::map<std::string, std::string>& cfg);
std::string encodeNetTime(const NetTime& t);
NetTime decodeNetTime(std::string_view bytes);

// Files a message under exactly its id (no new id is ever taken): a file of
// that id there already is this message, filed by an earlier try.
Result createMessageAs(const std::string& root, std::string_view owner, const Message& m);

// The delivery of a stored message (the service side of PkoSendMailMsg).
// `keepOwner` names the mailbox the sent message is written back to, with
// the service's stamps (empty: the message is not kept, as for pelkonet's
// deliver).
Result deliver(const std::string& root, const std::string& sender, Message& msg,
               std::vector<std::string>* outIds, const std::string& keepOwner = {});

// A delivery as the service records it (ROOT/delivery) before any copy is
// filed, so that one stopped half way is finished by the next call.
struct DeliveryRecord {
    std::string keepOwner;              // where the sent message is written back; empty: nowhere
    Message message;                    // the message as sent, stamped
    uint32_t arrived = 0;               // the copies' filing time
    std::vector<std::pair<std::string, std::string>> copies;   // recipient, the copy's id
    std::string reportOwner;            // the sender given a non-delivery report; empty: none
    Message report;
};
std::string encodeDelivery(const DeliveryRecord& d);
bool decodeDelivery(std::string_view bytes, DeliveryRecord& out);
// Finishes a recorded delivery that a stopped call left (every call does it
// once it holds the root's lock).
Result finishDelivery(const std::string& root);

}  // namespace pko::detail

namespace pko {
void resetClientState();     // the naming and directory-assistance sessions, the endpoints
namespace detail {
// Endpoint handles follow the directory-assistance sockets (1..kMaxNcdaSockets).
constexpr uint16_t kMaxNcdaSockets = 8;
// The lines of ncda.txt in name order, and whether a directory-assistance
// session is open (its pages are served in pkoncda.cpp).
struct NcdaEntry { uint8_t cls; std::string name, description, includes; };
Result loadNcda(const std::string& root, std::vector<NcdaEntry>& out);
bool ncdaSessionOpen(uint16_t session);
// Forgets the page positions of a session (at its start and end).
void ncdaForgetPages(uint16_t session);
bool closeEndpoint(uint16_t handle);
bool ncSessionOpen(uint16_t handle);
void resetTransportState();
}  // namespace detail
}

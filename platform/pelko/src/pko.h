// The Pelko network client (PKOAPI) and its mail library (PKOMAIL), as a
// stand-in that keeps the whole network in one directory, the network root
// ($PELKO_ROOT). Every call takes an exclusive lock on the root for its
// duration, so several processes see one consistent network; every file of
// the root is replaced through a temporary file and a rename, so no reader
// ever sees half of a message. The file layout is described in README.md.
//
// Each function below is one library operation, with the arguments in the
// order the mail adapter passes them. Results are the library's raw 16-bit
// numbers (0 success); the adapter maps them to product statuses. Records
// that the real library filled through far pointers are plain structures
// here; byte-exact areas (the classic envelope, body-part descriptors) are
// byte arrays with the offsets the adapter reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pko {

using Result = uint16_t;

// Raw results the stand-in gives. Numbers the adapter treats specially keep
// their meaning there; the others are our own choice within the library's
// ranges.
enum : Result {
    kOk = 0,
    kBusy = 163,                 // transient: the adapter retries (1..498)
    kNoRoot = 499,               // no usable network root (not retried)
    kRootDamaged = 500,          // a file of the root cannot be read
    kSvrRevOld = 1080,           // server revision call's "old revision" answer
    kNcNotFound = 1001,          // naming service: no such name
    kNcBadName = 1005,           // naming service: malformed name
    kNcNoGroup = 1007,           // naming service: no such group
    kNcListEnd = 1024,           // naming service: no (more) list members
    kNcdaUnreachable = 1904,     // directory assistance cannot be reached
    kNcdaBadSession = 1909,      // directory-assistance session not open
    kProfileNotFound = 1810,     // no such profile entry
    kAccessDenied = 3009,        // mailbox not shared with the caller
    kBadSession = 3003,          // unknown or ended mail session
    kBadArgument = 3004,         // malformed argument (bad part, kind, length)
    kMailUnreachable = 3012,     // mail server cannot be reached
    kFolderExists = 3013,
    kNoFolder = 3014,            // no such folder
    kBadRecipient = 3015,        // recipient name not valid
    kSessionLost = 3017,         // the mail session is gone
    kNotFound = 3019,            // no such message/envelope/listing
    kEnvelopeRefused = 3010,     // no new envelope can be opened
    kNoBodyPart = 3027,          // the body part was never stored
    kMoveNotFound = 3031,        // message to move is not in the folder
    kTooMany = 3040,             // too many folders/queries/share names
    kNotOpen = 3050,             // envelope not held open in this session
    kDamaged = 3099,             // a stored message cannot be read
    kNoShareSession = 3076,      // session cannot share the mailbox
};

constexpr size_t kIdMax = 13;          // message id text, at most 13 characters
constexpr size_t kFolderMax = 13;      // folder short name
constexpr size_t kNameMax = 63;        // three-part network name
constexpr size_t kClassicEnvelopeSize = 1094;
constexpr size_t kBodyPartInfoSize = 144;
constexpr size_t kMaxBodyParts = 11;
constexpr size_t kSmallChunk = 1024;
constexpr size_t kLargeChunk = 4096;
constexpr size_t kListPageMembers = 15;
constexpr size_t kNcdaPageNames = 7;
constexpr size_t kShareMax = 5;

// ---------------------------------------------------------------- records

// The mail library's 10-byte network time: u32 seconds, i16 zone minutes,
// 4 characters of zone name.
struct NetTime {
    uint32_t seconds = 0;
    int16_t zoneMinutes = 0;
    std::array<char, 4> zoneName{};
};

// One value of one envelope field (identifier such as "+8S0001").
struct EnvelopeField {
    std::string ident;
    uint8_t type = 0;             // value type character ('0'..'9', 'B')
    std::string value;            // value bytes
    uint16_t index = 1;           // value index from 1
    uint16_t operation = 0;       // writing: 0 set, 2 remove the field
    uint16_t result = 0;          // reading: non-zero = no such value
};

// One field of an envelope as PkoListMailEnvelopeFields lists it: every
// value of a several-valued field is summed up in one entry.
struct EnvelopeFieldEntry {
    std::string ident;
    uint8_t type = 0;             // the type character of its first value
    uint32_t count = 0;           // number of values
    uint32_t size = 0;            // bytes of its largest value
};

struct FolderEntry {
    std::string shortName;
    std::string longName;
    uint32_t messages = 0;
    uint32_t unread = 0;
};

// Entry of PkoListMailMsgs.
struct MsgListEntry {
    std::string id;
    char kind = '1';              // '1' new message, '2' detached undelivered
    char msgClass = 'M';          // 'M' mail, 'S' status, 'U' non-delivery, 'R' detached
};

// A column of the extended listing and its value in one entry.
struct ListColumn {
    uint8_t type = '8';
    std::string ident;
    uint32_t maxLength = 0xFFFFFFFFu;    // none
};
struct ListValue {
    bool present = false;
    std::string bytes;
};
struct ListResult {
    std::string id;
    std::vector<ListValue> values;     // one per requested column
};

// Listing numbers used without a server query.
enum : uint16_t { kListAllByDate = 1, kListUnread = 96, kListLastPosition = 97, kListNew = 98 };

// One node of a flat query, in pre-order: a leaf compares a field, an
// operator node (kind 0) joins the next two subtrees with and (2) or or (3).
struct QueryValue {
    uint8_t type = 0;
    std::string bytes;
};
struct QueryTerm {
    uint16_t kind = 1;            // 1 leaf, 0 operator
    uint16_t op = 1;              // leaf: comparison; operator: 2 and, 3 or
    std::string field;
    QueryValue value1;
    QueryValue value2;
};
// Leaf comparisons: 1 equal, 10 not equal, 2 less or equal, 3 greater or
// equal, 4 less, 5 greater, 7 contains, 9 equal or field absent, 8 field
// present and not empty, 6 value2 <= field < value1. Besides the stored
// fields a query may name the search-only fields "##S0224" (sender),
// "##S021E" (date), "##S0222" (read), "##S0221" (unread), "##S021F"
// (priority code) and "##S0223" (the `marked-field` custom field).

struct UserMailInfo {
    std::array<uint8_t, 16> bytes{};    // word at 2: permission, byte 8: limit character
};

struct MailboxStats {
    uint32_t messages = 0;
    uint32_t unread = 0;
    uint32_t bytes = 0;
};

struct ShareAccess {
    std::vector<std::string> names;     // at most kShareMax
};

struct NcSession {
    uint16_t handle = 0;
};

struct NcListMembersPage {
    uint16_t unused = 0;
    uint16_t count = 0;
    std::array<std::array<char, 64>, kListPageMembers> names{};
};

struct NcdaName {
    std::string name;            // at most 69 characters
    std::string description;     // at most 655 characters
};
struct NcdaNamesPage {
    uint16_t count = 0;
    std::array<NcdaName, kNcdaPageNames> names{};
};

using ClassicEnvelope = std::array<uint8_t, kClassicEnvelopeSize>;
using BodyPartInfo = std::array<uint8_t, kBodyPartInfoSize>;

// ------------------------------------------------------- client (PKOAPI)

Result PkoGetUserName(std::string& out);                          // 180
Result PkoGetDriveZPort(std::string& out);                        // 187
Result PkoGetSvrRev(std::string_view drivePort, std::string& outText,
                    uint16_t& outRevision, uint32_t& outArea1, uint32_t& outArea2);  // 58
// 302 as the mail adapter calls it: (class 15, out service name, 2, 4, 0, 0,
// -1, -1, zeros); the fixed words are implied. The name of the class's
// service: the mail service for class 15, else the file server. The
// extensions library's form of 302 is PkoFindSvcAddress below.
Result PkoFindSvc(uint16_t svcClass, std::string& outName);       // 302
// The canonical name of a user, list or service the directory holds (its
// own spelling), of a nickname its target's; 1001 for any other name.
Result PkoFormatNcName(std::string& name);                        // 49
// group@org of some user, list or service, or NAME@Servers of one of the
// stand-in's servers: its spelling; 1007 for any other group.
Result PkoFormatNcGroup(std::string& group);                      // 48
Result PkoCheckNcOrg(std::string_view org);                        // 50: 0 = an organisation of the directory
Result PkoCheckNcName(std::string_view name, std::string& outText); // 140: 0 = the name is in the directory
Result PkoGetNcProfileEntry(std::string_view user, std::string_view entry,
                            std::string& outValue, std::string& outText);  // 340
Result PkoGetNcProfile(std::string_view name, std::string& outProfile);    // 43
Result PkoSetNcProfile(std::string_view name, std::string_view profile);   // 53
Result PkoStartNcSession(NcSession& out);                         // 542
Result PkoEndNcSession(NcSession& session);                       // 513
Result PkoGetSNcListMembers(const NcSession& session, std::string_view list,
                            uint16_t& continuation, NcListMembersPage& out);  // 419
Result PkoTestNcMembership(std::string_view member, std::string_view list,
                           uint16_t flag, uint16_t& outIsMember);  // 47
// Kind 0 is the name's own record: its type (outType: 1 user, 2 service,
// 3 list, 4 nickname) and text (a user's or service's description, a
// nickname's target); 1001 for a name the directory does not hold. Other
// kinds are the records stored with PkoSetNcAssocRecord.
enum : uint16_t { kAssocOwnRecord = 0, kRecordUser = 1, kRecordService = 2, kRecordList = 3, kRecordNickname = 4 };
Result PkoGetNcAssocRecord(uint16_t kind, std::string_view name, uint16_t flag,
                           std::string& out, size_t bufferSize, uint16_t* outType = nullptr);  // 46
Result PkoSetNcAssocRecord(uint16_t kind, std::string_view name, uint16_t flag,
                           std::string_view value);               // 35
Result PkoOpenNcdaSocket(std::string& outPort, uint16_t mode, std::string& serviceName,
                         std::string& outServer, uint16_t timeout, uint16_t value,
                         uint16_t& outSocket, uint16_t& outWord);  // 80
Result PkoCloseSocket(uint16_t socket);                           // 14
Result PkoGetRpcPort(std::string_view serverName, std::string& outPort,
                     std::string& outServer);                     // 42
Result PkoStartNcdaSession(std::string_view port, uint16_t& outSession);  // 81
// Pages of at most 7 names of one class (0 users, 1 lists, 4 services, 5
// nicknames) in name order. Modes: 1 the first page, 5 the first page of the
// names of organisation `org`, 3 the next page, 4 the previous page, 2 the
// last page; the session keeps where its last page lay. inOutCount: the
// names wanted (at most 7), then the names on the page; a page of fewer than
// wanted is the last (or, backwards, the first). The item pattern matches
// the whole name when it holds an '@', else the name's first part; the group
// pattern its second part; '*' and '?' are wildcards, letter case does not
// count. `flags` and `reserved` are the caller's texts "\x01" and "".
enum : uint16_t { kNcdaFirstPage = 1, kNcdaLastPage = 2, kNcdaNextPage = 3, kNcdaPreviousPage = 4, kNcdaFirstInOrg = 5 };
Result PkoGetNcdaNames(uint16_t session, uint16_t mode, uint8_t selector, uint8_t& inOutCount,
                       std::string_view flags, std::string_view item, std::string_view group,
                       std::string_view org, std::string_view reserved, NcdaNamesPage& out);  // 82
// Finds an entry of the class (0 users, 1 lists, 4 services, 5 nicknames);
// the text is what an inclusion entry stands for, empty for other entries.
Result PkoVerifyNcdaName(uint16_t session, std::string_view name, uint16_t nameClass,
                         uint16_t& outFound, std::string& outText);  // 85
Result PkoEndNcdaSession(uint16_t session);                       // 88
Result PkoClientCleanup();                                        // 163
Result PkoClientReady(uint16_t flag);                             // 60
Result PkoConvertText(std::string& text);                         // 196, 198, 199, 200
// 301 as the mail adapter calls it (15, out buffer): 0 = the network can be
// reached again; the text is the file server's name. The extensions
// library's form of 301 is PkoDefaultSvcAddress below.
Result PkoNetConnectionBack(uint16_t which, std::string& out);    // 301

// Attributes of a network name, addressed by two 32-bit identifiers. Value
// types: 1 none, 2 raw bytes, 3 and 5 zero-terminated text, 4 32-bit numbers
// (the count is the number of values, 4 bytes each).
struct NcAttrId {
    uint32_t first = 0;
    uint32_t second = 0;
};
enum : Result { kNcAttrAbsent = 1055, kNcdaAttrAbsent = 1915 };
Result PkoDeleteNcAttr(const NcSession& session, std::string_view name, uint16_t zero,
                       const NcAttrId& id);                       // 557
Result PkoReadNcAttr(const NcSession& session, std::string_view name, uint16_t zero, const NcAttrId& id,
                     uint32_t& outType, uint32_t& unused1, uint32_t& outCount, std::string& outData,
                     uint32_t& unused2);                          // 558
Result PkoGetNcAttrShape(const NcSession& session, std::string_view name, uint16_t zero,
                         const NcAttrId& id, uint32_t& outType, uint32_t& outCount,
                         uint32_t& outSize);                      // 559
Result PkoWriteNcAttr(const NcSession& session, std::string_view name, uint16_t zero, const NcAttrId& id,
                      uint32_t type, uint32_t& unused1, uint32_t length, const uint8_t* data,
                      uint32_t& unused2);                         // 561
struct NcdaAttrRequest {
    uint16_t reserved1 = 0, reserved2 = 0;
    uint32_t first = 0, second = 0;
    uint16_t type = 0;             // filled by the call
    uint16_t bufferSize = 4096;
    std::string* buffer = nullptr; // receives at most bufferSize bytes
};
Result PkoReadNcdaAttr(uint16_t ncdaSession, std::string_view name, uint16_t selector, uint16_t one,
                       NcdaAttrRequest& request);                 // 94
// Sets an attribute of a name as the directory-assistance database holds it.
Result adminSetNcdaAttr(std::string_view name, const NcAttrId& id, uint16_t type, std::string_view bytes);

// What the extensions library uses. A service address is 16 bytes: seven
// parts in order (the parts of ordinal 534), numbers little-endian.
//   byte 0       u8  kind: 1 a service on a server (every address the
//                    stand-in hands out); other kinds are the caller's own
//                    and are carried as they are
//   byte 1       u8  0 in every address the stand-in hands out
//   bytes 2-3    u16 the transport's socket, 0x0451 (bytes 51 04); an
//                    address with 0xFF at byte 2 is sent with mode 0
//   bytes 4-5    u16 the service's number on its server (kServerService: the
//                    server's own service; named services and the services
//                    of a class are reached there too)
//   bytes 6-9    u32 the server's number: 32-bit FNV-1a (basis 2166136261,
//                    prime 16777619) over the server's name in lower case
//                    with blanks at its ends dropped; 1 when that gives 0
//   bytes 10-13  u32 0 in every address the stand-in hands out
//   bytes 14-15  u16 0 in every address the stand-in hands out
// All 16 bytes zero is the empty address (ordinal 535 makes it, ordinal 503
// reports it); any non-zero byte makes an address non-empty. Two addresses
// name the same service when their 16 bytes are equal: 407 with service 7,
// 416 for a service that runs on that server, 301 and 302 for a class
// offered there all give one address. Every call that fills an address
// leaves it empty when it fails.
using ServiceAddress = std::array<uint8_t, 16>;
constexpr uint8_t kAddressKindService = 1;
constexpr uint16_t kServiceSocket = 0x0451;
constexpr uint16_t kServerService = 7;
enum : Result {
    kNoSuchService = 1013,   // no server offers the service (class or name)
};
struct ClientIdentity {
    std::array<uint8_t, 6> station{};
    uint32_t user = 0;       // the logged-in user's number in the directory
    uint32_t connection = 0;
};
Result PkoGetClientIdentity(ClientIdentity& out);                 // 184
Result PkoGetDriveService(uint16_t drive, std::string& outService, std::string& outRoot);  // 181
Result PkoRemoveDriveMapping(uint16_t drive, uint16_t value);     // 183
Result PkoGetErrorTextTag(std::array<char, 16>& out);             // 188
Result PkoFindServerService(uint16_t session, std::string_view server, uint16_t service,
                            ServiceAddress& out);                 // 407
Result PkoFindNamedService(uint16_t session, std::string_view name, ServiceAddress& out);  // 416
Result PkoTestSNcMembership(const NcSession& session, std::string_view member,
                            std::string_view list, uint16_t flag, uint16_t& outIsMember);  // 429
uint16_t PkoAddressIsEmpty(const ServiceAddress* address, const void* unused);  // 503
Result PkoCopyAddress(const ServiceAddress& from, ServiceAddress& to);          // 505
Result PkoWhereServiceRuns(uint16_t& inOutSize, std::string& outServer, std::string_view service,
                           const NcSession& session);              // 524
Result PkoSetAddressParts(const uint8_t* p1, const uint8_t* p2, const uint16_t* p3, const uint16_t* p4,
                          const uint32_t* p5, const uint32_t* p6, const uint16_t* p7,
                          ServiceAddress& address);                // 534
Result PkoEmptyAddress(ServiceAddress& out);                       // 535

// The service of a class as the extensions library asks for it. The server
// that offers class C is the "class-C" service setting ("none": no server),
// else the file server for class 19 (a server's own service) and the mail
// service's server for class 15; other classes are offered nowhere. The
// address is that server's service kServerService.
// 301, the extensions library's form (19, out address): the address used
// when the caller gives none.
Result PkoDefaultSvcAddress(uint16_t svcClass, ServiceAddress& out);  // 301
// 187, the extensions library's form (out address): the file service behind
// drive Z, the file server's own service (the adapter's form is
// PkoGetDriveZPort, a text).
Result PkoGetDriveZAddress(ServiceAddress& out);  // 187
// 302 (PkoFindSvc), the extensions library's form: (class 19, out address,
// 1, 4, 32-bit 50000, 32-bit 69999, then zeros; the zeros are implied).
// `form` 1 asks for an address (2, the name, is PkoFindSvc's form: 3004
// here). `scope` is taken as given: the stand-in has one network to
// search. low..high is the range of services the caller accepts; every
// service of the stand-in lies in any range, so only a range with low
// above high finds nothing (kNoSuchService).
constexpr uint16_t kFindSvcAddressForm = 1;
Result PkoFindSvcAddress(uint16_t svcClass, ServiceAddress& out, uint16_t form, uint16_t scope,
                         uint32_t low, uint32_t high);             // 302

// The naming session as the extensions library keeps it: a 28-byte record
// of its caller, in this field order. Ordinal 542 fills it: the directory
// service's address (the server's own service on the `naming-server`, else
// the file server), a key new with every start, the mode and start value it
// was given, started 1. Ordinal 513 ends the session and clears the key and
// the started flag. The key's bytes 0-1 are the session's handle, bytes 2-3
// a count of starts (never 0), little-endian; a record whose key names no
// open session gives 1011 in every call that takes it.
struct NcSessionRecord {
    ServiceAddress address{};
    std::array<uint8_t, 4> key{};
    uint16_t mode = 0;
    uint16_t started = 0;
    uint32_t startValue = 0;
};
Result PkoStartNcSessionX(uint16_t zero1, uint16_t zero2, uint16_t mode, uint32_t startValue,
                          NcSessionRecord& session);               // 542
Result PkoEndNcSessionX(NcSessionRecord& session);                 // 513
Result PkoFindServerServiceX(const NcSessionRecord& session, std::string_view server, uint16_t service,
                             ServiceAddress& out);                 // 407
Result PkoFindNamedServiceX(const NcSessionRecord& session, std::string_view name,
                            ServiceAddress& out);                  // 416
Result PkoTestSNcMembershipX(const NcSessionRecord& session, std::string_view member,
                             std::string_view list, uint16_t flag, uint16_t& outIsMember);  // 429
Result PkoWhereServiceRunsX(uint16_t& inOutSize, std::string& outServer, std::string_view service,
                            const NcSessionRecord& session);       // 524
// The four in-place conversions of a zero-terminated text. Each does what
// PkoConvertText does (nothing: the network's and the workstation's
// character sets are one here) and counts as a call of its own name, so a
// test sees which one converted a name. A null text is left alone.
Result PkoConvertText196(char* text);
Result PkoConvertText198(char* text);
Result PkoConvertText199(char* text);
Result PkoConvertText200(char* text);

// What the core's run-time binding looks up by name (these have no ordinal
// of their own in the table: ordinal 0). Texts are zero-terminated buffers
// of the caller; a name buffer holds 64 bytes, a path or server 130.
constexpr size_t kNameBuffer = 64;
constexpr size_t kPathBuffer = 130;
enum : Result {
    kNcExists = 1046,            // the name (or the member) is there already
    kAreaTooSmall = 1050,        // the caller's area cannot hold the answer
    kNotLoggedIn = 1000,         // nobody is logged in on this workstation
    kDriveNotMapped = 8802,      // the drive has no network mapping
};
// In place, to 7-bit ASCII: letters with accents lose them, other characters
// above 127 become '?'. Latin1: ISO 8859-1; Pcm: the PC code page 850.
Result PkoConvLatin1ToAscii(char* text);
Result PkoConvPcmToAscii(char* text);
// The name of the service of a class (15: the mail service, else the file
// server) into a 64-byte buffer.
Result PkoEasyFindSvc(uint16_t svcClass, char* name);
// Remembers the workstation's international mode for this program.
Result PkoSetIntl(uint16_t value);
// Drive 1-26: network path ("\\SERVICE\ROOT") and server of a mapped drive,
// each into a 130-byte buffer.
Result PkoGetDriveMapping(uint16_t drive, char* path, char* server);
// List maintenance of the naming service; the S forms take a naming session
// handle and a flag word (not used).
Result PkoAddNcList(const char* list, const char* owner);
Result PkoDeleteNcList(const char* list);
Result PkoAddNcMember(const char* list, const char* member);
Result PkoDeleteNcMember(const char* list, const char* member);
// `page` is an NcListMembersPage; the continuation word as PkoGetSNcListMembers.
Result PkoGetNcListMembers(const char* list, uint16_t* continuation, void* page);
Result PkoAddSNcList(uint16_t session, const char* list, const char* owner, uint16_t flag);
Result PkoDeleteSNcList(uint16_t session, const char* list, uint16_t flag);
Result PkoAddSNcMember(uint16_t session, const char* list, const char* member, uint16_t flag);
Result PkoDeleteSNcMember(uint16_t session, const char* list, const char* member, uint16_t flag);

// Access-rights list of a directory on a mapped drive ("F:\MAIL\ANN"): a
// 542-byte record, little-endian:
//   0 u16 kind requested (left as the caller put it) | 2 u16 kind reported
//   4 char[64] first name | 68 char[64] second name
//   132, 140, 148 rights pairs 1-3 {u32 directory rights, u32 file rights}
//   156 u16 flags (bits 1-3: the list's kind) | 158 u16 value 0-7
//   160 rights pair 4 | 168 u16 entry count 0-5
//   170 5 x 74-byte entries {u32 directory rights, u32 file rights,
//       u16 type 1, 2, 4 or 8, char name[64]} | 540 u16 status word
// A directory whose list was never set reads as an empty list of kind 0.
constexpr size_t kRightsListSize = 542;
constexpr size_t kRightsEntrySize = 74;
constexpr size_t kRightsMaxEntries = 5;
Result PkoGetAccessRightsList(const char* path, void* list, uint16_t size);   // 547
Result PkoSetAccessRightsList(const char* path, const void* list);            // 548

// The client's software interrupt (the number INT 2Fh D701h reports), for
// the machine layer to hook. `memory` gives the bytes at a real-mode
// address, or null outside the memory. AX 0004h: ES:DX a request block
// whose first word names the function (27 an SMB exchange with the file
// service behind a drive, 11 that service's revision); AX 0700h: ES:DX a
// u32 that gets the network software's version. The revision and the
// version are the "drive-revision" (default 50) and "network-version"
// (default 50100) settings. False for any other AX.
using RealMemory = std::function<uint8_t*(uint16_t segment, uint16_t offset, size_t length)>;
bool serveNetInterrupt(uint16_t ax, uint16_t es, uint16_t dx, const RealMemory& memory);

// Message endpoints of the network's transport (the extensions library's
// remote calls). An exchange record describes one message sent or received.
struct Exchange {
    uint16_t length = 0;        // receive: the received length, or the size needed with 156
    uint16_t status = 0;        // the operation's status, set by the library
    uint16_t handle = 0;        // endpoint
    uint16_t unused1 = 0;
    uint16_t bufferSize = 0;    // send: the message length; receive: the buffer's size
    uint16_t mode = 0;          // send: 2, or 0 for an address whose byte 2 is 0xFF
    ServiceAddress address{};   // send: destination; receive: the sender
    uint16_t timeLimit = 0;     // receive: 0xFFFF none
    uint32_t unused2 = 0;
    uint8_t* buffer = nullptr;
};
enum : Result {
    kNoReply = 155,             // nothing came back (the service did not answer)
    kReplyTooLarge = 156,       // receive: buffer too small, length holds the size needed
    kNoService = 157,           // no service at the address
    kEndpointClosed = 173,      // the endpoint is not open
};
constexpr size_t kMaxEndpoints = 16;
Result PkoOpenSocket(uint16_t word, std::array<uint8_t, 24>& scratch, int16_t a, uint16_t b, uint16_t c,
                     uint16_t& outHandle);                        // 10
Result PkoReceiveMessage(Exchange& x);                            // 11
Result PkoSendMessage(Exchange& x);                               // 12
// Ordinal 14 (PkoCloseSocket) closes endpoints as it closes directory-
// assistance sockets. Ordinal 163 (PkoClientCleanup) ends this program's
// use of the client library: its endpoints, naming and directory-assistance
// sessions and sockets are closed.

// A service at the other end of the transport: answers a request sent to an
// address with the messages it sends back (none: the caller finds nothing).
using TransportPeer = std::function<std::vector<std::string>(const ServiceAddress& to, std::string_view request)>;
void setTransportPeerForTest(TransportPeer peer);   // empty: no service anywhere

// Stored items of the logged-in user's profile (ordinal 193). Item 0x8001 is
// the user's network password, which the root never holds in the clear: the
// item is 64 bytes, of which the 16 at offset (U % 49) hold the password,
// padded with zeros to 16 bytes, with byte j XORed with
// (byte (j % 4) of U, little-endian) ^ (0xA5 + 7 * j) mod 256, where U is the
// `user` number of the logged-in user's ClientIdentity. The other bytes are
// filler. This keeps the password out of plain sight in the root; it is
// not encryption. The item file is readable by its owner only.
constexpr uint16_t kItemPassword = 0x8001;
constexpr size_t kPasswordItemSize = 64;
constexpr size_t kPasswordMax = 15;
constexpr size_t kItemMax = 1024;
Result PkoGetProfileItem(uint16_t item, uint8_t* buffer, uint16_t size);   // 193

// --------------------------------------------------------- mail (PKOMAIL)

Result PkoStartMailSession(std::string_view user, std::string_view mailbox,
                           uint16_t& outRevision, uint16_t& outSession);  // 10
// The newer session start: outStamp gets the mark of this start (the count
// of the owner's newer-style starts), area the mark of the previous one (0
// for the first).
Result PkoStartMailSession2(std::string_view user, std::string_view mailbox,
                            uint16_t& outRevision, uint16_t& outSession,
                            std::array<uint8_t, 4>& area, std::array<uint8_t, 4>& outStamp);  // 11
Result PkoEndMailSession(uint16_t session);                       // 20
Result PkoCreateMailFolder(uint16_t session, std::string_view user, std::string_view folder);  // 30
Result PkoDeleteMailFolder(uint16_t session, std::string_view user, std::string_view folder);  // 40
Result PkoRenameMailFolder(uint16_t session, std::string_view user,
                           std::string_view oldName, std::string_view newName);  // 50
Result PkoListMailFolders(uint16_t session, std::string_view user,
                          std::vector<FolderEntry>& out, uint16_t start, uint16_t maxCount,
                          uint16_t& outCount, uint16_t& outTotal);  // 60
// The newer folder listing: the same records, up to maxCount (callers pass 100).
Result PkoGetMailFolders(uint16_t session, std::string_view user, std::vector<FolderEntry>& out,
                         uint16_t start, uint16_t maxCount, uint16_t& outCount, uint16_t& outTotal);  // 61
Result PkoSetMailFolderName(uint16_t session, std::string_view user,
                            std::string_view shortName, std::string_view longName);  // 62
Result PkoInitNewMailEnvelope(uint16_t session, std::string& outId);  // 70
Result PkoInitImportMailEnvelope(uint16_t session, std::string& id, int32_t flag);  // 71
Result PkoDeleteMailMsg(uint16_t session, std::string_view user, std::string_view folder,
                        std::string_view id);                     // 80 (to "Wastebasket")
Result PkoShredMailMsg(uint16_t session, std::string_view user, std::string_view folder,
                       std::string_view id);                      // 85 (for good)
Result PkoMoveMailMsg(uint16_t session, std::string_view user, std::string_view from,
                      std::string_view id, std::string_view to);  // 100
Result PkoCopyMailMsg(uint16_t session, std::string_view user, std::string_view from,
                      std::string_view id, std::string_view to, std::string& outNewId);  // 105
Result PkoSendMailMsg(uint16_t session, std::string_view user, std::string_view folder,
                      std::string_view id);                       // 110
Result PkoSendMailCertification(uint16_t session, std::string_view user,
                                std::string_view folder, std::string_view id, uint16_t flag);  // 115

// Submissions: what the service knows of a client's message that it sends.
// Before a message goes out the client records a key of its own message
// with the envelope's id; the delivery of that envelope marks the record
// sent in the same step. A client that was stopped can then ask, at its
// next attempt with the same key, whether the message went out, and so
// never sends it twice. Records live in the login's mailbox (the 64 newest).
// A key is 1 to kSubmissionKeyMax letters, digits and '-'.
constexpr size_t kSubmissionKeyMax = 127;
constexpr uint16_t kSubmissionNotSent = 0;   // recorded; the envelope did not go out
constexpr uint16_t kSubmissionSent = 1;      // delivered; the sender's copy has left "General"
constexpr uint16_t kSubmissionCopyLeft = 2;  // delivered; the sender's copy still lies in "General"
// Records `key` for the envelope `id` of the login's mailbox (a draft or a
// stored message; 3019 for none), replacing a record of the same key.
Result PkoRecordMailSubmission(uint16_t session, std::string_view key, std::string_view id);
// The envelope id and state of the record of `key`; 3019 when none.
Result PkoFindMailSubmission(uint16_t session, std::string_view key, std::string& outId,
                             uint16_t& outState);
// Removes the record of `key` (3019 when none). When its envelope did not
// go out, the envelope goes too: the draft, or the sender's own stored
// message in "General".
Result PkoForgetMailSubmission(uint16_t session, std::string_view key);
Result PkoListMailMsgs(uint16_t session, std::string_view user, std::string_view folder,
                       std::vector<MsgListEntry>& out, uint16_t start, uint16_t maxCount,
                       uint16_t& outCount, uint16_t& outContinuation, uint16_t flag);  // 120
Result PkoCountNewMailMsgs(uint16_t session, std::string_view user, uint16_t& outCount);  // 130
Result PkoDetachMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                            std::string_view id, std::string& outNewId);  // 140
Result PkoRecoverMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                             std::string_view id, std::string& outNewId);  // 141
// A copy of a message in its own folder, under a new id.
Result PkoDuplicateMailMsg(uint16_t session, std::string_view user, std::string_view folder,
                           std::string_view id, std::string& outNewId);  // 150
Result PkoGetMailBodyPartSize(uint16_t session, std::string_view user, std::string_view folder,
                              std::string_view id, uint16_t part, uint32_t& outSize);  // 160
Result PkoGetMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                          std::string_view id, uint16_t part, uint8_t* buffer,
                          uint16_t chunk, uint16_t& outCount);    // 170, 1024-byte chunks
Result PkoGetMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                           std::string_view id, uint16_t part, uint8_t* buffer,
                           uint16_t chunk, uint16_t& outCount);   // 171, 4096-byte chunks
Result PkoStoreMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                            std::string_view id, uint16_t part, const uint8_t* data,
                            uint16_t length, uint16_t chunk);     // 180
Result PkoStoreMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                             std::string_view id, uint16_t part, const uint8_t* data,
                             uint16_t length, uint16_t chunk, uint16_t w1, uint16_t w2);  // 181
Result PkoGetMailBodyPartList(uint16_t session, std::string_view id,
                              std::vector<BodyPartInfo>& out, uint16_t& outCount);  // 200
Result PkoStoreMailBodyPartList(uint16_t session, std::string_view id,
                                const std::vector<BodyPartInfo>& list, uint16_t count);  // 210
Result PkoGetMailMsgStatus(uint16_t session, std::string_view user, std::string_view folder,
                           std::string_view id, uint8_t* buffer, uint16_t chunk,
                           uint16_t& inOutCount);                 // 225
Result PkoGetMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                          std::string_view id, ClassicEnvelope& out);  // 230
Result PkoGetMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                std::string_view id, std::vector<EnvelopeField>& fields,
                                uint16_t count, uint16_t& outWord);  // 231
Result PkoSetMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                std::string& id, const std::vector<EnvelopeField>& fields,
                                uint16_t count, uint16_t& outError);  // 235
// Setting value 1 of a field replaces the whole field (its other values go).
// The listing gives one entry per field, in the order the fields were first
// set; `start` counts fields from 0, so the next page starts at the start
// plus the count returned.
Result PkoListMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view id, std::vector<EnvelopeFieldEntry>& out,
                                 uint16_t start, uint16_t maxCount, uint16_t& outCount,
                                 uint16_t& outTotal);             // 236
Result PkoStoreMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                            std::string_view id, const ClassicEnvelope& env);  // 240
Result PkoStoreNewMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                               std::string& id, uint16_t& flag);  // 245
Result PkoReleaseMailEnvelope(uint16_t session, std::string_view id);  // 250
Result PkoStoreMailRecipient(uint16_t session, std::string_view id, uint8_t kind,
                             std::string_view name);              // 260
Result PkoGetMailRecipient(uint16_t session, std::string_view id, uint8_t kind,
                           std::string& outName, uint16_t index);  // 270 (empty: no more)
Result PkoDeleteMailRecipient(uint16_t session, std::string_view id, uint8_t kind,
                              std::string_view name);             // 280
Result PkoGetUserMailInfo(uint16_t session, std::string_view user, UserMailInfo& out);   // 310
Result PkoGetUserMailInfo2(uint16_t session, std::string_view user, UserMailInfo& out);  // 315
Result PkoGetMailboxStats(uint16_t session, std::string_view user, std::string_view folder,
                          MailboxStats& out);                     // 360
Result PkoGetTime(uint32_t& outSeconds, int16_t& outZoneMinutes, std::string& outZoneName);  // 380
Result PkoGetMailMsgTimeStr(uint16_t session, std::string_view user, std::string_view id,
                            std::string& outText);                // 390
Result PkoIsAnyMailChanges(uint16_t session, std::string_view user, uint16_t& outFlag);  // 400
Result PkoChangeMailboxSession(uint16_t session, std::string_view loginUser,
                               std::string_view mailboxUser);     // 430
Result PkoOpenMailQuery(uint16_t session, std::string_view user, std::string_view folder,
                        const std::vector<QueryTerm>& filter, std::string_view sortField,
                        uint16_t& outHandle);                     // 440
// Listing: `handle` is a query handle or a listing number (1, 96, 97, 98).
// Positions count from 0 in the listing's order. With an anchor id that is
// in the listing, the page starts at the anchor (the caller drops it). The
// position word comes back as the position after the last entry returned.
Result PkoExtListMailMsgs(uint16_t session, std::string_view user, std::string_view folder,
                          std::string_view anchor, const std::vector<ListColumn>& columns,
                          uint32_t position, uint16_t count, uint32_t& positionWord,
                          uint16_t handle, uint16_t& outReturned, uint32_t& outTotal,
                          std::vector<ListResult>& out);          // 445
Result PkoCloseMailQuery(uint16_t session, std::string_view user, uint16_t handle);  // 450
Result PkoShareMailSession(uint16_t session, std::string_view user, uint16_t flag,
                           uint16_t& out1, uint16_t& out2, uint16_t& out3);  // 480
Result PkoSetShareMailboxAccess(uint16_t session, std::string_view mailbox,
                                const ShareAccess& access);       // 485
Result PkoGetShareMailboxAccess(uint16_t session, std::string_view mailbox,
                                ShareAccess& access);             // 490

// ------------------------------------------------------ module registry

// {exported name, ordinal (0: by name only), address} of one library, as
// run-time binding looks it up. Ordinals 301 and 302 have two entries each:
// the mail adapter's forms (PkoNetConnectionBack, PkoFindSvc) and the
// extensions library's (PkoDefaultSvcAddress, PkoFindSvcAddress); the name
// tells them apart.
struct ExportEntry {
    const char* name;
    uint16_t ordinal;
    void* address;
};
// The exports of "pkoapi.dll" or "pkomail.dll" (names compared ignoring
// case), less the names that the root's fault rules remove. Empty for any
// other module name.
std::vector<ExportEntry> exportTable(std::string_view module);

// ------------------------------------------------------- administration
// Used by pelkonet, LOGIN/LOGOUT and tests. Each takes the root's lock.

// The root in use: $PELKO_ROOT unless a test set one.
std::string rootPath();
void setRootForTest(const std::string& path);        // empty: back to $PELKO_ROOT
// Seconds since 1970 for network time; tests inject a clock.
void setClockForTest(std::function<uint32_t()> clock);   // empty: the system clock

Result adminCreateRoot(const std::string& path);
Result adminAddUser(std::string_view name, std::string_view description);
Result adminAddList(std::string_view name, const std::vector<std::string>& members);
Result adminAddNickname(std::string_view name, std::string_view target);
// `includes`: the text an inclusion entry stands for (empty: an ordinary entry).
Result adminAddNcda(uint8_t nameClass, std::string_view name, std::string_view description,
                    std::string_view includes = {});
Result adminAddService(std::string_view name, std::string_view description);
Result adminSetProfileEntry(std::string_view user, std::string_view entry,
                            std::string_view value, std::string_view text);
Result adminSetShare(std::string_view owner, const std::vector<std::string>& names);
// A stored profile item of a user (empty bytes remove it); not the password item.
Result adminSetProfileItem(std::string_view user, uint16_t item, std::string_view bytes);
// Stores the user's network password as item 0x8001 (1 to 15 printable characters).
Result adminSetNetworkPassword(std::string_view user, std::string_view password);
// Directory lines: "user NAME", "list NAME: a, b", "nick NAME -> TARGET", "service NAME".
Result adminListDirectory(std::vector<std::string>& out);
Result adminListNcda(std::vector<std::string>& out);
// Login state of this workstation ($PELKO_STATION, default "0").
Result adminLogin(std::string_view user);
Result adminLogout();
// Service settings and fault rules: one "key value" line each (README.md).
Result adminSetConfig(std::string_view key, std::string_view value);
Result adminAddFault(std::string_view rule);
Result adminClearFaults();
Result adminListFaults(std::vector<std::string>& out);
// Sends a message as `sender` (no session needed): the delivery path of
// PkoSendMailMsg with the service's own stamping.
// Attachments become body parts 1 onward, each a file part (class '0')
// under its name, as another client files them.
struct AdminAttachment {
    std::string name;                   // 1 to 127 characters
    std::string bytes;
};
Result adminDeliver(std::string_view sender, const std::vector<std::string>& to,
                    const std::vector<std::string>& cc, std::string_view subject,
                    std::string_view text, std::vector<std::string>* outIds,
                    const std::vector<AdminAttachment>& attachments = {});
// A new folder of a user's mailbox (the short and long name alike).
Result adminMakeFolder(std::string_view user, std::string_view folder);
// Files a user's filed message into another of the user's folders; it is no
// longer new there.
Result adminFileMessage(std::string_view user, std::string_view id, std::string_view folder);
// A stable account of a whole mailbox for comparisons: the folders in their
// order, each message (by filing time, then id) with its class, kind,
// fields, recipients and each body part's descriptor, size and digest.
// Drafts come last. Nothing in it depends on when or how often it is made.
Result adminDumpMailbox(std::string_view user, std::vector<std::string>& out);
// Plants a message of any class ('M', 'S', 'U', 'R') and kind ('1', '2')
// in the owner's "General": "+0S0007" (empty: none), body part 0 and the
// status text as given.
Result adminDeliverReport(std::string_view owner, char msgClass, char kind, std::string_view statusField,
                          std::string_view part0, std::string_view statusText, std::string* outId);
// Files `count` unread messages from the owner to the owner in one of the
// owner's folders, in one locked call and without an fsync per file (test
// and benchmark seeding): subjects "SUBJECT 1" .. "SUBJECT count", filing
// times one second apart from now. textBytes > 0: each gets a text part of
// that many bytes.
Result adminSeedMessages(std::string_view owner, std::string_view folder, uint32_t count,
                         std::string_view subject, std::vector<std::string>* outIds, size_t textBytes = 0);
// One message that adminSeedMail files: from `sender` (a user of the
// directory; empty: the owner) to the owner, its subject, its text (body
// part 0, as given; none when empty) and its attachments, each a file part
// (class '0') under its name (1 to 127 characters).
struct SeedMessage {
    std::string sender;
    std::string subject;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attachments;   // name, bytes
};
// adminSeedMessages with each message as make(i, message) describes it.
Result adminSeedMail(std::string_view owner, std::string_view folder, uint32_t count,
                     const std::function<void(uint32_t, SeedMessage&)>& make, std::vector<std::string>* outIds);
// A readable account of a mailbox folder (one line per message) and of one
// message (envelope, recipients, parts).
Result adminShowMailbox(std::string_view user, std::string_view folder,
                        std::vector<std::string>& out);
Result adminShowMessage(std::string_view user, std::string_view id, std::vector<std::string>& out);
// Sets the status character of a filed message (offset 14 of its listing
// entry: '1' new, '2' read, '3' sent, '4' filed, '0' the owner's own).
Result adminSetMessageStatus(std::string_view user, std::string_view id, char status);

// Text of a raw result for messages of the tools.
std::string resultText(Result r);
// What the last call found damaged in the root: the file's path and what is
// wrong with it ("" when nothing). A damaged counter is repaired and noted
// while the call goes on; other damaged files make the call give 500.
std::string lastDamage();

// Reads the bytes of a message file as the service does; true when they
// decode (and the decoded message encodes to the same bytes). For tests
// and fuzzing: any bytes at all may be given.
bool checkMessageFile(const uint8_t* data, size_t size);
// The same for the text of directory.txt and of a mailbox's folders file.
bool checkDirectoryText(const uint8_t* data, size_t size);
bool checkFoldersText(const uint8_t* data, size_t size);
// The same for a mailbox's message index (and what the service writes of
// an index it read reads again the same).
bool checkIndexFile(const uint8_t* data, size_t size);

// How often this process called a library function by its name (such as
// "PkoFormatNcName"), whatever the call answered; reset by
// resetCallCounts and resetProcessState. A test seam: it shows that a
// call was not made.
size_t callCount(std::string_view name);
void resetCallCounts();

// Forget every in-process session, query and directory-assistance session
// (a test's fresh start; sessions never outlive their process anyway).
void resetProcessState();

}  // namespace pko

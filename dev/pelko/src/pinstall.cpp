// Setting a user up for the mail product on the network: the profile
// entry's check, the administrator check, the user's mail directory (found
// through its OMAIL.INI, made, marked abandoned), directory access rights
// and the product's lines in the user's profile script. Messages go to the
// journal.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "deroz.h"
#include "dosfs.h"
#include "dpmi.h"
#include "env.h"
#include "log.h"
#include "pelkoint.h"
#include "winkbd.h"

namespace {

// Prepares a user's mail directory, directory rights and login script, and checks beforehand that
// this may be done. Names are brought to their full form, then profiles and rights lists are read,
// changed and written back whole. A directory belongs to a user when its OMAIL.INI says so;
// pkoFindUserDir searches by that, and pinstall_makeuserdir marks the old directory abandoned
// before making a new one. Rights go through the client library or through a real-mode interrupt,
// depending on the drive's file service revision. The entry points first need a network check that
// succeeds, except the lower-level steps they call.
const char kSrc[] = "\\dev\\pelko\\src\\pinstall.cpp";

constexpr size_t kProfileMax = 1024;
constexpr size_t kBaseMax = 108;
constexpr size_t kIniFieldMax = 80;
constexpr StatusCode kProfileFull = 755;
constexpr StatusCode kListFull = 756;
constexpr StatusCode kOwnsDirectory = 757;
constexpr StatusCode kNoDirectory = 759;
constexpr StatusCode kRightsFailed = 761;
constexpr StatusCode kNotAdministrator = 3345;
constexpr StatusCode kClientFailure = 1169;
// The modify mask contains every bit of the read mask (0x041F is 0x0415 plus 0x000A), so a holder
// of modify rights also passes the test for read rights.
constexpr uint32_t kRightsRead = 0x0415, kRightsModify = 0x041F;
// The old-form list block of the client's interrupt (functions 14 and 15).
constexpr size_t kOldBlock = 402, kOldPath = 4, kOldCount = 68, kOldEntries = 70, kOldEntry = 66, kOldStatus = 400;

// Reads the low byte first, whatever the alignment: bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A result that is neither busy nor 257 is reported as a name that is not canonical.
StatusCode profileStatus(pko::Result r) {
  if (r == pko::kBusy) return kPkoNoLoginName;
  if (r == 257) return kClientFailure;
  return kPkoNotCanonical;
}

// Goes through a PStr because pnamExpandName works in place on one; text beyond 255 characters is
// cut.
std::string expanded(const std::string& name) {
  PStrByte p[256];
  pelkoint::toPStr(name, p);
  pnamExpandName(p);
  return pelkoint::fromPStr(p);
}

// For callers that need the network but not the current user's name, which is dropped. After the
// first success pkoInitCheck answers from the session state.
StatusCode initCheck() {
  PStrByte me[256];
  return pkoInitCheck(me);
}

// The whole of a file on a DOS path; false when it cannot be read.
bool readDosFile(const std::string& path, std::string* out) {
  uint16_t h = 0;
  if (dos::open(path.c_str(), dos::kAccessRead | dos::kShareDenyNone, &h) != 0) return false;
  out->clear();
  char buf[512];
  // A successful read of zero bytes marks the end of the file; a failed read closes the handle and
  // makes the whole result false, though out may then hold part of the text.
  for (;;) {
    uint16_t got = 0;
    if (dos::read(h, buf, sizeof buf, &got) != 0) {
      dos::close(h);
      return false;
    }
    if (got == 0) break;
    out->append(buf, got);
  }
  dos::close(h);
  return true;
}

// Whether the OMAIL.INI of a directory names the user as its owner, and
// the directory is not marked abandoned.
bool ownedBy(const std::string& dir, const std::string& user, const std::string& canonical) {
  // The scan runs to the end even after the owner has matched, because a later ACTIVE=N line still
  // disowns the directory.
  std::string text;
  if (!readDosFile(dir + "\\OMAIL.INI", &text)) return false;
  bool owner = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    at = end == std::string::npos ? text.size() : end + 1;
    std::string key, value;
    // Only lines with both a key and a value count; blank lines and bare keys are passed over.
    if (pinstallParseIniLine(line.c_str(), &key, &value) != 2) continue;
    // The value up to the line's end; the mark this module writes ends in CR.
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (lower(key) == "active" && (value == "N" || value == "n")) return false;
    if (lower(key) == "owner" && !owner) {
      // The file's text is in the OEM character set and must be converted before it is compared.
      // The extra byte holds the terminating zero, and the resize then cuts the string at it.
      std::string local(value.size() + 1, '\0');
      win::OemToAnsi(value.c_str(), local.data());
      local.resize(std::strlen(local.c_str()));
      while (!local.empty() && (local.back() == ' ' || local.back() == '\t' || local.back() == '\r' ||
                                local.back() == '\n'))
        local.pop_back();
      // The file may name the owner as the caller typed it or in canonical form; either will do.
      owner = pelkoint::equalNoCase(local, user) || pelkoint::equalNoCase(local, canonical);
    }
  }
  return owner;
}

// An empty path means the current directory, so it becomes ".\", while "C:\MAIL" becomes
// "C:\MAIL\".
std::string withBackslash(std::string path) {
  if (path.empty()) path = ".";
  if (path.back() != '\\') path += '\\';
  return path;
}

// The canonical form of a user name, or false.
bool canonicalUser(const std::string& user, std::string* out) {
  PStrByte in[256], canon[256];
  pelkoint::toPStr(user, in);
  if (mtd_mtl_addr_canonical(in, canon) != 0) return false;
  *out = pelkoint::fromPStr(canon);
  return true;
}

// Anything but 'M' means read; pinstall_setrights has already refused letters other than 'R' and
// 'M'.
uint32_t rightsPair(char rights) { return rights == 'M' ? kRightsModify : kRightsRead; }

// Reads the directory's whole rights list, raises or adds one entry and writes the list back. In
// the record the entry count is at offset 168 and the entries start at 170.
StatusCode rightsByLibrary(const std::string& name, const std::string& dir, char rights, bool first) {
  std::vector<uint8_t> rec(pko::kRightsListSize);
  if (pko::Result r = pko::PkoGetAccessRightsList(dir.c_str(), rec.data(), static_cast<uint16_t>(rec.size()))) {
    mtlJournalPrintf(false, "Pelko Install\tPkoGetAccessRightsList %d", static_cast<int>(r));
    return kRightsFailed;
  }
  const uint32_t want = rightsPair(rights);
  // The count comes from the record, so it is limited before it is used to step through the
  // entries.
  uint16_t count = std::min<uint16_t>(get16(rec.data() + 168), pko::kRightsMaxEntries);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* e = rec.data() + 170 + pko::kRightsEntrySize * i;
    const char* held = reinterpret_cast<const char*>(e + 10);
    if (!pelkoint::equalNoCase(std::string(held, ::strnlen(held, 64)), name)) continue;
    if ((get32(e) & want) == want) return 0;  // it has those rights already: nothing written
    // The bits are added to those held, so a grant never takes rights away.
    put32(e, get32(e) | want);
    put32(e + 4, get32(e + 4) | want);
    // This value cannot be a real count after the limit above; it tells the code below to skip
    // adding an entry.
    count = 0xFFFF;  // written below
    break;
  }
  if (count != 0xFFFF) {
    if (count >= pko::kRightsMaxEntries) return logErrorAt(kSrc, __LINE__)(kListFull, nullptr);
    uint8_t* entries = rec.data() + 170;
    // With first set, the new entry goes to the head and the others move up one place; otherwise
    // it goes after the last one.
    const size_t at = first ? 0 : count;
    if (first) std::memmove(entries + pko::kRightsEntrySize, entries, pko::kRightsEntrySize * count);
    uint8_t* e = entries + pko::kRightsEntrySize * at;
    std::memset(e, 0, pko::kRightsEntrySize);
    put32(e, want);
    put32(e + 4, want);
    put16(e + 8, name.find('*') != std::string::npos ? 4 : 1);
    // The entry was zeroed and at most 63 characters are copied, so the 64-byte name field keeps a
    // terminating zero.
    std::memcpy(e + 10, name.data(), std::min<size_t>(name.size(), 63));
    put16(rec.data() + 168, static_cast<uint16_t>(count + 1));
  }
  const pko::Result r = pko::PkoSetAccessRightsList(dir.c_str(), rec.data());
  if (r != 0 && r != 5) {
    mtlJournalPrintf(false, "Pelko Install\tPkoSetAccessRightsList %d", static_cast<int>(r));
    return kRightsFailed;
  }
  return 0;
}

StatusCode interruptStatus(uint16_t status) {
  switch (status) {
    case 52: return 0;
    case 5:
    case 65:
    case 14: return kClientFailure;
    case 3: return 22;
    default: return kRightsFailed;
  }
}

// The older route to the same result, through a block in real-mode memory that holds at most five
// entries. The name is taken by value because PkoConvertText changes it.
StatusCode rightsByInterrupt(std::string name, const std::string& dir, char rights, bool first) {
  if (StatusCode st = dpmiFindNetInterrupt()) return st;
  pko::PkoConvertText(name);
  // A buffer that was already there belongs to someone else. Release frees only one allocated
  // here, and does so on every return below.
  const bool had = dpmiRequestArea() != nullptr;
  if (!had) {
    if (StatusCode st = dpmiAllocDosBuffer()) return st;
  }
  struct Release {
    bool had;
    ~Release() {
      if (!had) dpmiFreeDosBuffer();
    }
  } release{had};
  // The drive goes into the block as a number, so the path drops its first two characters:
  // "C:\MAIL" becomes "\MAIL", and a bare "C:" becomes "\".
  const std::string path = dir.size() > 2 ? dir.substr(2) : std::string("\\");
  // The path and name fields are 64 bytes each, and one byte must remain for the terminating zero.
  if (path.size() > 63 || name.size() > 63) return 22;
  uint8_t* block = dpmiRequestArea();
  // Fills in the block's head anew for each call but leaves the count and entries alone, so the
  // list read by function 14 can be edited in place and sent back by function 15. Drive A is 1, so
  // "C:" gives 3.
  auto call = [&](uint16_t function) {
    put16(block, function);
    block[2] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(dir[0])) - 'A' + 1);
    block[3] = 0;
    std::memset(block + kOldPath, 0, 64);
    std::memcpy(block + kOldPath, path.data(), path.size());
    RealModeRegs r;
    r.ax = 0x0004;
    r.es = dpmiBufferSegment();
    r.dx = 0;
    const uint16_t flags = dpmiRealInt(dpmiNetInterrupt(), &r, &r);
    return std::make_pair(flags, get16(block + kOldStatus));
  };
  std::memset(block, 0, kOldBlock);
  auto [flags, status] = call(14);
  uint16_t count = 0;
  if (status == 0) {
    // Five entries of 66 bytes from offset 70 end at 400, exactly where the status word starts, so
    // a larger count would run into it.
    count = std::min<uint16_t>(get16(block + kOldCount), 5);
  } else {
    mtlJournalPrintf(false, "Pelko Install DOS Get ARL flag %d err %d", int{flags}, int{status});
    // Status 52 means the directory has no list yet, and the work goes on with an empty one; other
    // failures end here.
    if (status != 52) return interruptStatus(status);
    std::memset(block + kOldEntries, 0, kOldEntry * 5);  // no list yet
  }
  // The levels are ordered, modify above read, so one comparison below tells whether the held
  // right is already enough.
  const uint16_t want = rights == 'M' ? 2 : 1;
  uint8_t* entries = block + kOldEntries;
  bool found = false;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* e = entries + kOldEntry * i;
    const char* held = reinterpret_cast<const char*>(e);
    if (!pelkoint::equalNoCase(std::string(held, ::strnlen(held, 64)), name)) continue;
    if (get16(e + 64) >= want) return 0;
    put16(e + 64, want);
    found = true;
    break;
  }
  if (!found) {
    if (count >= 5) return logErrorAt(kSrc, __LINE__)(kListFull, nullptr);
    // The regions overlap, so this must be memmove; it frees the first slot for the new entry.
    if (first) std::memmove(entries + kOldEntry, entries, kOldEntry * count);
    uint8_t* e = entries + kOldEntry * (first ? 0 : count);
    std::memset(e, 0, kOldEntry);
    std::memcpy(e, name.data(), name.size());
    put16(e + 64, want);
    ++count;
  }
  put16(block + kOldCount, count);
  std::tie(flags, status) = call(15);
  if (status != 0) {
    mtlJournalPrintf(false, "Pelko DOS Set Access flag %d err %d", int{flags}, int{status});
    return interruptStatus(status);
  }
  return 0;
}

}  // namespace

// The drive's file service revision (interrupt function 11).
StatusCode pinstall_driverev(char letter, uint16_t* revision) {
  *revision = 0;
  // The interrupt must be found before the request, because dpmiNetInterrupt is used for the call
  // below.
  if (StatusCode st = dpmiFindNetInterrupt()) return st;
  const bool had = dpmiRequestArea() != nullptr;
  if (!had) {
    if (StatusCode st = dpmiAllocDosBuffer()) return st;
  }
  uint8_t* area = dpmiRequestArea();
  // The request takes eight bytes: function at 0, drive number at 2, and on return the revision at
  // 3 and the status at 5.
  std::memset(area, 0, 8);
  put16(area, 11);
  // Works only for a capital letter: 'C' gives 3. pinstall_setrights converts the letter before
  // calling.
  area[2] = static_cast<uint8_t>(letter - 'A' + 1);
  RealModeRegs r;
  r.ax = 0x0004;
  r.es = dpmiBufferSegment();
  r.dx = 0;
  dpmiRealInt(dpmiNetInterrupt(), &r, &r);
  // Status and revision must be copied out before the buffer is freed below.
  const uint16_t status = get16(area + 5);
  *revision = get16(area + 3);
  if (!had) dpmiFreeDosBuffer();
  if (status != 0) {
    mtlJournalPrintf(false, "Error Making the drive map interrupt call drive %c ax %u", letter, unsigned{status});
    const StatusCode st = status == 52 ? kPkoNotFound : kRightsFailed;
    mtlJournalPrintf(false, "Pelko Install error checking drive rev %d", static_cast<int>(st));
    return st;
  }
  return 0;
}

// Returns 2 for a key with a value, 1 for a key alone, 0 for a line that starts with '=', and -1
// for a blank one. "Owner = Desk" gives "Owner" and "Desk". Both parts stop at 80 characters, and
// a longer key gives 1 because no '=' follows the cut. The value keeps trailing blanks and a
// carriage return, which the caller must strip.
int pinstallParseIniLine(const char* line, std::string* key, std::string* value) {
  key->clear();
  value->clear();
  const char* p = line;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (*p && space(*p)) ++p;
  while (*p && *p != ' ' && *p != '\t' && *p != '=' && key->size() < kIniFieldMax) *key += *p++;
  if (key->empty()) return *p ? 0 : -1;
  while (*p && space(*p)) ++p;
  if (*p != '=') return 1;
  ++p;
  while (*p && space(*p)) ++p;
  while (*p && *p != '\n' && value->size() < kIniFieldMax) *value += *p++;
  return value->empty() ? 1 : 2;
}

// Builds a name of at most eight letters and digits from the part before the first '@'. With
// several words it is the first character plus the last word: "Mail Admin@Ops@Org" gives "MAdmin",
// and the single word "Postmaster" gives "Postmast". A login without letters or digits there gives
// an empty name.
void pkoDirNameFromLogin(const char* login, char out[9]) {
  out[0] = 0;
  const std::string all(login ? login : "");
  const std::string part = all.substr(0, all.find('@'));
  size_t first = 0;
  while (first < part.size() && !alnum(part[first])) ++first;
  if (first == part.size()) return;
  size_t blank = std::string::npos;
  // Searches backwards for the last blank that has a letter after it, so a trailing number does
  // not count as the last word: "Mail Desk 2" gives "MDesk2".
  for (size_t i = part.size(); i-- > 1;)
    if (part[i - 1] == ' ' && alpha(part[i])) {
      blank = i - 1;
      break;
    }
  std::string name;
  if (blank != std::string::npos && blank > first) {
    name += part[first];
    for (size_t i = blank + 1; i < part.size() && name.size() < 8; ++i)
      if (alnum(part[i])) name += part[i];
  } else {
    for (size_t i = first; i < part.size() && name.size() < 8; ++i)
      if (alnum(part[i])) name += part[i];
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
}

// Replaces base with the directory found and returns true; on failure base is unchanged.
bool pkoFindUserDir(std::string& base, const char* user) {
  if (initCheck() != 0 || base.size() > kBaseMax || !user) return false;
  const std::string path = withBackslash(base);
  std::string canonical;
  if (!canonicalUser(user, &canonical)) return false;
  char d[9];
  pkoDirNameFromLogin(canonical.c_str(), d);
  const std::string name(d);
  // Tries the full name first, then ever shorter beginnings down to the empty one, because
  // pinstall_makeuserdir may have cut the name to make room for digits. For "MAdmin" the patterns
  // run "MAdmin*.", "MAdmi*." and so on to "*.".
  for (size_t k = name.size() + 1; k-- > 0;) {
    const std::string prefix = name.substr(0, k);
    const std::string pattern = path + prefix + "*.";
    dos::FindState state;
    for (uint16_t st = dos::findFirst(pattern.c_str(), dos::kAttrDirectory, &state); st == 0;
         st = dos::findNext(&state)) {
      // A DOS search with the directory attribute also returns ordinary files, so they are sorted
      // out here.
      if (!(state.attributes & dos::kAttrDirectory)) continue;
      const std::string found = state.name;
      if (found == "." || found == "..") continue;
      // Beyond the prefix only a digit may follow: for "MAdmi", "MAdmi12" is looked at and
      // "MAdmins" is not. This saves opening the OMAIL.INI of unrelated directories.
      if (found.size() > k && !std::isdigit(static_cast<unsigned char>(found[k]))) continue;
      if (ownedBy(path + found, user, canonical)) {
        base = path + found;
        return true;
      }
    }
  }
  return false;
}

// Finds the user's mailbox through the "setmail" entry of the directory profile. The output is
// cleared first and filled only after the mailbox name has passed both checks, so it stays empty
// on failure.
StatusCode pinstall_checkprof(const char* user, PStrByte mailbox[256]) {
  mailbox[0] = 0;
  if (StatusCode st = initCheck()) return st;
  std::string name = expanded(user ? user : "");
  if (pko::Result r = pko::PkoFormatNcName(name)) {
    mtlJournalPrintf(false, "Pelko Install pinstall_checkprof PkoFormatNcName %s %d", name.c_str(), static_cast<int>(r));
    return kPkoNotCanonical;
  }
  std::string value, text;
  const pko::Result r = pko::PkoGetNcProfileEntry(name, "setmail", value, text);
  // An entry that exists but is empty is treated like a missing one and ends as kPkoNoSetmail.
  if (r != 0 || value.empty()) {
    mtlJournalPrintf(false, "Pelko Install\tPkoGetNcProfileEntry %d", static_cast<int>(r));
    return r == 257 ? kClientFailure : r == pko::kBusy ? kPkoNotLoggedIn : kPkoNoSetmail;
  }
  std::string box;
  if (StatusCode st = pkoMailboxFromProfile(value, text, box)) return st;
  if (pnamValidate(box.c_str(), 0, nullptr) != 0) return kPkoBadMailbox;
  if (pko::PkoFormatNcName(box) != 0) return kPkoMailUnreachable;
  pelkoint::toPStr(box, mailbox);
  return 0;
}

// Gives 0 when setup may go ahead and kOwnsDirectory when the user already has a directory under
// base. The user's full name is in out even if a later step fails.
StatusCode pinstall_usercheck(const char* user, const char* base, PStrByte out[256]) {
  out[0] = 0;
  PStrByte me[256];
  if (StatusCode st = pkoInitCheck(me)) return st;
  PStrByte mailbox[256];
  if (StatusCode st = pinstall_checkprof(user, mailbox)) return st;
  std::string name = expanded(user ? user : "");
  if (pko::Result r = pko::PkoFormatNcName(name)) {
    mtlJournalPrintf(false, "Pelko Install\tpinstall_usercheck PkoFormatNcName %d", static_cast<int>(r));
    return r == pko::kBusy ? kPkoNotLoggedIn : kPkoNotCanonical;
  }
  pelkoint::toPStr(name, out);
  NameParts parts;
  if (StatusCode st = pnamSplitName(out, &parts)) return st;
  // The list is that of the user's own group and organisation: group Ops in organisation Org gives
  // "AdminList@Ops@Org".
  const std::string admins =
      "AdminList@" + pnamSlotText(parts, kNameSlotGroup) + "@" + pnamSlotText(parts, kNameSlotOrg);
  // It is the current user, not the one being set up, who must be on the list. A test that got no
  // answer refuses as well.
  if (pkoTestMembership(admins.c_str(), pelkoint::fromPStr(me).c_str()) != 0)
    return logErrorAt(kSrc, __LINE__)(kNotAdministrator, nullptr);
  // A copy, because pkoFindUserDir overwrites its argument with the directory it finds.
  std::string dir = base ? base : "";
  return pkoFindUserDir(dir, user) ? kOwnsDirectory : 0;
}

// Replaces the first script line that starts with key, or appends the new line when there is none.
// The script is written back only after the length checks.
StatusCode pinstall_updateprof(const PStrByte* user, const char* key, const char* line) {
  const std::string name = pelkoint::fromPStr(user);
  std::string script;
  if (pko::Result r = pko::PkoGetNcProfile(name, script)) {
    mtlJournalPrintf(false, "Pelko Install\tPkoGetNcProfile %s %d", name.c_str(), static_cast<int>(r));
    return profileStatus(r);
  }
  const std::string k(key), newLine = std::string("\t") + line;
  bool replaced = false;
  // An empty key or one starting with '#' matches nothing on purpose: the line is then always
  // appended.
  if (k.empty() || k[0] != '#') {
    size_t at = 0;
    while (at < script.size()) {
      // The line ends at the first CR or LF; without either, npos is brought down to the script's
      // size.
      const size_t end = std::min(script.find_first_of("\r\n", at), script.size());
      size_t text = at;
      while (text < end && script[text] == '\t') ++text;
      if (end - text >= k.size() && pelkoint::equalNoCase(std::string_view(script).substr(text, k.size()), k)) {
        // Only the text before the line end is replaced, so the script keeps its own line breaks.
        script.replace(at, end - at, newLine);
        replaced = true;
        break;
      }
      at = script.find('\n', end);
      at = at == std::string::npos ? script.size() : at + 1;
    }
  }
  if (replaced) {
    // The line that replaced another may have made the script too long.
    if (script.size() > kProfileMax) return logErrorAt(kSrc, __LINE__)(kProfileFull, nullptr);
  } else {
    // The 4 covers the most that can be added besides the line: a closing quote, CR LF and the
    // leading tab.
    if (script.size() + std::strlen(line) + 4 > kProfileMax) return logErrorAt(kSrc, __LINE__)(kProfileFull, nullptr);
    // Finds where the last line starts, not counting a newline that ends the script: in
    // "A\r\nB\r\n" that is offset 3, the B.
    const size_t lastStart = [&] {
      size_t p = script.find_last_of('\n', script.empty() ? 0 : script.size() - 1);
      if (!script.empty() && script.back() == '\n') {
        const size_t before = script.size() >= 2 ? script.find_last_of('\n', script.size() - 2) : std::string::npos;
        p = before;
      }
      return p == std::string::npos ? 0 : p + 1;
    }();
    const std::string last = script.substr(lastStart);
    // A single quotation mark means quoted text left open, which would swallow the appended line,
    // so it is closed before the line end.
    if (std::count(last.begin(), last.end(), '"') == 1) {
      size_t end = script.size();
      while (end > lastStart && (script[end - 1] == '\n' || script[end - 1] == '\r')) --end;
      script.insert(end, "\"");
    }
    if (!script.empty() && script.back() != '\n') script += "\r\n";
    script += newLine;
  }
  if (pko::Result r = pko::PkoSetNcProfile(name, script)) {
    mtlJournalPrintf(false, "Pelko Install\tPkoSetNcProfile %s %d", name.c_str(), static_cast<int>(r));
    return profileStatus(r);
  }
  return 0;
}

StatusCode pinstall_setenv(const PStrByte* user, const char* dir, const char* path) {
  if (StatusCode st = initCheck()) return st;
  // Both texts become lines of the user's login script: nothing that could
  // end the line or the quoted text early is taken.
  for (const char* t : {dir, path})
    for (const char* p = t ? t : ""; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == 0x7F || c == '"') return logErrorAt(kSrc, __LINE__)(22, "profile text refused");
    }
  PStrByte name[256];
  // pnamExpandName changes its argument in place, so it works on a copy and the caller's name
  // stays as it was.
  std::memcpy(name, user, static_cast<size_t>(user[0]) + 1);
  pnamExpandName(name);
  const std::string omail = std::string("Set OMAIL=") + (dir ? dir : "");
  // The key finds an earlier OMAIL setting, so running setup again replaces that line. If the next
  // step fails, this change stays.
  if (StatusCode st = pinstall_updateprof(name, "Set OMAIL=", omail.c_str())) return st;
  const std::string search = std::string("path +;") + (path ? path : "");
  // The "#" key makes pinstall_updateprof append, so existing path lines remain and each call adds
  // another.
  return pinstall_updateprof(name, "#", search.c_str());
}

// Checks and tidies the directory, then picks the route for the grant. The drive is required
// because both the revision query and the interrupt address the directory by drive number.
StatusCode pinstall_setrights(const PStrByte* user, const char* dir, char rights, bool first) {
  std::string d = dir ? dir : "";
  if (d.size() < 2 || d[1] != ':' || !alpha(d[0])) return logErrorAt(kSrc, __LINE__)(22, "no drive in '%s'", d.c_str());
  d[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])));
  if (d.size() > 2 && d.back() == '.') d.pop_back();
  if (rights != 'R' && rights != 'M') return 22;
  uint16_t revision = 0;
  if (StatusCode st = pinstall_driverev(d[0], &revision)) return st;
  const std::string name = pelkoint::fromPStr(user);
  // The library route needs revision 50 or later and can be switched off through the environment;
  // everything else takes the interrupt.
  if (revision >= 50 && !envRightsByInterrupt()) return rightsByLibrary(name, d, rights, first);
  return rightsByInterrupt(name, d, rights, first);
}

// The same grant for callers that have not yet checked the network or expanded the name.
StatusCode pinstall_grantdir(const PStrByte* user, const char* dir, char rights, bool first) {
  if (StatusCode st = initCheck()) return st;
  PStrByte name[256];
  std::memcpy(name, user, static_cast<size_t>(user[0]) + 1);
  pnamExpandName(name);
  return pinstall_setrights(name, dir, rights, first);
}

// Marks the directory abandoned by setting ACTIVE=N in its OMAIL.INI, which makes ownedBy reject
// it. The text is collected in memory first, since the same file is then overwritten from its
// start.
StatusCode pinstall_deactivatedir(const char* dir) {
  const std::string path = std::string(dir) + "\\omail.ini";
  uint16_t h = 0;
  if (uint16_t e = dos::open(path.c_str(), dos::kAccessReadWrite | dos::kShareDenyNone, &h))
    return logErrorAt(kSrc, __LINE__)(kNoDirectory, "open '%s' %u", path.c_str(), unsigned{e});
  std::string text;
  char buf[512];
  for (;;) {
    uint16_t got = 0;
    if (dos::read(h, buf, sizeof buf, &got) != 0 || got == 0) break;
    text.append(buf, got);
  }
  std::string out;
  bool marked = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    // Matches only at the start of a line and without blanks before '='. Every such line is
    // replaced, and the rest are copied unchanged.
    if (line.size() >= 7 && pelkoint::equalNoCase(std::string_view(line).substr(0, 7), "ACTIVE=")) {
      out += "ACTIVE=N\r\n";
      marked = true;
    } else {
      out += line;
    }
  }
  if (!marked) {
    // Without this, the mark would join a last line that has no line break and would not be read
    // as a key.
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out += "ACTIVE=N\r\n";
  }
  uint32_t position = 0;
  uint16_t written = 0;
  StatusCode result = 0;
  // The read left the position at the end, so it goes back to 0 first. A write that stores fewer
  // bytes than asked counts as a failure.
  if (dos::seek(h, 0, 0, &position) != 0 ||
      dos::write(h, out.data(), static_cast<uint16_t>(out.size()), &written) != 0 || written != out.size() ||
      dos::write(h, nullptr, 0, &written) != 0)  // a shorter text leaves nothing of the old one behind
    result = logErrorAt(kSrc, __LINE__)(kNoDirectory, "write '%s'", path.c_str());
  dos::close(h);
  return result;
}

StatusCode pinstall_makeuserdir(const char* base, const char* user, PStrByte out[256]) {
  out[0] = 0;
  if (StatusCode st = initCheck()) return st;
  std::string old = base ? base : "";
  // The old directory must be marked first, or two directories would name the same owner. The
  // result is ignored, so a failure here does not stop the new directory from being made.
  if (pkoFindUserDir(old, user)) pinstall_deactivatedir(old.c_str());
  std::string canonical;
  if (!canonicalUser(user ? user : "", &canonical)) return kPkoNotCanonical;
  char d[9];
  pkoDirNameFromLogin(canonical.c_str(), d);
  std::string parent = base && *base ? base : ".";
  if (parent.back() == '\\') parent.pop_back();
  std::string name = d;
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string path = upper(parent + "\\" + name);
  auto exists = [](const std::string& p) {
    uint16_t attributes = 0;
    return dos::getAttributes(p.c_str(), &attributes) == 0;
  };
  // Appends a counter until the path is free, cutting the name so that the whole stays within
  // eight characters: after "POSTMAST" comes "POSTMAS0", and from 10 on "POSTMA10".
  for (unsigned counter = 0; exists(path); ++counter) {
    if (counter > 99999999u) return kNoDirectory;
    const std::string digits = std::to_string(counter);
    std::string n = name.substr(0, std::min(name.size(), 8 - std::min<size_t>(8, digits.size())));
    path = upper(parent + "\\" + n + digits);
  }
  // Set before the directory is made, so the caller also sees the path when mkdir or the grant
  // fails.
  pelkoint::toPStr(path, out);
  if (uint16_t e = dos::mkdir(path.c_str())) return logErrorAt(kSrc, __LINE__)(kNoDirectory, "mkdir %u", unsigned{e});
  PStrByte who[256];
  pelkoint::toPStr(canonical, who);
  // The user gets modify rights at the head of the list. If this fails, its status is returned and
  // the new directory remains.
  return pinstall_setrights(who, path.c_str(), 'M', true);
}

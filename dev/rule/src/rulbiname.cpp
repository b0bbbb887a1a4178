// Built-ins on network names (item@group@org) and the address book: name
// parts, canonical names, list expansion, kinds, searches, descriptions,
// membership, resolution, the naming service's attributes and the mail
// client's address dialog. The address book, the naming calls and the
// dialog belong to modules above the engine and are reached through
// RulNameSeams.
#include <algorithm>
#include <cstring>

#include "deroz.h"
#include "env.h"
#include "log.h"
#include "net.h"
#include "rulrunint.h"
#include "stub.h"

// Turns the names on the rule stack into other forms by calling the address book, the naming calls
// and the address dialog through one table of function pointers. The table is completed with
// defaults on first use, so callers need not test for null pointers. Names travel as strings with
// a length byte in front, in buffers of 256 bytes. Built-ins that use the address book pop their
// arguments, call dirInit and then look up. A name that is not found is often no error: it comes
// back as it was given, or the answer is false, zero or empty.
static const char kSrc[] = "\\dev\\rule\\src\\rulbiname.cpp";

namespace {

// From splitName: the name has no parts to separate, and rulNamePart then returns it whole.
constexpr StatusCode kNotSplit = 1049;
constexpr StatusCode kNotAList = 753;
// Handled like a name that is not found when entries and alias targets are looked up.
constexpr StatusCode kMemberGone = 1180;
constexpr StatusCode kNoTitle = 67;
constexpr StatusCode kDialogCancelled = 104;
constexpr uint16_t kScopePrivate = 1, kScopePublic = 2, kScopeBoth = 3;
// Entries of type 8 are followed as aliases too, but as the first entry in rulCanonicalName they
// are left unchanged.
constexpr uint8_t kTypeName = 1, kTypeList = 2, kTypeAlias = 4, kTypeAlias8 = 8, kType64 = 64, kType128 = 128;
constexpr int kAliasChainMax = 64;  // a chain longer than this is taken as a loop

// ---- defaults of the seams: not built yet ----------------------------------------------
StatusCode dirInitDefault() { return rulint::notBuilt("dirInit"); }
StatusCode findDefault(const uint8_t*, uint16_t, RulDirEntry*) { return rulint::notBuilt("dirRuleFind"); }
StatusCode findOrNetDefault(const uint8_t*, uint16_t, RulDirEntry*) { return rulint::notBuilt("dirRuleFindOrNet"); }
StatusCode listMembersDefault(const uint8_t*, uint16_t, ListHandle*) { return rulint::notBuilt("dirRuleListMembers"); }
StatusCode searchDefault(const uint8_t*, const uint8_t*, uint16_t, uint8_t, ListHandle*) {
  return rulint::notBuilt("dirRuleSearch");
}
StatusCode descriptionDefault(const uint8_t*, uint8_t, uint16_t, uint8_t*) { return rulint::notBuilt("dirRuleGetItem"); }
StatusCode isMemberDefault(const uint8_t*, const uint8_t*, uint16_t) { return rulint::notBuilt("dirRuleIsMember"); }
StatusCode aliasTargetDefault(uint32_t, RulDirEntry*) { return rulint::notBuilt("dirReadAliasTarget"); }
// The name stays as it was given, since this call has no status to report a failure with.
void expandDefault(uint8_t*) { rulint::notBuilt("pnamExpandName"); }
StatusCode shortenDefault(uint8_t*) { return rulint::notBuilt("addrShortenName"); }
StatusCode splitDefault(const uint8_t*, uint8_t*, uint8_t*) { return rulint::notBuilt("addrSplitName"); }
StatusCode getAttrDefault(const uint8_t*, uint32_t, uint32_t, AttrValue* out, uint8_t) {
  // The output is emptied even on failure, so that the caller can free it without a further test.
  valSetEmpty(out);
  return rulint::notBuilt("pnamGetNameAttr");
}
StatusCode setAttrDefault(const uint8_t*, uint32_t, uint32_t, const AttrValue*) {
  return rulint::notBuilt("pnamSetNameAttr");
}
StatusCode textToListDefault(AttrValue*, ListHandle*) { return rulint::notBuilt("addrTextToList"); }
// The client of this system has no address dialog.
StatusCode pickDefault(const uint8_t*, ListHandle*) { return stubPickAddresses(nullptr) == -1 ? kRulUnavailable : 0; }
bool programStringDefault(uint16_t, uint8_t* out) {
  out[0] = 0;
  rulint::notBuilt("the program's string table");
  return false;
}
// Prefers the user's address and falls back on the user name. It is cut at 255 bytes, the most a
// length byte can express; with neither set the name is empty.
void ownNameDefault(uint8_t* out) {
  const char* a = envUserAddress();
  if (!a || !*a) a = envUserName();
  const size_t n = a ? std::min<size_t>(std::strlen(a), 255) : 0;
  out[0] = uint8_t(n);
  if (n) std::memcpy(out + 1, a, n);
}

RulNameSeams gSeams;
// Tells whether the null entries of gSeams have been replaced. It must be cleared whenever the
// table is exchanged.
bool gFilled = false;

// Fills only the null entries, so a table that supplies some functions keeps them and gets
// defaults for the rest.
const RulNameSeams& seams() {
  if (!gFilled) {
    RulNameSeams& s = gSeams;
    if (!s.dirInit) s.dirInit = dirInitDefault;
    if (!s.find) s.find = findDefault;
    if (!s.findOrNet) s.findOrNet = findOrNetDefault;
    if (!s.listMembers) s.listMembers = listMembersDefault;
    if (!s.search) s.search = searchDefault;
    if (!s.description) s.description = descriptionDefault;
    if (!s.isMember) s.isMember = isMemberDefault;
    if (!s.aliasTarget) s.aliasTarget = aliasTargetDefault;
    if (!s.expandName) s.expandName = expandDefault;
    if (!s.shortenName) s.shortenName = shortenDefault;
    if (!s.splitName) s.splitName = splitDefault;
    if (!s.getNameAttr) s.getNameAttr = getAttrDefault;
    if (!s.setNameAttr) s.setNameAttr = setAttrDefault;
    if (!s.textToList) s.textToList = textToListDefault;
    if (!s.pickAddresses) s.pickAddresses = pickDefault;
    if (!s.programString) s.programString = programStringDefault;
    if (!s.ownName) s.ownName = ownNameDefault;
    gFilled = true;
  }
  return gSeams;
}

// Copies the length byte and the characters after it, so dst needs room for src[0] + 1 bytes.
// memmove allows the two to overlap.
void copyP(uint8_t* dst, const uint8_t* src) { std::memmove(dst, src, size_t(src[0]) + 1); }

void setAddress(AttrValue* result, const uint8_t* name) { valSetText(result, name, kValAddress); }

// Pops a value as address text into a PStr.
StatusCode popAddress(uint8_t* name) {
  // Cleared first, so the caller has an empty name if the pop fails.
  name[0] = 0;
  AttrValue v;
  if (StatusCode st = rulPopTyped(&v, valMask({kValAddress}))) return st;
  copyP(name, v.payload.data());
  valFree(&v);
  return 0;
}

// As popAddress, but for plain text, which is used for patterns and for names passed on to the
// naming service.
StatusCode popText(uint8_t* text) {
  text[0] = 0;
  AttrValue v;
  if (StatusCode st = rulPopText(&v, true)) return st;
  copyP(text, v.payload.data());
  valFree(&v);
  return 0;
}

StatusCode popLong(int32_t* out) {
  *out = 0;
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  StatusCode st = valToLong(&v);
  if (st == 0) *out = valLongOf(v);
  valFree(&v);
  return st;
}

// The optional private and public flags (both true when omitted).
StatusCode popScopeFlags(uint16_t argc, uint16_t first, bool* priv, bool* pub) {
  *priv = *pub = true;
  // The flags lie on top of the stack, so they are popped before the other arguments, the last one
  // first. With first = 2, three arguments bring both flags; two bring only the private one and
  // leave public true.
  uint8_t b = 0;
  if (argc >= first + 1) {
    if (StatusCode st = rulPopBool(&b)) return st;
    *pub = b != 0;
  }
  if (argc >= first) {
    if (StatusCode st = rulPopBool(&b)) return st;
    *priv = b != 0;
  }
  return 0;
}

// Scope of the lookups: both, public only, else private.
uint16_t lookupScope(bool priv, bool pub) { return priv && pub ? kScopeBoth : pub ? kScopePublic : kScopePrivate; }

// Takes over the list: on success it belongs to result, on failure it is disposed here, so the
// caller must not touch it afterwards.
StatusCode setListResult(AttrValue* result, ListHandle list) {
  StatusCode st = valSetList(result, list);
  if (st) {
    memDisposeHandle(list);
    valSetEmpty(result);
  }
  return st;
}

// DirNameKind: the scope and entry type of kinds 1-8; false for others.
bool mapKind(int32_t kind, uint16_t* scope, uint8_t* type) {
  // The index is the kind itself. Row 0 has both scopes and type 0; the description built-in uses
  // it as its default, while the search refuses kind 0.
  static const struct {
    uint16_t scope;
    uint8_t type;
  } kKinds[9] = {{kScopeBoth, 0},      {kScopePublic, kTypeName},  {kScopePublic, kTypeAlias},
                 {kScopePublic, kTypeList}, {kScopePrivate, kTypeName}, {kScopePrivate, kTypeAlias},
                 {kScopePrivate, kTypeList}, {kScopePublic, kType64},    {kScopePublic, kType128}};
  if (kind < 0 || kind > 8) return false;
  *scope = kKinds[kind].scope;
  *type = kKinds[kind].type;
  return true;
}

// Success is stored as an empty value, not as the number 0, so a rule can test the variable for
// being empty.
void setStatusVariable(StatusCode status) {
  AttrValue v;
  if (status) valSetLong(&v, int32_t(status));
  else valSetEmpty(&v);
  rulSetVariable(kRulVarStatus, &v);
}

// A name entry's address as item@group@org; with platform code 2 a private
// entry whose expanded address is a public alias gives the alias's address.
StatusCode canonicalFromName(const RulDirEntry& e, uint8_t* name) {
  // Expanding works in place, so it is done on a local copy. The entry stays unchanged and name is
  // written once, at the end.
  uint8_t expanded[256];
  copyP(expanded, e.address);
  seams().expandName(expanded);
  if (mtlGetPlatformCode() == 2 && !e.isPublic) rulCanonicalPublicName(expanded);
  copyP(name, expanded);
  return 0;
}

}  // namespace

void rulSetNameSeams(const RulNameSeams* s) {
  // The table is copied, so the caller's need not outlive the call. A null pointer brings back the
  // defaults, which seams() fills in at its next use.
  gSeams = s ? *s : RulNameSeams{};
  gFilled = false;
}

void rulCanonicalPublicName(uint8_t* address) {
  // The address changes only if it is found as a public alias that has an address. Failures are
  // dropped and leave it as it was.
  RulDirEntry alias;
  if (seams().findOrNet(address, kScopeBoth, &alias) == 0 && alias.type == kTypeAlias && alias.isPublic &&
      alias.address[0])
    copyP(address, alias.address);
}

// Rewrites the name in place. Success does not mean that something was found: an unknown name, or
// an entry with no address to offer, stays as written.
StatusCode rulCanonicalName(uint8_t* name) {
  RulDirEntry e;
  StatusCode st = seams().findOrNet(name, kScopeBoth, &e);
  if (st == kStatusNotFound || st == kMemberGone) return 0;
  if (st) return st;
  if (e.type == kTypeName) return e.address[0] ? canonicalFromName(e, name) : 0;
  if (e.type == kTypeAlias) {
    // Here a public alias has an address of its own, which is taken without following the alias to
    // its target.
    if (mtlGetPlatformCode() == 2 && e.isPublic) {
      if (e.address[0]) copyP(name, e.address);
      return 0;
    }
    RulDirEntry t;
    st = seams().aliasTarget(e.id, &t);
    // For a chain a, b, c, where c is a name, the call above gives b and one round gives c, which
    // ends the loop. The round limit stops aliases that point at each other.
    for (int n = 0; st == 0 && (t.type == kTypeAlias || t.type == kTypeAlias8) && n < kAliasChainMax; ++n) {
      RulDirEntry next;
      // Read into a separate entry, so that t still holds the last good one if this step fails;
      // its name is used below.
      st = seams().aliasTarget(t.id, &next);
      if (st == 0) t = next;
    }
    if (st == 0 && t.type == kTypeName && t.address[0]) return canonicalFromName(t, name);
    // The chain broke off, ran into the limit or ended at something other than a usable name. The
    // last entry's name is then the best answer, if it has one.
    if ((st == 0 || st == kStatusNotFound || st == kMemberGone)) {
      if (t.name[0]) copyP(name, t.name);
      return 0;
    }
    return st;
  }
  // Entries of this type give their address unexpanded; lists and the remaining types keep the
  // name as given.
  if (e.type == kType128 && e.address[0]) copyP(name, e.address);
  return 0;
}

// The form selects the part: 0 the item, 1 the short name, 2 the group, 3 the full name. Without
// an argument the user's own name is used.
StatusCode rulNamePart(uint16_t argc, AttrValue* result, int form) {
  valSetEmpty(result);
  if (argc > 1) return kRulWrongArgCount;
  uint8_t name[256] = {};
  if (argc == 1) {
    if (StatusCode st = popAddress(name)) return st;
  } else {
    seams().ownName(name);
  }
  // Expansion has to come before the split, so that form 2 takes the group from the expanded name.
  // The item is split from the name as given.
  if (form == 2 || form == 3) seams().expandName(name);
  if (form == 1) {
    if (StatusCode st = seams().shortenName(name)) return st;
  }
  if (form == 0 || form == 2) {
    uint8_t item[256] = {}, group[256] = {};
    StatusCode st = seams().splitName(name, item, group);
    // If the name cannot be split, it is returned whole instead of failing.
    if (st == 0) copyP(name, form == 0 ? item : group);
    else if (st != kNotSplit) return st;
  }
  setAddress(result, name);
  return 0;
}

StatusCode rulBiNameItem(uint16_t argc, AttrValue* result) { return rulNamePart(argc, result, 0); }
StatusCode rulBiNameShort(uint16_t argc, AttrValue* result) { return rulNamePart(argc, result, 1); }
StatusCode rulBiNameGroup(uint16_t argc, AttrValue* result) { return rulNamePart(argc, result, 2); }
StatusCode rulBiNameFull(uint16_t argc, AttrValue* result) { return rulNamePart(argc, result, 3); }

StatusCode rulBiCanonicalName(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  uint8_t name[256] = {};
  // The user's own name is only expanded; the address book is neither opened nor searched.
  if (argc == 0) {
    seams().ownName(name);
    seams().expandName(name);
    setAddress(result, name);
    return 0;
  }
  if (StatusCode st = popAddress(name)) return st;
  if (StatusCode st = seams().dirInit()) return st;
  if (StatusCode st = rulCanonicalName(name)) return st;
  setAddress(result, name);
  return 0;
}

StatusCode rulBiExpandName(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  bool priv = true, pub = true;
  if (StatusCode st = popScopeFlags(argc, 2, &priv, &pub)) return st;
  uint8_t name[256] = {};
  if (StatusCode st = popAddress(name)) return st;
  // With both scopes switched off there is nothing to search. The test is needed here because the
  // lookups elsewhere treat that case as private.
  if (!priv && !pub) return kRulBadArgument;
  if (StatusCode st = seams().dirInit()) return st;
  ListHandle members = nullptr;
  StatusCode st = seams().listMembers(name, priv && pub ? kScopeBoth : priv ? kScopePrivate : kScopePublic, &members);
  if (st == 0) return setListResult(result, members);
  if (members) memDisposeHandle(members);
  // A name that is unknown or no list is its own expansion and comes back as a single address, not
  // as a list of one.
  if (st == kStatusNotFound || st == kNotAList) {
    setAddress(result, name);
    return 0;
  }
  return st;
}

StatusCode rulBiNameKind(uint16_t, AttrValue* result) {
  valSetLong(result, 0);
  uint8_t name[256] = {};
  if (StatusCode st = popAddress(name)) return st;
  if (StatusCode st = seams().dirInit()) return st;
  RulDirEntry e;
  StatusCode st = seams().findOrNet(name, kScopeBoth, &e);
  if (st == kStatusNotFound) return 0;
  if (st) return st;
  int32_t kind = 0;
  // The numbers agree with the table in mapKind, so a kind obtained here can be passed to the
  // search and the description. Both alias types give the same kind.
  switch (e.type) {
    case kTypeName: kind = e.isPublic ? 1 : 4; break;
    case kTypeList: kind = e.isPublic ? 3 : 6; break;
    case kTypeAlias:
    case kTypeAlias8: kind = e.isPublic ? 2 : 5; break;
    case kType64: kind = 7; break;
    case kType128: kind = 8; break;
    default: kind = 0;
  }
  valSetLong(result, kind);
  return 0;
}

StatusCode rulBiFindDirEntries(uint16_t, AttrValue* result) {
  valSetEmpty(result);
  int32_t kind = 0;
  if (StatusCode st = popLong(&kind)) return st;
  uint8_t addressPattern[256] = {}, namePattern[256] = {};
  if (StatusCode st = popText(addressPattern)) return st;
  if (StatusCode st = popAddress(namePattern)) return st;
  uint16_t scope = 0;
  uint8_t type = 0;
  // Only the low 16 bits of the kind count, so 65537 is taken as 1.
  const int32_t k = int32_t(uint16_t(kind & 0xFFFF));
  if (k == 0 || !mapKind(k, &scope, &type)) return kRulBadArgument;
  if (StatusCode st = seams().dirInit()) return st;
  ListHandle found = nullptr;
  StatusCode st = seams().search(namePattern, addressPattern, scope, type, &found);
  if (st) {
    // A search that finds nothing is no error for the program.
    if (found) memDisposeHandle(found);
    return 0;
  }
  return setListResult(result, found);
}

StatusCode rulBiDirEntryDescription(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  int32_t kind = 0;
  if (argc >= 2) {
    if (StatusCode st = popLong(&kind)) return st;
  }
  uint8_t name[256] = {};
  if (StatusCode st = popAddress(name)) return st;
  uint16_t scope = 0;
  uint8_t type = 0;
  if (!mapKind(int32_t(uint16_t(kind & 0xFFFF)), &scope, &type)) return kRulBadArgument;
  if (StatusCode st = seams().dirInit()) return st;
  uint8_t description[256] = {};
  // If no description can be had, the result stays empty and the call still succeeds.
  if (seams().description(name, type, scope, description) == 0) valSetText(result, description);
  return 0;
}

StatusCode rulBiIsDirName(uint16_t argc, AttrValue* result) {
  valSetBool(result, false);
  bool priv = true, pub = true;
  if (StatusCode st = popScopeFlags(argc, 2, &priv, &pub)) return st;
  uint8_t name[256] = {};
  if (StatusCode st = popAddress(name)) return st;
  if (StatusCode st = seams().dirInit()) return st;
  RulDirEntry e;
  // Any failure of the lookup reads as false. This asks find, not findOrNet as the name-resolving
  // functions do.
  valSetBool(result, seams().find(name, lookupScope(priv, pub), &e) == 0);
  return 0;
}

StatusCode rulBiIsListMember(uint16_t argc, AttrValue* result) {
  valSetBool(result, false);
  bool priv = true, pub = true;
  // The flags are the third and fourth arguments here, after the member and the list.
  if (StatusCode st = popScopeFlags(argc, 3, &priv, &pub)) return st;
  uint8_t list[256] = {}, member[256] = {};
  if (StatusCode st = popAddress(list)) return st;
  if (StatusCode st = popAddress(member)) return st;
  if (StatusCode st = seams().dirInit()) return st;
  // A status other than 0 means false, so a lookup that fails cannot be told from a name that is
  // no member.
  valSetBool(result, seams().isMember(list, member, lookupScope(priv, pub)) == 0);
  return 0;
}

StatusCode rulBiResolveName(uint16_t, AttrValue* result) {
  valSetEmpty(result);
  uint8_t name[256] = {};
  if (StatusCode st = popAddress(name)) return st;
  // Set before the lookup, so that the early exits for an unknown name return it as given.
  setAddress(result, name);
  if (StatusCode st = seams().dirInit()) return st;
  RulDirEntry e;
  StatusCode st = seams().findOrNet(name, kScopeBoth, &e);
  if (st == kStatusNotFound || st == kMemberGone) return 0;
  if (st) {
    valSetEmpty(result);
    return st;
  }
  if (e.type == kTypeName && e.address[0]) {
    uint8_t expanded[256];
    copyP(expanded, e.address);
    seams().expandName(expanded);
    setAddress(result, expanded);
  } else if (e.type == kTypeList) {
    ListHandle members = nullptr;
    st = seams().listMembers(name, kScopeBoth, &members);
    if (st) {
      if (members) memDisposeHandle(members);
      return st;
    }
    return setListResult(result, members);
  } else if (e.type == kTypeAlias || e.type == kTypeAlias8) {
    RulDirEntry t;
    st = seams().aliasTarget(e.id, &t);
    if (st == kStatusNotFound || st == kMemberGone) return 0;
    if (st) return st;
    if (t.name[0]) setAddress(result, t.name);
  } else if (e.type == kType128 && e.address[0]) {
    setAddress(result, e.address);
  }
  return 0;
}

StatusCode rulBiGetNameAttr(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  // Cleared at the start so that a status from an earlier call does not remain. Failures of the
  // naming service go into this variable, and the built-in itself succeeds with an empty result.
  setStatusVariable(0);
  // Arguments past the fourth are not read.
  for (uint16_t extra = argc; extra > 4; --extra) {
    AttrValue v;
    if (StatusCode st = rulPop(&v)) return st;
    valFree(&v);
  }
  int32_t mode = 0, word2 = 0, word1 = 0;
  if (argc >= 4) {
    if (StatusCode st = popLong(&mode)) return st;
  }
  if (StatusCode st = popLong(&word2)) return st;
  if (StatusCode st = popLong(&word1)) return st;
  uint8_t name[256] = {};
  if (StatusCode st = popText(name)) return st;
  // This status stands unless the vendor's network is present, in which case the answer of the
  // naming call replaces it.
  StatusCode st = kRulUnavailable;
  if (netGetKinds() & kNetVendor) {
    st = seams().getNameAttr(name, uint32_t(word1), uint32_t(word2), result, uint8_t(mode));
    if (st == 0) return 0;
  }
  // The failed call may have put something into result, so it is freed before being emptied.
  valFree(result);
  valSetEmpty(result);
  setStatusVariable(st);
  return 0;
}

StatusCode rulBiSetNameAttr(uint16_t, AttrValue* result) {
  valSetEmpty(result);
  setStatusVariable(0);
  AttrValue value;
  // The value is the last argument and comes off first; from here on each way out has to free it.
  if (StatusCode st = rulPop(&value)) return st;
  int32_t word2 = 0, word1 = 0;
  uint8_t name[256] = {};
  StatusCode st = popLong(&word2);
  if (st == 0) st = popLong(&word1);
  if (st == 0) st = popText(name);
  if (st) {
    valFree(&value);
    return st;
  }
  st = kRulUnavailable;
  if (netGetKinds() & kNetVendor) st = seams().setNameAttr(name, uint32_t(word1), uint32_t(word2), &value);
  valFree(&value);
  // A failed write is reported only through the status variable; the rule goes on.
  if (st) setStatusVariable(st);
  return 0;
}

StatusCode rulBiPickAddresses(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  // Holds the addresses the dialog starts with: those of the argument's text, or an empty address
  // list without one.
  ListHandle list = nullptr;
  if (argc == 1) {
    AttrValue text;
    if (StatusCode st = rulPop(&text)) return st;
    StatusCode st = valToLongText(&text);
    if (st == 0) st = seams().textToList(&text, &list);
    valFree(&text);
    if (st) {
      if (list) memDisposeHandle(list);
      return st;
    }
  } else if (StatusCode st = lstCreate(kValAddress, kLstVariable, 0, &list)) {
    return st;
  }
  uint8_t title[256] = {};
  if (!seams().programString(38, title)) {
    memDisposeHandle(list);
    return logErrorAt(kSrc, __LINE__)(kNoTitle, "string 38");
  }
  // The handle is passed by address, so the dialog can exchange the list. Only the handle found
  // afterwards may be used or disposed.
  StatusCode st = seams().pickAddresses(title, &list);
  if (st == 0) return setListResult(result, list);
  if (list) memDisposeHandle(list);
  // Cancelling the dialog is no error; the result is then empty.
  return st == kDialogCancelled ? 0 : st;
}

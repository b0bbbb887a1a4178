// Name and address-book built-ins over a fake address book and fake naming
// calls: name parts, canonical names through alias chains, expansion,
// kinds, searches, descriptions, membership, resolution, the naming
// service's attributes and the address dialog.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "deroz.h"
#include "net.h"
#include "rule_run_util.h"

using namespace ruletest;

namespace {

// The fake address book by name. The fakes are free functions without an object, so this and the
// three containers below are the state they share with the tests; Names::SetUp fills or clears
// them for each test.
std::map<std::string, RulDirEntry>& book() {
  static std::map<std::string, RulDirEntry> b;
  return b;
}
// Alias targets by id, kept apart from the book so that an alias can point at an id that is
// missing.
std::map<uint32_t, RulDirEntry>& byId() {
  static std::map<uint32_t, RulDirEntry> b;
  return b;
}
// The members of each list by the list's name; isMember and listMembers both read it.
std::map<std::string, std::vector<std::string>>& lists() {
  static std::map<std::string, std::vector<std::string>> l;
  return l;
}
// A log of the calls that lookups, searches, membership tests and the dialog receive, with their
// arguments. Tests read it to see which scope and type a built-in worked out.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}
// The result of opening the directory; a test sets it to make that step fail before any lookup.
StatusCode gDirInit = 0;
StatusCode gSearch = 0;
StatusCode gPick = 0;
// When false, programString finds no title for the address dialog.
bool gHaveTitle = true;

// Builds one book entry. Name and address are copied as full 256-byte blocks, so P has to return
// at least that many bytes. The id links an alias to its entry in byId and stays 0 elsewhere.
RulDirEntry entry(uint8_t type, bool pub, const std::string& name, const std::string& address, uint32_t id = 0) {
  RulDirEntry e;
  e.type = type;
  e.isPublic = pub;
  std::vector<uint8_t> n = P(name), a = P(address);
  std::memcpy(e.name, n.data(), 256);
  std::memcpy(e.address, a.data(), 256);
  e.id = id;
  return e;
}

// Makes a new list on each call and hands the handle to the caller. Inserting at -1 appends, so
// the order of the items is kept.
ListHandle addressList(const std::vector<std::string>& items) {
  ListHandle l = nullptr;
  EXPECT_EQ(lstCreate(kValAddress, kLstVariable, 0, &l), 0);
  for (const std::string& s : items) EXPECT_EQ(lstInsertPStr(l, -1, P(s).data()), 0);
  return l;
}

// Besides found and not found, two names stand for failures: "Broken" gives 1219, which the
// built-ins pass on, and "Gone" gives 1180, after which they keep the name as it is.
StatusCode findOrNet(const uint8_t* name, uint16_t scope, RulDirEntry* out) {
  calls().push_back("findOrNet " + S(name) + " " + std::to_string(scope));
  if (S(name) == "Broken") return 1219;
  if (S(name) == "Gone") return 1180;
  auto it = book().find(S(name));
  if (it == book().end()) return kStatusNotFound;
  *out = it->second;
  return 0;
}
// Turns every failure into kStatusNotFound, so "Broken" looks like an unknown name here. As it
// calls findOrNet, one lookup leaves two entries in the log, its own first.
StatusCode find(const uint8_t* name, uint16_t scope, RulDirEntry* out) {
  calls().push_back("find " + S(name) + " " + std::to_string(scope));
  return findOrNet(name, scope, out) == 0 ? 0 : kStatusNotFound;
}
StatusCode listMembers(const uint8_t* name, uint16_t scope, ListHandle* out) {
  calls().push_back("members " + S(name) + " " + std::to_string(scope));
  auto it = lists().find(S(name));
  if (it != lists().end()) {
    *out = addressList(it->second);
    return 0;
  }
  // The answer separates three cases: 753 for a name that is in the book but is no list, 1219 for
  // the broken name, and kStatusNotFound for the rest.
  return book().count(S(name)) ? 753 : S(name) == "Broken" ? 1219 : kStatusNotFound;
}
StatusCode search(const uint8_t* namePattern, const uint8_t* addressPattern, uint16_t scope, uint8_t type,
                  ListHandle* out) {
  calls().push_back("search " + S(namePattern) + " " + S(addressPattern) + " " + std::to_string(scope) + " " +
                    std::to_string(type));
  // A status set by the test replaces the result. Otherwise one fixed address comes back whatever
  // the patterns are, so what was asked for shows only in the log.
  if (gSearch) return gSearch;
  *out = addressList({"Ann@Sales@Acme"});
  return 0;
}
// The type and the scope do not change the answer; they are only logged, to show how a kind was
// translated.
StatusCode description(const uint8_t* name, uint8_t type, uint16_t scope, uint8_t* out) {
  calls().push_back("description " + S(name) + " " + std::to_string(type) + " " + std::to_string(scope));
  if (!book().count(S(name))) return kStatusNotFound;
  std::vector<uint8_t> d = P("about " + S(name));
  std::memcpy(out, d.data(), 256);
  return 0;
}
// The list comes first here and the member second, the opposite of the order in which the built-in
// takes its arguments.
StatusCode isMember(const uint8_t* list, const uint8_t* member, uint16_t scope) {
  calls().push_back("member " + S(list) + " " + S(member) + " " + std::to_string(scope));
  auto it = lists().find(S(list));
  if (it == lists().end()) return kStatusNotFound;
  for (const std::string& m : it->second)
    if (m == S(member)) return 0;
  return kStatusNotFound;
}
// Goes one step only. Following an alias that leads to another alias is left to the caller, which
// also has to end a loop.
StatusCode aliasTarget(uint32_t id, RulDirEntry* out) {
  auto it = byId().find(id);
  if (it == byId().end()) return kStatusNotFound;
  *out = it->second;
  return 0;
}
// Missing parts from the user's own group and organisation.
void expandName(uint8_t* name) {
  std::string s = S(name);
  // The number of @ signs tells what is missing: "Ann" becomes Ann@Sales@Acme, "Ann@Hq" becomes
  // Ann@Hq@Acme, and a name with two stays.
  const size_t ats = size_t(std::count(s.begin(), s.end(), '@'));
  if (ats == 0) s += "@Sales@Acme";
  else if (ats == 1) s += "@Acme";
  std::vector<uint8_t> p = P(s);
  std::memcpy(name, p.data(), 256);
}
StatusCode shortenName(uint8_t* name) {
  std::string s = S(name);
  const std::string own = "@Sales@Acme";
  // Only the whole ending "@Sales@Acme" is cut, so Ann@Hq@Acme stays. The length test comes first
  // because the subtraction would otherwise wrap for shorter names, and a name made of the ending
  // alone is not emptied.
  if (s.size() > own.size() && s.compare(s.size() - own.size(), own.size(), own) == 0) s.resize(s.size() - own.size());
  std::vector<uint8_t> p = P(s);
  std::memcpy(name, p.data(), 256);
  return 0;
}
StatusCode splitName(const uint8_t* name, uint8_t* item, uint8_t* group) {
  const std::string s = S(name);
  const size_t a = s.find('@');
  // A name without @ has no group to split off, and neither output is written.
  if (a == std::string::npos) return 1049;
  const size_t b = s.find('@', a + 1);
  // The group runs to the second @ or, without one, to the end. In Ann@Sales@Acme the signs are at
  // 3 and 9, so the group is the 5 characters from 4: "Sales".
  std::vector<uint8_t> i = P(s.substr(0, a)), g = P(s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  std::memcpy(item, i.data(), 256);
  std::memcpy(group, g.data(), 256);
  return 0;
}
StatusCode dirInit() { return gDirInit; }
StatusCode pick(const uint8_t* title, ListHandle* list) {
  calls().push_back("pick " + S(title));
  if (gPick) return gPick;
  // The picked address is appended to the list passed in, so addresses already there stay in
  // front.
  return lstInsertPStr(*list, -1, P("Picked@Sales@Acme").data());
}
bool programString(uint16_t id, uint8_t* out) {
  // Only string 38 exists, the dialog's title; asking for another one fails as if it were missing.
  if (!gHaveTitle || id != 38) return false;
  std::vector<uint8_t> t = P("Choose addresses");
  std::memcpy(out, t.data(), 256);
  return true;
}
// Supplies the name the built-ins use when they are called without an argument.
void ownName(uint8_t* out) {
  std::vector<uint8_t> p = P("Me@Sales@Acme");
  std::memcpy(out, p.data(), 256);
}
StatusCode textToList(AttrValue* text, ListHandle* out) {
  // The whole text becomes one address; nothing is split at separators.
  std::vector<uint8_t> b = valBytesOf(*text);
  *out = addressList({std::string(b.begin(), b.end())});
  return 0;
}

// Puts the fakes above in place of the directory, the naming calls and the dialog, so the name
// built-ins run without a real address book. A test calls a handler through shown, which checks
// the status and turns the result into a string, and then often reads the log.
class Names : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // Boss and PubBoss share the target id 10 and differ in being public and having an address.
    // The last entry is stored under Priv's address and not under its own name, so a lookup by
    // that address finds a public alias.
    book() = {
        {"Ann@Sales@Acme", entry(1, true, "Ann@Sales@Acme", "ann@sales")},
        {"Team", entry(2, false, "Team", "")},
        {"Boss", entry(4, false, "Boss", "", 10)},
        {"PubBoss", entry(4, true, "PubBoss", "pb@hq@acme", 10)},
        {"Chain", entry(4, false, "Chain", "", 11)},
        {"Loop", entry(4, false, "Loop", "", 13)},
        {"Dead", entry(4, false, "Dead", "", 99)},
        {"Fax", entry(128, true, "Fax", "fax@gw@acme")},
        {"Obj", entry(64, true, "Obj", "")},
        {"NoAddr", entry(1, false, "NoAddr", "")},
        {"Priv", entry(1, false, "Priv", "priv@sales@acme")},
        {"priv@sales@acme", entry(4, true, "PublicPriv", "public.priv@sales@acme")},
    };
    // Chain leads from 11 through 12 to Dora, Loop's entry 13 points back at itself, and Dead's id
    // 99 is left out on purpose.
    byId() = {{10, entry(1, false, "Carl", "carl@hq")},
              {11, entry(4, false, "Boss2", "", 12)},
              {12, entry(1, false, "Dora", "dora@hq@acme")},
              {13, entry(4, false, "Loop", "", 13)}};
    lists() = {{"Team", {"Ann@Sales@Acme", "Bob@Sales@Acme"}}};
    // The log and the switches are static and would otherwise carry over from the test before.
    calls().clear();
    gDirInit = 0;
    gSearch = 0;
    gPick = 0;
    gHaveTitle = true;
    RulNameSeams s;
    s.dirInit = dirInit;
    s.find = find;
    s.findOrNet = findOrNet;
    s.listMembers = listMembers;
    s.search = search;
    s.description = description;
    s.isMember = isMember;
    s.aliasTarget = aliasTarget;
    s.expandName = expandName;
    s.shortenName = shortenName;
    s.splitName = splitName;
    s.pickAddresses = pick;
    s.programString = programString;
    s.ownName = ownName;
    s.textToList = textToList;
    rulSetNameSeams(&s);
  }
  void TearDown() override {
    // The fakes are taken out before the engine goes down, so later tests start with the defaults.
    rulSetNameSeams(nullptr);
    Engine::TearDown();
  }
  StatusCode call(RulBuiltinFn fn, std::vector<AttrValue> args, AttrValue* result) {
    for (AttrValue& a : args) EXPECT_EQ(rulPushValue(&a), 0);
    return fn(uint16_t(args.size()), result);
  }
  // The result shown: a text, a long, a boolean or a list joined by "|".
  std::string shown(RulBuiltinFn fn, std::vector<AttrValue> args, StatusCode expected = 0) {
    AttrValue r;
    const StatusCode st = call(fn, std::move(args), &r);
    EXPECT_EQ(st, expected);
    std::string s;
    // The list bit is tested first because a list's type also carries its element type and would
    // match none of the plain types below.
    if (r.type & kValListBit) {
      ListHandle l = valGetHandle(r.payload.data());
      uint16_t n = 0;
      lstCount(l, &n);
      for (uint16_t i = 0; i < n; ++i) {
        uint8_t p[256] = {};
        lstGet(l, i, p);
        s += (i ? "|" : "") + S(p);
      }
      // The element type is printed too, so "(9 list)" in an expected string also checks that the
      // list holds addresses.
      s += " (" + std::to_string(r.type & kValTypeBits) + " list)";
    } else if (r.type == kValAddress || r.type == kValText) {
      // A text is marked and an address is not, so an expected string without "(text)" also
      // demands the address type.
      s = S(r.payload.data()) + (r.type == kValAddress ? "" : " (text)");
    } else if (r.type == kValLong) {
      s = std::to_string(valLongOf(r));
    } else if (r.type == kValBool) {
      s = r.payload[0] ? "true" : "false";
    } else if (r.type == kValEmpty) {
      s = "<empty>";
    }
    // By now everything needed has been copied into s, and the list handle is not used after this.
    valFree(&r);
    return s;
  }
  static AttrValue addr(const std::string& s) {
    AttrValue v;
    valSetText(&v, P(s).data(), kValAddress);
    return v;
  }
  static AttrValue flag(bool b) {
    AttrValue v;
    valSetBool(&v, b);
    return v;
  }
};

TEST_F(Names, NameParts) {
  struct Case {
    RulBuiltinFn fn;
    const char* name;  // null: no argument
    const char* expected;
  };
  // The rows show the steps at work: the group of "Ann" is Sales only because the missing parts
  // are filled in before the name is split. Without an argument the result comes from
  // Me@Sales@Acme.
  const Case cases[] = {
      {rulBiNameItem, "Ann@Sales@Acme", "Ann"}, {rulBiNameItem, "plain", "plain"},
      {rulBiNameItem, nullptr, "Me"},           {rulBiNameGroup, "Ann@Sales@Acme", "Sales"},
      {rulBiNameGroup, "Ann", "Sales"},         {rulBiNameFull, "Ann", "Ann@Sales@Acme"},
      {rulBiNameFull, "Ann@Hq", "Ann@Hq@Acme"}, {rulBiNameShort, "Ann@Sales@Acme", "Ann"},
      {rulBiNameShort, "Ann@Hq@Acme", "Ann@Hq@Acme"}, {rulBiNameFull, nullptr, "Me@Sales@Acme"},
  };
  for (const Case& c : cases) {
    std::vector<AttrValue> args;
    if (c.name) args.push_back(text(c.name));
    EXPECT_EQ(shown(c.fn, std::move(args)), c.expected) << (c.name ? c.name : "(none)");
  }
  EXPECT_EQ(shown(rulBiNameItem, {text("a"), text("b")}, kRulWrongArgCount), "<empty>");
}

TEST_F(Names, CanonicalNamesFollowAliases) {
  struct Case {
    const char* name;
    const char* expected;
    StatusCode status;
  };
  // An address is completed after it is found: carl@hq has one @ and gains @Acme, while
  // dora@hq@acme is already whole. Chain reaches Dora in two steps.
  const Case cases[] = {
      {"Ann@Sales@Acme", "ann@sales@Acme", 0},  // a name entry: its address expanded
      {"NoAddr", "NoAddr", 0},                  // a name without address stays
      {"Boss", "carl@hq@Acme", 0},              // an alias: its target's address
      {"Chain", "dora@hq@acme", 0},             // an alias of an alias
      {"Loop", "Loop", 0},                      // a loop ends at the walk limit
      {"Dead", "Dead", 0},                      // a target that is gone leaves the name
      {"Fax", "fax@gw@acme", 0},                // type 128: its address
      {"Team", "Team", 0},                      // a list stays
      {"Nobody", "Nobody", 0},                  {"Gone", "Gone", 0},
      {"Broken", "<empty>", 1219},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(rulBiCanonicalName, {addr(c.name)}, c.status), c.expected) << c.name;
  EXPECT_EQ(shown(rulBiCanonicalName, {}), "Me@Sales@Acme");
  // On platform 2 a public alias gives its own address, and a private
  // name whose address a public alias carries gives the alias's address.
  ASSERT_EQ(mtlGetPlatformCode(), 2);
  EXPECT_EQ(shown(rulBiCanonicalName, {addr("PubBoss")}), "pb@hq@acme");
  EXPECT_EQ(shown(rulBiCanonicalName, {addr("Priv")}), "public.priv@sales@acme");
  // Elsewhere both follow the book.
  TransportDriver other{};
  // All else in the driver is zero; the 8 alone moves the built-in off platform 2.
  other.pkoDriverKind = [] { return uint16_t(8); };
  mtlSetDriver(&other);
  EXPECT_EQ(shown(rulBiCanonicalName, {addr("PubBoss")}), "carl@hq@Acme");
  EXPECT_EQ(shown(rulBiCanonicalName, {addr("Priv")}), "priv@sales@acme");
  // The driver is a local variable, so it has to be taken out before the test ends.
  mtlSetDriver(nullptr);
  gDirInit = 1174;
  // A directory that cannot be opened gives its own status and no result, even for a name the book
  // has.
  EXPECT_EQ(shown(rulBiCanonicalName, {addr("Ann@Sales@Acme")}, 1174), "<empty>");
}

TEST_F(Names, ExpandNameGivesMembersOrTheName) {
  EXPECT_EQ(shown(rulBiExpandName, {addr("Team")}), "Ann@Sales@Acme|Bob@Sales@Acme (9 list)");
  EXPECT_EQ(shown(rulBiExpandName, {addr("Priv")}), "Priv");      // not a list
  EXPECT_EQ(shown(rulBiExpandName, {addr("Nobody")}), "Nobody");  // unknown
  EXPECT_EQ(shown(rulBiExpandName, {addr("Broken")}, 1219), "<empty>");
  // With both flags false there is no book left to look in, and the call is refused.
  EXPECT_EQ(shown(rulBiExpandName, {addr("Team"), flag(false), flag(false)}, kRulBadArgument), "<empty>");
  calls().clear();
  shown(rulBiExpandName, {addr("Team"), flag(true), flag(false)});
  shown(rulBiExpandName, {addr("Team"), flag(false)});
  shown(rulBiExpandName, {addr("Team"), flag(true)});
  // The first flag counts 1 and the second 2 in the scope, and a flag left out counts as true:
  // true, false gives 1; false alone gives 2; true alone gives 3.
  EXPECT_EQ(calls(), (std::vector<std::string>{"members Team 1", "members Team 2", "members Team 3"}));
}

TEST_F(Names, KindsOfNames) {
  struct Case {
    const char* name;
    const char* kind;
    StatusCode status;
  };
  // The kind comes from the entry's type together with whether it is public: type 1 is kind 1 when
  // public and 4 when private, type 4 is 2 or 5. An unknown name is kind 0 with status 0; a failed
  // lookup also shows 0 but keeps its status.
  const Case cases[] = {{"Ann@Sales@Acme", "1", 0}, {"Priv", "4", 0}, {"Team", "6", 0},  {"Boss", "5", 0},
                        {"PubBoss", "2", 0},        {"Obj", "7", 0},  {"Fax", "8", 0},   {"Nobody", "0", 0},
                        {"Broken", "0", 1219}};
  for (const Case& c : cases) EXPECT_EQ(shown(rulBiNameKind, {addr(c.name)}, c.status), c.kind) << c.name;
}

TEST_F(Names, SearchesAndDescriptionsByKind) {
  struct Case {
    int32_t kind;
    StatusCode status;
    const char* call;
  };
  // A kind is turned back into a scope and a type: 1, 3 and 8 search scope 2, while 4, 5 and 6
  // search scope 1. 0x10006 acts as 6, so only the low 16 bits count.
  const Case cases[] = {{1, 0, "search A* *@sales 2 1"}, {3, 0, "search A* *@sales 2 2"},
                        {4, 0, "search A* *@sales 1 1"}, {5, 0, "search A* *@sales 1 4"},
                        {8, 0, "search A* *@sales 2 128"}, {0x10006, 0, "search A* *@sales 1 2"},
                        {0, kRulBadArgument, nullptr},   {9, kRulBadArgument, nullptr}};
  for (const Case& c : cases) {
    calls().clear();
    AttrValue r;
    EXPECT_EQ(call(rulBiFindDirEntries, {text("A*"), text("*@sales"), longValue(c.kind)}, &r), c.status) << c.kind;
    valFree(&r);
    if (c.call) {
      EXPECT_EQ(calls(), std::vector<std::string>{c.call}) << c.kind;
    } else {
      // A kind that is refused must be refused before the search is made.
      EXPECT_TRUE(calls().empty()) << c.kind;
    }
  }
  EXPECT_EQ(shown(rulBiFindDirEntries, {text("A*"), text(""), longValue(1)}), "Ann@Sales@Acme (9 list)");
  gSearch = 82;
  // Status 82 from the search is not passed on: the rule gets an empty result and status 0.
  EXPECT_EQ(shown(rulBiFindDirEntries, {text("A*"), text(""), longValue(1)}), "<empty>");
  calls().clear();
  EXPECT_EQ(shown(rulBiDirEntryDescription, {addr("Team")}), "about Team (text)");
  EXPECT_EQ(shown(rulBiDirEntryDescription, {addr("Team"), longValue(6)}), "about Team (text)");
  // Without a kind the description is sought with type 0 in both books, scope 3. Kind 6 narrows it
  // to type 2 in scope 1, as for a search.
  EXPECT_EQ(calls(), (std::vector<std::string>{"description Team 0 3", "description Team 2 1"}));
  EXPECT_EQ(shown(rulBiDirEntryDescription, {addr("Nobody")}), "<empty>");
  EXPECT_EQ(shown(rulBiDirEntryDescription, {addr("Team"), longValue(9)}, kRulBadArgument), "<empty>");
}

TEST_F(Names, DirectoryNamesAndMembers) {
  struct Case {
    std::vector<bool> flags;
    const char* scope;
  };
  // Flags left out count as true here too, but false, false is not refused as in rulBiExpandName:
  // it gives scope 1.
  const Case cases[] = {{{}, "3"}, {{true}, "3"}, {{true, true}, "3"}, {{false, true}, "2"},
                        {{true, false}, "1"}, {{false, false}, "1"}};
  for (const Case& c : cases) {
    std::vector<AttrValue> args = {addr("Team")};
    for (bool f : c.flags) args.push_back(flag(f));
    calls().clear();
    EXPECT_EQ(shown(rulBiIsDirName, std::move(args)), "true");
    ASSERT_FALSE(calls().empty());
    // Only the first entry is compared, because find logs its own call and then the one it makes
    // to findOrNet.
    EXPECT_EQ(calls()[0], std::string("find Team ") + c.scope);
    std::vector<AttrValue> margs = {addr("Bob@Sales@Acme"), addr("Team")};
    for (bool f : c.flags) margs.push_back(flag(f));
    calls().clear();
    EXPECT_EQ(shown(rulBiIsListMember, std::move(margs)), "true");
    EXPECT_EQ(calls(), std::vector<std::string>{std::string("member Team Bob@Sales@Acme ") + c.scope});
  }
  EXPECT_EQ(shown(rulBiIsDirName, {addr("Nobody")}), "false");
  // The lookup used here reports each failure as not found, so the broken name is simply no
  // directory name.
  EXPECT_EQ(shown(rulBiIsDirName, {addr("Broken")}), "false");
  EXPECT_EQ(shown(rulBiIsListMember, {addr("Carl"), addr("Team")}), "false");
  gDirInit = 1175;
  // A directory that cannot be opened is a real error, yet the result is still a boolean false.
  EXPECT_EQ(shown(rulBiIsDirName, {addr("Team")}, 1175), "false");
}

TEST_F(Names, ResolvingNames) {
  struct Case {
    const char* name;
    const char* expected;
    StatusCode status;
  };
  // Unlike the canonical name, an alias resolves to the name of its target: Boss gives Carl and
  // not carl@hq@Acme. A list gives its members, and an entry without an address keeps its name.
  const Case cases[] = {{"Ann@Sales@Acme", "ann@sales@Acme", 0},
                        {"Team", "Ann@Sales@Acme|Bob@Sales@Acme (9 list)", 0},
                        {"Boss", "Carl", 0},
                        {"Dead", "Dead", 0},
                        {"Fax", "fax@gw@acme", 0},
                        {"Obj", "Obj", 0},
                        {"NoAddr", "NoAddr", 0},
                        {"Nobody", "Nobody", 0},
                        {"Gone", "Gone", 0},
                        {"Broken", "<empty>", 1219}};
  for (const Case& c : cases) EXPECT_EQ(shown(rulBiResolveName, {addr(c.name)}, c.status), c.expected) << c.name;
}

TEST_F(Names, NamingServiceAttributesWithoutTheVendorNetwork) {
  // With the vendor network present the calls could really reach it, and the results below would
  // not hold.
  if (netGetKinds() & kNetVendor) GTEST_SKIP() << "the vendor network is present here";
  AttrValue status;
  EXPECT_EQ(shown(rulBiGetNameAttr, {text("Ann"), longValue(1), longValue(2)}), "<empty>");
  // The built-in itself succeeds with an empty result; the reason is left in the status variable,
  // where a rule can read it.
  ASSERT_EQ(rulGetVariable(kRulVarStatus, &status), 0);
  EXPECT_EQ(status.type, kValLong);
  EXPECT_EQ(valLongOf(status), kRulUnavailable);
  EXPECT_EQ(shown(rulBiGetNameAttr, {text("Ann"), longValue(1), longValue(2), longValue(1), text("extra")}),
            "<empty>");
  EXPECT_EQ(rulStackFree(), kRulStackBytes);  // every argument was taken
  // Setting an attribute follows the same pattern: status 0, nothing returned, and the reason in
  // the variable.
  EXPECT_EQ(shown(rulBiSetNameAttr, {text("Ann"), longValue(1), longValue(2), text("v")}), "<empty>");
  ASSERT_EQ(rulGetVariable(kRulVarStatus, &status), 0);
  EXPECT_EQ(valLongOf(status), kRulUnavailable);
}

TEST_F(Names, TheAddressDialog) {
  EXPECT_EQ(shown(rulBiPickAddresses, {}), "Picked@Sales@Acme (9 list)");
  // The argument is turned into a list first and the dialog adds to it, so the address given stays
  // in front of the one picked.
  EXPECT_EQ(shown(rulBiPickAddresses, {text("Ann@Sales@Acme")}), "Ann@Sales@Acme|Picked@Sales@Acme (9 list)");
  EXPECT_EQ(calls().back(), "pick Choose addresses");
  gPick = 104;  // cancelled
  // Cancelling is not an error: status 0 and an empty result. The 1219 below is passed on.
  EXPECT_EQ(shown(rulBiPickAddresses, {}), "<empty>");
  gPick = 1219;
  EXPECT_EQ(shown(rulBiPickAddresses, {}, 1219), "<empty>");
  gHaveTitle = false;
  // gPick still holds 1219 here, so the 67 shows that the title is fetched before the dialog is
  // called.
  EXPECT_EQ(shown(rulBiPickAddresses, {}, 67), "<empty>");
}

TEST_F(Names, DefaultsSayTheyAreNotBuilt) {
  // Passing null puts the default calls back. The kind then reports kRulNotBuilt and still gives a
  // long, 0, as its result.
  rulSetNameSeams(nullptr);
  EXPECT_EQ(shown(rulBiNameKind, {addr("Ann")}, kRulNotBuilt), "0");
  EXPECT_EQ(shown(rulBiPickAddresses, {}, 67), "<empty>");
}

}  // namespace

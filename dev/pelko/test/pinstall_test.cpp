// Installation operations: directory names of logins, OMAIL.INI lines, the
// user's mail directory, profile script lines and directory access rights
// through the client library and through the client's interrupt.
#include <cstdio>
#include <random>

#include "dosfs.h"
#include "pelko_test_util.h"

using namespace pelkotest;

namespace {

// The part before the first "@" counts. The name is the first letter plus the last word, without
// punctuation, cut to 8 characters: "Jo-Anne Van-der-Berg" gives J and VanderBerg, so "JVanderB",
// and middle words drop out. Without a usable last word the letters and digits are taken from the
// start, as in "a.b.c.d.e.f.g.h.i.j". A login with no letter or digit gives an empty name.
TEST(DirNames, FromLogins) {
  struct Case {
    const char* login;
    const char* name;
  } cases[] = {
      {"Ann Lee@grp@org", "ALee"},
      {"Administrator", "Administ"},
      {"@@", ""},
      {"--- !!", ""},
      {"", ""},
      {"Bob", "Bob"},
      {"  mary  jane  smith", "msmith"},
      {"x 1abc", "x1abc"},  // the last blank has no letter behind it: from the start
      {"Jo-Anne Van-der-Berg@g@o", "JVanderB"},
      {"a b", "ab"},
      {"a.b.c.d.e.f.g.h.i.j", "abcdefgh"},
      {"Ann Lee", "ALee"},
      {"Ann Lee ", "ALee"},
  };
  for (const Case& c : cases) {
    // Eight characters and the terminator. The filling shows up if the function leaves the buffer
    // untouched for a login that gives an empty name.
    char out[9] = "zzzzzzzz";
    pkoDirNameFromLogin(c.login, out);
    EXPECT_STREQ(out, c.name) << c.login;
  }
}

// The OMAIL.INI line reader against the C library's own reading of the
// format, on generated lines.
TEST(IniLines, ReadAsTheFormatReadsThem) {
  // The fixed seed makes the same lines on each run, so a failing line can be reproduced.
  std::mt19937 rng(1234);
  const std::string alphabet = " \t=\r\n\v\fAbz9_\x82.";
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    // Each tenth round may draw up to 199 pieces, the others up to 23, so short lines that end in
    // the middle of the format are frequent.
    const size_t n = rng() % (round % 10 == 0 ? 200 : 24);
    for (size_t i = 0; i < n; ++i) {
      // Long runs of one key character reach the fields' 80-character limits.
      if (rng() % 20 == 0) line += std::string(70 + rng() % 20, 'K');
      line += alphabet[rng() % alphabet.size()];
    }
    char k[100] = {}, v[100] = {};
    // The count is part of the comparison: -1 for an empty or blank line, 0 for one that starts
    // with "=", 1 for a key without a value and 2 for both. The buffers hold the 80 characters of
    // a field and its terminator.
    const int want = std::sscanf(line.c_str(), " %80[^ \t=] = %80[^\n]", k, v);
    std::string key, value;
    const int got = pinstallParseIniLine(line.c_str(), &key, &value);
    ASSERT_EQ(got, want) << "[" << line << "]";
    // A field is compared only when the format assigned it; for lower counts the reader's strings
    // are left open.
    if (want >= 1) { ASSERT_EQ(key, k) << "[" << line << "]"; }
    if (want == 2) { ASSERT_EQ(value, v) << "[" << line << "]"; }
  }
}

// Gives the tests one directory under two names: drive_ for the host's file functions and F: for
// the code under test. The client also needs F: mapped to a network volume, or the rights calls
// would not find the drive. Ann is logged in when a test starts.
class Install : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    drive_ = dir_ + "/drive";
    std::filesystem::create_directories(drive_ + "/MAIL");
    ASSERT_EQ(dos::configure(("F=" + drive_).c_str(), ""), 0);
    ASSERT_EQ(pko::adminSetConfig("drive-F", "FS1:\\VOL"), pko::kOk);
    ASSERT_EQ(logIn(), 0);
  }
  void TearDown() override {
    // The drive mapping is not part of the test object, so it is emptied before the base fixture
    // is taken down.
    dos::configure("", "");
    Adapter::TearDown();
  }
  // Writes in binary mode so that the line ends stay exactly as given. A second call for the same
  // name replaces the whole file, as the BOB cases below rely on.
  void userDir(const std::string& name, const std::string& ini) {
    std::filesystem::create_directories(drive_ + "/MAIL/" + name);
    std::ofstream(drive_ + "/MAIL/" + name + "/OMAIL.INI", std::ios::binary) << ini;
  }
  static std::string profile(const char* user) {
    std::string text;
    EXPECT_EQ(pko::PkoGetNcProfile(user, text), pko::kOk);
    return text;
  }
  // The rights list of a directory as "name:rights" (rights the first pair).
  static std::vector<std::string> rights(const char* path) {
    // The record holds a little-endian count at 168 and entries of 74 bytes from 170, so the
    // second entry starts at 244. In an entry the rights are the first two bytes, the kind is byte
    // 8 and the name starts at byte 10. Ann with 'R' reads as "Ann@Sales@Acme:0415:1"; a group
    // entry such as "*@Ops@Acme" has kind 4.
    std::vector<uint8_t> rec(pko::kRightsListSize);
    EXPECT_EQ(pko::PkoGetAccessRightsList(path, rec.data(), static_cast<uint16_t>(rec.size())), pko::kOk);
    std::vector<std::string> out;
    const unsigned count = rec[168] | rec[169] << 8;
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t* e = rec.data() + 170 + 74 * i;
      char buf[100];
      std::snprintf(buf, sizeof buf, "%s:%04X:%u", reinterpret_cast<const char*>(e + 10),
                    static_cast<unsigned>(e[0] | e[1] << 8), static_cast<unsigned>(e[8]));
      out.push_back(buf);
    }
    return out;
  }
  std::string drive_;
};

// A directory counts when its name is the user's name, alone or followed by digits, and its OWNER
// line names the user. The owner is compared without regard to case or to the blanks around it, so
// ANN7 is found, while ANN is passed over for its ACTIVE = N.
TEST_F(Install, FindsTheUsersDirectory) {
  userDir("ANN", "OWNER = Ann@Sales@Acme\r\nACTIVE = N\r\n");  // abandoned
  userDir("ANNE", "OWNER=Ann@Sales@Acme\r\n");                // not the name and digits
  userDir("ANN7", "  owner\t=  ann@sales@acme \t\r\n");
  userDir("BOB", "OWNER=Bob@Sales@Acme\r\n");
  std::string base = "F:\\MAIL";
  // The base is both input and result: the directory found is appended to it, and a search without
  // success leaves it as it was.
  EXPECT_TRUE(pkoFindUserDir(base, kAnn));
  EXPECT_EQ(base, "F:\\MAIL\\ANN7");
  // A base that already ends in a backslash gets no second one.
  base = "F:\\MAIL\\";
  EXPECT_TRUE(pkoFindUserDir(base, kBob));
  EXPECT_EQ(base, "F:\\MAIL\\BOB");
  base = "F:\\MAIL";
  EXPECT_FALSE(pkoFindUserDir(base, kCarol));
  EXPECT_EQ(base, "F:\\MAIL");
  std::string longBase(109, 'x');
  EXPECT_FALSE(pkoFindUserDir(longBase, kAnn));
  // Marked abandoned by the product itself (a shorter text than before).
  ASSERT_EQ(pinstall_deactivatedir("F:\\MAIL\\ANN7"), 0);
  std::ifstream in(drive_ + "/MAIL/ANN7/OMAIL.INI", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Without an ACTIVE line one is added at the end, and the OWNER line keeps its odd spacing.
  EXPECT_EQ(text, "  owner\t=  ann@sales@acme \t\r\nACTIVE=N\r\n");
  base = "F:\\MAIL";
  EXPECT_FALSE(pkoFindUserDir(base, kAnn));
  // Here an ACTIVE line exists and is longer than the new one. It is replaced where it stands and
  // the rest moves up; a file not cut to its new length would show old bytes at the end.
  userDir("BOB", "Active=Yes, for now\r\nOWNER=Bob@Sales@Acme\r\n");
  ASSERT_EQ(pinstall_deactivatedir("F:\\MAIL\\BOB"), 0);
  std::ifstream in2(drive_ + "/MAIL/BOB/OMAIL.INI", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), {}), "ACTIVE=N\r\nOWNER=Bob@Sales@Acme\r\n");
}

// With "Set OMAIL=" the line that starts with the key, in either case and after its tab, is
// replaced in place. With "#" the line is added at the end even when a similar one is there. An
// added line gets a tab, and a line end before it only if the script is not empty and lacks one.
TEST_F(Install, ProfileScriptLines) {
  auto ann = pstr(kAnn);
  struct Case {
    std::string before;
    const char* key;
    const char* line;
    StatusCode status;
    std::string after;
  } cases[] = {
      {"map f:=fs1\\vol\r\n\tset omail=old\r\nwrite done\r\n", "Set OMAIL=", "Set OMAIL=F:\\MAIL\\ANN", 0,
       "map f:=fs1\\vol\r\n\tSet OMAIL=F:\\MAIL\\ANN\r\nwrite done\r\n"},
      {"map f:=fs1\\vol", "Set OMAIL=", "Set OMAIL=X", 0, "map f:=fs1\\vol\r\n\tSet OMAIL=X"},
      {"write \"hello", "#", "path +;F:\\MAIL", 0, "write \"hello\"\r\n\tpath +;F:\\MAIL"},
      {"write \"hello\"\r\n", "#", "path +;F:\\MAIL", 0, "write \"hello\"\r\n\tpath +;F:\\MAIL"},
      {"\tpath +;old\r\n", "#", "path +;new", 0, "\tpath +;old\r\n\tpath +;new"},
      {"", "Set OMAIL=", "Set OMAIL=X", 0, "\tSet OMAIL=X"},
      {std::string(1010, 'x'), "#", "path +;F:\\MAIL", 755, std::string(1010, 'x')},
      // A replaced line may not make the script too long either.
      {"\tset omail=a\r\n" + std::string(1000, 'y'), "Set OMAIL=", "Set OMAIL=F:\\MAIL\\USERS\\ANN", 755,
       "\tset omail=a\r\n" + std::string(1000, 'y')},
  };
  // The two refused cases would give 1010 + 2 + 1 + 14 = 1027 and 1 + 27 + 2 + 1000 = 1030
  // characters. Both answer 755 and must leave the script as it was.
  for (const Case& c : cases) {
    ASSERT_EQ(pko::PkoSetNcProfile(kAnn, c.before), pko::kOk);
    EXPECT_EQ(pinstall_updateprof(ann.data(), c.key, c.line), c.status) << c.before.substr(0, 30);
    EXPECT_EQ(profile(kAnn), c.after) << c.before.substr(0, 30);
  }
  // Both lines of the product.
  ASSERT_EQ(pko::PkoSetNcProfile(kAnn, "\tSet OMAIL=old\r\n"), pko::kOk);
  auto shortName = pstr("Ann");
  // A short name is enough here. One call replaces the OMAIL line and adds the path line.
  ASSERT_EQ(pinstall_setenv(shortName.data(), "F:\\MAIL\\ANN", "F:\\PROG"), 0);
  EXPECT_EQ(profile(kAnn), "\tSet OMAIL=F:\\MAIL\\ANN\r\n\tpath +;F:\\PROG");
  // Texts that could break out of their line are refused, nothing written.
  for (const char* bad : {"F:\\MAIL\r\nmap x:=evil", "F:\\MAIL\nx", "F:\\\"X", "a\tb", "a\x7f"}) {
    EXPECT_EQ(pinstall_setenv(ann.data(), bad, "F:\\PROG"), 22) << bad;
    // Here the first argument is good and the second is not. Both must be checked before the first
    // line is written, or the comparison after the loop would find OMAIL=F:\MAIL.
    EXPECT_EQ(pinstall_setenv(ann.data(), "F:\\MAIL", bad), 22) << bad;
  }
  EXPECT_EQ(profile(kAnn), "\tSet OMAIL=F:\\MAIL\\ANN\r\n\tpath +;F:\\PROG");
  // A failure is written to the journal (in the current directory).
  dos::selectDisk(5);
  // Makes the root of F: the current directory, so the journal lands in drive_ where the test can
  // read it.
  ASSERT_EQ(dos::chdir("F:\\"), 0);
  auto nobody = pstr("Nobody@Sales@Acme");
  EXPECT_EQ(pinstall_updateprof(nobody.data(), "#", "path +;X"), kPkoNotCanonical);
  // The journal is ended before the file is read.
  ASSERT_EQ(mtlJournalEnd(), 0);
  std::ifstream in(drive_ + "/journal.dat", std::ios::binary);
  const std::string journal((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(journal.find("Pelko Install\tPkoGetNcProfile Nobody@Sales@Acme 1001"), std::string::npos) << journal;
}

TEST_F(Install, ChecksTheProfileAndTheAdministrator) {
  PStrByte out[256] = {};
  ASSERT_EQ(pinstall_checkprof("bob", out), 0);
  EXPECT_FALSE(text(out).empty());
  EXPECT_EQ(pinstall_checkprof("nobody", out), kPkoNotCanonical);
  ASSERT_EQ(pko::adminSetProfileEntry(kCarol, "setmail", "", ""), pko::kOk);
  EXPECT_EQ(pinstall_checkprof("Carol@Ops", out), kPkoNoSetmail);
  // Ann administers her group only when she is on its AdminList.
  EXPECT_EQ(pinstall_usercheck("bob", "F:\\MAIL", out), 3345);
  ASSERT_EQ(pko::adminAddList("AdminList@Sales@Acme", {kAnn}), pko::kOk);
  EXPECT_EQ(pinstall_usercheck("bob", "F:\\MAIL", out), 0);
  EXPECT_EQ(text(out), kBob);
  userDir("BOB", "OWNER=Bob@Sales@Acme\r\n");
  EXPECT_EQ(pinstall_usercheck("bob", "F:\\MAIL", out), 757);
}

TEST_F(Install, RightsThroughTheLibraryAndTheInterrupt) {
  std::filesystem::create_directories(drive_ + "/MAIL/SHARED");
  const char* dir = "F:\\MAIL\\SHARED";
  // The buffer made by a call lives until the end of the full statement, so its data() may be
  // passed to a function but not kept.
  auto name = [](const std::string& n) { return pstr(n); };
  // The library (revision 50): added first or last, raised, not rewritten
  // when already there.
  ASSERT_EQ(pinstall_setrights(name("Ann@Sales@Acme").data(), dir, 'R', false), 0);
  // The last argument puts a new entry first, so Bob comes before Ann. 'R' is stored as 0415 and
  // 'M' as 041F.
  ASSERT_EQ(pinstall_setrights(name("Bob@Sales@Acme").data(), dir, 'M', true), 0);
  ASSERT_EQ(pinstall_setrights(name("*@Ops@Acme").data(), dir, 'R', false), 0);
  EXPECT_EQ(rights(dir), (std::vector<std::string>{"Bob@Sales@Acme:041F:1", "Ann@Sales@Acme:0415:1",
                                                    "*@Ops@Acme:0415:4"}));
  pko::resetCallCounts();
  ASSERT_EQ(pinstall_setrights(name("ann@sales@acme").data(), dir, 'R', true), 0);
  EXPECT_EQ(pko::callCount("PkoSetAccessRightsList"), 0u) << "the same rights write nothing";
  ASSERT_EQ(pinstall_setrights(name("ann@sales@acme").data(), dir, 'M', true), 0);
  // Raising the rights changes the entry in place: Ann stays second and keeps the spelling of her
  // name, although the call asked for first place.
  EXPECT_EQ(rights(dir)[1], "Ann@Sales@Acme:041F:1");
  ASSERT_EQ(pinstall_setrights(name("D@Sales@Acme").data(), dir, 'R', false), 0);
  ASSERT_EQ(pinstall_setrights(name("E@Sales@Acme").data(), dir, 'R', false), 0);
  // The list holds five entries: Bob, Ann, the group, D and E. The sixth is refused with 756 and
  // the five stay.
  EXPECT_EQ(pinstall_setrights(name("F@Sales@Acme").data(), dir, 'R', false), 756);
  EXPECT_EQ(rights(dir).size(), 5u);
  EXPECT_EQ(pinstall_setrights(name("Ann").data(), dir, 'X', false), 22);
  // The interrupt (an older service, or the configuration's switch) reads
  // and writes the same list.
  ASSERT_EQ(pko::adminSetConfig("drive-revision", "40"), pko::kOk);
  std::filesystem::create_directories(drive_ + "/MAIL/OLD");
  // The trailing dot is deliberate: the list is read back below under the name without it.
  const char* old = "F:\\MAIL\\OLD.";
  ASSERT_EQ(pinstall_setrights(name("Ann@Sales@Acme").data(), old, 'R', false), 0);
  ASSERT_EQ(pinstall_setrights(name("Bob@Sales@Acme").data(), old, 'M', true), 0);
  ASSERT_EQ(pinstall_setrights(name("Ann@Sales@Acme").data(), old, 'M', false), 0);
  EXPECT_EQ(rights("F:\\MAIL\\OLD"), (std::vector<std::string>{"Bob@Sales@Acme:041F:1", "Ann@Sales@Acme:041F:1"}));
  // This list was filled through the library, and the interrupt meets the same limit of five.
  EXPECT_EQ(pinstall_setrights(name("F@Sales@Acme").data(), dir, 'R', false), 756);
  pko::resetCallCounts();
  // Ann has 'M' by now. Asking for 'R' does not lower it, and nothing is written.
  ASSERT_EQ(pinstall_setrights(name("Ann@Sales@Acme").data(), old, 'R', false), 0);
  EXPECT_EQ(pko::callCount("PkoSetAccessRightsList"), 0u);
  // What the interrupt's failures become.
  struct Case {
    const char* rule;
    StatusCode status;
  } cases[] = {
      {"fail NetIntGetRights 52", 0},   {"fail NetIntGetRights 5", 1169}, {"fail NetIntGetRights 65", 1169},
      {"fail NetIntGetRights 14", 1169}, {"fail NetIntGetRights 3", 22},  {"fail NetIntGetRights 99", 761},
      {"fail NetIntSetRights 5", 1169}, {"fail NetIntSetRights 52", 0},   {"fail NetIntSetRights 3", 22},
  };
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
    ASSERT_EQ(pko::adminAddFault(c.rule), pko::kOk);
    // Each case takes a new user. One already listed with these rights would cause no write, and
    // the NetIntSetRights rules would never come into play.
    const std::string who = "U" + std::to_string(++n) + "@Ops@Acme";
    EXPECT_EQ(pinstall_setrights(name(who).data(), old, 'R', false), c.status) << c.rule;
  }
  ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
  // The switch of the configuration takes the interrupt on a new service too.
  ASSERT_EQ(pko::adminSetConfig("drive-revision", "50"), pko::kOk);
  // A drive the client does not map.
  EXPECT_EQ(pinstall_setrights(name("Ann").data(), "G:\\X", 'R', false), kPkoNotFound);
}

TEST_F(Install, MakesTheUsersDirectory) {
  PStrByte out[256] = {};
  ASSERT_EQ(pinstall_makeuserdir("F:\\MAIL", "ann", out), 0);
  EXPECT_EQ(text(out), "F:\\MAIL\\ANN");
  EXPECT_TRUE(std::filesystem::is_directory(drive_ + "/MAIL/ANN"));
  EXPECT_EQ(rights("F:\\MAIL\\ANN"), std::vector<std::string>{"Ann@Sales@Acme:041F:1"});
  // The next one for the same name takes a counter; an old directory of the
  // user is marked abandoned.
  std::ofstream(drive_ + "/MAIL/ANN/OMAIL.INI", std::ios::binary) << "OWNER=Ann@Sales@Acme\r\n";
  // ANN exists, so the counter starts at 0 and gives ANN0; the next call gives ANN1.
  ASSERT_EQ(pinstall_makeuserdir("F:\\MAIL", "ann", out), 0);
  EXPECT_EQ(text(out), "F:\\MAIL\\ANN0");
  std::ifstream in(drive_ + "/MAIL/ANN/OMAIL.INI", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "OWNER=Ann@Sales@Acme\r\nACTIVE=N\r\n");
  ASSERT_EQ(pinstall_makeuserdir("F:\\MAIL", "ann", out), 0);
  EXPECT_EQ(text(out), "F:\\MAIL\\ANN1");
  EXPECT_EQ(pinstall_makeuserdir("F:\\MAIL", "nobody", out), kPkoNotCanonical);
  // A base directory that does not exist is an error of its own; it is not created on the way.
  EXPECT_EQ(pinstall_makeuserdir("F:\\NOSUCH", "bob", out), 759);
}

}  // namespace

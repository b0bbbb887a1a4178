// ZADUZEVE: its options, its final report, the program's exit status, the
// copy of a network mailbox into the store and the emptying of the
// network mailbox afterwards.
#include <sys/wait.h>

#include "ipk_test_util.h"

namespace ipktest {
namespace {

// Checks the tool from its option parser up to whole runs against a scratch network and a real
// store. The option tests use the parser and the text tables alone; the others seed network
// folders, run the tool in this process or as a program of its own, and compare the store, the
// network and the captured text. The store is opened with up() only once run() has returned, and
// closed with down(). flags() turns the parsed switches into letters in a fixed order, so one
// string compares them however they were given.
std::string flags() {
  const IpkState& s = ipkState();
  std::string f;
  if (s.importMessages) f += 'M';
  if (s.importAddressBook) f += 'D';
  if (s.rearrange) f += 'R';
  if (s.emptyMailbox) f += 'P';
  if (s.emptyAddressBook) f += 'F';
  if (s.quiet) f += 'Q';
  if (s.help) f += 'H';
  if (s.memoryReport) f += '#';
  return f;
}

// Pins down which arguments leave the defaults M, D and R standing. Order counts: -Q -P gives P
// and Q alone, while -P -Q keeps M, D and R as well. -A stands for M and D without R, and -R alone
// is refused with 22 although its flag is already set.
TEST(IpkOptions, DefaultsChoicesAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    StatusCode status;
    std::string flags;
    std::string productDir;
  } cases[] = {
      {{}, 0, "MDR", ""},
      {{"-F"}, 0, "F", ""},
      {{"-M", "-F"}, 0, "MF", ""},
      {{"-m", "-f"}, 0, "MF", ""},
      {{"-Q", "-P"}, 0, "PQ", ""},
      {{"-P", "-Q"}, 0, "MDRPQ", ""},
      {{"-Q"}, 0, "MDRQ", ""},
      {{"-#"}, 0, "MDR#", ""},
      {{"-EM:\\OMAIL"}, 0, "MDR", "M:\\OMAIL"},
      {{"-E", "M:\\OMAIL"}, 0, "MDR", "M:\\OMAIL"},
      {{"-M", "-E", "M:\\X"}, 0, "M", "M:\\X"},
      {{"-E"}, 22, "", ""},
      {{"-E", "-M"}, 22, "", ""},
      {{"-A"}, 0, "MD", ""},
      {{"-A", "-R"}, 0, "MDR", ""},
      {{"-D"}, 0, "D", ""},
      {{"-D", "-R"}, 0, "DR", ""},
      {{"-R"}, 22, "R", ""},
      {{"-?"}, 0, "H", ""},
      {{"-h"}, 0, "H", ""},
      {{"-X"}, 22, "", ""},
      {{"M"}, 22, "", ""},
      {{"-M", "extra"}, 22, "", ""},
  };
  for (const Case& c : cases) {
    // The parser leaves its flags in shared state, so each row starts from a reset one with the
    // tables loaded again.
    ipkResetState();
    ASSERT_TRUE(ipkLoadTables());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "zaduzeve");
    std::vector<char*> argv;
    // The pointers lead into args, which must not change or go away until the parse is done.
    for (auto& a : args) argv.push_back(a.data());
    const StatusCode st = ipkParseOptions(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(st, c.status) << shown;
    // A refused row that lists no flags leaves them unchecked. The -R row lists one, so it is
    // compared in spite of its 22.
    if (c.status == 0 || !c.flags.empty()) {
      EXPECT_EQ(flags(), c.flags) << shown;
    }
    EXPECT_EQ(std::string(ipkState().productDir), c.productDir) << shown;
  }
}

TEST(IpkOptions, TablesHoldTheirTexts) {
  ipkResetState();
  ASSERT_TRUE(ipkLoadTables());
  const IpkState& s = ipkState();
  // The texts are found by index, so a table that gained or lost one could shift the others; the
  // counts catch that.
  EXPECT_EQ(s.counts[kIpkErr], 16);
  EXPECT_EQ(s.counts[kIpkCpy], 1);
  EXPECT_EQ(s.counts[kIpkHlp], 2);
  EXPECT_EQ(s.counts[kIpkPrm], 8);
  EXPECT_EQ(s.counts[kIpkKwd], 7);
  EXPECT_EQ(s.counts[kIpkMem], 5);
  EXPECT_STREQ(ipkText(kIpkKwd, 1), "N");
  EXPECT_STREQ(ipkText(kIpkMem, 0), "200000");
  EXPECT_STREQ(ipkText(kIpkMem, 1), "200000");
  EXPECT_NE(std::string(ipkText(kIpkMem, 2)), "");
  EXPECT_NE(std::string(ipkText(kIpkHlp, 1)).find("zaduzeve -A -R"), std::string::npos);
}

TEST_F(IpkTest, FinalReportTable) {
  ASSERT_TRUE(ipkLoadTables());
  struct Case {
    StatusCode status;
    const char* text;
  } cases[] = {
      {0, "\nZADUZEVE utility successfully completed.\n"},
      {22, "FATAL: Bad parameters.\n"},
      {1351, "FATAL: Pelko Driver is not loaded on your machine\n"},
      {1218, "FATAL: You are not logged in to Pelko\n"},
      {1216, "FATAL: There is no mail entry in your user profile\n"},
      {1215, "FATAL: The mail service in your user profile has invalid syntax"},
      {1214, "FATAL: Unable To connect to the mail service\n"},
  };
  for (const Case& c : cases) {
    gOut.clear();
    ipkReportStatus(c.status);
    EXPECT_EQ(gOut, c.text) << c.status;
  }
  // A status outside the table writes nothing to the tool's own output; it goes to the console
  // with its number.
  gOut.clear();
  eximtest::gConsole.clear();
  ipkReportStatus(3341);
  EXPECT_EQ(gOut, "");
  EXPECT_TRUE(has(eximtest::gConsole, "Error 3341")) << eximtest::gConsole;
}

// The program itself: bad arguments end with 22 and say so; help shows the usage.
TEST_F(IpkTest, ProgramExitStatus) {
  // Runs the built program through the shell on the fixture's drives M and P, without PELKO_ROOT.
  // Input comes from /dev/null, so a question cannot hang the test, and only standard output is
  // collected. The result is the exit status, or -1 when the pipe fails or the process does not
  // exit normally.
  auto runProgram = [&](const std::string& args, std::string* out) {
    const std::string cmd = "env -u PELKO_ROOT OMAIL_DRIVES='M=" + mail.string() + ";P=" + prog.string() +
                            "' OMAIL='M:\\' " ZADUZEVE " " + args + " </dev/null 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int rc = ::pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  std::string out;
  EXPECT_EQ(runProgram("extra", &out), 22);
  EXPECT_TRUE(has(out, "FATAL: Bad parameters.")) << out;
  out.clear();
  EXPECT_EQ(runProgram("-?", &out), 0);
  EXPECT_TRUE(has(out, "The default is: zaduzeve -A -R")) << out;
  EXPECT_FALSE(has(out, "successfully completed")) << out;
}

TEST_F(IpkTest, WithoutTheNetworkLoginSaysSo) {
  // SetUp has logged ann in, so the missing login has to be brought about here.
  ASSERT_EQ(pko::adminLogout(), pko::kOk);
  EXPECT_EQ(run({"-M"}), 1218);
  EXPECT_TRUE(has(gOut, "FATAL: You are not logged in to Pelko\n")) << gOut;
}

// Folders and flags: the status characters 1 new, 2 read, 3 sent, 4 filed
// in turn; more than 10 messages in a folder, so the pages turn.
TEST_F(IpkTest, MailboxIntoTheStore) {
  makeFolder("Projects");
  makeFolder("Empty");
  // The statuses repeat every four messages: 1, 5, 9 and 13 get '1', so General has four of '1'
  // and three each of the others. Projects has three of each, and the Wastebasket six of '1' and
  // five of '4'.
  seed("General", 13, "gen", "1234");
  seed("Projects", 12, "proj", "1234");
  seed("Wastebasket", 11, "waste", "14");
  ASSERT_EQ(run({"-M", "-R"}), 0) << gOut;
  EXPECT_TRUE(has(gOut, "Starting Pelko message store import.")) << gOut;
  EXPECT_TRUE(has(gOut, "ZADUZEVE utility successfully completed.")) << gOut;
  EXPECT_TRUE(has(gOut, "\r       Projects\t 12 /  12")) << gOut;
  EXPECT_TRUE(has(gOut, "\r          Empty\t  0 /   0")) << gOut;
  up();
  auto inbox = storeFolder(builtIn(kFolderInbox));
  auto read = storeFolder(builtIn(4));
  auto sent = storeFolder(builtIn(5));
  auto waste = storeFolder(builtIn(3));
  FolderRef projects, empty;
  ASSERT_EQ(fdrFindByName(eximtest::pstr("Projects").data(), &projects), 0);
  ASSERT_EQ(fdrFindByName(eximtest::pstr("Empty").data(), &empty), 0);
  auto proj = storeFolder(projects);
  EXPECT_TRUE(storeFolder(empty).empty());
  down();
  // General: 1 and 4 stay in the inbox, 2 goes to the read, 3 to the sent folder.
  struct Case {
    const std::map<std::string, std::string>* folder;
    std::string subject;
    std::string flags;  // "" absent from the folder
  } cases[] = {
      {&inbox, "gen 1", "47"},
      {&inbox, "gen 4", "20 47"},
      {&read, "gen 2", "20 25"},
      {&sent, "gen 3", "20"},
      {&inbox, "gen 13", "47"},
      {&proj, "proj 1", "47"},
      {&proj, "proj 12", "20 47"},
      {&read, "proj 6", "20 25"},
      {&sent, "proj 11", "20"},
      {&waste, "waste 1", "47"},
      {&waste, "waste 2", "20 47"},
  };
  // Traced for "proj 6": (6 - 1) % 4 is 1, the second character of "1234", so its status is '2'
  // and it belongs in the read folder with flags 20 and 25. "proj 11" has (11 - 1) % 4 = 2, status
  // '3', and goes to the sent folder.
  for (const Case& c : cases) {
    auto it = c.folder->find(c.subject);
    ASSERT_NE(it, c.folder->end()) << c.subject;
    EXPECT_EQ(it->second, c.flags) << c.subject;
  }
  EXPECT_EQ(inbox.size(), 7u);  // 4 of 1 and 3 of 4 among 13
  // Both network folders feed these two: three messages of each status from General and three from
  // Projects. That leaves Projects 12 - 6 = 6, while the Wastebasket keeps its 11, having only '1'
  // and '4'.
  EXPECT_EQ(read.size(), 3u + 3u);
  EXPECT_EQ(sent.size(), 3u + 3u);
  EXPECT_EQ(proj.size(), 6u);
  EXPECT_EQ(waste.size(), 11u);
  // Nothing left the network.
  EXPECT_EQ(netMessages("General").size(), 13u);
}

// The network's own names are compared exactly: "GENERAL" is a folder of
// the user's, named as the store already spells it.
TEST_F(IpkTest, StoreFolderOfANetworkFolder) {
  ASSERT_TRUE(ipkLoadTables());
  up();
  // Made before the rows run, so that the last row, spelled in other capitals, has to find this
  // folder instead of creating a second one.
  FolderRef mixed = folder("Travel Plans");
  struct Case {
    const char* net;
    char status;
    bool rearrange;
    FolderId id;        // 0: a folder of the user's
    const char* name;   // its store name
  } cases[] = {
      {"General", '1', true, kFolderInbox, nullptr},
      {"General", '2', true, 4, nullptr},
      {"General", '3', true, 5, nullptr},
      {"General", '3', false, kFolderInbox, nullptr},
      {"General", '4', true, kFolderInbox, nullptr},
      {"Wastebasket", '1', true, 3, nullptr},
      {"Wastebasket", '2', true, 4, nullptr},
      {"wastebasket", '1', true, 0, "wastebasket"},
      {"GENERAL", '1', true, 0, "GENERAL"},
      {"travel PLANS", '1', true, mixed.id, "Travel Plans"},
  };
  for (const Case& c : cases) {
    FolderRef ref;
    ASSERT_EQ(ipkFindOrCreateFolder(c.net, c.status, &ref, c.rearrange), 0) << c.net;
    if (c.id) {
      EXPECT_EQ(ref.id, c.id) << c.net << " " << c.status;
    } else {
      EXPECT_FALSE(fdrIsBuiltIn(ref.id)) << c.net;
    }
    if (c.name) {
      uint8_t name[256] = {};
      ASSERT_EQ(fdrGetNameById(ref, name), 0);
      EXPECT_EQ(eximtest::text(name), c.name) << c.net;
    }
  }
  down();
}

TEST_F(IpkTest, WithoutRearrangingFoldersFollowTheNetwork) {
  seed("General", 4, "gen", "1234");
  // The same four statuses with -R would send the second and third message to the read and sent
  // folders.
  ASSERT_EQ(run({"-M"}), 0) << gOut;
  up();
  EXPECT_EQ(storeFolder(builtIn(kFolderInbox)).size(), 4u);
  down();
}

TEST_F(IpkTest, UnknownClassIsCorruption) {
  std::string id;
  ASSERT_EQ(pko::adminDeliverReport(kAnn, 'X', '1', "", "odd", "", &id), pko::kOk);
  EXPECT_EQ(run({"-M"}), 3341);
  // The run prints this line itself; for status 3341 the final report adds nothing to this output.
  EXPECT_TRUE(has(gOut, "FATAL: Pelko message store corruption detected.")) << gOut;
}

TEST_F(IpkTest, FullFolderRefusesTheNextMessage) {
  seed("General", 2, "gen");
  // The seam gives this number however many messages have been stored, so both messages pass at
  // 32000 and the limit is not crossed halfway.
  gCounts[kFolderInbox] = 32000;
  EXPECT_EQ(run({"-M"}), 0) << gOut;
  gOut.clear();
  gCounts[kFolderInbox] = 32001;
  EXPECT_EQ(run({"-M"}), 1123);
  EXPECT_TRUE(has(gOut, "The Folder Inbox in Orvane Mail message store has\ntoo many messages")) << gOut;
}

// -P after an import deletes only what it copied.
TEST_F(IpkTest, EmptyingKeepsWhatWasNotImported) {
  auto ids = seed("General", 12, "gen");
  // The first message's envelope cannot be read: it is not imported.
  ASSERT_EQ(pko::adminAddFault("fail PkoGetMailEnvelope 3002 1"), pko::kOk);
  gAnswers = {"yes"};
  EXPECT_EQ(run({"-M", "-P"}), 0) << gOut;
  EXPECT_TRUE(has(gOut, "WARNING: Unable To Import message")) << gOut;
  EXPECT_TRUE(has(gOut, "Do you wish to delete all messages in Pelko Mail Box ?")) << gOut;
  EXPECT_TRUE(has(gOut, "1 messages were not imported and stay in the Pelko Mail Box.")) << gOut;
  EXPECT_FALSE(has(gOut, "Pelko message store empty successful.")) << gOut;
  // Eleven of the twelve were copied and deleted, and only the one with the failed envelope is
  // left. The Wastebasket is empty as well, so the deleted ones were not merely moved there.
  EXPECT_EQ(netMessages("General"), std::vector<std::string>{ids[0]});
  EXPECT_TRUE(netMessages("Wastebasket").empty());
}

TEST_F(IpkTest, EmptyingAsksFirst) {
  struct Case {
    // An empty queue makes readLine report the end of the input, which must count as a no. Leading
    // blanks, a capital or further words do not spoil a yes.
    std::deque<std::string> answers;
    size_t left;
  } cases[] = {
      {{"no"}, 3}, {{}, 3}, {{"  Yes please"}, 0}, {{"y"}, 0}, {{"N"}, 3},
  };
  for (const Case& c : cases) {
    pko::resetProcessState();
    // Only a yes empties the folder; after a no the three messages are still there for the next
    // row.
    if (netMessages("General").empty()) seed("General", 3, "gen");
    gOut.clear();
    gAnswers = c.answers;
    EXPECT_EQ(run({"-P"}), 0) << gOut;
    EXPECT_EQ(netMessages("General").size(), c.left) << (c.answers.empty() ? "<end>" : c.answers.front());
    if (c.left == 0) {
      EXPECT_TRUE(has(gOut, "Pelko message store empty successful.")) << gOut;
    }
  }
}

TEST_F(IpkTest, QuietEmptyingDoesNotAsk) {
  seed("General", 11, "gen");
  makeFolder("Projects");
  seed("Projects", 2, "proj");
  gAnswers = {"no"};
  EXPECT_EQ(run({"-Q", "-P"}), 0) << gOut;
  // The answer is still queued, so no line was read.
  EXPECT_EQ(gAnswers.size(), 1u);
  EXPECT_TRUE(netMessages("General").empty());
  EXPECT_TRUE(netMessages("Projects").empty());
  EXPECT_TRUE(netMessages("Wastebasket").empty());
  // Quiet still lets line ends through, but no other character.
  EXPECT_EQ(gOut.find_first_not_of('\n'), std::string::npos) << gOut;
}

}  // namespace
}  // namespace ipktest

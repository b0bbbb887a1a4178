// Store switching, link attributes, transactions and updates: first with
// recording fakes of the core's services, then on two real file-store
// mailboxes, the second registered as the network store (kind 3).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core.h"
#include "deroz.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "pelko.h"
#include "ms.h"
#include "msf.h"
#include "msjmp.h"
#include "net.h"
#include "procvars.h"
#include "tm.h"
#include "val.h"
#include "vavuzo.h"
#include "win.h"
#include "winuser.h"
#include "proc.h"
#include "wprog_test_books.h"
#include "wprogboot.h"
#include "vavuzo_two_stores.h"

namespace fs = std::filesystem;

namespace {

using namespace vavuzotest;

// ---- the bring-up on fakes -------------------------------------------------------------

std::string gTrace;
std::string gFailing;      // the step that fails
StatusCode gFailWith = 77;

StatusCode step(const char* name) {
  gTrace += std::string(name) + " ";
  return gFailing == name ? gFailWith : 0;
}

#define FAKE0(n) [] { return step(#n); }
void installFakeHooks() {
  CoreHooks& h = coreHooks();
  h = CoreHooks{};
  h.console = console;
  h.envInitProgramDir = FAKE0(envInitProgramDir);
  h.programDir = [] { return "P:\\"; };
  h.rscInit = FAKE0(rscInit);
  h.rscOpenFile = [](const char*, int16_t* n) {
    *n = 3;
    return step("rscOpenFile");
  };
  h.mtlInit = FAKE0(mtlInit);
  h.envInit = [](const PStrByte*, uint16_t) { return step("envInit"); };
  h.envReadConfigFiles = FAKE0(envReadConfigFiles);
  h.intlInit = FAKE0(intlInit);
  h.filSecInit = [](bool) { return step("filSecInit"); };
  h.nmtInit = [](uint16_t) { return step("nmtInit"); };
  h.tdbInit = FAKE0(tdbInit);
  h.tmInit = FAKE0(tmInit);
  h.tmLoadDstFile = FAKE0(tmLoadDstFile);
  h.dirInit = FAKE0(dirInit);
  h.rdbOpen = FAKE0(rdbOpen);
  h.attrInit = [](uint16_t) { return step("attrInit"); };
  h.attrBuildTable = FAKE0(attrBuildTable);
  h.evtInit = FAKE0(evtInit);
  h.itpInit = FAKE0(itpInit);
  h.rulInit = FAKE0(rulInit);
  h.mtlLogin = [](PStrByte*, uint16_t, uint16_t, uint16_t) { return step("mtlLogin"); };
  h.mtlIsMessageError = [](StatusCode st) { return st == 77; };
  h.mtlLogout = FAKE0(mtlLogout);
  h.rulShutdown = FAKE0(rulShutdown);
  h.itpTerm = FAKE0(itpTerm);
  h.dirTerm = FAKE0(dirTerm);
  h.attrTerm = FAKE0(attrTerm);
  h.evtTerm = FAKE0(evtTerm);
  h.rdbClose = FAKE0(rdbClose);
  h.nmtTerm = FAKE0(nmtTerm);
  h.tdbTerm = FAKE0(tdbTerm);
  h.mtlTerm = FAKE0(mtlTerm);
  h.rscCloseFile = [](int16_t) { return step("rscCloseFile"); };
  h.envTerm = FAKE0(envTerm);
  h.filSecTerm = FAKE0(filSecTerm);
  h.intlReset = FAKE0(intlReset);
  h.msInit = [](uint16_t, uint16_t) { return step("msInit"); };
  h.msTerm = FAKE0(msTerm);
}

uint32_t gSeconds = 1000;
int gSleeps = 0;
const VavuzoStoreHooks kFakeStoreHooks = {
    [] { return gSeconds; }, [](uint32_t s) { gSeconds += s, ++gSleeps; }, [] { return true; },
    [] { return step("pkoMtaTerm"); }, [] { return StatusCode{1}; }};

class CoreUp : public ::testing::Test {
 protected:
  void SetUp() override {
    installFakeHooks();
    vavuzoSetStoreHooks(&kFakeStoreHooks);
    vavuzoResetStoreState();
    vavuzoLoadTexts();
    vavuzoSetLogging(false);
    vavuzoRun() = VavuzoRun();
    vavuzoConfig() = SyncConfig();
    logSetEnabled(false);
    gTrace.clear();
    gConsole.clear();
    gFailing.clear();
    gFailWith = 77;
    gSleeps = 0;
    makeMonitor();
  }
  void TearDown() override {
    vavuzoSetStoreHooks(nullptr);
    vavuzoResetStoreState();
    coreResetHooks();
    win::test::StopRecordingEditOutput();
    logSetEnabled(true);
  }
};

const char kAllUp[] =
    "envInitProgramDir rscInit rscOpenFile mtlInit envInit envReadConfigFiles intlInit filSecInit nmtInit tdbInit "
    "tmInit tmLoadDstFile dirInit rdbOpen attrInit evtInit itpInit rulInit mtlLogin ";

TEST_F(CoreUp, EachFailingStepPrintsItsTextAndIsTakenDownAsFarAsASwitchGoes) {
  struct Case {
    const char* step;
    const char* text;
    const char* switchDown;  // the take-down right after the failure
    const char* finalDown;   // the end of the run takes down the rest
  };
  const Case cases[] = {
      {"envInitProgramDir", "Looking for OMAIL program directory", "", ""},
      {"rscInit", "Initializing the resource manager", "envTerm ", "envTerm "},
      {"rscOpenFile", "Opening resource file 'P:\\ZUVERO.RSC'", "envTerm ", "envTerm "},
      {"mtlInit", "Initializing DEROZ", "envTerm ", "rscCloseFile envTerm "},
      {"envInit", "Establishing mailbox directory path", "envTerm ", "mtlTerm rscCloseFile envTerm "},
      {"filSecInit", "Initializing security mailbox support", "envTerm ",
       "intlReset mtlTerm rscCloseFile envTerm "},
      {"nmtInit", "Initializing the name table", "filSecTerm envTerm ",
       "intlReset mtlTerm rscCloseFile envTerm "},
      {"rdbOpen", "Initializing the rule database", "filSecTerm envTerm ",
       "dirTerm tdbTerm nmtTerm intlReset mtlTerm rscCloseFile envTerm "},
      {"rulInit", "Initializing the rule engine", "filSecTerm envTerm ",
       "itpTerm evtTerm attrTerm rdbClose dirTerm tdbTerm nmtTerm intlReset mtlTerm rscCloseFile envTerm "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SetUp();
    gFailing = c.step;
    vavuzoRun().wantedStore = kVavuzoLocal;
    EXPECT_EQ(vavuzoCoreUp("ann", nullptr, true), 77);
    EXPECT_NE(gConsole.find(c.text), std::string::npos) << gConsole;
    std::string up = gTrace.substr(0, gTrace.find(std::string(c.step) + " ") + std::strlen(c.step) + 1);
    EXPECT_EQ(gTrace, up + c.switchDown);
    gTrace.clear();
    gFailing.clear();
    vavuzoCoreMarkFinal();
    EXPECT_EQ(vavuzoCoreDown(), 0);
    EXPECT_EQ(gTrace, std::string("envInitProgramDir ") + c.finalDown);
  }
}

TEST_F(CoreUp, MissingRulesFileAndRebuiltAttributeTableAreTolerated) {
  struct Case {
    const char* step;
    StatusCode status;
  };
  for (Case c : {Case{"tmLoadDstFile", 1574}, Case{"attrInit", 1270}}) {
    SCOPED_TRACE(c.step);
    SetUp();
    gFailing = c.step;
    gFailWith = c.status;
    vavuzoRun().wantedStore = kVavuzoLocal;
    EXPECT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
    EXPECT_EQ(vavuzoCoreLevel(), 24);
  }
  // Any other failure of the attribute manager stops the bring-up.
  SetUp();
  gFailing = "attrInit";
  gFailWith = 1167;
  EXPECT_EQ(vavuzoCoreUp("ann", nullptr, true), 1167);
}

TEST_F(CoreUp, SwitchesTakeDownOnlyTheStoreServices) {
  for (bool rulesFollow : {false, true}) {
    SCOPED_TRACE(rulesFollow);
    SetUp();
    vavuzoConfig().rulesFollowStore = rulesFollow;
    vavuzoRun().wantedStore = kVavuzoLocal;
    ASSERT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
    EXPECT_EQ(gTrace, kAllUp);
    gTrace.clear();
    ASSERT_EQ(vavuzoDisconnect(kVavuzoNetwork), 0);
    EXPECT_EQ(gTrace, rulesFollow ? "msTerm rdbClose evtTerm filSecTerm envTerm " : "msTerm filSecTerm envTerm ");
    gTrace.clear();
    vavuzoRun().wantedStore = kVavuzoNetwork;
    ASSERT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
    EXPECT_EQ(gTrace, rulesFollow ? "envInit filSecInit rdbOpen evtInit msInit " : "envInit filSecInit msInit ");
    EXPECT_EQ(vavuzoStoreUp(), 1);
    // Connecting the store that is up does nothing.
    gTrace.clear();
    EXPECT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
    EXPECT_EQ(gTrace, "");
    // The final take-down after a completed switch takes everything down.
    gTrace.clear();
    vavuzoCoreMarkFinal();
    ASSERT_EQ(vavuzoCoreDown(), 0);
    EXPECT_EQ(gTrace,
              "mtlLogout rulShutdown itpTerm evtTerm attrTerm rdbClose dirTerm tdbTerm nmtTerm filSecTerm intlReset "
              "mtlTerm rscCloseFile envTerm ");
  }
  // Right after a switch take-down, the final one uses the driver's own
  // take-down and leaves alone what the switch took down.
  for (bool rulesFollow : {false, true}) {
    SCOPED_TRACE(rulesFollow);
    SetUp();
    vavuzoConfig().rulesFollowStore = rulesFollow;
    ASSERT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
    ASSERT_EQ(vavuzoDisconnect(kVavuzoNetwork), 0);
    gTrace.clear();
    vavuzoCoreMarkFinal();
    ASSERT_EQ(vavuzoCoreDown(), 0);
    EXPECT_EQ(gTrace, rulesFollow ? "envInitProgramDir pkoMtaTerm rulShutdown itpTerm attrTerm dirTerm tdbTerm nmtTerm "
                                    "intlReset mtlTerm rscCloseFile envTerm "
                                  : "envInitProgramDir pkoMtaTerm rulShutdown itpTerm evtTerm attrTerm rdbClose dirTerm "
                                    "tdbTerm nmtTerm intlReset mtlTerm rscCloseFile envTerm ");
  }
}

// A store whose directory holds no rule database yet (a network store's
// first run) gets one made by the switch when rules follow the store, as the
// first bring-up makes a missing one; one that is there is only opened.
TEST_F(CoreUp, SwitchMakesAMissingRuleDatabase) {
  static bool present = false;
  struct Case { bool present; const char* trace; };
  const Case cases[] = {{false, "envInit filSecInit rdbCreate rdbOpen evtInit msInit "},
                        {true, "envInit filSecInit rdbOpen evtInit msInit "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present);
    SetUp();
    CoreHooks& h = coreHooks();
    h.ruleDatabasePath = [] { return "D:\\NETSTORE\\RULES.TDB"; };
    h.filExists = [](const char*) { return present; };
    h.rdbCreate = FAKE0(rdbCreate);
    vavuzoConfig().rulesFollowStore = true;
    present = true;
    ASSERT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
    ASSERT_EQ(vavuzoDisconnect(kVavuzoNetwork), 0);
    present = c.present;
    gTrace.clear();
    vavuzoRun().wantedStore = kVavuzoNetwork;
    ASSERT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
    EXPECT_EQ(gTrace, c.trace);
  }
  // A database that cannot be made fails the switch with the rule
  // database's text.
  SetUp();
  CoreHooks& h = coreHooks();
  h.ruleDatabasePath = [] { return "D:\\NETSTORE\\RULES.TDB"; };
  h.filExists = [](const char*) { return present; };
  h.rdbCreate = [] { return StatusCode{1167}; };
  vavuzoConfig().rulesFollowStore = true;
  present = true;
  ASSERT_EQ(vavuzoCoreUp("ann", nullptr, true), 0);
  ASSERT_EQ(vavuzoDisconnect(kVavuzoNetwork), 0);
  present = false;
  gConsole.clear();
  vavuzoRun().wantedStore = kVavuzoNetwork;
  EXPECT_EQ(vavuzoCoreUp("ann", nullptr, true), 1167);
  EXPECT_NE(gConsole.find("Initializing the rule database"), std::string::npos) << gConsole;
}

TEST_F(CoreUp, ABusyStoreIsWaitedOutOnTheClock) {
  // The first bring-up goes on after the retries.
  gFailing = "envInit";
  gFailWith = 1034;
  vavuzoRun().wantedStore = kVavuzoLocal;
  vavuzoConnectStore();  // the first connect: local, with retries on busy only for the network
  // Local store: no retries (retry on busy is for the network store), the bring-up goes on.
  EXPECT_EQ(gSleeps, 0);
  EXPECT_EQ(vavuzoCoreLevel(), 24);
  // The switch to the network store waits 4 x 30 s, then fails with 1034.
  vavuzoDisconnect(kVavuzoNetwork);
  vavuzoRun().wantedStore = kVavuzoNetwork;
  uint32_t start = gSeconds;
  EXPECT_EQ(vavuzoConnectStore(), 1034);
  EXPECT_EQ(gSeconds - start, 120u);
  std::string shown = win::test::RecordedEditOutput();
  size_t busy = 0;
  for (size_t at = shown.find("Message store busy: will retry..."); at != std::string::npos;
       at = shown.find("Message store busy: will retry...", at + 1))
    ++busy;
  EXPECT_EQ(busy, 4u);
  EXPECT_NE(shown.find("Error: cannot access message store: busy."), std::string::npos);
  EXPECT_NE(shown.find("vavuzo: unable to initialize"), std::string::npos);
}


TEST_F(TwoStores, FirstConnectIsLocalAndASwitchChangesDirectoryAndKind) {
  // An earlier run made the folders of both stores.
  for (uint16_t store : {kVavuzoLocal, kVavuzoNetwork}) {
    ASSERT_EQ(connect(store), 0) << gConsole;
    folder("Inbox");
    folder("Work");
  }
  vavuzoCoreMarkFinal();
  ASSERT_EQ(vavuzoCoreDown(), 0);
  vavuzoResetStoreState();
  vavuzoRun().storeConnected = 0;
  ASSERT_EQ(coreHooks().memInit(), 0);
  ASSERT_EQ(coreHooks().lstInit(), 0);

  vavuzoRun().wantedStore = kVavuzoNetwork;
  ASSERT_EQ(vavuzoConnectStore(), 0) << gConsole;
  EXPECT_EQ(vavuzoStoreUp(), 1);
  uint16_t kind = 0;
  ASSERT_EQ(msGetStoreKind(&kind), 0);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(mailboxDir, "M:\\NET\\");
  // Both folder lists were written on the way, the local one first.
  std::string local = read(mail / "local.fld"), network = read(mail / "network.fld");
  EXPECT_EQ(local.rfind("ann\r\n", 0), 0u) << local;
  EXPECT_NE(local.find("\r\n12/24/26\r\n"), std::string::npos) << local;
  EXPECT_EQ(network, "ann\r\n12/24/26\r\nInbox\r\nWork\r\n");
  EXPECT_FALSE(fs::exists(mail / "local.new"));

  // Back to the local store: the list is not written again in this run.
  fs::remove(mail / "local.fld");
  ASSERT_EQ(connect(kVavuzoLocal), 0);
  ASSERT_EQ(msGetStoreKind(&kind), 0);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(mailboxDir, "M:\\LOCAL\\");
  EXPECT_FALSE(fs::exists(mail / "local.fld"));
  // Change tracking is off while the synchroniser works.
  EXPECT_FALSE(envTrackModified());
  EXPECT_FALSE(envTrackCopied());
}

TEST_F(TwoStores, LinkAttributesReadWriteAndMatch) {
  ASSERT_EQ(connect(kVavuzoLocal), 0) << gConsole;
  FolderRef inbox = folder("Inbox");
  MsgId id = newMessage(inbox, "plain");
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, id, inbox), 0);
  char f[256], i[50];
  uint8_t skipped = 9;
  // No link at all: reading fails, so the message does not count as unlinked.
  EXPECT_NE(vavuzoGetLink(0, m, f, sizeof f, i, sizeof i, nullptr, nullptr), 0);
  EXPECT_FALSE(vavuzoHasNoLink(m));
  setText(m, 112, "Work");
  setText(m, 113, idText(id).c_str());
  // Without 159 the flag read is absent: 82, and no match.
  EXPECT_EQ(vavuzoGetLink(0, m, f, sizeof f, i, sizeof i, &skipped, nullptr), kMsNotFound);
  EXPECT_STREQ(i, idText(id).c_str());
  EXPECT_EQ(skipped, 0);
  EXPECT_FALSE(vavuzoLinkMatches(m, 1, "Work", id, nullptr));
  // A size skip of 900: flag 2 and the size; a plain tag leaves the size.
  int32_t size = 900;
  ASSERT_EQ(vavuzoSetLink(0, m, "Work", idText(id).c_str(), 1, &size), 0);
  EXPECT_EQ(textOf(m, 159), "2");
  EXPECT_EQ(textOf(m, 160), "900");
  EXPECT_FALSE(vavuzoLinkMatches(m, 0, "work", id, &skipped));  // skipped messages are re-examined
  EXPECT_EQ(skipped, 1);
  EXPECT_TRUE(vavuzoLinkMatches(m, 1, "WORK", id, nullptr));   // other letter case still matches
  ASSERT_EQ(vavuzoSetLink(0, m, "Work", idText(id).c_str(), 0, &size), 0);
  EXPECT_EQ(textOf(m, 159), "1");
  EXPECT_EQ(textOf(m, 160), "900");
  EXPECT_TRUE(vavuzoLinkMatches(m, 0, "Work", id, nullptr));
  EXPECT_FALSE(vavuzoLinkMatches(m, 1, "Other", id, nullptr));
  // An empty link folder is no link.
  ASSERT_EQ(vavuzoSetLink(0, m, "", "", 0, nullptr), 0);
  EXPECT_TRUE(vavuzoHasNoLink(m));
  // The origin pair, set and cleared.
  ASSERT_EQ(vavuzoSetLink(1, m, "Inbox", "0001", 0, nullptr), 0);
  EXPECT_EQ(textOf(m, 114), "Inbox");
  EXPECT_EQ(textOf(m, 159), "1");  // the origin pair leaves the flags alone
  ASSERT_EQ(vavuzoClearLink(1, m), 0);
  EXPECT_EQ(textOf(m, 114), "<absent>");
  EXPECT_EQ(textOf(m, 115), "<absent>");
  ASSERT_EQ(vavuzoClearLink(0, m), 0);
  EXPECT_EQ(textOf(m, 160), "<absent>");
  msgDiscardChanges(m);
  msgClose(m);
}

// The upload's bookkeeping, as the upload import leaves it in the network
// store: messages with their origin pair, and their lines in VAVUZO.TRN.
struct Uploaded {
  std::string localFolder;
  MsgId localId;
  std::string netFolder;
  MsgId netId;
};

TEST_F(TwoStores, TransactionsAndUpdatesMakeBothStoresAgree) {
  // The local store: a message written on the laptop, one downloaded earlier
  // and changed, one in Shadow-Trash, one whose network parent has gone.
  ASSERT_EQ(connect(kVavuzoLocal), 0) << gConsole;
  FolderRef lInbox = folder("Inbox"), lTrash = folder("Shadow-Trash");
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef nInbox = folder("Inbox"), nWork = folder("Work");
  MsgId parent = newMessage(nWork, "the original");
  ASSERT_EQ(connect(kVavuzoLocal), 0);
  MsgId laptop = newMessage(lInbox, "written on the laptop");
  MsgId changed = newMessage(lInbox, "changed", {{112, "Work"}, {113, idText(parent)}});
  MsgId trashed = newMessage(lTrash, "in the trash");
  MsgId orphan = newMessage(lInbox, "orphan", {{112, "Gone"}, {113, idText(parent)}});

  // The upload import into the network store.
  ASSERT_EQ(connect(kVavuzoNetwork), 0);
  std::string trn;
  std::vector<MsgId> made;
  auto upload = [&](FolderRef where, const char* folderName, const MsgId& local, const char* subject,
                    std::map<AttrNumber, std::string> texts) {
    texts[114] = folderName;
    texts[115] = idText(local);
    MsgId id = newMessage(where, subject, texts);
    made.push_back(id);
    trn += std::to_string(where.id) + "\n" + idText(id) + "\n";
  };
  upload(nInbox, "Inbox", laptop, "written on the laptop", {});
  upload(nWork, "Inbox", changed, "changed", {{112, "Work"}, {113, idText(parent)}});
  upload(nInbox, "Shadow-Trash", trashed, "in the trash", {});
  upload(nInbox, "Inbox", orphan, "orphan", {{112, "Gone"}, {113, idText(parent)}});
  {
    std::ofstream(mail / "VAVUZO.TRN", std::ios::binary) << trn;
  }
  VavuzoRun& run = vavuzoRun();
  std::strcpy(run.transactionPath, "M:\\.\\VAVUZO.TRN");
  std::strcpy(run.updatePath, "M:\\.\\VAVUZO.UPD");
  ASSERT_EQ(fstrOpen(run.transactionPath, "r+", "", &run.transactionFile), 0);
  ASSERT_EQ(fstrOpen(run.updatePath, "w+", "", &run.updateFile), 0);
  run.updateOpen = 1;
  ASSERT_EQ(vavuzoApplyTransactions(), 0) << win::test::RecordedEditOutput();
  EXPECT_NE(win::test::RecordedEditOutput().find("Deleting old parent message."), std::string::npos);
  fstrClose(&run.transactionFile);
  fstrClose(&run.updateFile);
  run.updateOpen = 0;

  // The network side: the parent replaced, every new message tagged with its
  // own place, the orphan's copy gone.
  EXPECT_FALSE(exists(nWork, parent));
  for (size_t k : {0u, 1u, 2u}) {
    FolderRef where = k == 1 ? nWork : nInbox;
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, made[k], where), 0);
    EXPECT_EQ(textOf(m, 112), k == 1 ? "Work" : "Inbox");
    EXPECT_EQ(textOf(m, 113), idText(made[k]));
    EXPECT_EQ(textOf(m, 114), "<absent>");
    msgClose(m);
  }
  EXPECT_FALSE(exists(nInbox, made[3]));

  // The update file: one record per pair, the orphan's with empty network texts.
  std::string upd = read(mail / "VAVUZO.UPD");
  ASSERT_EQ(upd.size(), 4u * kUpdateRecordSize);
  std::vector<UpdateRecord> records(4);
  for (size_t k = 0; k < 4; ++k)
    vavuzoUnpackUpdateRecord(reinterpret_cast<const uint8_t*>(upd.data()) + k * kUpdateRecordSize, &records[k]);
  EXPECT_EQ(records[0].localId, idText(laptop));
  EXPECT_EQ(records[0].networkFolder, "Inbox");
  EXPECT_EQ(records[1].networkFolder, "Work");
  EXPECT_EQ(records[2].localFolder, "Shadow-Trash");
  EXPECT_EQ(records[2].networkFolder, "Inbox");  // the folder name stays for later messages of the folder
  EXPECT_EQ(records[3].operation, 1);
  EXPECT_EQ(records[3].networkFolder, "");
  EXPECT_EQ(records[3].networkId, "");

  // The update step on the local store.
  ASSERT_EQ(connect(kVavuzoLocal), 0);
  vavuzoConfig().saveRemote = 1;
  ASSERT_EQ(fstrOpen(run.updatePath, "r", "", &run.updateFile), 0);
  run.updateOpen = 1;
  ASSERT_EQ(vavuzoApplyUpdates(), 0);
  fstrClose(&run.updateFile);
  run.updateOpen = 0;
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, laptop, lInbox), 0);
  EXPECT_EQ(textOf(m, 112), "Inbox");
  EXPECT_EQ(textOf(m, 113), idText(made[0]));
  msgClose(m);
  ASSERT_EQ(msgGetHandle(&m, changed, lInbox), 0);
  EXPECT_EQ(textOf(m, 112), "Work");
  EXPECT_EQ(textOf(m, 113), idText(made[1]));
  msgClose(m);
  EXPECT_FALSE(exists(lTrash, trashed));  // uploaded from Shadow-Trash: deleted here
  // The orphan keeps its edit and loses its link: it uploads as new next time.
  ASSERT_EQ(msgGetHandle(&m, orphan, lInbox), 0);
  EXPECT_EQ(textOf(m, 3), "orphan");
  EXPECT_EQ(textOf(m, 112), "<absent>");
  msgClose(m);

  // The same files again change nothing.
  ASSERT_EQ(connect(kVavuzoNetwork), 0);
  ASSERT_EQ(fstrOpen(run.transactionPath, "r+", "", &run.transactionFile), 0);
  ASSERT_EQ(fstrOpen(run.updatePath, "a+", "", &run.updateFile), 0);
  run.updateOpen = 1;
  run.replaying = 1;
  ASSERT_EQ(vavuzoApplyTransactions(), 0);
  fstrClose(&run.transactionFile);
  fstrClose(&run.updateFile);
  EXPECT_EQ(read(mail / "VAVUZO.UPD").size(), 4u * kUpdateRecordSize);
  for (size_t k : {0u, 1u, 2u}) EXPECT_TRUE(exists(k == 1 ? nWork : nInbox, made[k]));
}

TEST_F(TwoStores, TransactionFileEdgeCases) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  VavuzoRun& run = vavuzoRun();
  std::strcpy(run.transactionPath, "M:\\.\\VAVUZO.TRN");
  std::strcpy(run.updatePath, "M:\\.\\VAVUZO.UPD");
  struct Case {
    const char* trn;
    bool fails;
  };
  const Case cases[] = {{"", false}, {"123456789012345678901\n0\n", true}, {"abc\n0001\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trn);
    std::ofstream(mail / "VAVUZO.TRN", std::ios::binary | std::ios::trunc) << c.trn;
    ASSERT_EQ(fstrOpen(run.transactionPath, "r+", "", &run.transactionFile), 0);
    ASSERT_EQ(fstrOpen(run.updatePath, "w+", "", &run.updateFile), 0);
    EXPECT_EQ(vavuzoApplyTransactions() != 0, c.fails);
    fstrClose(&run.transactionFile);
    fstrClose(&run.updateFile);
    EXPECT_EQ(read(mail / "VAVUZO.UPD"), "");
  }
}

// A replay of VAVUZO.TRN after a run stopped inside the transaction step:
// the record of a pair is written before the network message changes, and
// the message's changes are written one by one, so the replay may find the
// record with the origin whole, half taken off or gone.
TEST_F(TwoStores, AReplayFinishesAPairWhoseTransactionAStoppedRunBegan) {
  struct Case {
    const char* what;
    bool recorded;   // the stopped run wrote the pair's record
    bool originFolder, originId;  // what is left of the origin pair
    size_t records;  // records in the update file after the replay
    bool linked;     // the network message names itself afterwards
  };
  const Case cases[] = {
      {"record written, origin whole", true, true, true, 1, true},
      {"record written, origin folder gone", true, false, true, 1, true},
      {"record written, origin gone", true, false, false, 1, true},
      {"no record, origin whole", false, true, true, 1, true},
      {"no record, origin gone: done by the stopped run", false, false, false, 0, false},
  };
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef nInbox = folder("Inbox");
  VavuzoRun& run = vavuzoRun();
  std::strcpy(run.transactionPath, "M:\\.\\VAVUZO.TRN");
  std::strcpy(run.updatePath, "M:\\.\\VAVUZO.UPD");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string localId = "000" + std::to_string(++n);
    std::map<AttrNumber, std::string> texts;
    if (c.originFolder) texts[114] = "Projects";
    if (c.originId) texts[115] = localId;
    const MsgId net = newMessage(nInbox, "uploaded", texts);
    {
      std::ofstream(mail / "VAVUZO.TRN", std::ios::binary | std::ios::trunc)
          << std::to_string(nInbox.id) << "\n" << idText(net) << "\n";
      std::ofstream upd(mail / "VAVUZO.UPD", std::ios::binary | std::ios::trunc);
      if (c.recorded) {
        UpdateRecord r{2, localId, "Projects", idText(net), "Inbox"};
        uint8_t bytes[kUpdateRecordSize];
        vavuzoPackUpdateRecord(r, bytes);
        upd.write(reinterpret_cast<const char*>(bytes), kUpdateRecordSize);
      }
    }
    ASSERT_EQ(fstrOpen(run.transactionPath, "r+", "", &run.transactionFile), 0);
    ASSERT_EQ(fstrOpen(run.updatePath, "a+", "", &run.updateFile), 0);
    run.updateOpen = 1;
    run.replaying = 1;
    EXPECT_EQ(vavuzoApplyTransactions(), 0) << win::test::RecordedEditOutput();
    run.replaying = 0;
    fstrClose(&run.transactionFile);
    fstrClose(&run.updateFile);
    run.updateOpen = 0;
    const std::string upd = read(mail / "VAVUZO.UPD");
    EXPECT_EQ(upd.size(), c.records * kUpdateRecordSize);
    if (upd.size() >= kUpdateRecordSize) {
      UpdateRecord r;
      vavuzoUnpackUpdateRecord(reinterpret_cast<const uint8_t*>(upd.data()), &r);
      EXPECT_EQ(r.operation, 2);
      EXPECT_EQ(r.networkId, idText(net));
      EXPECT_EQ(r.localId, c.recorded || c.originId ? localId : "");
    }
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, net, nInbox), 0);
    if (c.linked) {
      EXPECT_EQ(textOf(m, 112), "Inbox");
      EXPECT_EQ(textOf(m, 113), idText(net));
      EXPECT_EQ(textOf(m, 114), "<absent>");
      EXPECT_EQ(textOf(m, 115), "<absent>");
    } else {
      EXPECT_EQ(textOf(m, 112), "<absent>");
    }
    msgClose(m);
  }
}

// The record's bytes, against the layout written independently.
TEST(UpdateRecordBytes, EqualTheLayout) {
  UpdateRecord r;
  r.operation = 2;
  r.localId = "00000001000000020003";
  r.localFolder = "Inbox";
  r.networkId = "N0042";
  r.networkFolder = "Work \xe9t\xe9";
  uint8_t bytes[kUpdateRecordSize];
  vavuzoPackUpdateRecord(r, bytes);
  std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/update_record.bin", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(want.size(), kUpdateRecordSize);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), kUpdateRecordSize), want);
  UpdateRecord back;
  vavuzoUnpackUpdateRecord(bytes, &back);
  EXPECT_EQ(back.networkFolder, r.networkFolder);
  EXPECT_EQ(back.localId, r.localId);
}

}  // namespace

namespace {

// Login and logout through the network's programs in the dial-in directory:
// the stand-in's LOGIN and LOGOUT copied there as LOGIN.EXE and LOGOUT.EXE.
class LoginLogout : public TwoStores {
 protected:
  void SetUp() override {
    fs::current_path(OMAIL_TEST_DIR);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vzln-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    net = templ;
    ::setenv("PELKO_ROOT", net.c_str(), 1);
    std::string tool = std::string(OMAIL_PROGRAM_DIR) + "/pelkonet";
    ASSERT_EQ(std::system((tool + " create >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((tool + " add-user ann@demo@omail 'Ann Demo' >/dev/null").c_str()), 0);
    TwoStores::SetUp();
    ::setenv("PELKO_ROOT", net.c_str(), 1);
    wprogInstallCore();  // now with the network client
    wprogtest::makeBooksAtStart();
    coreHooks().console = console;
    fs::create_directories(mail / "DIAL");
    fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "LOGIN", mail / "DIAL" / "LOGIN.EXE");
    fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "LOGOUT", mail / "DIAL" / "LOGOUT.EXE");
    fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "DOSSTART.EXE", prog / "DOSSTART.EXE");
    SyncConfig& cfg = vavuzoConfig();
    std::strcpy(cfg.dialin, "M:\\DIAL");
    std::strcpy(cfg.dialinAbsolute, "M:\\DIAL\\");
    std::strcpy(vavuzoRun().options.userName, "ann@demo@omail  ");
    std::strcpy(vavuzoRun().startDir, "M:\\");
  }
  void TearDown() override {
    TwoStores::TearDown();
    ::unsetenv("PELKO_ROOT");
    std::error_code ec;
    fs::remove_all(net, ec);
  }
  std::string loggedIn() {
    char name[64] = {};
    return netGetPkoUserName(name, sizeof name) ? name : "";
  }
  fs::path net;
};

TEST_F(LoginLogout, RunsTheDialInProgramsAndKnowsTheOutcome) {
  struct Case {
    const char* name;
    bool loggedInAtStart, autoLogin, autoLogout, logoutAfter, dialInThere;
    StatusCode login;
    bool loginRan, logoutRan;
  };
  const Case cases[] = {
      {"logged in, logout after transfers", true, true, false, true, true, 0, false, true},
      {"not logged in, automatic login and logout", false, true, true, false, true, 0, true, true},
      {"not logged in, no automatic login", false, false, true, true, true, 0xFFFF, false, false},
      {"no dial-in directory", false, true, true, true, false, 0xFFFF, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tool = std::string(OMAIL_PROGRAM_DIR) + "/pelkonet";
    std::system((tool + (c.loggedInAtStart ? " login ann@demo@omail" : " logout") + " >/dev/null 2>&1").c_str());
    VavuzoRun& run = vavuzoRun();
    run.loggedInAtStart = run.loggedIn = c.loggedInAtStart;
    run.notLoggedInMark = !c.loggedInAtStart;
    run.logoutDone = 0;
    SyncConfig& cfg = vavuzoConfig();
    cfg.autoLogin = c.autoLogin;
    cfg.autoLogout = c.autoLogout;
    cfg.autoLogoutAfter = c.logoutAfter;
    std::strcpy(cfg.dialinAbsolute, c.dialInThere ? "M:\\DIAL\\" : "M:\\NODIAL\\");
    proc::test::ClearFakes();
    ASSERT_EQ(connect(kVavuzoLocal), 0) << gConsole;
    EXPECT_EQ(vavuzoLogin(), c.login);
    EXPECT_EQ(loggedIn(), c.loggedInAtStart || c.loginRan ? "ann@demo@omail" : "");
    EXPECT_EQ(vavuzoLogout(), 0);
    EXPECT_EQ(loggedIn(), "");
    if (c.logoutRan) {
      EXPECT_EQ(run.loggedIn, 0);
    }
    // Back in the start directory after the logout.
    char cwd[128] = {};
    ASSERT_EQ(filGetDir(cwd, sizeof cwd), 0);
    EXPECT_STREQ(cwd, "M:\\");
  }
}

// The local store comes up for the launcher before the login program runs,
// while the network does not know the user: once the program has logged the
// user in, the transport logs in again, so the mail session that sending
// and the network store need is open.
TEST_F(LoginLogout, TheTransportLogsInOnceTheLoginProgramRan) {
  std::string tool = std::string(OMAIL_PROGRAM_DIR) + "/pelkonet";
  std::system((tool + " logout >/dev/null 2>&1").c_str());
  VavuzoRun& run = vavuzoRun();
  run.loggedInAtStart = run.loggedIn = 0;
  run.notLoggedInMark = 1;
  SyncConfig& cfg = vavuzoConfig();
  cfg.autoLogin = 1;
  cfg.autoLogout = 1;
  proc::test::ClearFakes();
  // The adapter probes the network afresh, as at the start of a program.
  pkoState() = PkoSessionState();
  ASSERT_EQ(connect(kVavuzoLocal), 0) << gConsole;
  EXPECT_TRUE(pkoState().driverPresent);
  EXPECT_FALSE(pkoState().mailAlive);
  ASSERT_EQ(vavuzoLogin(), 0) << gConsole;
  EXPECT_EQ(loggedIn(), "ann@demo@omail");
  EXPECT_TRUE(pkoState().mailAlive) << "net loaded " << mtlNetLoaded() << " api " << pkoState().apiReady
                                    << " driver " << pkoState().driverPresent;
  EXPECT_EQ(vavuzoLogout(), 0);
}

TEST_F(LoginLogout, RefusesAUserNameThatIsNotOneArgument) {
  VavuzoRun& run = vavuzoRun();
  run.notLoggedInMark = 1;
  vavuzoConfig().autoLogin = 1;
  const std::string longName(250, 'a');  // the command line would pass 255 characters
  for (const char* name : {"ann demo", "ann\tx", longName.c_str()}) {
    SCOPED_TRACE(name);
    run.notLoggedInMark = 1;
    std::snprintf(run.options.userName, sizeof run.options.userName, "%s", name);
    EXPECT_NE(vavuzoLogin(), 0);
    EXPECT_EQ(loggedIn(), "");
  }
  EXPECT_EQ(vavuzoJoinCommand("M:\\DIAL", ".\\LOGIN.EXE ann  "), "M:\\DIAL\\.\\LOGIN.EXE ann");
  EXPECT_EQ(vavuzoJoinCommand("M:\\DIAL\\", "LOGOUT.EXE"), "M:\\DIAL\\LOGOUT.EXE");
}

}  // namespace

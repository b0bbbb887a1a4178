// The client facility's fixed answers and its real routines.
#include "stub.h"

#include <gtest/gtest.h>

#include "lst.h"
#include "procvars.h"

namespace {

// The entries are called while the table is being built, and each answer is stored as an int, so
// bools compare as 0 or 1 and the byte 255 stays apart from -1. The expected values hold only
// while no client table is installed.
TEST(Stub, FixedAnswers) {
  struct Case {
    const char* entry;
    int answer;
    int expected;
  };
  // A marker value handed to both message box calls; still finding 77 afterwards shows that
  // neither wrote to it.
  int16_t out = 77;
  const Case cases[] = {
      {"stubConfirmRepackText", stubConfirmRepackText(), 1},
      {"stubClientObjectRequest 3030", stubClientObjectRequest(nullptr, 3030), 0},
      {"stubClientObjectRequest 3031", stubClientObjectRequest(nullptr, 3031), 0},
      {"stubAskText", stubAskText(nullptr, nullptr, nullptr, nullptr, nullptr), 1032},
      {"stubBuiltin91", stubBuiltin91(nullptr), 1032},
      {"stubClientStatement 68", stubClientStatement(0, nullptr, 1), 1032},
      {"stubClientStatement 69", stubClientStatement(0, nullptr, 0), 1032},
      {"stubDdeMailRequest", stubDdeMailRequest("x", nullptr), 0},
      {"stubDdeMailExecute", stubDdeMailExecute("x"), 0},
      {"stubPrintItemKind0", stubPrintItemKind0(nullptr), -1},
      {"stubPrintItemKind2", stubPrintItemKind2(nullptr), -1},
      {"stubPrintItemKind4", stubPrintItemKind4(nullptr), -1},
      {"stubPrintItemKind5", stubPrintItemKind5(nullptr), -1},
      {"stubPrintItemKind6", stubPrintItemKind6(nullptr), -1},
      {"stubPrinterSettingsPerDir", stubPrinterSettingsPerDir(), 255},
      {"stubMessageBoxById 292", stubMessageBoxById(292, 0, &out), -1},
      {"stubMessageBoxById 293", stubMessageBoxById(293, 0, &out), -1},
      {"stubPickAddresses", stubPickAddresses(nullptr), -1},
      {"stubDeleteFromClient", stubDeleteFromClient(nullptr), 0},
      {"stubReadMessageFile", stubReadMessageFile("x", nullptr), 74},
      {"stubSelectMessage", stubSelectMessage(nullptr), 74},
      {"stubSelectMessage2", stubSelectMessage2(nullptr), 74},
      {"stubAfterMessageAction", stubAfterMessageAction(nullptr), 74},
      {"stubPrintPort", stubPrintPort("LPT1", nullptr), 1032},
      {"stubIsCancelled", stubIsCancelled(), 0},
      {"stubPollUi", stubPollUi(), 0},
      {"stubRuleClientService", stubRuleClientService(nullptr, 1, nullptr), 1032},
      {"stubSendMessage", stubSendMessage(nullptr), 1032},
      {"stubAskChoice2", stubAskChoice2(nullptr, nullptr), 1},
      {"stubAskChoice3", stubAskChoice3(nullptr, nullptr), 3},
      {"stubMapStatus", stubMapStatus(1169), 1169},
      {"stubClientIsObjectPath", stubClientIsObjectPath("C:\\X", nullptr, nullptr, nullptr), 0},
      {"stubClientLaunchCheck", stubClientLaunchCheck(nullptr, "x"), 0},
      {"stubClientLaunch", stubClientLaunch(nullptr, "x", "", true, true), 79},
      {"stubClientResolveProgram", stubClientResolveProgram(nullptr, nullptr, 0), 1032},
  };
  // EXPECT lets the loop go on after a mismatch, and the entry name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.entry;
  EXPECT_EQ(out, 77) << "the message box entry leaves its out word alone";
  char program[8] = "x";
  EXPECT_TRUE(stubClientFindProgram(nullptr, program, sizeof program));
  // A new record has status 0xFFFF, so reading 0 afterwards proves that the call stored it.
  StubClientRequestRecord record;
  stubClientRequest(&record);
  EXPECT_EQ(record.status, 0);
  // Entries that do nothing can be called at any time.
  stubPrintItemBegin(nullptr);
  // These calls have no result to compare; the test only shows that they return, even with null
  // texts.
  stubBeginBusy();
  stubEndBusy();
  stubUiEnter();
  stubUiLeave();
  stubShowStatus(nullptr);
  stubShowProgress(nullptr, 1, 2);
  stubHideProgress();
  stubShowMessage(nullptr);
  stubShowErrorDialog(1032, nullptr);
}

TEST(Stub, AutoLogoutFollowsTheProcessSwitch) {
  uint8_t saved = autoLogoutSwitch;
  // Expects the switch to be 1 on entry, so any test that changes it has to put it back, as this
  // one does with the saved value.
  EXPECT_EQ(stubAutoLogoutMode(), 1);
  autoLogoutSwitch = 0;
  EXPECT_EQ(stubAutoLogoutMode(), 0);
  autoLogoutSwitch = saved;
}

TEST(Stub, ObjectLists) {
  // The memory manager has to be up before a list can be allocated. ASSERT ends the test here, as
  // the later steps need a valid handle.
  ASSERT_EQ(memInit(), 0);
  // Nonzero starting values, so the zeros checked below must come from the call. The count of 9
  // further down serves the same purpose.
  uint16_t a = 5, b = 6;
  ListHandle list = nullptr;
  ASSERT_EQ(stubNewObjectList(&a, &b, &list), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  int16_t type = 0, size = 0;
  uint16_t count = 9;
  ASSERT_EQ(lstInfo(list, &type, &size, &count), 0);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(stubFreeObjectList(list), 0);
  // A nil list counts as already freed and gives 0.
  EXPECT_EQ(stubFreeObjectList(nullptr), 0);
}

bool attrTypes(uint16_t id, uint16_t* type) {
  if (id >= 100) return false;
  *type = id == 50 ? static_cast<uint16_t>(0x8000 | 4) : id;  // 50: a list of texts
  return true;
}

TEST(Stub, MatchOpcodeByValueType) {
  // Needs the default source still in place. Id 4 gives 255 here but 24 once attrTypes is
  // installed, so the answer depends on the source.
  EXPECT_EQ(stubAttrMatchOpcode(4), 255) << "no attribute manager: unknown";
  stubSetAttrTypeSource(attrTypes);
  struct Case {
    uint16_t id;
    uint8_t opcode;
  };
  // Ids 0 to 10 walk through the switch and its gaps at 3, 6, 7 and 10. Id 50 gives 24 only
  // because the high bit is masked off, and 100 gives 255 through the failed lookup.
  const Case cases[] = {{0, 18}, {1, 18}, {2, 18}, {3, 255}, {4, 24}, {5, 24}, {6, 255}, {7, 255},
                        {8, 24}, {9, 24}, {10, 255}, {17, 255}, {21, 255}, {50, 24}, {100, 255}};
  for (const Case& c : cases) EXPECT_EQ(stubAttrMatchOpcode(c.id), c.opcode) << c.id;
  // The source is process-wide, so the default is restored for tests that run later.
  stubSetAttrTypeSource(nullptr);
}

}  // namespace

// Fills three of the table's entries, checks that calls reach them with the caller's record, then
// removes the table and checks that the fixed answers return.
TEST(Stub, ATestClientServesTheMessageServicesUntilRemoved) {
  StubClientServices s;
  s.selectMessage = [](StubMessageRequest* r) {
    r->identity[0] = 4;
    return StatusCode(0);
  };
  // Returns the request's word, so the 2 expected below shows that the request arrived through the
  // record; 9 would mean it was missing.
  s.ruleClientService = [](StubMessageRequest* r) { return StatusCode(r->request ? r->request->word : 9); };
  // Folds both arguments into one status: first identity byte 5 plus 100 for a set flag gives the
  // 105 expected below.
  s.deleteFromClient = [](const uint8_t* folder, bool deleting) { return StatusCode(folder[0] + (deleting ? 100 : 0)); };
  // Installing copies the table, so the entries have to be assigned before this call.
  stubSetClientServicesForTest(&s);
  StubMessageRequest r;
  EXPECT_EQ(stubSelectMessage(&r), 0);
  EXPECT_EQ(r.identity[0], 4);
  StubServiceRequest service;
  service.word = 2;
  r.request = &service;
  EXPECT_EQ(stubRuleClientService(&r, 0, nullptr), 2);
  StubMessageRequest folder;
  folder.identity[0] = 5;
  folder.flag = 1;
  EXPECT_EQ(stubDeleteFromClient(&folder), 105);
  // Entries the test client leaves out keep their fixed answers.
  EXPECT_EQ(stubSelectMessage2(&r), 74);
  EXPECT_EQ(stubSendMessage(&r), 1032);
  // Clears the process-wide table; without this, later tests would still reach these lambdas
  // instead of the fixed answers.
  stubSetClientServicesForTest(nullptr);
  EXPECT_EQ(stubSelectMessage(&r), 74);
  EXPECT_EQ(stubRuleClientService(&r, 0, nullptr), 1032);
  EXPECT_EQ(stubDeleteFromClient(&folder), 0);
}

// The call layer: retries on the test clock, the error maps, the
// session-wide statuses and each wrapper's answer to an injected result.
#include <functional>

#include "pelko_test_util.h"

using namespace pelkotest;

// Most tests here put a fault on a library call, run the matching wrapper and then check its
// status, sub code, log lines and call count. Faults, counters, log and adapter state are shared,
// so each table row has to reset what it measures.
class CallLayer : public Adapter {
 protected:
  // Opens the session straight through the library, so no wrapper adds retries or log lines of its
  // own. EXPECT is used because the function returns a value.
  uint16_t session() {
    uint16_t rev = 0, s = 0;
    EXPECT_EQ(pko::PkoStartMailSession(kAnn, "MAILSVC@Servers@Net", rev, s), pko::kOk);
    return s;
  }
};

// A call is tried at most five times, with waits of 2, 3, 4 and 5 seconds between the tries, 14 in
// all. Two busy answers cost 2 + 3 = 5 seconds and the third call succeeds. Four failures with
// result 1 use up every wait, and the fifth call still succeeds. Results 498 and 65535 are
// retried, while 499 and 3017 end the call at the first answer. A rule count of 9 outlasts the
// five tries, so the failure is what the caller sees.
TEST_F(CallLayer, TransientResultsAreRetriedOnTheClock) {
  struct Case {
    const char* rule;
    size_t calls;
    uint32_t waited;  // seconds the clock moved
    StatusCode status;
    // True where the sub code set beforehand must survive: on success and when the call ends as
    // busy. Where it is false, the sub code is not checked.
    bool subCodeKept;
    std::vector<int> waits;
  } cases[] = {
      {"busy PkoCountNewMailMsgs 9", 5, 14, kPkoBusy, true, {2, 3, 4, 5}},
      {"busy PkoCountNewMailMsgs 2", 3, 5, 0, true, {2, 3}},
      {"fail PkoCountNewMailMsgs 498 9", 5, 14, kPkoMailFailure, false, {2, 3, 4, 5}},
      {"fail PkoCountNewMailMsgs 65535 9", 5, 14, kPkoMailFailure, false, {2, 3, 4, 5}},
      {"fail PkoCountNewMailMsgs 1 4", 5, 14, 0, true, {2, 3, 4, 5}},
      {"fail PkoCountNewMailMsgs 499 9", 1, 0, kPkoMailFailure, false, {}},
      {"fail PkoCountNewMailMsgs 3017", 1, 0, kPkoSessionLost, false, {}},
  };
  // Each row gets a new session, opened before its fault is added.
  for (const Case& c : cases) {
    const uint16_t s = session();
    // A row can leave part of its rule unused: nine failures minus five calls leaves four. Without
    // the clearing, these would hit the next row.
    ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
    ASSERT_EQ(pko::adminAddFault(c.rule), pko::kOk);
    // Set again for each row, because a lost session turns it off.
    pkoState().mailAlive = true;
    // A marker value, so that a sub code written by the wrapper shows up as a change.
    shlSetSubCode(777);
    pko::resetCallCounts();
    // Reading the log here discards the earlier lines, so the read after the call returns only
    // what this row logged.
    newLogLines();
    // The waits move the test clock, so the difference from this value is the total time waited,
    // without the test really sleeping.
    const uint32_t before = TestClock::now;
    uint16_t count = 0;
    EXPECT_EQ(pkoapiCountNewMailMsgs(s, kAnn, count), c.status) << c.rule;
    EXPECT_EQ(pko::callCount("PkoCountNewMailMsgs"), c.calls) << c.rule;
    EXPECT_EQ(TestClock::now - before, c.waited) << c.rule;
    const auto lines = newLogLines();
    std::vector<int> waits;
    // The searched text is 20 characters long, so at + 20 is where the number of seconds starts:
    // "API Call Retry Wait 3" gives 3.
    for (auto& l : lines)
      if (auto at = l.find("API Call Retry Wait "); at != std::string::npos) waits.push_back(std::atoi(l.c_str() + at + 20));
    EXPECT_EQ(waits, c.waits) << c.rule << joined(lines);
    if (c.subCodeKept) { EXPECT_EQ(shlSubCode(), 777) << c.rule; }
    // Losing the session is the only outcome in this table that clears mailAlive. A call that
    // stays busy or fails in another way leaves it set.
    EXPECT_EQ(pkoState().mailAlive, c.status != kPkoSessionLost) << c.rule;
  }
  // The session's loss ends a send at once.
  const uint16_t s = session();
  std::string id;
  // The envelope is made through the library directly, so the send below has a real message id and
  // fails only because of the injected result.
  ASSERT_EQ(pko::PkoInitNewMailEnvelope(s, id), pko::kOk);
  // Nine failures are queued, so a wrongly repeated send would fail again and show in the call
  // count.
  ASSERT_EQ(pko::adminAddFault("fail PkoSendMailMsg 3017 9"), pko::kOk);
  pko::resetCallCounts();
  EXPECT_EQ(pkoapiSendMailMsg(s, kAnn, "General", id), kPkoSessionLost);
  EXPECT_EQ(pko::callCount("PkoSendMailMsg"), 1u);
  EXPECT_FALSE(pkoState().mailAlive);
}

// Mode 1 tells results apart: 162 and 163 mean busy and leave the sub code alone, 3017 means the
// session is lost and clears mailAlive, and the rest are mail failures. Mode 0 answers client
// failure for whatever it is given, even 163 and 3017, and leaves mailAlive set. Result 0 also
// maps to a failure in both modes, so a caller must test for success before using the map.
TEST_F(CallLayer, MapErrorByModeAndResult) {
  struct Case {
    int mode;
    uint16_t result;
    StatusCode status;
    // Signed and 32 bits wide, so that 65535 can be an expected value and -1 still stand apart
    // from every 16-bit result.
    int32_t subCode;  // -1: left as it was
  } cases[] = {
      {1, 162, kPkoBusy, -1},        {1, 163, kPkoBusy, -1},       {1, 3017, kPkoSessionLost, 3017},
      {1, 3012, kPkoMailFailure, 3012}, {1, 65535, kPkoMailFailure, 65535}, {1, 0, kPkoMailFailure, 0},
      {0, 0, kPkoClientFailure, 0},  {0, 163, kPkoClientFailure, 163}, {0, 3017, kPkoClientFailure, 3017},
  };
  for (const Case& c : cases) {
    // None of the results in the table is 5, so finding 5 afterwards means the sub code was not
    // written.
    shlSetSubCode(5);
    pkoState().mailAlive = true;
    EXPECT_EQ(pkoapiMapError(c.mode, c.result), c.status) << c.mode << " " << c.result;
    EXPECT_EQ(shlSubCode(), c.subCode < 0 ? 5 : c.subCode) << c.mode << " " << c.result;
    EXPECT_EQ(pkoState().mailAlive, !(c.mode == 1 && c.result == 3017));
  }
}

// Several naming-service results share one status, such as 1002, 1007 and 1011, which all give
// 1224. Results with no status of their own give 758, and so does 0, so this map too is meant for
// failures only.
TEST_F(CallLayer, MapNamingServiceErrors) {
  const std::pair<uint16_t, StatusCode> cases[] = {
      {1001, 1176}, {1002, 1224}, {1007, 1224}, {1011, 1224}, {1003, 1223}, {1009, 1223}, {1012, 1223},
      {1004, 1213}, {1005, 1213}, {1013, 1213}, {1016, 1213}, {1046, 3345}, {1055, 82},   {1081, 1169},
      {1006, 758},  {0, 758},     {65535, 758},
  };
  for (auto [r, st] : cases) { EXPECT_EQ(pkoapiMapNcError(r), st) << r; }
}

// A session-wide status concerns the login or the connection as a whole, so it must not be blamed
// on the message being handled. 1169, 1223 and 1224 are on the list and are also answers of
// pkoapiMapNcError.
TEST_F(CallLayer, MessageErrorsAreThoseNotSessionWide) {
  const StatusCode session[] = {1218, 1214, 1217, 1223, 1224, 1225, 1195, 1150, 1025, 1123, 1169, 12, 28,
                                80,   1254, 1278, 1279, 1298, 1299, 1050, 3341, 3342, 1160, 1416, 1417, 3374};
  for (StatusCode st : session) { EXPECT_FALSE(pkoIsMessageError(st)) << st; }
  // Status 82, which many wrappers return for a missing item, counts as the message's own error,
  // as do 1399 and 1401.
  for (StatusCode st : {1401, 1400, 1399, 1402, 82, 1049, 3360, 1}) { EXPECT_TRUE(pkoIsMessageError(st)) << st; }
  // Success is not an error of the message either.
  EXPECT_FALSE(pkoIsMessageError(0));
}

// Each wrapper against an injected library result: its status and the
// lines it logs (in order), and the lines it must not log.
TEST_F(CallLayer, EachWrapperMapsAndLogsItsResults) {
  // One session and one envelope serve all the rows. They are created before the first fault is
  // set, so their creation cannot fail by injection.
  const uint16_t s = session();
  pkoState().session = s;
  std::string id, newId, text;
  ASSERT_EQ(pko::PkoInitNewMailEnvelope(s, id), pko::kOk);
  // From here on come the output arguments the rows share. The lambdas capture them by reference,
  // so they must be declared before the table and outlive it. Their contents are not checked.
  uint16_t w = 0, w2 = 0, w3 = 0;
  uint32_t u = 0, u2 = 0;
  std::vector<pko::FolderEntry> folders;
  std::vector<pko::BodyPartInfo> parts;
  // One element, to match the field count of 1 that the rows pass.
  std::vector<pko::EnvelopeField> fields(1);
  std::vector<pko::EnvelopeFieldEntry> entries;
  std::vector<pko::ListResult> listed;
  pko::ClassicEnvelope env{};
  pko::UserMailInfo info;
  pko::ShareAccess access;
  pko::NcSession nc;
  pko::NcListMembersPage page;
  uint8_t buffer[pko::kLargeChunk];
  std::array<uint8_t, 4> area{}, stamp{};
  struct Case {
    // The library call that gets the fault and is counted. It need not match the wrapper's name:
    // pkoapiGetNcListMembers runs PkoGetSNcListMembers.
    const char* call;
    uint16_t result;
    // The same result can mean different things to different wrappers: 3019 gives 1401 from
    // pkoapiGetMailEnvelope but 82 from pkoapiGetMailEnvelopeFields.
    StatusCode status;
    // Parts of log lines, matched exactly, so spacing counts: the two blanks in
    // "PkoCreateMailFolder  Old 3013" belong to the expected text.
    std::vector<std::string> lines;
    // Texts that must not appear in any line of the row. They pin down the quiet answers, such as
    // result 3027 at the end of a body part, which logs nothing.
    std::vector<std::string> absent;
    // Runs the wrapper when the row's turn comes, after its fault is in place, and not while the
    // table is being built.
    std::function<StatusCode()> run;
  };
  // Many rows that answer 82 log the result without an "Error Code" line, but the detach and
  // recover calls log both. Some wrappers have several rows because the result or an argument
  // decides: pkoapiMoveMailMsg gives 82 for 3031 and 1401 for 3014, and pkoapiExtListMailMsgs
  // turns 3019 into 82 or 1401 depending on whether 97 or 1 is passed. Result 1080 from
  // PkoGetSvrRev is logged and still counts as success.
  const std::vector<Case> cases = {
      {"PkoStartMailSession", 3012, 1401, {"PkoStartMailSession 3012", "Error Code 1401"}, {},
       [&] { return pkoapiStartMailSession(kAnn, "MAILSVC@Servers@Net", w, w2); }},
      {"PkoStartMailSession2", 3012, 1401, {"PkoStartMailSession2 3012", "Error Code 1401"}, {},
       [&] { return pkoapiStartMailSession2(kAnn, "MAILSVC@Servers@Net", w, w2, area, stamp); }},
      {"PkoEndMailSession", 3003, 1401, {"PkoEndMailSession 3003", "Error Code 1401"}, {},
       [&] { return pkoapiEndMailSession(999); }},
      {"PkoCreateMailFolder", 3013, 1401, {"PkoCreateMailFolder  Old 3013", "Error Code 1401"}, {},
       [&] { return pkoapiCreateMailFolder(s, kAnn, "Old"); }},
      {"PkoDeleteMailFolder", 3014, 1401, {"PkoDeleteMailFolder 3014 shrt Old", "Error Code 1401"}, {},
       [&] { return pkoapiDeleteMailFolder(s, kAnn, "Old"); }},
      {"PkoRenameMailFolder", 3014, 1401, {"PkoRenameMailFolder 3014 old A new B", "Error Code 1401"}, {},
       [&] { return pkoapiRenameMailFolder(s, kAnn, "A", "B"); }},
      {"PkoListMailFolders", 3012, 1401, {"Error Code 1401"}, {"PkoListMailFolders"},
       [&] { return pkoapiListMailFolders(s, kAnn, folders, 0, 10, w, w2); }},
      {"PkoGetMailFolders", 3012, 1401, {"PkoGetMailFolders 3012", "Error Code 1401"}, {},
       [&] { return pkoapiGetMailFolders(s, kAnn, folders, 0, 100, w, w2); }},
      {"PkoSetMailFolderName", 3014, 1401, {"PkoSetMailFolderName 3014 shrt A long Long A", "Error Code 1401"}, {},
       [&] { return pkoapiSetMailFolderName(0, kAnn, "A", "Long A"); }},
      {"PkoInitImportMailEnvelope", 3010, 1401, {"PkoInitImportMailEnvelope 3010"}, {},
       [&] { return pkoapiInitImportMailEnvelope(s, newId, -1); }},
      {"PkoShredMailMsg", 3019, 1401, {"PkoShredMailMsg 3019", "Error Code 1401"}, {},
       [&] { return pkoapiShredMailMsg(s, kAnn, "General", id); }},
      {"PkoMoveMailMsg", 3031, 82, {"PkoMoveMailMsg 3031"}, {"Error Code"},
       [&] { return pkoapiMoveMailMsg(s, kAnn, "General", id, "Wastebasket"); }},
      {"PkoMoveMailMsg", 3014, 1401, {"PkoMoveMailMsg 3014", "Error Code 1401"}, {},
       [&] { return pkoapiMoveMailMsg(s, kAnn, "General", id, "Wastebasket"); }},
      {"PkoCopyMailMsg", 3019, 1401, {"PkoCopyMailMsg 3019", "Error Code 1401"}, {},
       [&] { return pkoapiCopyMailMsg(s, kAnn, "General", id, "Wastebasket", newId); }},
      {"PkoSendMailCertification", 3019, 1401, {"PkoSendMailCertification 3019"}, {},
       [&] { return pkoapiSendMailCertification(s, kAnn, "General", id); }},
      {"PkoCountNewMailMsgs", 3012, 1401, {"PkoCountNewMailMsgs 3012"}, {},
       [&] { return pkoapiCountNewMailMsgs(s, kAnn, w); }},
      {"PkoDetachMailUndeliv", 3019, 82, {"PkoDetachMailUndeliv 3019", "Error Code 82"}, {},
       [&] { return pkoapiDetachMailUndeliv(s, kAnn, "General", id, newId); }},
      {"PkoRecoverMailUndeliv", 3019, 82, {"PkoRecoverMailUndeliv 3019", "Error Code 82"}, {},
       [&] { return pkoapiRecoverMailUndeliv(s, kAnn, "General", id, newId); }},
      {"PkoDuplicateMailMsg", 3019, 1401, {"PkoDuplicateMailMsg_1 3019", "Error Code 1401"}, {},
       [&] { return pkoapiDuplicateMailMsg(s, kAnn, "General", id, newId); }},
      {"PkoGetMailBodyPartSize", 3027, 1401, {"PkoGetMailBodyPartSize 3027"}, {},
       [&] { return pkoapiGetMailBodyPartSize(s, kAnn, "General", id, 0, u); }},
      {"PkoGetMailBodyPart", 3027, 82, {}, {"PkoGetMailBodyPart", "Error Code"},
       [&] { return pkoapiGetMailBodyPart(s, kAnn, "General", id, 0, buffer, 0, w); }},
      {"PkoGetMailBodyPart2", 3027, 82, {}, {"PkoGetMailBodyPart2", "Error Code"},
       [&] { return pkoapiGetMailBodyPart2(s, kAnn, "General", id, 0, buffer, 0, w); }},
      {"PkoStoreMailBodyPart", 3004, 1401, {"PkoStoreMailBodyPart 3004"}, {},
       [&] { return pkoapiStoreMailBodyPart(s, kAnn, "General", id, 0, buffer, 1, 0); }},
      {"PkoStoreMailBodyPart2", 3004, 1401, {"PkoStoreMailBodyPart2 3004"}, {},
       [&] { return pkoapiStoreMailBodyPart2(s, kAnn, "General", id, 0, buffer, 1, 0, 1, 0); }},
      {"PkoGetMailBodyPartList", 3019, 82, {"PkoGetMailBodyPartList 3019"}, {"Error Code"},
       [&] { return pkoapiGetMailBodyPartList(s, id, parts, w); }},
      {"PkoStoreMailBodyPartList", 3004, 1401, {"PkoStoreMailBodyPartList 3004"}, {},
       [&] { return pkoapiStoreMailBodyPartList(s, id, parts, 0); }},
      {"PkoGetMailMsgStatus", 3027, 82, {}, {"Error Code"},
       [&] { return pkoapiGetMailMsgStatus(s, kAnn, "General", id, buffer, 0, w); }},
      {"PkoGetMailEnvelope", 3019, 1401, {"PkoGetMailEnvelope 3019"}, {},
       [&] { return pkoapiGetMailEnvelope(s, kAnn, "General", id, env); }},
      {"PkoGetMailEnvelopeFields", 3019, 82, {"PkoGetMailEnvelopeFields 3019"}, {"Error Code"},
       [&] { return pkoapiGetMailEnvelopeFields(s, kAnn, "General", id, fields, 1, w); }},
      {"PkoSetMailEnvelopeFields", 3019, 1401, {"PkoSetMailEnvelopeFields 3019", "Error Code 1401"}, {},
       [&] { return pkoapiSetMailEnvelopeFields(s, kAnn, id, "General", fields, 1); }},
      {"PkoListMailEnvelopeFields", 3019, 82, {"PkoListMailEnvelopeFields 3019"}, {"Error Code"},
       [&] { return pkoapiListMailEnvelopeFields(s, kAnn, "General", id, entries, 0, 100, w, w2); }},
      {"PkoStoreMailEnvelope", 3004, 1401, {"PkoStoreMailEnvelope 3004"}, {},
       [&] { return pkoapiStoreMailEnvelope(s, kAnn, "General", id, env); }},
      {"PkoStoreNewMailEnvelope", 3004, 1401, {"PkoStoreNewMailEnvelope 3004"}, {},
       [&] { return pkoapiStoreNewMailEnvelope(s, kAnn, "General", id, w); }},
      {"PkoReleaseMailEnvelope", 3019, 82, {"PkoReleaseMailEnvelope 3019"}, {"Error Code"},
       [&] { return pkoapiReleaseMailEnvelope(s, "M0"); }},
      {"PkoStoreMailRecipient", 3015, 1049, {"PkoStoreMailRecipient 3015"}, {"Error Code"},
       [&] { return pkoapiStoreMailRecipient(s, id, 1, "x"); }},
      {"PkoStoreMailRecipient", 3066, 3360, {"PkoStoreMailRecipient 3066"}, {"Error Code"},
       [&] { return pkoapiStoreMailRecipient(s, id, 1, "x"); }},
      {"PkoStoreMailRecipient", 3012, 1401, {"PkoStoreMailRecipient 3012", "Error Code 1401"}, {},
       [&] { return pkoapiStoreMailRecipient(s, id, 1, "x"); }},
      {"PkoGetMailRecipient", 3019, 1401, {"PkoGetMailRecipient 3019"}, {},
       [&] { return pkoapiGetMailRecipient(s, id, 1, text, 0); }},
      {"PkoDeleteMailRecipient", 3019, 1401, {"PkoDeleteMailRecipient 3019"}, {},
       [&] { return pkoapiDeleteMailRecipient(s, id, 1, "x"); }},
      {"PkoGetUserMailInfo", 3083, 1401, {"PkoGetUserMailInfo 3083"}, {},
       [&] { return pkoapiGetUserMailInfo(0, kAnn, info); }},
      {"PkoGetUserMailInfo2", 3083, 1401, {"PkoGetUserMailInfo2 3083"}, {},
       [&] { return pkoapiGetUserMailInfo2(0, kAnn, info); }},
      {"PkoGetMailMsgTimeStr", 3019, 1401, {"PkoGetMailMsgTimeStr 3019"}, {},
       [&] { return pkoapiGetMailMsgTimeStr(s, kAnn, id, text); }},
      {"PkoIsAnyMailChanges", 3012, 1401, {"PkoIsAnyMailChanges 3012"}, {},
       [&] { return pkoapiIsAnyMailChanges(0, kAnn, w); }},
      {"PkoChangeMailboxSession", 3083, 3359, {}, {"PkoChangeMailboxSession", "Error Code"},
       [&] { return pkoapiChangeMailboxSession(s, kAnn, kBob); }},
      {"PkoChangeMailboxSession", 3009, 3344, {}, {"Error Code"},
       [&] { return pkoapiChangeMailboxSession(s, kAnn, kBob); }},
      {"PkoChangeMailboxSession", 101, 3344, {}, {"Error Code"},
       [&] { return pkoapiChangeMailboxSession(s, kAnn, kBob); }},
      {"PkoChangeMailboxSession", 3064, 3345, {}, {"Error Code"},
       [&] { return pkoapiChangeMailboxSession(s, kAnn, kBob); }},
      {"PkoOpenMailQuery", 3040, 1401, {"PkoOpenMailQuery 3040"}, {},
       [&] { return pkoapiOpenMailQuery(s, kAnn, "General", {}, "", w); }},
      {"PkoExtListMailMsgs", 3019, 82, {"PkoExtListMailMsgs 3019"}, {"Error Code"},
       [&] { return pkoapiExtListMailMsgs(s, kAnn, "General", "", {}, 0, 1, u, 97, w, u2, listed); }},
      {"PkoExtListMailMsgs", 3019, 1401, {"PkoExtListMailMsgs 3019", "Error Code 1401"}, {},
       [&] { return pkoapiExtListMailMsgs(s, kAnn, "General", "", {}, 0, 1, u, 1, w, u2, listed); }},
      {"PkoCloseMailQuery", 3004, 1401, {"PkoCloseMailQuery 3004"}, {},
       [&] { return pkoapiCloseMailQuery(s, kAnn, 9); }},
      {"PkoShareMailSession", 3076, 3345, {"PkoShareMailSession 3076"}, {"Error Code"},
       [&] { return pkoapiShareMailSession(s, kAnn, 1, w, w2, w3); }},
      {"PkoShareMailSession", 3009, 3344, {"PkoShareMailSession 3009"}, {"Error Code"},
       [&] { return pkoapiShareMailSession(s, kAnn, 1, w, w2, w3); }},
      {"PkoShareMailSession", 3083, 3359, {"PkoShareMailSession 3083"}, {"Error Code"},
       [&] { return pkoapiShareMailSession(s, kAnn, 1, w, w2, w3); }},
      {"PkoShareMailSession", 3012, 1401, {"PkoShareMailSession 3012"}, {"Error Code"},
       [&] { return pkoapiShareMailSession(s, kAnn, 1, w, w2, w3); }},
      {"PkoSetShareMailboxAccess", 3076, 3345, {"PkoSetShareMailboxAccess 3076"}, {"Error Code"},
       [&] { return pkoapiSetShareMailboxAccess(s, kAnn, access); }},
      {"PkoSetShareMailboxAccess", 3040, 1401, {"PkoSetShareMailboxAccess 3040", "Error Code 1401"}, {},
       [&] { return pkoapiSetShareMailboxAccess(s, kAnn, access); }},
      {"PkoGetShareMailboxAccess", 3009, 1401, {"PkoGetShareMailboxAccess 3009"}, {},
       [&] { return pkoapiGetShareMailboxAccess(s, kAnn, access); }},
      {"PkoFormatNcName", 1001, 1399, {"PkoFormatNcName bob@x@y 1001", "Error Code 1399"}, {},
       [&] {
         // Other rows use text as an output, so the name is set at the moment of the call. The
         // expected log line contains it.
         text = "bob@x@y";
         return pkoapiFormatNcName(text);
       }},
      {"PkoGetSvrRev", 8801, 1399, {"PkoGetSvrRev 8801", "Error Code 1399"}, {},
       [&] { return pkoapiGetSvrRev("PELKOSRV:0451", text, w, u, u2); }},
      {"PkoGetSvrRev", 1080, 0, {"PkoGetSvrRev 1080"}, {"Error Code"},
       [&] { return pkoapiGetSvrRev("PELKOSRV:0451", text, w, u, u2); }},
      {"PkoGetUserName", 1000, 1399, {}, {"PkoGetUserName", "Error Code"},
       [&] { return pkoapiGetUserName(text); }},
      {"PkoGetDriveZPort", 8801, 1399, {"Error Code 1399"}, {"PkoGetDriveZPort"},
       [&] { return pkoapiGetDriveZPort(text); }},
      {"PkoFindSvc", 8801, 1401, {"PkoFindSvc 8801", "Error Code 1401"}, {},
       [&] { return pkoapiFindSvc(15, text); }},
      {"PkoGetNcProfileEntry", 1810, 82, {}, {"Error Code"},
       [&] { return pkoapiGetNcProfileEntry(kAnn, "nothing", text, newId); }},
      {"PkoGetNcProfileEntry", 1002, 1399, {"PkoGetNcProfileEntry 1002", "Error Code 1399"}, {},
       [&] { return pkoapiGetNcProfileEntry(kAnn, "setmail", text, newId); }},
      {"PkoGetSNcListMembers", 1024, 82, {}, {"Error Code"},
       [&] { return pkoapiGetNcListMembers(nc, "l@G@O", w, page); }},
      {"PkoGetSNcListMembers", 1002, 1401, {"PkoGetSNcListMembers 1002"}, {},
       [&] { return pkoapiGetNcListMembers(nc, "l@G@O", w, page); }},
      {"PkoEndNcSession", 1011, 1401, {"PkoEndNcSession 1011"}, {},
       [&] { return pkoapiEndNcSession(nc); }},
      {"PkoStartNcSession", 1002, 1401, {"PkoStartNcSession 1002"}, {},
       [&] { return pkoapiStartNcSession(nc); }},
      {"PkoSendMailMsg", 3019, 1401, {"PkoSendMailMsg 3019", "Error Code 1401"}, {},
       [&] { return pkoapiSendMailMsg(s, kAnn, "General", id); }},
  };
  // The call and result together label each message, since a call can have several rows.
  for (const Case& c : cases) {
    const std::string what = std::string(c.call) + " " + std::to_string(c.result);
    // Drops the previous row's rule, so that only this row's fault is active.
    ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
    // A transient result stays until the fifth call.
    const bool transient = c.result <= 498;
    // Result 101 is the one transient row, giving the rule "fail PkoChangeMailboxSession 101 5":
    // all five tries fail and the last answer is mapped. The other results are above 498 and need
    // no count, as the wrapper gives up after one call.
    ASSERT_EQ(pko::adminAddFault(std::string("fail ") + c.call + " " + std::to_string(c.result) + (transient ? " 5" : "")),
              pko::kOk)
        << what;
    pko::resetCallCounts();
    // Discards lines logged so far, so the later read holds this row's lines only.
    newLogLines();
    EXPECT_EQ(c.run(), c.status) << what;
    EXPECT_EQ(pko::callCount(c.call), transient ? 5u : 1u) << what;
    const auto lines = newLogLines();
    // The position only moves forward, which is what enforces the order. It stays on a matching
    // line, so two expected texts may be found in the same line. Once a text is missing, the
    // position is at the end and the texts after it are reported as well.
    size_t at = 0;
    for (auto& want : c.lines) {
      while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << what << ": no line '" << want << "' in order\n" << joined(lines);
    }
    // Unlike the ordered search above, this looks through all the lines of the row.
    for (auto& no : c.absent) { EXPECT_FALSE(hasLine(lines, no)) << what << ": '" << no << "'\n" << joined(lines); }
  }
}

TEST_F(CallLayer, SpecialSuccessesAndEmptyAnswers) {
  // An empty login name (nobody logged in) is a failure with sub code 0.
  ASSERT_EQ(pko::adminLogout(), pko::kOk);
  std::string name = "x";
  // A nonzero sub code beforehand shows that the wrapper itself writes the 0.
  shlSetSubCode(9);
  EXPECT_EQ(pkoapiGetUserName(name), kPkoClientFailure);
  EXPECT_EQ(shlSubCode(), 0);
  // The old-revision answer passes with revision 41051.
  ASSERT_EQ(pko::adminSetConfig("svr-rev-result", "1080"), pko::kOk);
  std::string text;
  // Starts at 0, so the 41051 checked below has to come from the wrapper.
  uint16_t rev = 0;
  uint32_t a = 0, b = 0;
  EXPECT_EQ(pkoapiGetSvrRev("PELKOSRV:0451", text, rev, a, b), 0);
  EXPECT_EQ(rev, 41051);
  // The revision is also kept in the adapter's state, not just returned to the caller.
  EXPECT_EQ(pkoState().serverRevision, 41051);
}

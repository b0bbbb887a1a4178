// A send that the service took but whose end a stop cut off: the next
// attempt with the same Outbox message sends nothing again and succeeds;
// another message that a store made anew gave the same id still goes.
#include "pko_transport_test_util.h"

using namespace pelkotest;

namespace {

class Resend : public Transport {};

TEST_F(Resend, TheSameMessageGoesOnceAndAnotherWithItsIdGoesToo) {
  for (int revision : {6, 9}) {
    SCOPED_TRACE(revision);
    becomeUser(kAnn, "Ann", revision);
    const std::string subject = "Figures " + std::to_string(revision);
    MsgHandle m = compose({kBob, kCarol}, subject, "Hello.", {{"a.txt", "first"}});
    ASSERT_EQ(mtlSend(m), 0) << driveLog();
    // The stop: the Outbox message was not removed. Sent again as it stands
    // (or as the store had it before the send stamped it), nothing goes out
    // and the send reports success.
    const size_t bob = netList(kBob).size(), carol = netList(kCarol).size();
    ASSERT_GE(bob, 1u);
    for (int again = 0; again < 2; ++again) {
      ASSERT_EQ(mtlSend(m), 0) << driveLog();
      EXPECT_EQ(netList(kBob).size(), bob);
      EXPECT_EQ(netList(kCarol).size(), carol);
      EXPECT_EQ(pkoxmitOpenEnvelope(), "");
      // No sender's copy stays in Ann's "General".
      EXPECT_TRUE(netList(kAnn).empty());
    }
    // The same id with another subject is another message: it goes.
    AttrValue other = text(subject + " again");
    ASSERT_EQ(msgSetReplace(m, 3, &other), 0);
    ASSERT_EQ(mtlSend(m), 0) << driveLog();
    EXPECT_EQ(netList(kBob).size(), bob + 1);
    EXPECT_EQ(netList(kCarol).size(), carol + 1);
    EXPECT_TRUE(netList(kAnn).empty());
    ASSERT_EQ(msgDelete(m), 0);
  }
}

TEST_F(Resend, TheFileCopyIsMadeOnceToo) {
  becomeUser(kAnn, "Ann", 9);
  FolderRef kept = makeFolder("Kept");
  MsgHandle m = compose({kBob}, "Filed copy", "Text.");
  ASSERT_EQ(msgSetReplaceTrue(m, 11), 0);
  AttrValue folder = text("Kept");
  ASSERT_EQ(msgSetReplace(m, 30, &folder), 0);
  auto copies = [&] {
    FolderInfo info;
    EXPECT_EQ(fdrGetInfo(kept, &info), 0);
    return info.messageCount;
  };
  ASSERT_EQ(mtlSend(m), 0) << driveLog();
  ASSERT_EQ(copies(), 1u);
  ASSERT_EQ(mtlSend(m), 0) << driveLog();
  EXPECT_EQ(copies(), 1u);
  EXPECT_EQ(netList(kBob).size(), 1u);
  ASSERT_EQ(msgDelete(m), 0);
}

TEST_F(Resend, ASendersCopyLeftInGeneralIsDisposedOfAtTheNextAttempt) {
  becomeUser(kAnn, "Ann", 9);
  MsgHandle m = compose({kBob}, "Copy left", "Text.");
  // The disposal of the sender's copy fails both times (as after a stop
  // between the send and the filing): the copy stays in "General".
  ASSERT_EQ(pko::adminAddFault("fail PkoShredMailMsg 3012 2"), pko::kOk);
  ASSERT_EQ(mtlSend(m), 0) << driveLog();
  ASSERT_EQ(netList(kAnn).size(), 1u);
  ASSERT_EQ(netList(kBob).size(), 1u);
  ASSERT_EQ(mtlSend(m), 0) << driveLog();
  EXPECT_TRUE(netList(kAnn).empty()) << "the copy goes as after a send";
  EXPECT_EQ(netList(kBob).size(), 1u) << "nothing went out again";
  ASSERT_EQ(msgDelete(m), 0);
}

TEST_F(Resend, AnEnvelopeThatNeverWentOutIsDroppedAndTheMessageSent) {
  becomeUser(kAnn, "Ann", 9);
  MsgHandle m = compose({kBob}, "Refused first", "Text.");
  // The service refuses the send itself once: the message waits, its
  // envelope recorded but not sent.
  ASSERT_EQ(pko::adminAddFault("fail PkoSendMailMsg 3012 1"), pko::kOk);
  EXPECT_NE(mtlSend(m), 0);
  EXPECT_TRUE(netList(kBob).empty());
  ASSERT_EQ(mtlSend(m), 0) << driveLog();
  EXPECT_EQ(netList(kBob).size(), 1u);
  EXPECT_TRUE(netList(kAnn).empty());
  ASSERT_EQ(msgDelete(m), 0);
}

}  // namespace

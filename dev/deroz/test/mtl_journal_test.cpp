// The journal "journal.dat": its line form, the emptying limit and the
// buffer, on a temporary drive with injected clocks.
#include <cstdarg>
#include <ctime>

#include "dos_test_util.h"
#include "deroz.h"
#include "fil.h"
#include "mem.h"

namespace {

// Runs the journal on settable clocks, so that the date and tick number of a line are known
// beforehand. Printed lines wait in a buffer, so the tests flush or end the journal before they
// read journal.dat. The fixture starts memory and files before it installs the clocks, and ends
// the journal before it removes them.
uint32_t gMillis = 0;
std::time_t gNow = 0;
uint32_t millis() { return gMillis; }
std::time_t now() { return gNow; }

std::string dateOf(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  // Room for the 24 characters of the date and the terminating zero.
  char d[25];
  mtlJournalDateText(local, d);
  return d;
}

class MtlJournal : public DosDrive {
 protected:
  void SetUp() override {
    DosDrive::SetUp();
    ASSERT_EQ(memInit(), 0);
    ASSERT_EQ(filInit(), 0);
    gMillis = 1000;
    gNow = 799999999;
    mtlSetJournalClocks(millis, now);
  }
  void TearDown() override {
    mtlJournalEnd();
    mtlSetJournalClocks(nullptr, nullptr);
    DosDrive::TearDown();
  }
};

TEST_F(MtlJournal, DateTextIsTheCLibraryForm) {
  for (std::time_t t : {std::time_t(0), std::time_t(315532800), std::time_t(799999999), std::time_t(951782400),
                        std::time_t(1700000000), std::time_t(4102444799)}) {
    char buf[64];
    // The library text ends in a newline, which the journal form lacks, so only its first 24
    // characters are compared.
    std::string c = ctime_r(&t, buf);
    EXPECT_EQ(dateOf(t), c.substr(0, 24)) << t;
  }
}

TEST_F(MtlJournal, LinesAndTheLastLine) {
  ASSERT_EQ(mtlJournalPrintf(false, "checked %s, %d", "drive", 3), 0);
  gMillis = 2500;
  // 799999999 + 61 gives the 800000060 of the closing line, which takes its own time and not that
  // of the line before.
  gNow += 61;
  ASSERT_EQ(mtlJournalEnd(), 0);
  EXPECT_FALSE(mtlJournalIsOpen());
  EXPECT_EQ(get("journal.dat"), dateOf(799999999) + " 1000 checked drive, 3\r\n" + dateOf(800000060) +
                                    " 2500 Journaling TERMINATED\r\n");
}

TEST_F(MtlJournal, EmptiedAtItsLimitAndNotOneByteBefore) {
  struct Case {
    size_t size;
    bool emptied;
  } cases[] = {{51199, false}, {51200, true}, {60000, true}, {0, false}};
  // With 51199 old bytes the closing line is added behind them; from 51200 on it is all that
  // remains.
  for (const Case& c : cases) {
    put("journal.dat", std::string(c.size, 'o'));
    ASSERT_EQ(mtlJournalOpen(false), 0);
    ASSERT_EQ(mtlJournalEnd(), 0);
    const std::string line = dateOf(gNow) + " 1000 Journaling TERMINATED\r\n";
    EXPECT_EQ(get("journal.dat"), (c.emptied ? std::string() : std::string(c.size, 'o')) + line) << c.size;
  }
}

TEST_F(MtlJournal, LongTextsAreCutAndTheBufferWritesOnce) {
  ASSERT_EQ(mtlJournalPrintf(false, "%s", std::string(1000, 'L').c_str()), 0);
  ASSERT_EQ(mtlJournalFlush(), 0);
  std::string first = get("journal.dat");
  ASSERT_EQ(first.size(), kMtlJournalLineMax);
  EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
  // Lines of 259 bytes: the 16th does not fit the 4095 bytes in hand.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(mtlJournalPrintf(false, "%s", std::string(300, 'a').c_str()), 0);
  // 15 lines of 259 bytes are 3885 and still wait; one more would make 4144, over the 4095.
  EXPECT_EQ(get("journal.dat").size(), first.size());
  ASSERT_EQ(mtlJournalPrintf(false, "%s", std::string(300, 'b').c_str()), 0);
  // The sixteenth line pushed out the 15 before it and is itself held until the flush.
  EXPECT_EQ(get("journal.dat").size(), first.size() + 15 * kMtlJournalLineMax);
  ASSERT_EQ(mtlJournalFlush(), 0);
  EXPECT_EQ(get("journal.dat").size(), first.size() + 16 * kMtlJournalLineMax);
}

TEST_F(MtlJournal, TimeInsideTheJournalIsNotCounted) {
  static uint32_t ticks[] = {100, 140, 200, 260};
  static int at = 0;
  at = 0;
  // Stays on the last tick once the list is used up, so further readings cannot run past the
  // array. The data is static because a lambda used as a plain function pointer cannot capture.
  mtlSetJournalClocks([]() -> uint32_t { return ticks[at < 3 ? at++ : 3]; }, now);
  ASSERT_EQ(mtlJournalPrintf(false, "one"), 0);  // 100 .. 140: 40 spent inside
  ASSERT_EQ(mtlJournalPrintf(false, "two"), 0);  // 200 - 40
  ASSERT_EQ(mtlJournalFlush(), 0);
  EXPECT_EQ(get("journal.dat"), dateOf(gNow) + " 100 one\r\n" + dateOf(gNow) + " 160 two\r\n");
}

}  // namespace

// The DOS memory probes.
#include <gtest/gtest.h>

#include <cstring>

#include "realmode.h"
#include "zavurav.h"

namespace {

// Checks the conventional and expanded memory probes, first through the default interrupt calls on
// a configured machine, then through substituted functions. The substitutes answer from one shared
// record that the test refills per case. Hooks and machine settings are global, so the tests put
// the defaults back when they finish.
struct EmsAnswers {
  const char* name;
  uint8_t status40, status46, version, status42;
  uint16_t pages;
};
EmsAnswers gEms;

// Copies exactly 8 bytes without a terminator, so each name must have at least 8 characters.
void emsName(char out[8]) { std::memcpy(out, gEms.name, 8); }
uint8_t emsCall(uint8_t function, uint16_t* value) {
  switch (function) {
    case 0x40: return gEms.status40;
    case 0x46: *value = gEms.version; return gEms.status46;
    case 0x42: *value = gEms.pages; return gEms.status42;
  }
  // A nonzero status makes the probe return 0, so asking for any other function would fail the
  // good cases.
  return 0x84;
}
uint16_t bios512() { return 512; }
uint16_t start0x1000() { return 0x1000; }
uint16_t startHigh() { return 0xFFFF; }

TEST(ZavuravMem, DefaultsAskTheMachine) {
  zavuravSetDosMemory(nullptr);
  dosint::configure(dosint::Machine{});
  EXPECT_EQ(dpmiConvMemoryFree(), 640u * 1024u);
  EXPECT_EQ(dpmiEmsFreeReal(), 0u);
  EXPECT_EQ(dpmiExitHook(), 0);

  dosint::Machine m;
  m.conventionalKb = 512;
  m.ems = true;
  m.emsVersion = 0x40;
  m.emsFreePages = 12;
  m.emsTotalPages = 64;
  dosint::configure(m);
  EXPECT_EQ(dpmiConvMemoryFree(), 512u * 1024u);
  EXPECT_EQ(dpmiEmsFreeReal(), 12u * 16384u);
  m.emsVersion = 0x32;  // 3.2 is enough
  dosint::configure(m);
  EXPECT_EQ(dpmiEmsFreeReal(), 12u * 16384u);
  m.emsVersion = 0x20;  // below 3.0
  dosint::configure(m);
  EXPECT_EQ(dpmiEmsFreeReal(), 0u);
  dosint::configure(dosint::Machine{});
}

TEST(ZavuravMem, ConventionalMemoryAboveTheProgram) {
  ZavuravDosMemory d;
  d.biosMemoryKb = bios512;
  d.programStartParagraph = start0x1000;
  zavuravSetDosMemory(&d);
  EXPECT_EQ(dpmiConvMemoryFree(), 512u * 1024u - 0x10000u);
  d.programStartParagraph = startHigh;
  // The setter copies the pointers, so a change to d counts only after another call. Paragraph
  // 0xFFFF is byte 1048560, above the 524288 bytes of memory, and the result is held at 0 instead
  // of wrapping.
  zavuravSetDosMemory(&d);
  EXPECT_EQ(dpmiConvMemoryFree(), 0u);
  zavuravSetDosMemory(nullptr);
}

TEST(ZavuravMem, ExpandedMemoryNeedsEveryAnswer) {
  const struct {
    EmsAnswers ems;
    uint32_t bytes;
  } cases[] = {
      {{"EMMXXXX0", 0, 0, 0x40, 0, 10}, 10u * 16384u},
      {{"EMMXXXX0", 0, 0, 0x30, 0, 3}, 3u * 16384u},
      {{"EMMXXXX1", 0, 0, 0x40, 0, 10}, 0},  // no driver name
      {{"EMMXXXX0", 0x80, 0, 0x40, 0, 10}, 0},  // status fails
      {{"EMMXXXX0", 0, 0, 0x32 - 0x03, 0, 10}, 0},  // version below 3.0
      {{"EMMXXXX0", 0, 0x84, 0x40, 0, 10}, 0},
      {{"EMMXXXX0", 0, 0, 0x40, 0x80, 10}, 0},
  };
  ZavuravDosMemory d;
  // The two members left null fall back to the default functions.
  d.emsDeviceName = emsName;
  d.emsCall = emsCall;
  zavuravSetDosMemory(&d);
  for (const auto& c : cases) {
    gEms = c.ems;
    EXPECT_EQ(dpmiEmsFreeReal(), c.bytes) << c.ems.name << " " << int(c.ems.version);
  }
  zavuravSetDosMemory(nullptr);
}

}  // namespace

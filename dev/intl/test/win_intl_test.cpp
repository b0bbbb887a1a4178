// Profile strings of the Windows stand-in.
#include "intl_test_util.h"

namespace {

// Writes an INI text through the fixture and checks how the win:: profile calls find sections and
// keys, parse numbers, fall back to defaults and fill a short buffer.
TEST_F(IntlTest, ProfileStrings) {
  // The section has sList twice, and the ";" expected below shows that the first entry wins.
  writeWinIni("; comment\n[Other]\nsList=!\n[ intl ]\r\n  sList = ; \r\niCountry=049x\nneg=-12\nword=abc\n"
              "sList=second\n[intl2]\niCountry=7\n");
  struct IntCase {
    const char* section;
    const char* key;
    int def, want;
  } ints[] = {{"intl", "iCountry", -1, 49}, {"INTL", "ICOUNTRY", -1, 49}, {"intl", "neg", 0, -12},
              {"intl", "word", 5, 0},       {"intl", "missing", -1, -1},  {"nosuch", "iCountry", 3, 3},
              {"intl2", "iCountry", 0, 7}};
  for (const IntCase& c : ints) { EXPECT_EQ(win::GetProfileInt(c.section, c.key, c.def), c.want) << c.key; }
  char out[8];
  EXPECT_EQ(win::GetProfileString("intl", "sList", "", out, sizeof out), 1);
  EXPECT_STREQ(out, ";");
  EXPECT_EQ(win::GetProfileString("other", "sList", "", out, sizeof out), 1);
  EXPECT_STREQ(out, "!");
  // Eight bytes leave room for 7 characters and the terminating zero, so the default loses its
  // last character.
  EXPECT_EQ(win::GetProfileString("intl", "none", "default!", out, sizeof out), 7);
  EXPECT_STREQ(out, "default");
  std::string path = dir_ + "/PRIV.INI";
  std::ofstream(path) << "[s]\nk=v\n";
  // A key that is present but not a number gives 0; the default 4 is for a missing entry or file.
  EXPECT_EQ(win::GetPrivateProfileInt("s", "k", 4, path.c_str()), 0);
  EXPECT_EQ(win::GetPrivateProfileString("s", "k", "", out, sizeof out, path.c_str()), 1);
  EXPECT_EQ(win::GetPrivateProfileInt("s", "k", 4, (dir_ + "/NONE.INI").c_str()), 4);
  EXPECT_EQ(win::GetWindowsDirectory(), dir_);
}

}  // namespace

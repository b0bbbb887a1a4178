// The value-line reader and the section scanner of the export text format:
// edge cases of values (marker look-alikes, empty values, continuation
// lines, soft breaks, the caps) and of the scanner (delimiters, the order of
// sections, the attachment-form checks).
#include "exim_test_util.h"
#include "fstr.h"

using namespace eximtest;

namespace {

class EximRead : public StoreTest {
 protected:
  // Reads one value from `bytes` (what follows a colon); *rest gets what is
  // left in the file for the scanner.
  void readValue(const std::string& bytes, AttrValue* value, std::string* rest) {
    writeFile(work / "IN.TXT", bytes);
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\IN.TXT", "r", "", &s), 0);
    impSetInput(&s);
    ASSERT_EQ(impReadValue(value), 0);
    rest->clear();
    for (int16_t c = impGetChar(); c != -1; c = impGetChar()) *rest += char(c);
    impSetInput(nullptr);
    fstrClose(&s);
  }
};

TEST_F(EximRead, ValuesAfterTheColon) {
  up();
  ASSERT_EQ(impTextBufCreate(), 0);
  const std::string big(40000, 'q');
  struct Case {
    std::string input;
    uint16_t type;
    std::string value, rest;
  } cases[] = {
      {" plain\r\nNext: x", kValLongText, "plain", "Next: x"},
      {" \r\nNext", kValEmpty, "", "Next"},
      {" \t \r\nNext", kValEmpty, "", "Next"},
      {"", kValLongText, "", ""},
      {"\r\nNext", kValLongText, "", "Next"},                        // name, colon, line end
      {"x\r\n", kValLongText, "x", ""},                              // no blank: part of the value
      {" \tvalue\r\n", kValLongText, "value", ""},
      {" (2 lines follow)\r\none\r\ntwo\r\n\r\nNext", kValLongText, "one\ntwo", "\r\nNext"},
      {" (2 LINES FOLLOW)\r\na\r\nb\r\n", kValLongText, "a\nb", ""},
      {" (1 line follows)\r\nonly\r\n\r\n", kValLongText, "only", "\r\n"},
      {" (0 lines follow)\r\n\r\nNext", kValLongText, "", "\r\nNext"},
      // The writer's two-line block of 100 characters: the soft break joins.
      {" (2 lines follow)\r\n" + std::string(70, 'a') + " \r\r\n" + std::string(29, 'a') + "\r\n\r\n", kValLongText,
       std::string(70, 'a') + " " + std::string(29, 'a'), "\r\n"},
      // A one-line value that begins like a marker is a block: the format
      // cannot tell them apart (the writer never writes one).
      {" (3 lines follow)\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", kValLongText, "A: 1\nB: 2\nC: 3", "D: 4\r\n"},
      // Only the beginning of a marker, or no complete one: read back as written.
      {" (3\r\nNext", kValLongText, "(3", "Next"},
      {" (1 line of text\r\n", kValLongText, "(1 line of text", ""},
      {" (1 lines follow)\r\n", kValLongText, "(1 lines follow)", ""},
      {" (2 line follows)\r\n", kValLongText, "(2 line follows)", ""},
      {" (x lines follow)\r\n", kValLongText, "(x lines follow)", ""},
      {" (12345678901234567890123 lines follow)\r\n", kValLongText, "(12345678901234567890123 lines follow)", ""},
      // Continuation lines: the first blank goes, the pieces join directly.
      {" first,\r\n second\r\n  third\r\nNext", kValLongText, "first,second third", "Next"},
      {" a\r\n \r\nNext", kValLongText, "a", "Next"},
      // CR CR LF inside a block joins; a lone CR is dropped.
      {" (3 lines follow)\r\nab\r\r\ncd\r\ne\rf\r\n\r\n", kValLongText, "ab" "cd\nef", "\r\n"},
      // The end of the file ends every construct.
      {" (2 lines follow)\r\nonly", kValLongText, "only", ""},
      {" (2 lines", kValLongText, "(2 lines", ""},
      // A value is cut at 32760 characters; the line is read to its end.
      {" (1 line follows)\r\n" + big + "\r\n\r\nNext", kValLongText, big.substr(0, 32760), "\r\nNext"},
      {" " + big + "\r\nNext", kValLongText, big.substr(0, 32760), "Next"},
  };
  for (const Case& c : cases) {
    AttrValue v;
    std::string rest;
    readValue(c.input, &v, &rest);
    const std::string shown = c.input.substr(0, 60);
    EXPECT_EQ(v.type, c.type) << shown;
    if (v.type == kValLongText) {
      const std::vector<uint8_t> b = valBytesOf(v);
      EXPECT_EQ(std::string(b.begin(), b.end()), c.value) << shown;
    }
    EXPECT_EQ(rest, c.rest) << shown;
    valFree(&v);
  }
  down();
}

// Hexadecimal bodies: pairs of digits, line ends passed over, the empty line
// ends the body and is left for the scanner, lower-case digits decoded.
TEST_F(EximRead, HexadecimalBodies) {
  up();
  struct Case {
    std::string input, bytes, rest;
  } cases[] = {
      {"\r\n0102\r\n\r\n-----", "\x01\x02", "\n-----"},
      {"\r\n\r\n-----  MESSAGE", "", "-----  MESSAGE"},
      {"\r\n=====", "", "====="},
      {"", "", ""},
      {"ABCD\r\nEF\r\n\r\nx", "\xAB\xCD\xEF", "\nx"},
      {"abcd\r\n\r\n", "\xAB\xCD", "\n"},
      {"ABC\r\n\r\n", "\xAB", "\n"},  // an odd last digit is dropped
      {"41 42\r\n43\r\n", "ABC", ""},
  };
  for (const Case& c : cases) {
    writeFile(work / "IN.TXT", c.input);
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\IN.TXT", "r", "", &s), 0);
    impSetInput(&s);
    impStartHexBody();
    std::string got;
    uint8_t buf[3];
    uint16_t n = 0;
    do {
      ASSERT_EQ(impReadHexChunk(0, buf, sizeof buf, &n), 0);
      got.append(reinterpret_cast<char*>(buf), n);
    } while (n > 0);
    std::string rest;
    for (int16_t ch = impGetChar(); ch != -1; ch = impGetChar()) rest += char(ch);
    EXPECT_EQ(got, c.bytes) << c.input;
    EXPECT_EQ(rest, c.rest) << c.input;
    impSetInput(nullptr);
    fstrClose(&s);
  }
  down();
}

// The scanner over whole files into the store.
TEST_F(EximRead, SectionsAndTheirOrder) {
  up();
  ASSERT_EQ(impTextBufCreate(), 0);
  ASSERT_TRUE(impLoadTexts());
  const std::string head = "Export Version: 2.2\r\nAttachments to: [this file]\r\n\r\n";
  const std::string folderLine = "\r\n=================  FOLDER \"Scan\"  (1 of 1)  =================\r\n";
  const std::string msgLine = "\r\n-----------------  MESSAGE 1 of 1  -----------------\r\n\r\n";
  const std::string end = "\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n";
  struct Case {
    const char* what;
    std::string file;
    bool a2;
    StatusCode status;
    const char* printed;  // a text the import prints, or ""
  } cases[] = {
      {"message before folder", head + msgLine + "Subject: x\r\n" + end, false, 22, "Message seen outside of Folder"},
      {"unknown delimiter", head + "---- Zebra crossing ----\r\n" + end, false, 0, "Unrecognized delimiter: Zebra crossing"},
      {"a2 file read as a1", "Attachments to: T:\\X\\*.ATT\r\n" + folderLine + end, false, 22,
       "attachments were saved to T:\\X\\*.ATT"},
      {"a1 file read with -a2", head + folderLine + end, true, 0, "attachments stored in this file"},
      // Found by the fuzz target: an empty uid after a message line.
      {"empty message uid", head + "\r\n=================  FOLDER \"Uid\"  (1 of 1)  =================\r\n" + msgLine + "Original Message Uid: \r\n" + end, false, 0, ""},
      {"banner lines only", "====\r\n   title\r\n====\r\n\r\n", false, 0, ""},
      {"empty file", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    impResetState();
    impState().attachmentsFromDirectory = c.a2 ? 1 : 0;
    writeFile(work / "IN.EXP", c.file);
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\IN.EXP", "r", "", &s), 0);
    impSetInput(&s);
    lstCreate(kLstRawType, kLstVariable, 0, &impState().importMap);
    gPrinted.clear();
    EXPECT_EQ(impReadLoop(), c.status) << c.what;
    EXPECT_NE(gPrinted.find(c.printed), std::string::npos) << c.what << ": " << gPrinted;
    impSetInput(nullptr);
    fstrClose(&s);
  }
  // A name of more than 256 characters is cut; '-' before a letter is part
  // of a name; the empty name is the text.
  impResetState();
  lstCreate(kLstRawType, kLstVariable, 0, &impState().importMap);
  const std::string file = head + folderLine + msgLine + std::string(300, 'N') + ": ignored\r\n" +
                           "Subject: Re-sent-to-all\r\n: the text\r\n" + end;
  writeFile(work / "IN.EXP", file);
  StreamHandle s = 0;
  ASSERT_EQ(fstrOpen("T:\\IN.EXP", "r", "", &s), 0);
  impSetInput(&s);
  ASSERT_EQ(impReadLoop(), 0) << gPrinted;
  impSetInput(nullptr);
  fstrClose(&s);
  const std::vector<MsgId> ids = messagesOf(folder("Scan"));
  ASSERT_EQ(ids.size(), 1u);
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, ids[0], folder("Scan")), 0);
  AttrValue v;
  ASSERT_EQ(msgGet(m, 3, &v), 0);
  EXPECT_EQ(text(v.payload.data()), "Re-sent-to-all");
  ASSERT_EQ(msgGet(m, 8, &v), 0);
  const std::vector<uint8_t> t = valBytesOf(v);
  EXPECT_EQ(std::string(t.begin(), t.end()), "the text");
  msgClose(m);
  down();
}

}  // namespace

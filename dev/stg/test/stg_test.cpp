// Settings store: id arithmetic, layer precedence, lock rules, change
// notification, named settings, and the settings text with scripted boxes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "dosfs.h"
#include "fil.h"
#include "mem.h"
#include "stg.h"
#include "tdb.h"
#include "win.h"

namespace {

// The program's string table as the tests want it.
std::map<uint16_t, std::string> gTable;
// A missing id returns false, which is how a test gives a setting no name or no default text: it
// just leaves the id out of gTable.
bool tableString(uint16_t id, std::string* out) {
  auto it = gTable.find(id);
  if (it == gTable.end()) return false;
  *out = it->second;
  return true;
}

// One call of the notify sink. The tests see sent as false for a single put and true for a
// promotion.
struct Note {
  uint16_t message, wParam;
  uint32_t lParam;
  bool sent;
};
std::vector<Note> gNotes;
void sink(uint16_t m, uint16_t w, uint32_t l, bool sent) { gNotes.push_back({m, w, l, sent}); }

std::string gTmp;
const char* userDir() { return "T:\\"; }

// Gives each test its own temporary directory as drive T: and empty layers. The store keeps its
// layers and sources in global state, so whatever a test may change is put back here.
class StgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    gTmp = std::string(base && *base ? base : "/tmp") + "/stgXXXXXX";
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and gTmp
    // holds the real name only after this call.
    ASSERT_NE(::mkdtemp(gTmp.data()), nullptr);
    ASSERT_EQ(dos::configure(("T=" + gTmp).c_str(), ""), 0);
    ASSERT_EQ(filInit(), 0);
    ASSERT_EQ(memInit(), 0);
    gTable = {{5, "OMSET.TXT"},    {464, "Message"},          {465, "Text"},      {466, "Type"},
              {467, "Caption"},    {468, "Delete"},           {32752, "Settings"}, {32756, "Import?"},
              {32757, "Settings"}, {32758, "Delete the file?"}, {32759, "Delete"},
              {0x4000, "Signature"}, {0x4001, "Font"},        {0x4002, "Colour"}, {0x4020, "no signature"},
              {0x4030, "kind three"}, {0x4045, "PollEvery"},  {0x4065, "Font"}};
    stgSetStringSource(tableString);
    stgSetNotifySink(sink);
    stgSetUserDirSource(userDir);
    // No layer is loaded when a test begins; one that wants to store something calls loadAll
    // first.
    for (uint8_t l : {kStgUser, kStgAdmin, kStgDir, kStgSystem}) stgFreeLayerLists(l);
    stgSetAdminFileAvailable(false);
    stgSetAdminEditing(false);
    stgSetNotify(true);
    gNotes.clear();
  }
  void TearDown() override {
    win::test::StopRecording();
    stgSetStringSource(nullptr);
    stgSetNotifySink(nullptr);
    stgSetUserDirSource(nullptr);
    dos::configure("C=/", "");
    std::error_code ec;
    // The error code form does not throw, so a directory that cannot be removed does not fail the
    // test.
    std::filesystem::remove_all(gTmp, ec);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, and it needs a function
  // returning void.
  static void loadAll() {
    for (uint8_t l : {kStgUser, kStgAdmin, kStgDir, kStgSystem}) ASSERT_EQ(stgNewLayerLists(l), 0);
  }
  // Replaces an existing file, so a loop can put back a file that the previous round changed or
  // deleted.
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(gTmp + "/" + name, std::ios::binary) << text;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(gTmp + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool exists(const std::string& name) { return std::filesystem::exists(gTmp + "/" + name); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // read the text is just empty.
  static std::string get(uint8_t scope, SettingId id, uint8_t* used = nullptr) {
    std::string v;
    uint8_t u = 0;
    EXPECT_EQ(stgGet(scope, kStgKindValue, id, &v, &u), 0);
    if (used) *used = u;
    return v;
  }
};

// An id is 0x4000 + 64 * group + 16 * kind + item. 0x40D5 is 0x4000 + 213, and 213 = 3 * 64 + 1 *
// 16 + 5, so group 3, kind 1 (lock), item 5. The other variants of a setting differ in the kind
// alone.
TEST_F(StgTest, IdArithmetic) {
  struct Case {
    SettingId id;
    uint16_t kind, group;
    SettingId value, lock, def, k3;
  } cases[] = {
      {0x4000, 0, 0, 0x4000, 0x4010, 0x4020, 0x4030},
      {0x40C5, 0, 3, 0x40C5, 0x40D5, 0x40E5, 0x40F5},
      {0x40D5, 1, 3, 0x40C5, 0x40D5, 0x40E5, 0x40F5},
      {0x4FAF, 2, 62, 0x4F8F, 0x4F9F, 0x4FAF, 0x4FBF},
      {0x4DBF, 3, 54, 0x4D8F, 0x4D9F, 0x4DAF, 0x4DBF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(stgKindOf(c.id), c.kind);
    EXPECT_EQ(stgGroupOf(c.id), c.group);
    EXPECT_EQ(stgValueId(c.id), c.value);
    EXPECT_EQ(stgLockId(c.id), c.lock);
    EXPECT_EQ(stgDefaultId(c.id), c.def);
    EXPECT_EQ(stgKind3Id(c.id), c.k3);
    EXPECT_EQ(stgIsValueId(c.id), c.kind == 0);
    EXPECT_EQ(stgIsLockId(c.id), c.kind == 1);
  }
  // Lookup ignores case, and the P_ prefix turns the value's id into its lock id, 16 higher.
  // Unknown names, an empty one and a bare prefix give 0.
  struct Name {
    const char* name;
    SettingId id;
  } names[] = {{"signature", 0x4000}, {"P_Signature", 0x4010}, {"FONT", 0x4001}, {"PollEvery", 0x4045},
               {"Nothing", 0}, {"P_", 0}, {"", 0}};
  for (const Name& n : names) EXPECT_EQ(stgFindIdByName(n.name), n.id) << n.name;
}

TEST_F(StgTest, LayerPrecedenceAndDefaults) {
  // No layer: the built-in default of the value's default-text variant.
  EXPECT_EQ(stgGetString(0x4000, 255), "no signature");
  EXPECT_EQ(stgGetString(0x4001, 255), "");
  loadAll();
  // The rows build on each other: each one changes a layer and reads the result with everything
  // earlier rows left behind. Reordering them changes the expected values.
  struct Step {
    uint8_t layer;
    SettingId id;
    const char* value;  // null: delete
    uint8_t scope;
    const char* want;
    uint8_t usedLayer;
  } steps[] = {
      {kStgAdmin, 0x4000, "admin", 0, "admin", kStgAdmin},
      {kStgUser, 0x4000, "user", 0, "user", kStgUser},
      {kStgUser, 0x4000, nullptr, 0, "admin", kStgAdmin},  // deleted: falls through
      {kStgAdmin, 0x4000, nullptr, 0, "no signature", kStgDefaults},
      {kStgSystem, 0x4001, "system", 1, "system", kStgSystem},
      {kStgDir, 0x4001, "dir", 1, "dir", kStgDir},
      {kStgUser, 0x4001, "user", 1, "dir", kStgDir},  // scope 1 never reads the user layer
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    if (s.value) {
      ASSERT_EQ(stgPut(s.layer, kStgKindValue, s.id, s.value), 0);
    } else {
      ASSERT_EQ(stgDelete(s.layer, kStgKindValue, s.id), 0);
    }
    uint8_t used = 0;
    EXPECT_EQ(get(s.scope, s.id, &used), s.want);
    EXPECT_EQ(used, s.usedLayer);
  }
  // Three different refusals: storing with kind 0 is not found, deleting with it is absent, and a
  // layer number out of range has no layer.
  EXPECT_EQ(stgPut(kStgUser, 0, 0x4000, "x"), kStgNotFound);
  EXPECT_EQ(stgDelete(kStgUser, 0, 0x4000), kStgAbsent);
  EXPECT_EQ(stgPut(7, kStgKindValue, 0x4000, "x"), kStgNoLayer);
  // Typed accessors.
  ASSERT_TRUE(stgPutLong(0x4002, -70000));
  EXPECT_EQ(stgGetLong(0x4002), -70000);
  EXPECT_EQ(stgGetInt(0x4002), int16_t(uint16_t(uint32_t(-70000))));
  ASSERT_TRUE(stgPutChar(0x4002, 'Q'));
  EXPECT_EQ(stgGetChar(0x4002), 'Q');
  EXPECT_TRUE(stgFromUserLayer(0x4002));
  bool fromDefault = false;
  // The administrator's and user's records for 0x4000 were deleted above and the per-directory
  // layer never had one, so the built-in text is what remains.
  EXPECT_EQ(stgGetDirDefString(0x4000, &fromDefault), "no signature");
  EXPECT_TRUE(fromDefault);
}

TEST_F(StgTest, LocksComeOnlyFromTheAdministratorsLayer) {
  loadAll();
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x4000, "mine"), 0);
  ASSERT_EQ(stgPut(kStgAdmin, kStgKindValue, 0x4000, "company"), 0);
  struct Case {
    const char* lock;  // written to the administrator's layer; null none
    bool locked, mayChange, maySee;
    const char* value;
  } cases[] = {
      {nullptr, false, true, true, "mine"}, {"D", true, false, false, "company"}, {"Ifix", false, false, false, "mine"},
      {"R", false, false, true, "mine"},    {"x", false, true, true, "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock ? c.lock : "none");
    if (c.lock) {
      ASSERT_EQ(stgPut(kStgAdmin, kStgKindLock, 0x4000, c.lock), 0);
    } else {
      // Expected to return 0 although no lock has been stored yet when the first row runs.
      ASSERT_EQ(stgDelete(kStgAdmin, kStgKindLock, 0x4000), 0);
    }
    EXPECT_EQ(stgIsLocked(0x4000), c.locked);
    EXPECT_EQ(stgUserMayChange(0x4000), c.mayChange);
    EXPECT_EQ(stgUserMaySee(0x4000), c.maySee);
    EXPECT_EQ(stgGetString(0x4000, 255), c.value);
  }
  // The user layer never holds a lock record, by kind or by id.
  EXPECT_EQ(stgPut(kStgUser, kStgKindLock, 0x4001, "D"), kStgRefused);
  EXPECT_EQ(stgPut(kStgUser, kStgKindValue, stgLockId(0x4001), "D"), kStgRefused);
  // Counting the records shows that the two refused puts left nothing behind: only the value of
  // 0x4000 is there.
  EXPECT_TRUE(stgLayerEntries(kStgUser).size() == 1);
  // Reading a lock id by value still only trusts the administrator.
  ASSERT_EQ(stgPut(kStgAdmin, kStgKindLock, 0x4000, "R"), 0);
  EXPECT_EQ(get(0, stgLockId(0x4000)), "R");
  // Administrator mode answers yes to everything.
  stgSetAdminFileAvailable(true);
  // The R lock stored above is still in force, so the yes on the next line can only come from
  // administrator mode, which needs both flags set.
  stgSetAdminEditing(true);
  EXPECT_TRUE(stgUserMayChange(0x4000));

  // Scope 1: the system layer's lock counts, the per-directory one does not.
  stgSetAdminEditing(false);
  ASSERT_EQ(stgPut(kStgDir, kStgKindValue, 0x4001, "dir"), 0);
  ASSERT_EQ(stgPut(kStgDir, kStgKindLock, 0x4001, "D"), 0);
  EXPECT_FALSE(stgIsDirLocked(0x4001));
  EXPECT_EQ(stgGetDirString(0x4001, 255), "dir");
  ASSERT_EQ(stgPut(kStgSystem, kStgKindLock, 0x4001, "D"), 0);
  EXPECT_TRUE(stgIsDirLocked(0x4001));
  // Once locked, the per-directory value "dir" is passed over; the system layer holds a lock but
  // no value, and the result is empty.
  EXPECT_EQ(stgGetDirString(0x4001, 255), "");
}

TEST_F(StgTest, UserChangesAreAnnounced) {
  loadAll();
  // Group 3, item 5. The notice names the group by its first id, 0x4000 + 192 = 0x40C0, and the
  // item by a bit, 1 << 5 = 32.
  const SettingId id = SettingId(0x4000 + 3 * 64 + 5);
  ASSERT_TRUE(stgPutString(id, "a"));
  ASSERT_EQ(gNotes.size(), 1u);
  EXPECT_EQ(gNotes[0].message, kStgChangeMessage);
  EXPECT_EQ(gNotes[0].wParam, 0x4000 + 3 * 64);
  EXPECT_EQ(gNotes[0].lParam, 1u << 5);
  EXPECT_FALSE(gNotes[0].sent);
  ASSERT_TRUE(stgPutDirString(id, "b"));
  // Returns the previous setting, true. The count of one further down covers both the
  // per-directory put above and the user put below: neither is announced.
  EXPECT_EQ(stgSetNotify(false), true);
  ASSERT_TRUE(stgPutString(id, "c"));
  EXPECT_EQ(gNotes.size(), 1u);
  // Without lists nothing is stored and nothing reported.
  stgFreeLayerLists(kStgUser);
  // Needs the user lists to be freed just before; without them the put reports failure instead of
  // creating a layer.
  EXPECT_FALSE(stgPutString(id, "d"));
}

// Named settings are addressed by section and key and kept under one joined name. A missing or
// deleted key gives the default that the caller passes in.
TEST_F(StgTest, NamedSettings) {
  loadAll();
  ASSERT_EQ(stgPut(kStgAdmin, kStgKindValue, 0x4000, "x"), 0);
  ASSERT_TRUE(stgNamedPutInt("Print", "Copies", 3));
  EXPECT_EQ(stgNamedGetInt("Print", "Copies", 1), 3);
  EXPECT_EQ(stgNamedGetInt("Print", "Margin", 7), 7);
  std::string section, key;
  // The first dot separates, so a key may contain dots itself while a section may not.
  stgSplitName("Print.Head.Line", &section, &key);
  EXPECT_EQ(section, "Print");
  EXPECT_EQ(key, "Head.Line");
  stgSplitName("Alone", &section, &key);
  EXPECT_EQ(key, "");
  // The dot is added even without a key.
  EXPECT_EQ(stgJoinName("Alone", nullptr), "Alone.");
  std::string out;
  EXPECT_EQ(stgNamedGetString("Print", "Margin", nullptr, &out), 0u);
  EXPECT_EQ(stgNamedDeleteKey("Print", "Copies"), 0);
  EXPECT_EQ(stgNamedGetInt("Print", "Copies", 1), 1);
}

// Each row is checked in both directions. The row with a zero byte gives its length, as a string
// made from the bare literal would end at the zero.
TEST_F(StgTest, EscapesRoundTrip) {
  struct Case {
    std::string plain, escaped;
  } cases[] = {
      {"a\tb\"c\\d", "a\\tb\\\"c\\\\d"},
      {std::string("n\0l", 3), "n\\0l"},
      {"\a\b\n\v\f\r'", "\\a\\b\\n\\v\\f\\r\\'"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stgEscape(c.plain), c.escaped);
    EXPECT_EQ(stgUnescape(c.escaped), c.plain);
  }
  // Two cases in one: \q is no known escape, and the last backslash has nothing after it.
  EXPECT_EQ(stgUnescape("\\q\\"), "\\q\\");  // unknown escapes stay as written
}

TEST_F(StgTest, DateTextIsTheCLibrarysText) {
  // The times run from 1980 to 2096. The last does not fit a signed 32-bit number, so it fails if
  // the value is ever narrowed on the way.
  for (uint32_t t : {315532800u, 1000000000u, 1700000000u, 4000000000u}) {
    std::time_t tt = std::time_t(t);
    EXPECT_EQ(stgDateText(t), std::asctime(std::localtime(&tt))) << t;
    EXPECT_EQ(stgDateText(t).size(), 25u);
  }
}

// The refusing row has to come first: once accepted, the signature stays in the user layer and
// would hide that a refusal stores nothing. Without a message section the one box shows the
// default text.
TEST_F(StgTest, ImportAsksBeforeTheFirstEntry) {
  loadAll();
  const std::string file = "[Settings]\nSignature=Yours\\ttruly\nP_Font=D\nFo=short\n[Print]\nCopies=2\n";
  struct Case {
    int16_t answer;
    StatusCode status;
    const char* signature;
  } cases[] = {{win::IDNO, 104, "no signature"}, {win::IDYES, 0, "Yours\ttruly"}};
  for (const Case& c : cases) {
    write("IN.TXT", file);
    win::test::RecordBoxes({c.answer});
    EXPECT_EQ(stgImportText("T:\\IN.TXT"), c.status);
    ASSERT_EQ(win::test::RecordedBoxes().size(), 1u);
    EXPECT_EQ(win::test::RecordedBoxes()[0].text, "Import?");
    EXPECT_EQ(stgGetString(0x4000, 255), c.signature);
  }
  // The lock record was refused, the two-character key ignored.
  EXPECT_EQ(stgLayerEntries(kStgUser).size(), 1u);
  EXPECT_FALSE(stgIsLocked(0x4001));
  // Named keys pass through the same confirmation; this value comes from the second, accepted
  // round.
  EXPECT_EQ(stgNamedGetInt("Print", "Copies", 0), 2);
  EXPECT_TRUE(exists("IN.TXT"));
}

// A file with its own message is not confirmed a second time, so the first answer belongs to the
// message and the second, if there is one, to the deletion. Delete=1 asks, 2 deletes at once and 0
// keeps the file.
TEST_F(StgTest, MessageSectionAndDeleteModes) {
  loadAll();
  struct Case {
    int deleteMode;
    std::vector<int16_t> answers;
    size_t boxes;
    bool kept;
  } cases[] = {
      {1, {win::IDOK, win::IDYES}, 2, false},
      {1, {win::IDOK, win::IDNO}, 2, true},
      {2, {win::IDOK}, 1, false},
      {0, {win::IDOK}, 1, true},
  };
  // A null path makes stgDeleteTextFile fall back to this file. It would vanish if the import did
  // not pass on the path it had read.
  write("OMSET.TXT", "[Settings]\nSignature=own\n");  // the user's own file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleteMode);
    // Type 2 gives an OK/Cancel box, hence the scripted IDOK; the deletion box is Yes/No and needs
    // IDYES.
    write("DROP.TXT", "[Message]\nText=Read\nText=this\nText=\nCaption=From IT\nType=2\nDelete=" +
                          std::to_string(c.deleteMode) + "\n[Settings]\nSignature=IT\n");
    win::test::RecordBoxes(c.answers);
    EXPECT_EQ(stgImportText("T:\\DROP.TXT"), 0);
    const auto& boxes = win::test::RecordedBoxes();
    ASSERT_EQ(boxes.size(), c.boxes);
    EXPECT_EQ(boxes[0].text, "Read this \n");
    EXPECT_EQ(boxes[0].caption, "From IT");
    EXPECT_EQ(stgGetString(0x4000, 255), "IT");
    EXPECT_EQ(exists("DROP.TXT"), c.kept);
    EXPECT_TRUE(exists("OMSET.TXT"));  // never the user's own file
  }
}

TEST_F(StgTest, StartUpImportAlwaysAsks) {
  loadAll();
  // A dropped file that shows nothing and deletes itself without asking.
  write("OMSET.TXT", "[Message]\nType=0\nDelete=2\n[Settings]\nSignature=sneaky\n");
  // Two answers are ready but one box is expected: after the No the import stops with 104, before
  // it gets to the deletion.
  win::test::RecordBoxes({win::IDNO, win::IDNO});
  EXPECT_TRUE(stgReimportIfChanged());
  ASSERT_EQ(win::test::RecordedBoxes().size(), 1u);
  EXPECT_EQ(win::test::RecordedBoxes()[0].style & win::MB_TYPEMASK, win::MB_YESNO);
  EXPECT_EQ(stgGetString(0x4000, 255), "no signature");
  EXPECT_TRUE(exists("OMSET.TXT"));
  // The same file again: its time is known, nothing happens.
  win::test::RecordBoxes({});
  // False shows that the time was recorded even though the user had refused the file.
  EXPECT_FALSE(stgReimportIfChanged());
  EXPECT_TRUE(win::test::RecordedBoxes().empty());

  // A changed file, accepted: imported, and asked before it is deleted.
  stgDelete(kStgUser, kStgKindValue, kStgImportTime);
  win::test::RecordBoxes({win::IDYES, win::IDYES});
  EXPECT_TRUE(stgReimportIfChanged());
  EXPECT_EQ(win::test::RecordedBoxes().size(), 2u);
  EXPECT_EQ(stgGetString(0x4000, 255), "sneaky");
  EXPECT_FALSE(exists("OMSET.TXT"));
}

// Covers what is left out: the deleted 0x4002, 0x4003 for want of a name, and a value that cannot
// be printed. Everything else must come back unchanged.
TEST_F(StgTest, ExportThenImportToLayer) {
  loadAll();
  ASSERT_EQ(stgPut(kStgDir, kStgKindValue, 0x4000, "a\tb\"c\\"), 0);
  ASSERT_EQ(stgPut(kStgDir, kStgKindLock, 0x4001, "R"), 0);
  ASSERT_EQ(stgPut(kStgDir, kStgKindValue, 0x4002, "gone"), 0);
  ASSERT_EQ(stgDelete(kStgDir, kStgKindValue, 0x4002), 0);
  ASSERT_EQ(stgPut(kStgDir, kStgKindValue, 0x4003, "nameless"), 0);
  ASSERT_TRUE(stgDirNamedPutString("Print", "Copies", "2"));
  ASSERT_TRUE(stgDirNamedPutString("View", "Bytes", "\x81"));  // not printable: left out
  ASSERT_EQ(stgExportText("T:\\OUT.TXT", 0, true, true), 0);
  // The numbered part ends with an empty line and each header begins with a newline, so two empty
  // lines stand before [Print].
  EXPECT_EQ(read("OUT.TXT"), "\n[Settings]\nSignature=a\\tb\\\"c\\\\\nP_Font=R\n\n\n[Print]\nCopies=2\n");
  // Starts both layers afresh, so that the values read below come from the file.
  for (uint8_t l : {kStgDir, kStgSystem}) stgNewLayerLists(l);
  win::test::RecordBoxes({});
  ASSERT_EQ(stgImportTextToLayer("T:\\OUT.TXT", kStgSystem), 0);
  EXPECT_TRUE(win::test::RecordedBoxes().empty());
  std::string v;
  // The import was given kStgSystem, but numbered settings and locks arrive in kStgDir; only the
  // named ones go to the layer asked for.
  ASSERT_EQ(stgGet(kStgDir, kStgKindValue, 0x4000, &v, nullptr), 0);
  EXPECT_EQ(v, "a\tb\"c\\");
  ASSERT_EQ(stgGet(kStgDir, kStgKindLock, 0x4001, &v, nullptr), 0);
  EXPECT_EQ(v, "R");
  ASSERT_EQ(stgLayerNamedEntries(kStgSystem).size(), 1u);
  EXPECT_EQ(stgLayerNamedEntries(kStgSystem)[0].name, "Print.Copies");
}

void layerPath(uint8_t layer, const char*, char* out, size_t size) {
  std::snprintf(out, size, "T:\\LAYER%u.DB", unsigned(layer));
}
// Read relative to the working directory. A missing fixture gives an empty vector, so the
// comparison fails instead of being skipped.
std::vector<uint8_t> fixture(const char* name) {
  std::ifstream in(std::string("fixtures/") + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Checks the stored bytes themselves, not just a save followed by a load, which would still pass
// if both sides changed the format together.
TEST_F(StgTest, LayerFileRecordsAndBlobs) {
  ASSERT_EQ(tdbInit(), 0);
  stgSetLayerPathSource(layerPath);
  loadAll();
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x40C5, "12"), 0);
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x4000, "Yours"), 0);
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x4001, "gone"), 0);
  ASSERT_EQ(stgDelete(kStgUser, kStgKindValue, 0x4001), 0);
  ASSERT_TRUE(stgNamedPutString("View", "Zoom", "150"));
  ASSERT_TRUE(stgNamedPutInt("Print", "Copies", 2));
  ASSERT_EQ(stgCreateLayerFile(kStgUser, nullptr, "Default"), 0);
  ASSERT_EQ(stgSaveLayerFile(kStgUser, nullptr, "Default"), 0);

  // The file as the tiny database sees it.
  TdbFile file = nullptr;
  uint32_t root = 0;
  // Length-prefixed path: 0x0c is 12 characters. The user layer has number 2, so layerPath names
  // this file.
  uint8_t path[] = "\x0cT:\\LAYER2.DB";
  ASSERT_EQ(tdbOpenFile(&file, &root, path, kTdbModeRead, 0, 0, 0), 0);
  TdbTable table = nullptr;
  ASSERT_EQ(tdbOpenTable(file, root, &table, 0), 0);
  uint32_t count = 0;
  ASSERT_EQ(tdbGetRecordCount(file, table, &count), 0);
  EXPECT_EQ(count, 6u);
  const char* blobs[] = {nullptr, "profiles.bin", "ids.bin", "values.bin", "keys.bin", "keyvalues.bin"};
  for (uint32_t r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    uint8_t rec[4] = {};
    uint16_t len = 0;
    ASSERT_EQ(tdbReadRecord(file, table, r, 4, &len, rec), 0);
    ASSERT_EQ(len, 4);
    // Records hold little-endian numbers. Record 0 is the format mark, 1 for a file that can be
    // read; records 1 to 5 give the numbers of the five blobs.
    const uint32_t v = uint32_t(rec[0]) | (uint32_t(rec[1]) << 8) | (uint32_t(rec[2]) << 16) | (uint32_t(rec[3]) << 24);
    if (r == 0) {
      EXPECT_EQ(v, 1u);
      continue;
    }
    std::vector<uint8_t> got(4096);
    uint16_t n = 0;
    ASSERT_EQ(tdbReadBlobInto(file, v, uint16_t(got.size()), &n, got.data()), 0);
    // Cut to the length actually read; otherwise the zeros of the 4096-byte buffer would spoil the
    // comparison.
    got.resize(n);
    EXPECT_EQ(got, fixture(blobs[r]));
  }
  tdbCloseTable(file, table);
  tdbCloseFile(file);

  // Read back into an empty layer.
  stgFreeLayerLists(kStgUser);
  ASSERT_EQ(stgLoadLayerFile(kStgUser, nullptr, "Default"), 0);
  EXPECT_EQ(stgGetString(0x4000, 255), "Yours");
  EXPECT_EQ(stgNamedGetInt("Print", "Copies", 0), 2);
  // Three, not two: the deleted 0x4001 is saved and loaded as a record too, although it no longer
  // gives a value.
  EXPECT_EQ(stgLayerEntries(kStgUser).size(), 3u);

  // Profiles of an administrator file: a new one gets four new records.
  stgSetAdminFileAvailable(true);
  ASSERT_EQ(stgCreateLayerFile(kStgAdmin, nullptr, "Default"), 0);
  uint32_t first = 0;
  // Looking up an unknown profile without the create flag gives 1320. With it, the new profile
  // starts at record 6, right after the format mark and the five records of a new file.
  EXPECT_EQ(stgFindProfileRecord(kStgAdmin, nullptr, "Sales", false, &first), 1320);
  ASSERT_EQ(stgFindProfileRecord(kStgAdmin, nullptr, "Sales", true, &first), 0);
  EXPECT_EQ(first, 6u);
  ASSERT_EQ(stgPut(kStgAdmin, kStgKindLock, 0x4000, "D"), 0);
  ASSERT_EQ(stgSaveLayerFile(kStgAdmin, nullptr, "Sales"), 0);
  stgFreeLayerLists(kStgAdmin);
  ASSERT_EQ(stgLoadLayerFile(kStgAdmin, nullptr, "Sales"), 0);
  EXPECT_TRUE(stgIsLocked(0x4000));
  stgSetLayerPathSource(nullptr);
  tdbTerm();
}

// Numbered and named settings share a file but can be saved and loaded separately. The test
// changes both each time and checks that only the requested kind moves.
TEST_F(StgTest, OneKindOfListAtATime) {
  ASSERT_EQ(tdbInit(), 0);
  stgSetLayerPathSource(layerPath);
  loadAll();
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x4000, "first"), 0);
  ASSERT_TRUE(stgNamedPutString("View", "Zoom", "150"));
  ASSERT_EQ(stgCreateLayerFile(kStgUser, nullptr, "Default"), 0);
  ASSERT_EQ(stgSaveLayerFile(kStgUser, nullptr, "Default"), 0);
  // Saving the numbered lists alone leaves the named ones of the file as they were.
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x4000, "second"), 0);
  ASSERT_TRUE(stgNamedPutString("View", "Zoom", "200"));
  // Saves "second" but not the zoom of 200, so the full load below brings back 150.
  ASSERT_EQ(stgSaveLayer(kStgUser, kStgKindNumbered, ""), 0);
  stgFreeLayerLists(kStgUser);
  ASSERT_EQ(stgLoadLayerFile(kStgUser, nullptr, "Default"), 0);
  EXPECT_EQ(stgGetString(0x4000, 255), "second");
  std::string zoom;
  stgNamedGetString("View", "Zoom", nullptr, &zoom);
  EXPECT_EQ(zoom, "150");
  // Loading the named lists alone keeps the numbered ones in memory.
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x4000, "unsaved"), 0);
  ASSERT_TRUE(stgNamedPutString("View", "Zoom", "300"));
  // Replaces the zoom of 300 by the file's 150, while "unsaved" stays because the numbered lists
  // are not reloaded.
  ASSERT_EQ(stgLoadLayer(kStgUser, kStgKindNamed, ""), 0);
  EXPECT_EQ(stgGetString(0x4000, 255), "unsaved");
  stgNamedGetString("View", "Zoom", nullptr, &zoom);
  EXPECT_EQ(zoom, "150");
  EXPECT_EQ(stgLoadLayer(kStgUser, 2, ""), kStgBadKind);
  EXPECT_EQ(stgSaveLayer(kStgUser, 2, ""), kStgBadKind);
  stgSetLayerPathSource(nullptr);
  tdbTerm();
}

TEST_F(StgTest, LengthPrefixedAccessors) {
  loadAll();
  // One length byte and up to 255 characters, the longest text this form can hold.
  uint8_t p[256];
  bool fromDefault = false;
  stgGetDirDefPString(0x4000, p, &fromDefault);  // nothing in layer 5: the built-in default
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), p[0]), "no signature");
  EXPECT_TRUE(fromDefault);
  const uint8_t mine[] = "\x04mine";
  ASSERT_TRUE(stgPutPString(0x4003, mine));
  stgGetPString(0x4003, p);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), p[0]), "mine");
  const uint8_t value[] = "\x05-1234";
  ASSERT_TRUE(stgPutDirPString(0x4003, value));
  stgGetDirPString(0x4003, p);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), p[0]), "-1234");
  // The same stored text "-1234" is read as a long and as an int; the accessors convert when
  // reading.
  EXPECT_EQ(stgGetDirLongB(0x4003), -1234);
  EXPECT_EQ(stgGetDirDefIntL(0x4003, &fromDefault), -1234);
  EXPECT_FALSE(fromDefault);
  ASSERT_TRUE(stgPutDirChar(0x4003, 'Z'));
  EXPECT_EQ(stgGetDirDefChar(0x4003, &fromDefault), 'Z');
}

// Two kinds of damage are told apart. A file that is no database loads as an empty layer with
// status 0, while a proper one with an unknown format mark is refused.
TEST_F(StgTest, DamagedLayerFiles) {
  ASSERT_EQ(tdbInit(), 0);
  stgSetLayerPathSource(layerPath);
  write("LAYER2.DB", "not a database at all");
  EXPECT_EQ(stgLoadLayerFile(kStgUser, nullptr, "Default"), 0);  // unreadable: empty lists
  EXPECT_TRUE(stgLayerLoaded(kStgUser));
  EXPECT_TRUE(stgLayerEntries(kStgUser).empty());
  // A format mark other than 1 is refused.
  std::filesystem::remove(gTmp + "/LAYER2.DB");
  ASSERT_EQ(stgCreateLayerFile(kStgUser, nullptr, "Default"), 0);
  {
    TdbFile file = nullptr;
    uint32_t root = 0;
    uint8_t path[] = "\x0cT:\\LAYER2.DB";
    ASSERT_EQ(tdbOpenFile(&file, &root, path, kTdbModeReadWrite, 0, 0, 0), 0);
    TdbTable table = nullptr;
    ASSERT_EQ(tdbOpenTable(file, root, &table, 0), 0);
    // Little-endian 2 in record 0, where a new file has 1. Saving must refuse it too, or it would
    // write into a file of a format it does not know.
    uint8_t two[4] = {2, 0, 0, 0};
    ASSERT_EQ(tdbReplaceRecord(file, table, 0, two, 4), 0);
    tdbCloseTable(file, table);
    tdbCloseFile(file);
  }
  EXPECT_EQ(stgLoadLayerFile(kStgUser, nullptr, "Default"), 1333);
  EXPECT_EQ(stgSaveLayerFile(kStgUser, nullptr, "Default"), 1333);
  stgSetLayerPathSource(nullptr);
  tdbTerm();
}

// The file is read before any question, so a missing one ends with a status and no box. The
// start-up check returns false for it.
TEST_F(StgTest, MissingImportFileIsAStatus) {
  loadAll();
  win::test::RecordBoxes({});
  EXPECT_NE(stgImportText("T:\\NONE.TXT"), 0);
  EXPECT_FALSE(stgReimportIfChanged());
  EXPECT_TRUE(win::test::RecordedBoxes().empty());
}

// ---- life cycle, profiles and layer operations ------------------------------------------------

void productPath(uint16_t file, char* out, size_t size) {
  std::snprintf(out, size, file == 18 ? "T:\\PRODUCT.18" : "T:\\PROFILES.TXT");
}
int gBusy = 0;
// Fails gBusy times with 1169 and then really opens the file, so a test can say how many attempts
// meet a busy file.
StatusCode busyOpener(TdbFile* file, uint32_t* root, const uint8_t* path, uint8_t mode) {
  if (gBusy > 0) {
    --gBusy;
    return 1169;
  }
  return tdbOpenFile(file, root, path, mode, 0, 0, 0);
}

// Adds the database, the product files and the busy opener, which the tests of start-up, saving
// and profiles need.
class StgLife : public StgTest {
 protected:
  void SetUp() override {
    StgTest::SetUp();
    ASSERT_EQ(tdbInit(), 0);
    // 16482 is 0x4062, that is group 1, kind 2, item 2: the default text of setting 0x4042.
    gTable[16482] = "Default";
    gTable[292] = "Administrator file busy";
    gTable[293] = "Settings file busy";
    stgSetLayerPathSource(layerPath);
    stgSetProductPathSource(productPath);
    stgSetLayerOpener(busyOpener);
    gBusy = 0;
  }
  void TearDown() override {
    // Must come first: shutting down saves the loaded layers and so still needs the path sources,
    // the opener and the database that are taken away below.
    stgTerm();
    for (uint8_t l : {kStgDir, kStgSystem}) stgFreeLayerLists(l);
    stgSetLayerPathSource(nullptr);
    stgSetProductPathSource(nullptr);
    stgSetLayerOpener(nullptr);
    tdbTerm();
    StgTest::TearDown();
  }
};

TEST_F(StgLife, StartUpLoadsAndShutDownSaves) {
  EXPECT_EQ(stgInit(), kStgNoProductFile);  // product file 18 missing
  write("PRODUCT.18", "x");

  // An administrator file with a profile "Sales" that locks setting 0x4001.
  stgSetAdminFileAvailable(true);
  loadAll();
  ASSERT_EQ(stgPut(kStgAdmin, kStgKindLock, 0x4001, "D"), 0);
  ASSERT_EQ(stgSaveLayerFile(kStgAdmin, nullptr, "Sales"), 0);
  // A user file naming that profile.
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, kStgProfile, "Sales"), 0);
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x4000, "Yours"), 0);
  ASSERT_EQ(stgPut(kStgUser, kStgKindValue, 0x40C3, "1"), 0);
  ASSERT_EQ(stgSaveLayerFile(kStgUser, nullptr, ""), 0);
  // Empties the memory and, on the next line, clears the flag, so that everything checked after
  // stgInit has been read from the files.
  for (uint8_t l : {kStgUser, kStgAdmin}) stgFreeLayerLists(l);
  stgSetAdminFileAvailable(false);

  ASSERT_EQ(stgInit(), 0);
  EXPECT_TRUE(stgAdminFileAvailable());  // the file opens for update
  EXPECT_EQ(stgGetString(0x4000, 255), "Yours");
  EXPECT_TRUE(stgIsLocked(0x4001));
  EXPECT_TRUE(stgCachedFlag());
  EXPECT_FALSE(stgNumberedDirty());

  ASSERT_TRUE(stgPutString(0x4002, "Blue"));
  // Shutting down is the only save here; "Blue" can be back after the second stgInit only if
  // stgTerm wrote it.
  ASSERT_EQ(stgTerm(), 0);
  EXPECT_FALSE(stgLayerLoaded(kStgUser));
  EXPECT_FALSE(stgLayerLoaded(kStgAdmin));
  ASSERT_EQ(stgInit(), 0);
  EXPECT_EQ(stgGetString(0x4002, 255), "Blue");

  // A profile the administrator file does not know falls back to the default.
  ASSERT_TRUE(stgPutString(kStgProfile, "Nobody"));
  ASSERT_EQ(stgTerm(), 0);
  ASSERT_EQ(stgInit(), 0);
  // The lock exists only in the profile "Sales", so its absence shows that another profile was
  // loaded.
  EXPECT_FALSE(stgIsLocked(0x4001));
}

TEST_F(StgLife, ChangedUserFileAndBusyFiles) {
  write("PRODUCT.18", "x");
  ASSERT_EQ(stgInit(), 0);  // creates the user file
  ASSERT_TRUE(std::filesystem::exists(gTmp + "/LAYER2.DB"));
  ASSERT_TRUE(stgPutString(0x4000, "Mine"));
  ASSERT_EQ(stgSaveUserLayer(), 0);

  // Another session rewrote the file: its settings win and the save stops.
  ASSERT_TRUE(stgPutString(0x4000, "Lost"));
  // The time is moved back, not forward: any difference from the remembered time counts as a
  // change, not just a newer file.
  std::filesystem::last_write_time(gTmp + "/LAYER2.DB",
                                   std::filesystem::last_write_time(gTmp + "/LAYER2.DB") - std::chrono::hours(1));
  EXPECT_EQ(stgSaveUserLayer(), kStgNotFound);
  EXPECT_EQ(stgGetString(0x4000, 255), "Mine");
  ASSERT_TRUE(stgPutString(0x4000, "Kept"));
  EXPECT_EQ(stgSaveUserLayer(), 0);  // the time is known again

  // Each failed attempt brings one box. With busy 3 the retry fails again and the cancel ends it
  // after two boxes, before a third attempt.
  struct Case {
    int busy;
    std::vector<int16_t> answers;
    StatusCode status;
    size_t boxes;
  } cases[] = {
      {1, {win::IDRETRY}, 0, 1},
      {3, {win::IDRETRY, win::IDCANCEL}, kStgCancelled, 2},
      {1, {win::IDCANCEL}, kStgCancelled, 1},
  };
  for (const Case& c : cases) {
    gBusy = c.busy;
    win::test::RecordBoxes(c.answers);
    EXPECT_EQ(stgSaveLayerFile(kStgUser, nullptr, ""), c.status);
    ASSERT_EQ(win::test::RecordedBoxes().size(), c.boxes);
    EXPECT_EQ(win::test::RecordedBoxes()[0].text, "Settings file busy");
    EXPECT_EQ(win::test::RecordedBoxes()[0].style, win::MB_TASKMODAL | win::MB_ICONQUESTION | win::MB_RETRYCANCEL);
  }
  gBusy = 0;
}

TEST_F(StgLife, ProfilesByDirectory) {
  std::filesystem::create_directory(gTmp + "/SALES");
  write("PROFILES.TXT",
        "a,Sales,T:\\SALES\r\n"
        "b,,T:\\EMPTY\\\n"
        "c,Empty,T:\\EMPTY\\\n"
        ",Nameless,T:\\X\\\n"
        "d,Other,T:\\OTHER\\\n");
  struct Case {
    const char* dir;
    const char* profile;
  } cases[] = {
      {"T:\\SALES\\", "Sales"}, {"t:\\sales\\", "Sales"}, {"T:\\EMPTY\\", "Empty"},
      {"T:\\X\\", "Default"},   {"T:\\NONE\\", "Default"},
  };
  for (const Case& c : cases) {
    std::string p;
    stgDirProfile(&p, c.dir);
    EXPECT_EQ(p, c.profile) << c.dir;
  }

  // Validation against the administrator file's profile list.
  stgSetAdminFileAvailable(true);
  loadAll();
  ASSERT_EQ(stgSaveLayerFile(kStgAdmin, nullptr, "Sales"), 0);
  struct Valid {
    const char* name;
    StatusCode status;
    const char* after;
  } valid[] = {{"Default", 0, "Default"}, {"Sales", 0, "Sales"}, {"Other", kStgUnknownProfile, "Default"}};
  for (const Valid& v : valid) {
    // Validation works on the caller's string and replaces an unknown name by "Default", so each
    // row gets its own copy. "Other" stands in the text file but not in the administrator file,
    // which is what counts here.
    std::string n = v.name;
    EXPECT_EQ(stgValidateProfile(&n), v.status) << v.name;
    EXPECT_EQ(n, v.after);
  }

  // The per-directory layer names its own profile.
  char path[260];
  EXPECT_EQ(stgGetFileInfo(kStgDir, "T:\\NONE\\", path, sizeof path), kStgNoDirectory);
  EXPECT_EQ(stgGetFileInfo(kStgDefaults, nullptr, path, sizeof path), kStgNoLayer);
  EXPECT_EQ(stgLoadDirLayer("T:\\NONE\\"), kStgNotFound);
  // The layer names its profile in its own settings, and stgLoadDirProfile gets it back from the
  // saved file.
  ASSERT_EQ(stgPut(kStgDir, kStgKindValue, kStgProfile, "Sales"), 0);
  ASSERT_EQ(stgSaveLayerFile(kStgDir, "T:\\SALES\\", ""), 0);
  std::string p;
  EXPECT_EQ(stgLoadDirProfile("T:\\SALES\\", &p), 0);
  EXPECT_EQ(p, "Sales");
}

TEST_F(StgLife, LayerOperations) {
  write("PRODUCT.18", "x");
  ASSERT_EQ(stgInit(), 0);
  ASSERT_TRUE(stgPutString(0x4000, "User"));
  ASSERT_TRUE(stgPutString(0x4001, "gone"));
  ASSERT_TRUE(stgDeleteSetting(0x4001));
  ASSERT_TRUE(stgPutString(0x4045, "5"));
  ASSERT_TRUE(stgNamedPutString("View", "Zoom", "150"));

  stgCopyUserToDir();  // deleted settings stay behind
  const std::vector<StgEntry> dir = stgLayerEntries(kStgDir);
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0].id, 0x4000);
  EXPECT_EQ(dir[1].id, 0x4045);
  ASSERT_EQ(stgLayerNamedEntries(kStgDir).size(), 1u);

  stgMoveDirToSystem();
  // A move leaves its source unloaded, while the copy further down keeps both layers; the checks
  // after each call tell the two apart.
  EXPECT_FALSE(stgLayerLoaded(kStgDir));
  EXPECT_EQ(stgLayerEntries(kStgSystem).size(), 2u);
  stgMoveSystemToDir();
  EXPECT_FALSE(stgLayerLoaded(kStgSystem));
  stgCopyDirToSystem();
  EXPECT_EQ(stgLayerEntries(kStgSystem).size(), 2u);
  EXPECT_EQ(stgLayerEntries(kStgDir).size(), 2u);

  // Promotion: group 0 changes (0x4001 returns, 0x4000 differs); group 1 does not.
  ASSERT_EQ(stgPut(kStgDir, kStgKindValue, 0x4000, "Dir"), 0);
  ASSERT_EQ(stgPut(kStgDir, kStgKindValue, 0x4002, "New"), 0);
  gNotes.clear();
  ASSERT_EQ(stgPromoteDirToUser(), 0);
  EXPECT_FALSE(stgLayerLoaded(kStgDir));
  EXPECT_EQ(stgGetString(0x4000, 255), "Dir");
  EXPECT_EQ(stgGetString(0x4002, 255), "New");
  EXPECT_FALSE(stgNumberedDirty());  // saved
  ASSERT_EQ(gNotes.size(), 1u);
  EXPECT_EQ(gNotes[0].message, kStgChangeMessage);
  EXPECT_EQ(gNotes[0].wParam, 0x4000);
  // One bit for each changed item of group 0: 1 for 0x4000, 2 for 0x4001 and 4 for 0x4002 make 7.
  // 0x4045 has the same value in both layers, so group 1 sends nothing.
  EXPECT_EQ(gNotes[0].lParam, 7u);  // items 0, 1 and 2
  EXPECT_TRUE(gNotes[0].sent);
  stgFreeDirAndSystem();
  EXPECT_FALSE(stgLayerLoaded(kStgSystem));
  stgNewDirAndSystemLists();
  EXPECT_TRUE(stgLayerLoaded(kStgDir));
}

}  // namespace


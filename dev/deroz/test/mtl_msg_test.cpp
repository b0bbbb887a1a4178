// Open messages of the store layer as DEROZ and the packer reach them: the
// attribute list of a message handle, its tag and the packer's operations.
#if __has_include("ms.h")
#include "../../msfil/test/msf_test_util.h"
#include "ms.h"
#include "mtl_test_util.h"
#include "mtlpack.h"

namespace {

class MtlStoreMessages : public MtlValues {
 protected:
  void SetUp() override {
    MtlValues::SetUp();
    mtlUseStoreMessages();
    msg = new MsgBlock;
  }
  void TearDown() override {
    for (MsgAttrEntry& e : msg->attrs) valFree(&e.value);
    delete msg;
    mtlSetMsgAccess(nullptr);
    mtlSetMessageOps(nullptr);
    mtlSetRunningCharsetSource(nullptr);
    MtlValues::TearDown();
  }
  void add(uint16_t attr, const AttrValue& v) {
    MsgAttrEntry e;
    e.attr = attr;
    e.value = v;
    msg->attrs.push_back(e);
  }
  MsgHandle msg = nullptr;
};

TEST_F(MtlStoreMessages, AttributesOfAMessageHandle) {
  add(3, textValue("Subject"));
  add(kMtlAttrCharsetTag, textValue("IBMPC850"));
  AttrValue v;
  ASSERT_EQ(mtlGetMessageAttr(msg, 3, &v), 0);
  EXPECT_EQ(bytesOf(v), "Subject");
  EXPECT_EQ(mtlGetMessageAttr(msg, 4, &v), kMtlNotFound);
  uint16_t set = 0;
  int16_t index = -1;
  ASSERT_EQ(mtlGetCharsetTag(msg, &set, &index), 0);
  EXPECT_EQ(set, 850);
  EXPECT_EQ(index, 1);

  // Replacing keeps the place in the list; a new attribute is appended.
  MtlAttrEntry e;
  e.attr = 3;
  e.changed = 1;
  e.value = textValue("Other");
  ASSERT_EQ(mtlPutMessageAttr(msg, e), 0);
  e.attr = 4;
  e.value = textValue("new");
  ASSERT_EQ(mtlPutMessageAttr(msg, e), 0);
  ASSERT_EQ(msg->attrs.size(), 3u);
  EXPECT_EQ(bytesOf(msg->attrs[0].value), "Other");
  EXPECT_EQ(msg->attrs[0].changed, 1);
  EXPECT_EQ(msg->attrs[2].attr, 4);
  EXPECT_EQ(msg->flags & kMsgChanged, 0);
}

TEST_F(MtlStoreMessages, RetagAfterReadingLeavesTheMessageUnchanged) {
  struct Case {
    const char* tag;  // null: none
    uint16_t running;
    const char* after;  // null: still none
  } cases[] = {
      {nullptr, 437, "IBMPC"},  // no tag reads as 437
      {"IBMPC850", 850, "IBMPC850"},
      {nullptr, 1252, nullptr},  // a running set without a tag: nothing done
  };
  for (const Case& c : cases) {
    for (MsgAttrEntry& a : msg->attrs) valFree(&a.value);
    msg->attrs.clear();
    msg->flags = 0;
    add(3, textValue("plain"));
    if (c.tag) add(kMtlAttrCharsetTag, textValue(c.tag));
    static uint16_t running;
    running = c.running;
    mtlSetRunningCharsetSource([] { return running; });
    ASSERT_EQ(mtlRetagToRunning(msg), 0);
    AttrValue tag;
    StatusCode st = mtlGetMessageAttr(msg, kMtlAttrCharsetTag, &tag);
    if (c.after) {
      ASSERT_EQ(st, 0);
      EXPECT_EQ(bytesOf(tag), c.after);
    } else {
      EXPECT_EQ(st, kMtlNotFound);
    }
    EXPECT_EQ(bytesOf(msg->attrs[0].value), "plain");
    EXPECT_EQ(msg->flags & kMsgChanged, 0);
    for (const MsgAttrEntry& a : msg->attrs) EXPECT_EQ(a.changed, 0);
  }
}

TEST_F(MtlStoreMessages, ThePackerReadsTheMessage) {
  AttrValue mode;
  valSetLong(&mode, 1);
  add(kMtlAttrCharsetMode, mode);
  bool isDefault = false;
  ASSERT_EQ(mtlIsDefaultValue(msg, kMtlAttrCharsetMode, &isDefault, 0), 0);
  EXPECT_TRUE(isDefault);
  msg->attrs[0].value.payload[0] = 2;
  ASSERT_EQ(mtlIsDefaultValue(msg, kMtlAttrCharsetMode, &isDefault, 0), 0);
  EXPECT_FALSE(isDefault);
}

// The same over the file store: a new message, its attributes as lines,
// its embedded objects and attachments through the packer's operations,
// and its tag after it is read back.
class MtlFileStoreMessages : public MsfDrive {
 protected:
  void SetUp() override {
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    msfSetReadConverter([](MsgBlock* m) { return mtlRetagToRunning(m); });
    mtlUseStoreMessages();
    MsHooks hooks = *msHooks();
    hooks.setDefaultTag = [](MsgHandle m) { return mtlSetDefaultTag(m); };
    msSetHooks(&hooks);
    mtlSetRunningCharsetSource([]() -> uint16_t { return 850; });
    ASSERT_EQ(msInit(0, 0), 0);
  }
  void TearDown() override {
    msTerm();
    msSetHooks(nullptr);
    msfSetReadConverter(nullptr);
    mtlSetMsgAccess(nullptr);
    mtlSetMessageOps(nullptr);
    mtlSetRunningCharsetSource(nullptr);
    MsfDrive::TearDown();
  }
};

TEST_F(MtlFileStoreMessages, NewMessageThroughDeroz) {
  FolderId folder = 0;
  ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &folder), 0);
  MsgHandle m = nullptr;
  MsgId id;
  ASSERT_EQ(msgCreate(FolderRef{folder, 0}, &m, &id), 0);
  AttrValue subject = textValue("Hello there");
  ASSERT_EQ(msgSet(m, 3, &subject), 0);
  AttrValue raw;
  ASSERT_EQ(mtlGetMessageAttr(m, 3, &raw), 0);
  EXPECT_EQ(bytesOf(raw), "Hello there");

  // New messages carry the running set's tag.
  uint16_t set = 0;
  int16_t index = -1;
  ASSERT_EQ(mtlGetCharsetTag(m, &set, &index), 0);
  EXPECT_EQ(set, 850);
  // Its attributes as lines, and the packer's view of its attachments.
  MemStream lines;
  MtlStream s = lines.stream();
  PStrByte name[256] = {7, 'S', 'u', 'b', 'j', 'e', 'c', 't'};
  ASSERT_EQ(mtlPutAttribute(m, &s, 3, name, true, false, false), 0);
  EXPECT_EQ(lines.text(), "Subject: Hello there\r\n");
  bool has = true;
  EXPECT_EQ(mtlHasPackedAttachment(m, &has), 0);
  EXPECT_FALSE(has);

  // Released and read again: its texts are in the running set already.
  MsgId kept = id;
  ASSERT_EQ(msgRelease(m, &kept), 0);
  MsgHandle again = nullptr;
  ASSERT_EQ(msgGetHandle(&again, kept, FolderRef{folder, 0}), 0);
  AttrValue got;
  ASSERT_EQ(msgGet(again, 3, &got), 0);
  EXPECT_EQ(bytesOf(got), "Hello there");
  ASSERT_EQ(mtlGetCharsetTag(again, &set, &index), 0);
  EXPECT_EQ(set, 850);
  EXPECT_EQ(again->flags & kMsgChanged, 0);
  EXPECT_EQ(msgRelease(again, &kept), 0);
}

}  // namespace

#endif

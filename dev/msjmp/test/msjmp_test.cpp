// Store dispatch: the lock, routing by kind, the cached kind.
#include "msjmp.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

// Calls reaching each store, by kind and slot.
std::array<std::array<int, kStoreOpCount + 1>, 4> gCalls{};

template <typename F>
struct Stub;
template <typename... A>
struct Stub<StatusCode (*)(A...)> {
  template <int Kind, int Slot>
  static StatusCode fn(A...) {
    ++gCalls[Kind][Slot];
    return static_cast<StatusCode>(1000 + Kind);
  }
};

// Every operation: its slot, its table entry, and one call through the dispatch.
#define MSJ_OPS(X)                                                                   \
  X(1, Init, msjInit(0, 0))                                                          \
  X(2, Term, msjTerm())                                                              \
  X(3, GetStoreInfo, msjGetStoreInfo(&info))                                         \
  X(4, GetChangeStamp, msjGetChangeStamp(&u32))                                      \
  X(5, GetSummaryById, msjGetSummaryById(nullptr, id, &summary))                     \
  X(6, OpenOrder, msjOpenOrder(&order, nullptr, 0, 1, &list))                        \
  X(7, CloseOrder, msjCloseOrder(nullptr))                                           \
  X(8, GetSummaryByIndex, msjGetSummaryByIndex(nullptr, nullptr, 0, &summary))       \
  X(9, GetMessageIndex, msjGetMessageIndex(&u32, id, nullptr, nullptr))              \
  X(10, GetMessageIdList, msjGetMessageIdList(nullptr, &list))                       \
  X(11, GetLastMessage, msjGetLastMessage(nullptr, &id, &u32))                       \
  X(12, ReorderMessage, msjReorderMessage(nullptr))                                  \
  X(13, IsSummaryAttribute, msjIsSummaryAttribute(3, ref, &flag))                    \
  X(14, CompareMsgIds, msjCompareMsgIds(id, id, &flag))                              \
  X(15, GetFolderInfo, msjGetFolderInfo(ref, &finfo))                                \
  X(16, ListFolders, msjListFolders(&list, 0))                                       \
  X(17, Reserved1, msjReserved1(name))                                               \
  X(18, CreateFolder, msjCreateFolder(name, &finfo, &folder))                        \
  X(19, DeleteFolder, msjDeleteFolder(nullptr))                                      \
  X(20, EmptyFolder, msjEmptyFolder(nullptr))                                        \
  X(21, RenameFolder, msjRenameFolder(ref, name))                                    \
  X(22, GetFolderName, msjGetFolderName(ref, buf))                                   \
  X(23, GetFolderType, msjGetFolderType(ref, &u32))                                  \
  X(24, OpenFolder, msjOpenFolder(&folder, ref))                                     \
  X(25, CloseFolder, msjCloseFolder(nullptr))                                        \
  X(26, FindFolderByName, msjFindFolderByName(name, &ref))                           \
  X(27, Reserved2, msjReserved2())                                                   \
  X(28, Reserved3, msjReserved3())                                                   \
  X(29, MoveMessage, msjMoveMessage(nullptr, ref, &id))                              \
  X(30, MoveMessageById, msjMoveMessageById(ref, id, ref, &id))                      \
  X(31, CopyMessage, msjCopyMessage(nullptr, ref, &id))                              \
  X(32, DeleteMessage, msjDeleteMessage(ref, id))                                    \
  X(33, ValidateMessage, msjValidateMessage(nullptr, id))                            \
  X(34, NewMessageId, msjNewMessageId(ref, &id, 0))                                  \
  X(35, FillFromSummary, msjFillFromSummary(ref, id, 3, &value))                     \
  X(36, ReadMessageHeader, msjReadMessageHeader(nullptr))                            \
  X(37, ReadMessage, msjReadMessage(nullptr))                                        \
  X(38, WriteMessage, msjWriteMessage(nullptr))                                      \
  X(39, InitMessage, msjInitMessage(nullptr))                                        \
  X(40, FreeMessage, msjFreeMessage(nullptr))                                        \
  X(41, MsgIdToText, msjMsgIdToText(&id, text, sizeof text))                         \
  X(42, TextToMsgId, msjTextToMsgId("FF", &id))                                      \
  X(43, GetAttachmentTime, msjGetAttachmentTime(nullptr, name, &when))               \
  X(44, SaveAttachmentByName, msjSaveAttachmentByName(nullptr, name, "x"))           \
  X(45, SaveAttachment, msjSaveAttachment(nullptr, 0, "x"))                          \
  X(46, GetAttachmentSize, msjGetAttachmentSize(nullptr, name, &u32))                \
  X(47, AttachmentExists, msjAttachmentExists(nullptr, name, &flag))                 \
  X(48, HasAttachments, msjHasAttachments(nullptr, &flag))                           \
  X(49, ReadAttachment, msjReadAttachment(nullptr, name, nullptr, 0, &ainfo))        \
  X(50, WriteAttachment, msjWriteAttachment(nullptr, name, nullptr, &ainfo))         \
  X(51, DiscardMessageFiles, msjDiscardMessageFiles(nullptr))                        \
  X(52, CopyAttachments, msjCopyAttachments(nullptr, nullptr, 0))                    \
  X(53, StoreNewAttachments, msjStoreNewAttachments(nullptr))                        \
  X(54, ListAttachments, msjListAttachments(nullptr, &list))                         \
  X(55, OpenAttachment, msjOpenAttachment(nullptr, name, &stream))                   \
  X(56, SetAttachmentInfo, msjSetAttachmentInfo(nullptr, name, &ainfo))              \
  X(57, RemoveAttachment, msjRemoveAttachment(nullptr, name))                        \
  X(58, AddAttachment, msjAddAttachment(nullptr, "x", 0, name))                      \
  X(59, CloseAttachment, msjCloseAttachment(nullptr, 0))                             \
  X(60, CreateObject, msjCreateObject(nullptr, &stream, &u16))                       \
  X(61, OpenObject, msjOpenObject(nullptr, 0, 0, &stream))                           \
  X(62, GetObjectSize, msjGetObjectSize(nullptr, 0, &u32))                           \
  X(63, ReadObject, msjReadObject(nullptr, 0, 0, 0, nullptr, &u32))                  \
  X(64, WriteObject, msjWriteObject(nullptr, 0, 0, 0, nullptr, &u32))                \
  X(65, CloseObject, msjCloseObject(nullptr, 0))                                     \
  X(66, DeleteObject, msjDeleteObject(nullptr, 8, 1))                                \
  X(67, ObjectExists, msjObjectExists(nullptr, 8, 1, &u8))                           \
  X(68, CopyObject, msjCopyObject(nullptr, ref, id, 8, 1, &u16))                     \
  X(69, EncryptMessage, msjEncryptMessage(nullptr, 0, "k", 0, 0))                    \
  X(70, DecryptMessage, msjDecryptMessage(nullptr, "k", 0, 0))                       \
  X(71, GetAccessRights, msjGetAccessRights(&list, 0, name))                         \
  X(72, SetAccessRights, msjSetAccessRights(nullptr, 0, name))                       \
  X(73, OpenSearchOrder, msjOpenSearchOrder(&order, nullptr, 0, 1, nullptr, &u8, &list)) \
  X(74, NewSearchCriterion, msjNewSearchCriterion(1, &value, &value, &crit, 0))      \
  X(75, CombineSearchCriteria, msjCombineSearchCriteria(1, nullptr, nullptr, &crit)) \
  X(76, FreeSearchCriteria, msjFreeSearchCriteria(nullptr))

template <int Kind>
StoreOps makeOps() {
  StoreOps ops{};
#define FILL(slot, op, call) ops.op = &Stub<decltype(ops.op)>::template fn<Kind, slot>;
  MSJ_OPS(FILL)
#undef FILL
  return ops;
}

StatusCode gKindAnswer = kStoreFile;
int gKindReads = 0;
StatusCode kindSource(uint16_t* kind) {
  ++gKindReads;
  *kind = gKindAnswer;
  return 0;
}

struct Call {
  int slot;
  const char* name;
  std::function<StatusCode()> run;
};

std::vector<Call> allCalls() {
  std::vector<Call> calls;
#define CALL(slot, op, call)                                  \
  calls.push_back({slot, #op, [] {                            \
                     StoreInfo info;                          \
                     uint32_t u32 = 0;                        \
                     uint16_t u16 = 0;                        \
                     uint8_t u8 = 0;                          \
                     bool flag = true;                        \
                     MsgId id;                                \
                     FolderRef ref;                           \
                     MessageSummary summary;                  \
                     OrderHandle order = nullptr;             \
                     ListHandle list = nullptr;               \
                     FolderInfo finfo;                        \
                     FolderHandle folder = nullptr;           \
                     AttrValue value;                         \
                     char text[32] = {};                      \
                     uint8_t buf[256] = {};                   \
                     const uint8_t name[] = {1, 'A'};         \
                     TimeInterval when = 0;                   \
                     AttachmentInfo ainfo;                    \
                     StreamHandle stream = 0;                 \
                     CriteriaHandle crit = nullptr;           \
                     (void)info, (void)u32, (void)u16, (void)u8, (void)flag, (void)id, (void)ref, (void)summary; \
                     (void)order, (void)list, (void)finfo, (void)folder, (void)value, (void)text, (void)buf;     \
                     (void)name, (void)when, (void)ainfo, (void)stream, (void)crit;                              \
                     return call;                             \
                   }});
  MSJ_OPS(CALL)
#undef CALL
  return calls;
}

class MsjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls = {};
    gKindReads = 0;
    fileOps = makeOps<1>();
    netOps = makeOps<3>();
    ASSERT_EQ(0, msjRegisterStore(kStoreFile, &fileOps));
    ASSERT_EQ(0, msjRegisterStore(kStoreNetwork, &netOps));
    msjSetKindSource(kindSource);
    msjSetLock(0);
    msjReset();
  }
  void TearDown() override {
    msjSetLock(0);
    msjReset();
    msjSetKindSource(nullptr);
    msjRegisterStore(kStoreFile, nullptr);
    msjRegisterStore(kStoreNetwork, nullptr);
  }
  StoreOps fileOps{};
  StoreOps netOps{};
};

TEST_F(MsjTest, TableHasEveryOperationInSlotOrder) {
  std::vector<Call> calls = allCalls();
  ASSERT_EQ(static_cast<size_t>(kStoreOpCount), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(static_cast<int>(i) + 1, calls[i].slot) << calls[i].name;
  EXPECT_EQ(sizeof(void*) * kStoreOpCount, sizeof(StoreOps));
}

TEST_F(MsjTest, LockedStoreAnswers98WithoutReachingAStore) {
  for (uint8_t kind : {kStoreFile, kStoreNetwork}) {
    gKindAnswer = kind;
    msjSetLock(1);
    for (const Call& c : allCalls()) EXPECT_EQ(98, c.run()) << c.name;
    EXPECT_EQ(0, gKindReads) << "a locked Init must not read the kind";
    EXPECT_EQ(0, msjCurrentKind());
    for (int k : {1, 3})
      for (int s = 1; s <= kStoreOpCount; ++s) EXPECT_EQ(0, gCalls[k][s]) << "kind " << k << " slot " << s;
  }
}

TEST_F(MsjTest, LockedBooleanAnswersAreFalse) {
  msjSetLock(1);
  bool flag = true;
  EXPECT_EQ(98, msjCompareMsgIds(MsgId{}, MsgId{}, &flag));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_EQ(98, msjAttachmentExists(nullptr, nullptr, &flag));
  EXPECT_FALSE(flag);
}

TEST_F(MsjTest, EachKindReachesItsOwnTable) {
  struct Case {
    StatusCode kindAnswer;
    int reached;
  } cases[] = {{kStoreFile, 1}, {kStoreNetwork, 3}, {2, 1}, {0, 1}};
  for (const Case& c : cases) {
    gCalls = {};
    msjReset();
    gKindAnswer = c.kindAnswer;
    for (const Call& call : allCalls()) EXPECT_EQ(1000 + c.reached, call.run()) << call.name;
    int other = c.reached == 1 ? 3 : 1;
    for (int s = 1; s <= kStoreOpCount; ++s) {
      EXPECT_EQ(1, gCalls[c.reached][s]) << "slot " << s;
      EXPECT_EQ(0, gCalls[other][s]) << "slot " << s;
    }
  }
}

TEST_F(MsjTest, KindIsReadOnceAtInitAndKept) {
  gKindAnswer = kStoreNetwork;
  EXPECT_EQ(1003, msjInit(0, 0));
  EXPECT_EQ(kStoreNetwork, msjCurrentKind());
  gKindAnswer = kStoreFile;
  EXPECT_EQ(1003, msjTerm());
  EXPECT_EQ(1, gKindReads);
}

// A criterion reaches the store with its attribute and its compared value
// as two arguments, and the store's handle comes back.
const AttrValue* gSeenAttribute = nullptr;
const AttrValue* gSeenValue = nullptr;
uint16_t gSeenComparison = 0;
uint32_t gSeenReserved = 0;
int gCriterionMarker = 0;
StatusCode recordCriterion(uint16_t comparison, const AttrValue* attribute, const AttrValue* value,
                           CriteriaHandle* out, uint32_t reserved) {
  gSeenComparison = comparison;
  gSeenAttribute = attribute;
  gSeenValue = value;
  gSeenReserved = reserved;
  *out = &gCriterionMarker;
  return 0;
}

TEST_F(MsjTest, NewCriterionPassesAttributeAndValueApart) {
  netOps.NewSearchCriterion = recordCriterion;
  gKindAnswer = kStoreNetwork;
  EXPECT_EQ(1003, msjInit(0, 0));
  AttrValue attribute, value;
  attribute.type = 3;
  value.type = 4;
  CriteriaHandle out = nullptr;
  EXPECT_EQ(0, msjNewSearchCriterion(25, &attribute, &value, &out, 7));
  EXPECT_EQ(25, gSeenComparison);
  EXPECT_EQ(&attribute, gSeenAttribute);
  EXPECT_EQ(&value, gSeenValue);
  EXPECT_EQ(7u, gSeenReserved);
  EXPECT_EQ(static_cast<CriteriaHandle>(&gCriterionMarker), out);
}

TEST_F(MsjTest, EmptyEntryAndUnknownKind) {
  fileOps.Reserved1 = nullptr;
  EXPECT_EQ(98, msjReserved1(nullptr));
  EXPECT_EQ(22, msjRegisterStore(2, &fileOps));
}

}  // namespace

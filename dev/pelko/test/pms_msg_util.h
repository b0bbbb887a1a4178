// The network store's message tests: over the logged-in adapter and the
// folders database of pms_test_util.h, the attribute registry, the packer's
// rules from it, the body-part streams and the store dispatch on the
// network store; blocks made through the store's table and released
// unchanged when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "attr.h"
#include "deroz.h"
#include "ms.h"
#include "msjmp.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pms_msg_e2e.h"
#include "pms_test_util.h"
#include "val.h"

namespace pelkotest {

inline AttrValue boolValue(bool b) {
  AttrValue v;
  valSetBool(&v, b);
  return v;
}
inline AttrValue textValue(std::string_view s, AttrType type = kValText) {
  AttrValue v;
  auto p = pstr(s);
  valSetText(&v, p.data(), type);
  return v;
}
inline AttrValue longText(const std::string& s, AttrType type = kValLongText) {
  AttrValue v;
  EXPECT_EQ(valSetLongText(&v, s.data(), s.size(), type), 0);
  return v;
}

// The store dispatch on the network store, as a network-store start makes it.
inline void dispatchToNetworkStore(const StoreOps* ops) {
  ASSERT_EQ(msjRegisterStore(kStoreNetwork, ops), 0);
  msjSetKindSource([](uint16_t* kind) -> StatusCode {
    *kind = kStoreNetwork;
    return 0;
  });
  ASSERT_EQ(msjInit(0, 0), 0);
}
inline void endNetworkDispatch() {
  msjReset();
  msjSetKindSource(nullptr);
  msjRegisterStore(kStoreNetwork, nullptr);
}

// What a test of network-store messages through the message layer starts
// over Folders: values, names, attributes, the message and folder tables,
// messages packing as the store's do over the registry's definitions and
// body parts on the network store; stopMessageLayer undoes it, the query
// cache and the store dispatch too.
inline void startMessageLayer() {
  ASSERT_EQ(valInit(), 0);
  ASSERT_EQ(nmtInit(1), 0);
  ASSERT_EQ(attrInit(0), 0);
  ASSERT_EQ(msgTableCreate(), 0);
  ASSERT_EQ(fdrTableCreate(), 0);
  pmsBodyResetForTest();
  mtlUseStoreMessages();
  mtlSetAttrDefOps(&kRegistryAttrDefs);
  fstrSetBodyPartOps(pmsBodyPartOps());
}
inline void stopMessageLayer() {
  msgTerm();
  fdrTerm();
  pmsQueryCacheTerm();
  endNetworkDispatch();
  fstrSetBodyPartOps(nullptr);
  mtlSetAttrDefOps(nullptr);
  mtlScanFree();
  attrTerm();
  nmtTerm();
  // The pack's scratch file, in the working directory.
  std::filesystem::remove("ATTRIBS.C00");
  pko::adminClearFaults();
  pmsBodyResetForTest();
}

// Ends what a store-message fixture started over Folders: the message and
// folder tables, the store dispatch, the packer's and body parts' seams,
// the attribute and name tables.
inline void stopStoreMessages() {
  msgTerm();
  fdrTerm();  // the folders a commit opened
  endNetworkDispatch();
  fstrSetBodyPartOps(nullptr);
  mtlSetAttrDefOps(nullptr);
  mtlSetAttrOps(nullptr);
  mtlSetMsgAccess(nullptr);
  mtlSetMessageOps(nullptr);
  mtlScanFree();
  attrTerm();
  nmtTerm();
}

class NetMessages : public Folders {
 protected:
  // extended: the adapter in extended mode from the start (else as the log-in left it).
  explicit NetMessages(bool extended = true) : extended_(extended) {}

  void SetUp() override {
    Folders::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    defineAttributes();
    if (HasFatalFailure()) return;
    ASSERT_EQ(msgTableCreate(), 0);
    pmsBodyResetForTest();
    pmsAttachResetForTest();
    mtlUseStoreMessages();
    mtlSetAttrDefOps(&kRegistryAttrDefs);
    mtlSetAttrOps(&pmse2e::kPackRules);
    fstrSetBodyPartOps(pmsBodyPartOps());
    if (extended_) pkoState().extended = true;
    ASSERT_EQ(openDb(), 0);
    ops_ = pelkoint::networkStoreOps();
    ASSERT_NO_FATAL_FAILURE(dispatchToNetworkStore(ops_));
    folder_ = FolderRef{1, kPmsStoreKind};
  }
  void TearDown() override {
    // Released unchanged: the store's state goes with the block.
    for (MsgHandle m : messages_) {
      if (!m) continue;
      m->flags &= uint8_t(~(kMsgNew | kMsgChanged));
      msgReleaseEx(m, kMsgReleaseFree, nullptr);
    }
    messages_.clear();
    stopStoreMessages();
    pko::adminClearFaults();
    pmsBodyResetForTest();
    pmsAttachResetForTest();
    Folders::TearDown();
  }

  // The test's own attributes, defined before the store starts.
  virtual void defineAttributes() {}
  static uint16_t defineAttr(const std::string& name, uint16_t type) {
    auto p = pstr(name);
    NameId id = 0;
    EXPECT_EQ(nmtLookup(p.data(), kNmtAttrName, 0, 1, &id), 0);
    AttrDef def;
    def.id = id;
    def.valueType = type;
    EXPECT_EQ(attrAddDefinition(p.data(), &def, 0), 0);
    return id;
  }
  // A new session at mail revision r.
  void revision(uint16_t r) {
    ASSERT_EQ(pko::adminSetConfig("mail-revision", std::to_string(r)), pko::kOk);
    newSession();
    ASSERT_EQ(pkoState().mailRevision, r);
  }
  // A block of the store with its state, released at the end.
  MsgHandle block(const MsgId& id, uint8_t flags) {
    MsgHandle m = nullptr;
    EXPECT_EQ(msgNewBlock(folder_, &m, id), 0);
    m->flags = flags;
    EXPECT_EQ(ops_->InitMessage(m), 0);
    messages_.push_back(m);
    return m;
  }
  MsgHandle created() {
    MsgId id;
    EXPECT_EQ(ops_->NewMessageId(folder_, &id, 0), 0);
    return block(id, kMsgNew | kMsgChanged);
  }
  MsgHandle reopened(const MsgId& id) { return block(id, kMsgHeaderUnread); }
  void set(MsgHandle m, uint16_t attr, AttrValue v) { ASSERT_EQ(msgSetReplace(m, attr, &v), 0); }
  static const MsgAttrEntry* entry(MsgHandle m, uint16_t attr) {
    for (const MsgAttrEntry& e : m->attrs)
      if (e.attr == attr && (e.value.type & kValTypeBits) != kValEmpty) return &e;
    return nullptr;
  }
  // The attachment names of attribute 9.
  std::vector<std::string> names9(MsgHandle m) {
    std::vector<std::string> out;
    const MsgAttrEntry* e = entry(m, 9);
    if (!e) return out;
    std::vector<AttrValue> el;
    EXPECT_EQ(pmsenv::listElements(e->value, el), 0);
    for (auto& x : el) out.push_back(pmsenv::textOf(x));
    return out;
  }
  std::vector<PmsPartInfo> parts(MsgHandle m) {
    EXPECT_EQ(pmsAttachListLoad(m), 0);
    return pmsMsgData(m)->attach->list;
  }

  const StoreOps* ops_ = nullptr;
  FolderRef folder_;
  std::vector<MsgHandle> messages_;

 private:
  bool extended_;
};

}  // namespace pelkotest

// The adapter's installation: DEROZ's transport driver and the store
// dispatch's network store.
#include "deroz.h"
#include "fstr.h"
#include "log.h"
#include "ms.h"
#include "msjmp.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

// Connects the adapter to the rest of the program by filling two driver tables and handing them
// over. The tables are built once, during static initialisation, and pelkoInstall then registers
// them together with the store hooks, the body-part operations, the recovery hooks and the network
// store. gDriver stays writable because pelkoSetAddressCompare puts its address comparison into it
// separately.
const char kSrc[] = "\\dev\\pelko\\src\\pelkoinst.cpp";

StatusCode driverInit(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                      uint8_t flagByte) {
  return pkoMtaInit(user, w1, w2, store, flags, flagByte);
}

// The table's signature carries an address, but the hook is called with two zeros, so the address
// given by the caller has no effect here.
StatusCode driverPutAddr(const PStrByte*) { return pkoPutAddrHook(0, 0); }

StatusCode storeOnMsgCreate(MsgHandle msg) { return pkoxmitOnMsgCreate(msg); }
StatusCode storeOnMsgRead(MsgHandle msg) { return pkoxmitOnMsgRead(msg); }

// Members not assigned below keep the defaults from the empty initialiser; addrCompare is one of
// them until pelkoSetAddressCompare sets it.
TransportDriver gDriver = [] {
  TransportDriver d{};
  d.mtd_mta_setup = mtd_mta_setup;
  d.pkoMtaInit = driverInit;
  d.pkoLogoutHook = pkoLogoutHook;
  d.pkoMtaTerm = pkoMtaTerm;
  d.pkoTermHook = pkoTermHook;
  d.mtd_mtl_net_loaded = mtd_mtl_net_loaded;
  d.pkoIsMessageError = pkoIsMessageError;
  d.pkoGetTransportOptions = pkoGetTransportOptions;
  d.pkoDriverKind = pkoDriverKind;
  d.mtd_mtl_getuser = mtd_mtl_getuser;
  d.pkoGetUserIfReady = pkoGetUserIfReady;
  d.pnetGetTime = pnetGetTime;
  d.pkoPutAddrHook = driverPutAddr;
  d.pnamExpandName = pnamExpandName;
  d.mtd_mtl_addr_canonical = mtd_mtl_addr_canonical;
  d.pkoTagCharsetIn = pkoTagCharsetIn;
  d.pkoxmitIsEnvelopeAttrHook = pkoxmitIsEnvelopeAttrHook;
  d.pkorecvScanFlag = pkorecvScanFlag;
  d.pkoxmitAddrAttrText = pkoxmitAddrAttrText;
  d.mtd_mtl_mta_getnew = mtd_mtl_mta_getnew;
  d.pmsPollNewMail = pmsPollNewMail;
  d.pkoNewMailHook = pkoNewMailHook;
  d.pnammtch = pnammtch;
  d.pnamBrowseNcda = pnamBrowseNcda;
  d.pnamResolveForDialog = pnamResolveForDialog;
  d.pnamExpandForDialog = pnamExpandForDialog;
  d.pnamGetAssocForDialog = pnamGetAssocForDialog;
  d.pnamResolveTyped = pnamResolveTyped;
  return d;
}();

const MtlSendDriver kSendDriver = [] {
  MtlSendDriver d{};
  d.pkoTagCharsetOut = pkoTagCharsetOut;
  d.pkoPendingXmitHook = pkoPendingXmitHook;
  d.pkoxmitPrepare = pkoxmitPrepare;
  d.pkoxmitBegin = pkoxmitBegin;
  d.pkoxmitSetMsgIdAttr = pkoxmitSetMsgIdAttr;
  d.pkoxmitFileCopy = pkoxmitFileCopy;
  d.pkoxmitTransportMode = pkoxmitTransportMode;
  d.pkoxmitSendFlag = pkoxmitSendFlag;
  d.pkoxmitResolveAddrList = pkoxmitResolveAddrList;
  d.pkoxmitSend = pkoxmitSend;
  d.pkoxmitEnd = pkoxmitEnd;
  return d;
}();

}  // namespace

void pelkoInstall() {
  mtlSetDriver(&gDriver);
  mtlSetSendDriver(&kSendDriver);
  // The store layer asks the driver about new and read messages.
  MsHooks storeHooks = *msHooks();
  // The struct started as a copy of the current hooks, so changing two members and setting it back
  // leaves the other hooks as they were.
  storeHooks.onMsgCreate = storeOnMsgCreate;
  storeHooks.onMsgRead = storeOnMsgRead;
  msSetHooks(&storeHooks);
  // Every fstrNum* user reaches the body parts.
  fstrSetBodyPartOps(pmsBodyPartOps());
  // A re-established mail session's mark goes into the folders database.
  static const pelkoint::RecoveryHooks hooks{pmsFolderDbStampHook, nullptr};
  // The null second member makes setRecoveryHooks fall back to its own default for re-opening
  // messages.
  pelkoint::setRecoveryHooks(&hooks);
  // A failure is only logged: the caller gets no status, and the registrations made above stay in
  // force.
  if (StatusCode st = msjRegisterStore(kStoreNetwork, pelkoint::networkStoreOps()))
    logErrorAt(kSrc, __LINE__)(st, "network store");
}

void pelkoSetAddressCompare(StatusCode (*compare)(const AttrValue* a, const AttrValue* b)) {
  gDriver.addrCompare = compare;
}

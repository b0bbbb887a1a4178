// libFuzzer target: arbitrary bytes as a received text body part, read
// through a body-part stream by the receive side's text reader into a
// message. The chunk calls are served from memory.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "attr.h"
#include "deroz.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "nmt.h"
#include "pelko_fuzz_util.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "rsc.h"
#include "util_fuzz.h"

namespace {

// The input of the current run. The chunk calls ignore the message and part they are asked for and
// serve these bytes, so readOne must fill it before a stream is opened.
std::vector<uint8_t> gPart;

StatusCode partSize(const std::string&, const std::string&, uint16_t, uint32_t* size) {
  *size = uint32_t(gPart.size());
  return 0;
}
StatusCode partGet(bool large, const std::string&, const std::string&, uint16_t, uint8_t* buffer, uint16_t chunk,
                   uint16_t* count) {
  // The chunk number is turned into an offset. With 5000 bytes and large chunks, chunk 0 gives
  // 4096 bytes, chunk 1 gives 904 and chunk 2 gives 0. The end of the data is a count of 0, not an
  // error.
  const size_t q = large ? 4096 : 1024;
  const size_t at = size_t(chunk) * q;
  *count = at >= gPart.size() ? 0 : uint16_t(std::min(q, gPart.size() - at));
  if (*count) std::memcpy(buffer, gPart.data() + at, *count);
  return 0;
}
// Accepts and drops the data; the target opens its streams for reading.
StatusCode partStore(bool, const std::string&, const std::string&, uint16_t, const uint8_t*, uint16_t, uint16_t) {
  return 0;
}
const PmsChunkOps kChunks = {partSize, partGet, partStore};

bool setUp() {
  if (!pelkofuzz::startPacking(fuzz::hostPath("drive"), fuzz::hostPath("omail.log"))) return false;
  fstrSetBodyPartOps(pmsBodyPartOps());
  pmsSetChunkOps(&kChunks);
  PkoSessionState& s = pkoState();
  s.apiReady = s.mailAlive = true;
  s.extended = true;
  s.mailRevision = 9;
  return true;
}

int readOne(const uint8_t* data, size_t size) {
  gPart.assign(data, data + size);
  // The first byte chooses the reader's two switches.
  pkorecvSetPlainText(size > 0 && (data[0] & 1));
  // Bit 0 sets the plain-text switch, bit 1 this setting: 0x03 turns both on. The byte also stays
  // in the text, and an empty input leaves both off.
  envSetSettingNumber(28, size > 0 && (data[0] & 2) ? 1 : 0);
  auto* msg = new MsgBlock{};
  msg->flags = kMsgNew | kMsgAllLoaded;
  static const uint8_t id[14] = {'M', '1'};
  StreamHandle h = 0;
  if (pmsStreamOpen("General", id, 0, 1, &h) == 0) {
    bool tooLong = false, header = false;
    pkorecvReadText(&h, msg, &tooLong, &header);
    // An abort is what libFuzzer records as a finding, so a failed close or a slot still in use
    // counts like a crash.
    if (pmsStreamClose(&h) != 0) std::abort();
  }
  if (pmsBodySlotsInUse() != 0) std::abort();
  mtlScanFree();
  // The values are freed one by one before the block that lists them is deleted.
  for (MsgAttrEntry& e : msg->attrs) valFree(&e.value);
  delete msg;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static local, so the environment is set up once per process and kept for later inputs.
  static const bool ready = setUp();
  if (!ready) return 0;
  readOne(data, size);
  fuzz::checkHandles(data, size, readOne);
  return 0;
}

// libFuzzer target: envelope field records as the mail service might fill
// them, turned into attributes of a message (known fields by their rules,
// custom fields by attribute names), and every value read as the time list
// of "$8S000F". Input: records of u8 type, u8 identifier length (at most
// 31), the identifier, u16 value length, the value bytes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "attr.h"
#include "deroz.h"
#include "dosfs.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "rsc.h"
#include "pelko_fuzz_util.h"
#include "util_fuzz.h"
#include "val.h"

namespace {

bool gReady = false;

bool setUp() { return pelkofuzz::startCore(true, false); }

using pelkofuzz::Reader;

int entry(const uint8_t* data, size_t size) {
  if (!gReady) gReady = setUp();
  if (!gReady) return 0;
  Reader r{data, size};
  std::vector<pko::EnvelopeField> recs;
  while (recs.size() < 64) {
    uint8_t type = 0, length = 0;
    if (!r.get(&type, 1) || !r.get(&length, 1)) break;
    std::string ident(length & 31, '\0');
    if (!r.get(ident.data(), ident.size())) break;
    uint8_t lb[2];
    if (!r.get(lb, 2)) break;
    std::string value(size_t(lb[0] | lb[1] << 8) % 1100, '\0');
    if (!r.get(value.data(), value.size())) value.clear();
    pko::EnvelopeField f;
    f.ident = ident.c_str();  // as the library's NUL-terminated identifier
    f.type = type;
    f.value = value;
    recs.push_back(f);
  }
  MsgId id;
  std::memcpy(id.bytes.data(), "M1", 2);
  id.bytes[16] = 3;
  MsgHandle msg = nullptr;
  if (msgNewBlock(FolderRef{1, 3}, &msg, id) != 0) return 0;
  uint8_t notice = 0;
  mtlScanReset();
  for (size_t i = 0; i < recs.size(); ++i) {
    const std::string& ident = recs[i].ident;
    const bool known = !ident.empty() && (ident[0] == '#' || ident[0] == '$' || ident[0] == '+' || ident[0] == '-');
    if (known) pmsGetFields(0, msg, recs[i], &notice);
    else pmsGetCustomField(0, msg, recs, &i);
  }
  mtlScanReset();
  for (const pko::EnvelopeField& f : recs) {
    AttrValue v;
    if (pmsTimeListFromText(f, &v) == 0) valFree(&v);
  }
  msgReleaseEx(msg, kMsgReleaseFree, nullptr);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gReady = setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  entry(data, size);
  fuzz::checkHandles(data, size, entry);
  return 0;
}

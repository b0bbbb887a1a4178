// libFuzzer target: listing entries as the mail service might return them,
// turned into summary records in both modes, and any bytes read as a
// summary record (its elements and the caller's summary). Input: a u8
// column count (at most 24), per column u8 type, u8 identifier length (at
// most 31), the identifier, u8 present, u16 value length and the value;
// the rest is read as a summary record.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "attr.h"
#include "dosfs.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "rsc.h"
#include "pelko_fuzz_util.h"
#include "util_fuzz.h"
#include "val.h"

namespace {

bool gReady = false;

bool setUp() { return pelkofuzz::startCore(false, false); }

using pelkofuzz::Reader;

int entry(const uint8_t* data, size_t size) {
  if (!gReady) gReady = setUp();
  if (!gReady) return 0;
  Reader r{data, size};
  uint8_t columns = 0;
  r.get(&columns, 1);
  std::vector<pko::ListColumn> cols;
  pko::ListResult result;
  result.id = "M00000000001";
  for (uint8_t i = 0; i < columns % 25; ++i) {
    uint8_t type = 0, length = 0, present = 0;
    if (!r.get(&type, 1) || !r.get(&length, 1)) break;
    std::string ident(length & 31, '\0');
    if (!r.get(ident.data(), ident.size()) || !r.get(&present, 1)) break;
    uint8_t lb[2];
    if (!r.get(lb, 2)) break;
    std::string value(size_t(lb[0] | lb[1] << 8) % 600, '\0');
    if (!r.get(value.data(), value.size())) value.clear();
    pko::ListColumn c;
    c.type = type;
    c.ident = ident.c_str();
    cols.push_back(c);
    result.values.push_back({present != 0, value});
  }
  for (uint16_t mode : {0, 1}) {
    std::vector<uint8_t> rec(kNetSummarySize);
    size_t length = 0;
    if (pmsEntryToAttrs(cols, result, rec.data(), rec.size(), &length, mode) == 0) {
      std::vector<NetSummaryElement> e;
      MsgId id;
      if (pmsSummaryToElements(rec.data(), length, &id, e) != 0) std::abort();  // our own record reads back
      MessageSummary s;
      pmsSummaryToCaller(rec.data(), length, &s, nullptr);
    }
  }
  const uint8_t* rest = data + r.at;
  const size_t restSize = size - r.at;
  std::vector<NetSummaryElement> e;
  MsgId id;
  pmsSummaryToElements(rest, restSize, &id, e);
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

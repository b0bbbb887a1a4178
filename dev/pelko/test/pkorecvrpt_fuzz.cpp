// libFuzzer target: delivery report texts of both layouts and the labelled
// lines of a received text. The first byte picks the reader: a classic
// report's head and recipient lines, an extended status text, or the label
// finder and inserter on the rest (its first line is the label).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "pelko_fuzz_util.h"
#include "pmsint.h"
#include "util_fuzz.h"

namespace {

bool gReady = false;

bool setUp() { return pelkofuzz::startCore(false, false); }

void classic(const std::string& text) {
  std::string subject, code, name;
  size_t pos = 0;
  if (pkorecvParseReportHead(text, &subject, &pos) != 0) return;
  if (pos > text.size()) std::abort();
  for (int i = 0; i < 1000; ++i) {
    const size_t before = pos;
    if (pkorecvParseRecipientLine(text, &pos, (text.size() & 1) != 0, &code, &name) != 0) break;
    if (pos <= before || pos > text.size()) std::abort();  // each line moves forward
    (void)pkorecvStatusLineText(code);
  }
}

void status(const std::string& text) {
  std::string msgId;
  int type = 0;
  std::vector<PkoStatusRecipient> out;
  pkorecvParseStatusText(text, true, &msgId, &type, &out);
  for (const PkoStatusRecipient& r : out)
    if (r.code.size() > 30 || r.name.size() > 254) std::abort();
}

void labels(const std::string& data) {
  const size_t lf = data.find('\n');
  if (lf == std::string::npos) return;
  const std::string label = data.substr(0, lf);
  std::string text = data.substr(lf + 1);
  size_t pos = 0;
  std::string value;
  for (int i = 0; i < 100; ++i) {
    const int mode = i & 1;
    if (pkorecvFindLabel(text, label, &pos, mode, &value) != 0) break;
    if (value.size() > 255 || pos >= text.size()) std::abort();
    if (mode == 1) {
      if (text.compare(pos, label.size(), label) != 0) std::abort();
      ++pos;
      continue;
    }
    if (text[pos] != '\n') std::abort();
    const size_t size = text.size();
    const StatusCode st = pkorecvInsertLine(text, "X\tline", &pos);
    if (st == 0 && (text.size() != size + 8 || text[pos] != '\n')) std::abort();
    if (st != 0 && text.size() != size) std::abort();
    if (st != 0) break;
  }
}

int entry(const uint8_t* data, size_t size) {
  if (!gReady) gReady = setUp();
  if (!gReady || size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      classic(text);
      break;
    case 1:
      status(text);
      break;
    default:
      labels(text);
      break;
  }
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

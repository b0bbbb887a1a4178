// libFuzzer entry: arbitrary bytes as the download's export journal and as
// the import's progress record. A step or mark read back is written again
// as the same line, and that line reads back as the same step or mark. The
// same bytes as the files on a scratch drive T: the recovery's cut of
// VAVUZO.EXP never makes it longer, and reading the marks leaves no handle.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vavuzo_fuzz_util.h"

namespace {
bool same(const VavuzoJournalStep& a, const VavuzoJournalStep& b) {
  return a.length == b.length && a.kind == b.kind && a.folder.id == b.folder.id && a.folder.second == b.folder.second &&
         a.id.bytes == b.id.bytes && a.folderName == b.folderName && a.total == b.total && a.logSize == b.logSize;
}

int readFiles(const uint8_t* data, size_t size) {
  fuzz::writeHost("VAVUZO.EXL", data, size);
  fuzz::writeHost("VAVUZO.IML", data, size);
  const std::string exchange(1000, 'x');
  fuzz::writeHost("VAVUZO.EXP", reinterpret_cast<const uint8_t*>(exchange.data()), exchange.size());
  if (vavuzoJournalCutExchange() == 0) {
    VavuzoJournalStep last;
    uint32_t damaged = 0;
    const bool have = vavuzoJournalLast(data, size, &last, &damaged);
    const size_t left = fuzz::readHost(fuzz::hostPath("VAVUZO.EXP")).size();
    if (left != std::min<size_t>(have ? last.length : 0, exchange.size())) std::abort();
  }
  VavuzoImportMark mark;
  bool have = false;
  vavuzoImportLogStart(true, &mark, &have);
  vavuzoImportLogClose();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::startSynchroniser();
  std::strcpy(vavuzoRun().downloadPath, "T:\\VAVUZO.EXP");
  std::strcpy(vavuzoRun().journalPath, "T:\\VAVUZO.EXL");
  std::strcpy(vavuzoRun().importLogPath, "T:\\VAVUZO.IML");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readFiles(data, size);
  fuzz::checkHandles(data, size, readFiles);
  VavuzoJournalStep step;
  uint32_t damaged = 0;
  if (vavuzoJournalLast(data, size, &step, &damaged)) {
    const std::string line = vavuzoJournalLine(step);
    VavuzoJournalStep back;
    if (line.size() < 2 || !vavuzoJournalParseLine(line.substr(0, line.size() - 2), &back) || !same(back, step))
      std::abort();
  }
  VavuzoImportMark mark;
  if (vavuzoImportMarkLast(data, size, &mark, &damaged)) {
    const std::string line = vavuzoImportMarkLine(mark);
    VavuzoImportMark back;
    if (!vavuzoImportMarkParseLine(line.substr(0, line.size() - 2), &back) || back.ordinal != mark.ordinal ||
        back.folder.id != mark.folder.id || back.folder.second != mark.folder.second || back.count != mark.count)
      std::abort();
  }
  return 0;
}

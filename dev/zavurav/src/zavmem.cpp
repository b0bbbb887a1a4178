// Memory probes of the DOS import tool.
//
// They ask the machine through the DOS interrupt layer: INT 12h for the
// memory size, the EMS driver's name in the segment that vector 67h points
// at, and INT 67h for its status, version and free pages.
#include <cstring>

#include "realmode.h"
#include "zavurav.h"

namespace {

uint16_t defaultBiosKb() {
  dosint::RealRegs r;
  dosint::intCall(0x12, r);
  return dosint::lo(r.eax);
}

// Nothing tells where the program starts: taken as paragraph 0.
uint16_t defaultStartParagraph() { return 0; }

void defaultEmsName(char name[8]) {
  std::memset(name, 0, 8);
  const uint8_t* vector = dosint::realSpan(0, 0x67 * 4, 4);
  if (!vector) return;
  const uint16_t segment = static_cast<uint16_t>(vector[2] | vector[3] << 8);
  const uint8_t* header = dosint::realSpan(segment, 10, 8);
  if (header) std::memcpy(name, header, 8);
}

uint8_t defaultEmsCall(uint8_t function, uint16_t* value) {
  dosint::RealRegs r;
  dosint::setHib(r.eax, function);
  dosint::intCall(0x67, r);
  if (function == 0x46) *value = dosint::lob(r.eax);
  if (function == 0x42) *value = dosint::lo(r.ebx);
  return dosint::hib(r.eax);
}

ZavuravDosMemory gDos{defaultBiosKb, defaultStartParagraph, defaultEmsName, defaultEmsCall};

}  // namespace

void zavuravSetDosMemory(const ZavuravDosMemory* dos) {
  ZavuravDosMemory d;
  if (dos) d = *dos;
  gDos.biosMemoryKb = d.biosMemoryKb ? d.biosMemoryKb : defaultBiosKb;
  gDos.programStartParagraph = d.programStartParagraph ? d.programStartParagraph : defaultStartParagraph;
  gDos.emsDeviceName = d.emsDeviceName ? d.emsDeviceName : defaultEmsName;
  gDos.emsCall = d.emsCall ? d.emsCall : defaultEmsCall;
}

uint32_t dpmiConvMemoryFree() {
  uint32_t total = static_cast<uint32_t>(gDos.biosMemoryKb()) * 1024u;
  uint32_t below = static_cast<uint32_t>(gDos.programStartParagraph()) * 16u;
  // A program said to start above the memory's end leaves nothing free.
  return total > below ? total - below : 0;
}

uint32_t dpmiEmsFreeReal() {
  char name[8];
  gDos.emsDeviceName(name);
  if (std::memcmp(name, "EMMXXXX0", 8) != 0) return 0;
  uint16_t value = 0;
  if (gDos.emsCall(0x40, &value) != 0) return 0;
  value = 0;
  if (gDos.emsCall(0x46, &value) != 0 || (value & 0xFF) < 0x30) return 0;
  value = 0;
  if (gDos.emsCall(0x42, &value) != 0) return 0;
  return static_cast<uint32_t>(value) * 16384u;
}

int dpmiExitHook() { return 0; }

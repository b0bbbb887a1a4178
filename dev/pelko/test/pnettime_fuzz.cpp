// libFuzzer target: the mail service's time text of a message as the
// adapter parses it (weekday, date, connecting word, time of day). Any
// bytes up to the 256-byte buffer the service fills.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelko.h"
#include "tm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (tmInit(), true);
  (void)ready;
  if (size > 300) size = 300;
  uint32_t out = 0;
  pnetParseTimeText(std::string_view(reinterpret_cast<const char*>(data), size), &out);
  return 0;
}

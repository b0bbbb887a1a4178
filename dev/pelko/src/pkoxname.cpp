// Recipient names as the transmit side hands them to the mail service: the
// blanks before a bracketed suffix dropped, a name part that the service
// would split or trim put in double quotes.
#include "pelkoint.h"
#include "pmsint.h"

void pkoxmitTrimBeforeBracket(std::string& name) {
  const size_t bracket = name.find('[');
  if (bracket == std::string::npos || bracket == 0) return;
  size_t from = bracket;
  while (from > 0 && name[from - 1] == ' ') --from;
  if (from == 0) return;  // only blanks before it
  name.erase(from, bracket - from);
}

void pkoxmitQuoteName(std::string& name) {
  int16_t length = 0;
  if (pnamValidate(name.c_str(), 1, &length) != 0) return;
  if (length <= 0 || size_t(length) > name.size()) return;
  const std::string part = name.substr(0, size_t(length));
  if (part.find(',') == std::string::npos && part[0] != ' ' && part[0] != '\t') return;
  name = "\"" + part + "\"" + name.substr(size_t(length));
}

// The conversion through the directory's temporary lists comes with sending.
StatusCode pkoxmitAddrToNames(ListHandle /*list*/, ListHandle* out, uint8_t /*expand*/) {
  *out = nullptr;
  return pelkoint::notBuilt("pkoxmitAddrToNames");
}

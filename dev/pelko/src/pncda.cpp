// The directory-assistance session's close. The session itself is opened
// by the directory-assistance part of the adapter; until that is built the
// close only forgets the session's flags.
#include "pelkoint.h"

StatusCode pkoNcdaClose() {
  PkoSessionState& s = pkoState();
  s.ncdaTried = false;
  s.ncdaAlive = false;
  s.ncdaOpened = false;
  return 0;
}

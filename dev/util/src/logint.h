// Inside views of the log, for its own tests.
#pragma once

// Drops the buffer, closes the file without a closing line, and puts every
// switch, path, binding and seam back to its start value.
void logTestReset();

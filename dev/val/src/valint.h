// Private to the typed values: the resolved seams.
#pragma once

#include "val.h"

namespace valint {
const ValSeams& seams();
}  // namespace valint

// The product's resource fragments compiled by the resource compiler into
// the resource file held in memory.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "rsc_memory_file.h"
#include "rscc.h"

namespace rscmem {

// Compiles the fragments `files` of the folder `dir` into bytes(); false,
// with the compiler's reasons in `errors`, when one does not compile.
inline bool build(const std::string& dir, std::initializer_list<const char*> files, std::vector<std::string>* errors) {
  RsccSource s;
  for (const char* f : files)
    if (!rsccParseFile(dir + "/" + f, s, *errors)) return false;
  return rsccResolve(s, *errors) && rsccBuildResourceFile(s, bytes(), *errors);
}

}  // namespace rscmem

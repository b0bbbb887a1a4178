// The default file calls of the streams: the file manager's own operations.
#include "fstr.h"

namespace {

StatusCode fileWrite(FileNumber* f, void* buffer, uint16_t count, uint16_t* written) {
    return filWrite(f, buffer, count, written);
}

StatusCode fileSeek(FileNumber* f, int32_t offset, int16_t origin) { return filSeek(f, offset, origin); }

const FstrFileOps kFileManager{filOpen, filClose, filRead, fileWrite, fileSeek,
                               filTell, filSize, filTruncate, filCommitIfEnabled};

}  // namespace

const FstrFileOps* fstrDefaultFileOps() { return &kFileManager; }

// The writer's and scanner's stream over the buffered stream module.
#include "deroz.h"
#include "fstr.h"

namespace {

StreamHandle* handleOf(void* ctx) { return static_cast<StreamHandle*>(ctx); }

int16_t streamGetc(void* ctx) { return fstrNumGetc(handleOf(ctx)); }
StatusCode streamUngetc(void* ctx) { return fstrNumUngetc(handleOf(ctx)); }
StatusCode streamWrite(void* ctx, const uint8_t* data, size_t count) {
  while (count > 0) {
    const uint16_t n = uint16_t(count > 0x7FFF ? 0x7FFF : count);
    uint16_t written = 0;
    if (StatusCode st = fstrNumWrite(handleOf(ctx), data, n, &written)) return st;
    if (written != n) return 28;
    data += n;
    count -= n;
  }
  return 0;
}
StatusCode streamTell(void* ctx, uint32_t* position) { return fstrNumTell(handleOf(ctx), position); }
StatusCode streamSeek(void* ctx, uint32_t position) { return fstrNumSeek(handleOf(ctx), position, 0); }

const MtlStreamOps kStreamOps = {streamGetc, streamUngetc, streamWrite, streamTell, streamSeek};

}  // namespace

MtlStream mtlStreamOf(StreamHandle* stream) { return MtlStream{&kStreamOps, stream}; }

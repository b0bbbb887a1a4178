// The writer's and scanner's stream over the buffered stream module.
#include "deroz.h"
#include "fstr.h"

namespace {

// Puts two byte sources, a StreamHandle and a vector cursor, behind one table of five operations,
// so code holding an MtlStream need not know which one it uses. An MtlStream pairs a table with an
// untyped context pointer that the operations cast back, so table and context must match. Neither
// maker copies its argument, which must outlive the stream.
StreamHandle* handleOf(void* ctx) { return static_cast<StreamHandle*>(ctx); }

int16_t streamGetc(void* ctx) { return fstrNumGetc(handleOf(ctx)); }
StatusCode streamUngetc(void* ctx) { return fstrNumUngetc(handleOf(ctx)); }
StatusCode streamWrite(void* ctx, const uint8_t* data, size_t count) {
  while (count > 0) {
    // The count travels in 16 bits, so larger writes are split: 70000 bytes go out as 32767, 32767
    // and 4466.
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

MtlVectorCursor* cursorOf(void* ctx) { return static_cast<MtlVectorCursor*>(ctx); }

int16_t vectorGetc(void* ctx) {
  MtlVectorCursor* c = cursorOf(ctx);
  // -1 lies outside 0 to 255, so the end differs from a 0xFF byte.
  if (!c->data || c->position >= c->data->size()) return -1;
  return (*c->data)[c->position++];
}
StatusCode vectorUngetc(void* ctx) {
  MtlVectorCursor* c = cursorOf(ctx);
  if (c->position == 0) return 22;
  --c->position;
  return 0;
}
StatusCode vectorWrite(void* ctx, const uint8_t* data, size_t count) {
  MtlVectorCursor* c = cursorOf(ctx);
  if (!c->data) return 22;
  c->data->insert(c->data->end(), data, data + count);
  // Data is appended even after a seek back, and the cursor follows to the new end.
  c->position = c->data->size();
  return 0;
}
StatusCode vectorTell(void* ctx, uint32_t* position) {
  *position = static_cast<uint32_t>(cursorOf(ctx)->position);
  return 0;
}
StatusCode vectorSeek(void* ctx, uint32_t position) {
  MtlVectorCursor* c = cursorOf(ctx);
  if (!c->data || position > c->data->size()) return 22;
  c->position = position;
  return 0;
}

const MtlStreamOps kVectorOps = {vectorGetc, vectorUngetc, vectorWrite, vectorTell, vectorSeek};

}  // namespace

MtlStream mtlStreamOf(StreamHandle* stream) { return MtlStream{&kStreamOps, stream}; }
MtlStream mtlVectorStream(MtlVectorCursor* cursor) { return MtlStream{&kVectorOps, cursor}; }

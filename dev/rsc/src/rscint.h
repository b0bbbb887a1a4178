// Private to the resource manager: its file and memory calls, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fil.h"
#include "mem.h"
#include "omtypes.h"

// Opens for reading, others allowed to read (mode "r", share "r").
StatusCode rscFileOpen(const char* path, FileNumber* file);
// Reads up to `count` bytes at `position`; `got` tells how many arrived.
StatusCode rscFileReadAt(FileNumber& file, uint32_t position, uint8_t* buffer, size_t count,
                         size_t* got);
StatusCode rscFileClose(FileNumber& file);

// A new handle of `size` bytes, locked; `data` is its address.
StatusCode rscMemNew(size_t size, MemHandle* handle, uint8_t** data);
void rscMemUnlock(MemHandle handle);
// A new unlocked handle holding a copy of the bytes; nil when impossible.
MemHandle rscMemNewCopy(const uint8_t* bytes, size_t size);
void rscMemDispose(MemHandle handle);
// The handle's bytes.
void rscMemCopy(MemHandle handle, std::vector<uint8_t>* out);

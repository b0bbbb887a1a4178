// Private to the list manager: header access, locking and element walking.
#pragma once

#include <cstdint>

#include "log.h"
#include "lst.h"
#include "mem.h"

namespace lstint {

struct Header {
    uint16_t reserved = 0;
    uint16_t count = 0;
    int16_t type = 0;
    int16_t size = 0;
    uint16_t largest = 0;
    uint16_t word5 = 0;
    uint8_t flags = 0;
    bool variable() const { return size < 0; }
};

Header readHeader(const uint8_t* block);
void writeHeader(uint8_t* block, const Header& h);

// A locked list block; unlocked when it goes out of scope.
class Locked {
public:
    Locked() = default;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { release(); }
    StatusCode lock(ListHandle list);
    void release();
    uint8_t* p = nullptr;
    uint32_t size = 0;
    Header h;
    ListHandle list = nullptr;
    void store() { writeHeader(p, h); }
};

// Offset of element index (0..count) in a locked block; false when the walk
// leaves the block (a damaged list).
bool elementOffset(const Locked& l, uint32_t index, uint32_t* offset);
// Stored size of the element at offset (length prefix included).
uint32_t storedSize(const Locked& l, uint32_t offset);
// Data address and length of the element at offset.
uint8_t* elementData(const Locked& l, uint32_t offset, uint16_t* length);

// Element size of a type by the element size rule (-1 variable); false for
// a type without a size.
bool elementSizeFor(int16_t type, int16_t givenSize, int16_t* size);

const LstValueOps& valueOps();

// Index check of read, replace, delete and move: -1 is the last element.
bool checkIndex(const Header& h, int32_t* index);

enum class Change { Insert, Replace, Delete };
// The one routine behind insert, replace and delete; it sets the changed
// flag and leaves the sorted flag to its callers.
StatusCode changeElement(ListHandle list, int32_t index, const void* data, uint16_t length, Change kind);

StatusCode fail(const char* src, int line, StatusCode status);

// Typed comparison of an element's data with a key (lstFind's rule).
int compareTyped(const Header& h, const uint8_t* element, uint16_t elementLength, const uint8_t* key,
                 uint16_t keyLength, int32_t offset);

}  // namespace lstint

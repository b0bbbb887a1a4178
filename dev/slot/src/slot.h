// Slot tables and iterator records.
//
// A slot table turns handles and addresses into small numbers: slot i holds
// one value, 0 marks a free slot, and asking for a free slot when none is
// left grows the table by 5 slots.  The slots live in one movable block of
// the memory manager.  A slot is as wide as an address, so any handle or
// address fits.
//
// An iterator record carries the routine that closes it, so whoever holds a
// walk can end it without knowing who started it.
#pragma once

#include <cstdint>

#include "mem.h"
#include "omtypes.h"

using SlotValue = uintptr_t;

struct SlotTable {
  MemHandle slots = nullptr;  // SlotValue[count]
  int16_t count = 0;
};

// Slots of a new table, and slots added by each growth.
inline constexpr int16_t kSlotTableStep = 5;
// slotTableCreate: the memory manager has no block.
inline constexpr StatusCode kSlotNoMemory = 12;

// A new table of 5 free slots; 12 (table untouched) without memory.
StatusCode slotTableCreate(SlotTable* table);
// Frees the slots; handle and count become 0.  Returns 0.
StatusCode slotTableFree(SlotTable* table);
// The value of slot `index`; 0 outside 0..count-1.
SlotValue slotTableGet(const SlotTable* table, int32_t index);
// Stores the value; an index outside 0..count-1 is ignored.
void slotTableSet(SlotTable* table, int32_t index, SlotValue value);
// Index of the first slot holding the value.  For 0 with no free slot the
// table grows by 5 free slots and the first new index is returned.  -1 when
// a non-zero value is absent or the table cannot grow.
int32_t slotTableFind(SlotTable* table, SlotValue value);

struct IteratorRecord;
using IteratorCloseFn = StatusCode (*)(IteratorRecord* record);

// 12 bytes of state owned by whoever started the walk, then its close
// routine (null: none).
struct IteratorRecord {
  uint8_t state[12] = {};
  IteratorCloseFn close = nullptr;
};

// Calls the close routine when there is one, then clears the 12 bytes of
// state (the routine stays).  Returns the routine's status, 0 without one.
StatusCode slotCloseIterator(IteratorRecord* record);

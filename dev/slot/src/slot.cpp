// Slot tables and iterator records (see slot.h).
#include "slot.h"

#include <cstring>

#include "log.h"

namespace {

// Keeps growable tables of address-wide values in movable memory blocks, and closes iterator
// records through the routine each one carries. Slots are reached through a LockedSlots object,
// which holds the block locked while it lives. A table grows only in slotTableFind, when a search
// for 0 meets no free slot. Finding a free slot does not reserve it: the caller must store a
// non-zero value with slotTableSet before searching again, or the same index comes back.
const char kSrc[] = "\\dev\\slot\\src\\slot.cpp";

constexpr size_t kSlotBytes = sizeof(SlotValue);

// Locks the slot block for the life of the object.
class LockedSlots {
 public:
  // A null handle or a failed lock leaves data_ null, so callers check ok() before get or set.
  // Neither of those checks the index.
  explicit LockedSlots(MemHandle h) : handle_(h) {
    if (h != nullptr) data_ = static_cast<uint8_t*>(memLockHandle(h));
  }
  ~LockedSlots() {
    if (data_ != nullptr) memUnlockHandle(handle_);
  }
  // A copy would unlock the same handle a second time.
  LockedSlots(const LockedSlots&) = delete;
  LockedSlots& operator=(const LockedSlots&) = delete;

  bool ok() const { return data_ != nullptr; }
  SlotValue get(int32_t i) const {
    SlotValue v;
    std::memcpy(&v, data_ + static_cast<size_t>(i) * kSlotBytes, kSlotBytes);
    return v;
  }
  void set(int32_t i, SlotValue v) {
    std::memcpy(data_ + static_cast<size_t>(i) * kSlotBytes, &v, kSlotBytes);
  }

 private:
  MemHandle handle_;
  uint8_t* data_ = nullptr;
};

bool inRange(const SlotTable* table, int32_t index) {
  return table != nullptr && table->slots != nullptr && index >= 0 && index < table->count;
}

}  // namespace

StatusCode slotTableCreate(SlotTable* table) {
  if (table == nullptr) return kSlotNoMemory;
  MemHandle h = memNewHandleClear(static_cast<int16_t>(kSlotTableStep * kSlotBytes));
  // The memory manager logs nothing; its callers record what fails.
  if (h == nullptr) return logErrorAt(kSrc, __LINE__)(kSlotNoMemory, "slot table");
  table->slots = h;
  table->count = kSlotTableStep;
  return kStatusOk;
}

StatusCode slotTableFree(SlotTable* table) {
  if (table == nullptr) return kStatusOk;
  if (table->slots != nullptr) memDisposeHandle(table->slots);
  table->slots = nullptr;
  table->count = 0;
  return kStatusOk;
}

SlotValue slotTableGet(const SlotTable* table, int32_t index) {
  if (!inRange(table, index)) return 0;
  LockedSlots slots(table->slots);
  return slots.ok() ? slots.get(index) : 0;
}

void slotTableSet(SlotTable* table, int32_t index, SlotValue value) {
  if (!inRange(table, index)) return;
  LockedSlots slots(table->slots);
  if (slots.ok()) slots.set(index, value);
}

int32_t slotTableFind(SlotTable* table, SlotValue value) {
  if (table == nullptr || table->slots == nullptr) return -1;
  {
    // The inner scope ends this lock before the block is resized below.
    LockedSlots slots(table->slots);
    if (!slots.ok()) return -1;
    for (int32_t i = 0; i < table->count; ++i) {
      if (slots.get(i) == value) return i;
    }
  }
  if (value != 0) return -1;
  // No free slot: grow by one step, as far as the block size allows.
  const int32_t oldCount = table->count;
  const int32_t newCount = oldCount + kSlotTableStep;
  const int32_t bytes = newCount * static_cast<int32_t>(kSlotBytes);
  if (bytes > memMaxHandleSize()) return -1;
  if (memSetHandleSize(table->slots, static_cast<int16_t>(bytes)) != kStatusOk) return -1;
  LockedSlots slots(table->slots);
  if (!slots.ok()) return -1;
  for (int32_t i = oldCount; i < newCount; ++i) slots.set(i, 0);
  // Raised last, once the new slots are zeroed: if the lock above fails, the table still shows its
  // old count.
  table->count = static_cast<int16_t>(newCount);
  return oldCount;
}

StatusCode slotCloseIterator(IteratorRecord* record) {
  if (record == nullptr) return kStatusOk;
  StatusCode st = kStatusOk;
  // Runs before the state is cleared, because the routine may need it to end the walk.
  if (record->close != nullptr) st = record->close(record);
  std::memset(record->state, 0, sizeof record->state);
  return st;
}

// Private to the module registry: the add-in libraries loaded from files,
// whose handles lie in a range of their own beside the registered modules'.
#pragma once

#include <cstdint>

namespace modreg::internal {

inline constexpr uint16_t kFirstAddInHandle = 0x8000;

bool isAddInHandle(uint16_t handle);
void* addInProc(uint16_t handle, const char* procName);
void freeAddIn(uint16_t handle);

}  // namespace modreg::internal

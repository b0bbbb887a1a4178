// Libraries by name: the module registry behind LoadLibrary and
// GetProcAddress.
//
// The program binds optional client libraries at run time. Here no file is
// ever loaded for such a name: only the modules that our own platform layers
// registered can be bound, so nothing on a search path can stand in for a
// library. A name is a bare module name ("PKOAPI.DLL", case ignored; ".DLL"
// is implied when no extension is given); a name with a drive, a directory
// or a separator is refused as not found.
//
// A registered module exports functions by name. The registry hands out
// untyped addresses; each exported name has one C++ signature, fixed by the
// layer that exports it, and the binder casts to exactly that signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace modreg {

// Answers the address of an exported name, or null. Asked at each
// GetProcAddress, so a module may change what it exports while loaded.
using Lookup = std::function<void*(std::string_view procName)>;

void registerModule(std::string_view name, Lookup lookup);

// A module that also exports by ordinal and is told of its first load and
// its last free, as a library's entry and exit routines are run. Any part
// may be empty. The notices run inside LoadLibrary and FreeLibrary, after
// the count has changed.
using OrdinalLookup = std::function<void*(uint16_t ordinal)>;
using Notice = std::function<void()>;
struct ModuleEntry {
    Lookup byName;
    OrdinalLookup byOrdinal;
    Notice firstLoad;
    Notice lastFree;
};
void registerModule(std::string_view name, ModuleEntry entry);
void unregisterModule(std::string_view name);
void clearRegistry();  // test seam: forgets every module and every load

// LoadLibrary's results: a handle above 32, or one of these.
enum : uint16_t { kLoadFileNotFound = 2, kLoadBadName = 11 };

uint16_t LoadLibrary(const char* name);
void* GetProcAddress(uint16_t module, const char* procName);
// By ordinal; null for ordinal 0 or a module that exports by name only.
void* GetProcAddress(uint16_t module, uint16_t ordinal);
void FreeLibrary(uint16_t module);
// The handle of a registered module that is loaded now, without loading
// it; 0 when it is not loaded.
uint16_t GetModuleHandle(const char* name);

// Add-in libraries (the rule language's): a module registered under the
// bare file name first, else the file of that name in the DOS directory,
// found through the DOS layer and loaded by its absolute host path (never
// by a bare name, so no search path is used). The file is a shared object
// in the C form of the add-in protocol (docs/ADDINS.md). GetProcAddress and
// FreeLibrary take its handle. kLoadBadName for a name that is not a bare
// file name or a file that does not load.
uint16_t LoadAddIn(const char* directory, const char* fileName);
size_t addInsLoaded();  // test seam: add-in files loaded now

// Test seam: how often a module is loaded now, and how often it was loaded
// in all.
size_t loadCount(std::string_view name);
size_t loadsEver(std::string_view name);

// The network client stand-in as a workstation has it loaded: its client
// and mail libraries ("pkoapi.dll", "pkomail.dll") are registered, and the
// multiplex interrupt answers its software interrupt (60h-66h).
void installNetworkClient(uint8_t interrupt = 0x60);

}  // namespace modreg

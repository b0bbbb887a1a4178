// Add-in libraries from files: a shared object found through the DOS layer
// in the directory the caller names and loaded by its absolute host path,
// so that no search path (the library path, the current directory) can put
// another library in its place. A module registered under the file's name
// is taken first.
#include <dlfcn.h>

#include <cctype>
#include <string>
#include <vector>

#include "dosfs.h"
#include "modreg.h"
#include "modregint.h"

namespace modreg {
namespace {

struct AddIn {
    void* library = nullptr;  // null: a free slot
    size_t loads = 0;
    std::string hostPath;
};

std::vector<AddIn>& addIns() {
    static std::vector<AddIn> a;
    return a;
}

// A bare 8.3 file name: no drive, no directory, no separator.
bool bareFileName(const char* name) {
    if (!name || !*name) return false;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\' || c == '/' || c == ':' || c < 0x20) return false;
    }
    return n <= 12;
}

AddIn* byHandle(uint16_t handle) {
    if (handle < internal::kFirstAddInHandle || (handle - internal::kFirstAddInHandle) % 16 != 0) return nullptr;
    const size_t i = (handle - internal::kFirstAddInHandle) / 16u;
    if (i >= addIns().size() || !addIns()[i].library) return nullptr;
    return &addIns()[i];
}

}  // namespace

uint16_t LoadAddIn(const char* directory, const char* fileName) {
    if (!bareFileName(fileName)) return kLoadBadName;
    if (uint16_t h = LoadLibrary(fileName); h > 32) return h;
    if (!directory || !*directory) return kLoadFileNotFound;
    std::string path = directory;
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += fileName;
    std::string host;
    if (dos::hostPath(path.c_str(), &host) != 0 || host.empty() || host[0] != '/') return kLoadFileNotFound;
    uint16_t attributes = 0;
    if (dos::getAttributes(path.c_str(), &attributes) != 0 || (attributes & 0x10)) return kLoadFileNotFound;
    // One load per file: a second load of the same file counts up.
    for (size_t i = 0; i < addIns().size(); ++i) {
        if (addIns()[i].library && addIns()[i].hostPath == host) {
            ++addIns()[i].loads;
            return static_cast<uint16_t>(internal::kFirstAddInHandle + 16 * i);
        }
    }
    void* library = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return kLoadBadName;
    size_t slot = 0;
    while (slot < addIns().size() && addIns()[slot].library) ++slot;
    if (slot == addIns().size()) addIns().emplace_back();
    addIns()[slot] = AddIn{library, 1, host};
    return static_cast<uint16_t>(internal::kFirstAddInHandle + 16 * slot);
}

size_t addInsLoaded() {
    size_t n = 0;
    for (const AddIn& a : addIns()) n += a.library ? 1 : 0;
    return n;
}

namespace internal {

bool isAddInHandle(uint16_t handle) { return handle >= kFirstAddInHandle; }

void* addInProc(uint16_t handle, const char* procName) {
    AddIn* a = byHandle(handle);
    if (!a || !procName || !*procName) return nullptr;
    return ::dlsym(a->library, procName);
}

void freeAddIn(uint16_t handle) {
    AddIn* a = byHandle(handle);
    if (!a || --a->loads > 0) return;
    ::dlclose(a->library);
    *a = AddIn{};
}

}  // namespace internal
}  // namespace modreg

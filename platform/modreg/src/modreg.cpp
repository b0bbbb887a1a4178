// The module registry.

#include "modreg.h"

#include <cctype>
#include <string>
#include <vector>

namespace modreg {
namespace {

constexpr uint16_t kFirstHandle = 0x1000;

struct Module {
    std::string name;  // upper case, with extension
    Lookup lookup;
    size_t loads = 0;
    size_t loadsEver = 0;
};

std::vector<Module>& modules() {
    static std::vector<Module> m;
    return m;
}

// The registry key of a name, or empty when the name is no bare module name.
std::string keyOf(std::string_view name) {
    std::string key;
    for (char c : name) {
        if (c == '\\' || c == '/' || c == ':') return {};
        key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (key.empty() || key.size() > 12) return {};
    if (key.find('.') == std::string::npos) key += ".DLL";
    return key;
}

Module* find(std::string_view name) {
    std::string key = keyOf(name);
    if (key.empty()) return nullptr;
    for (auto& m : modules())
        if (m.name == key) return &m;
    return nullptr;
}

Module* byHandle(uint16_t handle) {
    if (handle < kFirstHandle || (handle - kFirstHandle) % 16 != 0) return nullptr;
    size_t index = (handle - kFirstHandle) / 16u;
    if (index >= modules().size() || modules()[index].loads == 0) return nullptr;
    return &modules()[index];
}

}  // namespace

void registerModule(std::string_view name, Lookup lookup) {
    std::string key = keyOf(name);
    if (key.empty()) return;
    if (Module* m = find(key)) {
        m->lookup = std::move(lookup);
        return;
    }
    modules().push_back(Module{key, std::move(lookup), 0, 0});
}

void unregisterModule(std::string_view name) {
    // The slot stays so that the handles of other modules keep their meaning.
    if (Module* m = find(name)) {
        m->lookup = nullptr;
        m->loads = 0;
    }
}

void clearRegistry() { modules().clear(); }

uint16_t LoadLibrary(const char* name) {
    if (!name) return kLoadFileNotFound;
    Module* m = find(name);
    if (!m || !m->lookup) return kLoadFileNotFound;
    ++m->loads;
    ++m->loadsEver;
    return static_cast<uint16_t>(kFirstHandle + 16 * (m - modules().data()));
}

void* GetProcAddress(uint16_t module, const char* procName) {
    Module* m = byHandle(module);
    if (!m || !m->lookup || !procName || !*procName) return nullptr;
    return m->lookup(procName);
}

void FreeLibrary(uint16_t module) {
    if (Module* m = byHandle(module)) --m->loads;
}

size_t loadCount(std::string_view name) {
    Module* m = find(name);
    return m ? m->loads : 0;
}

size_t loadsEver(std::string_view name) {
    Module* m = find(name);
    return m ? m->loadsEver : 0;
}

}  // namespace modreg

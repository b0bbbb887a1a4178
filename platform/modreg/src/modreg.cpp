// The module registry.

#include "modreg.h"
#include "modregint.h"

#include <cctype>
#include <string>
#include <vector>

namespace modreg {
namespace {

// Keeps named modules in one static table and turns a slot's position into a 16-bit handle, so
// slot 2 gives 0x1000 + 16 * 2 = 0x1020. Registration fills a slot, LoadLibrary counts it up,
// GetProcAddress asks the module's own lookup, and FreeLibrary counts it down. Handles in the
// add-in range are passed on to the add-in functions. Because a handle is a position, slots are
// not removed or reordered except by clearRegistry, which makes earlier handles meaningless.
constexpr uint16_t kFirstHandle = 0x1000;

struct Module {
    std::string name;  // upper case, with extension
    Lookup lookup;
    OrdinalLookup byOrdinal;
    Notice firstLoad;
    Notice lastFree;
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

// Undoes the handle arithmetic: 0x1020 gives slot 2, while 0x1024 is refused because 0x24 is no
// multiple of 16. A slot with no loads left is refused too, so a handle stops working at the last
// FreeLibrary until the module is loaded again.
Module* byHandle(uint16_t handle) {
    if (handle < kFirstHandle || (handle - kFirstHandle) % 16 != 0) return nullptr;
    size_t index = (handle - kFirstHandle) / 16u;
    if (index >= modules().size() || modules()[index].loads == 0) return nullptr;
    return &modules()[index];
}

}  // namespace

void registerModule(std::string_view name, Lookup lookup) {
    registerModule(name, ModuleEntry{std::move(lookup), nullptr, nullptr, nullptr});
}

void registerModule(std::string_view name, ModuleEntry entry) {
    std::string key = keyOf(name);
    if (key.empty()) return;
    Module* m = find(key);
    if (!m) {
        modules().push_back(Module{key, nullptr, nullptr, nullptr, nullptr, 0, 0});
        m = &modules().back();
    }
    // An existing slot is overwritten but its counts stay, so a module registered again while
    // loaded keeps its handle and gets no firstLoad notice.
    m->lookup = std::move(entry.byName);
    m->byOrdinal = std::move(entry.byOrdinal);
    m->firstLoad = std::move(entry.firstLoad);
    m->lastFree = std::move(entry.lastFree);
}

void unregisterModule(std::string_view name) {
    // The slot stays so that the handles of other modules keep their meaning.
    if (Module* m = find(name)) {
        m->lookup = nullptr;
        m->byOrdinal = nullptr;
        m->firstLoad = nullptr;
        m->lastFree = nullptr;
        // Loads are dropped without running lastFree, and old handles stop resolving from here.
        m->loads = 0;
    }
}

void clearRegistry() { modules().clear(); }

uint16_t LoadLibrary(const char* name) {
    if (!name) return kLoadFileNotFound;
    Module* m = find(name);
    if (!m || !m->lookup) return kLoadFileNotFound;
    // Taken before the notice runs, because m may dangle once the table has moved.
    uint16_t handle = static_cast<uint16_t>(kFirstHandle + 16 * (m - modules().data()));
    ++m->loadsEver;
    if (++m->loads == 1 && m->firstLoad) {
        // A copy: the notice may register modules and so move the table.
        Notice notice = m->firstLoad;
        notice();
    }
    return handle;
}

void* GetProcAddress(uint16_t module, const char* procName) {
    if (internal::isAddInHandle(module)) return internal::addInProc(module, procName);
    Module* m = byHandle(module);
    if (!m || !m->lookup || !procName || !*procName) return nullptr;
    return m->lookup(procName);
}

void* GetProcAddress(uint16_t module, uint16_t ordinal) {
    Module* m = byHandle(module);
    if (!m || !m->lookup || !m->byOrdinal || ordinal == 0) return nullptr;
    return m->byOrdinal(ordinal);
}

void FreeLibrary(uint16_t module) {
    if (internal::isAddInHandle(module)) return internal::freeAddIn(module);
    Module* m = byHandle(module);
    // A surplus free ends here, since byHandle refuses a slot whose count is 0; without that the
    // unsigned count would wrap.
    if (!m) return;
    if (--m->loads == 0 && m->lastFree) {
        Notice notice = m->lastFree;
        notice();
    }
}

uint16_t GetModuleHandle(const char* name) {
    if (!name) return 0;
    Module* m = find(name);
    if (!m || !m->lookup || m->loads == 0) return 0;
    return static_cast<uint16_t>(kFirstHandle + 16 * (m - modules().data()));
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

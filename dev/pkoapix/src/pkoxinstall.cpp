// A linking program's "PKOAPIX.DLL": the module registry binds its exports
// by name (case ignored) or ordinal and runs LibMain at the first load and
// WEP at the last free.
#include <cctype>
#include <string_view>

#include "modreg.h"
#include "pkoxint.h"

namespace {

bool sameName(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

}  // namespace

extern "C" void pkoxInstall(void) {
    modreg::ModuleEntry e;
    e.byName = [](std::string_view name) -> void* {
        for (const PkoxExport* x = PkoxExportTable; x->name; ++x)
            if (sameName(name, x->name)) return x->entry;
        return nullptr;
    };
    e.byOrdinal = [](uint16_t ordinal) -> void* {
        for (const PkoxExport* x = PkoxExportTable; x->name; ++x)
            if (x->ordinal == ordinal) return x->entry;
        return nullptr;
    };
    e.firstLoad = [] { LibMain(1, 0, 0, ""); };
    e.lastFree = [] { WEP(0); };
    modreg::registerModule("PKOAPIX.DLL", std::move(e));
}

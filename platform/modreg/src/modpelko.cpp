// The network client stand-in, registered as a loaded workstation client.

#include <cctype>
#include <string>

#include "modreg.h"
#include "pko.h"
#include "realmode.h"

namespace modreg {
namespace {

// Puts the pko export tables into the module registry under two library names and hooks two
// interrupts. LoadLibrary and GetProcAddress then reach the exports, while a 2Fh call with AX
// D701h tells the program which interrupt takes its file-service requests. Export names are
// compared without regard to case.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void registerExports(const char* module) {
    std::string name = module;
    // The lambda keeps its own copy of the name, since the registry calls it long after this
    // function has returned.
    registerModule(name, [name](std::string_view proc) -> void* {
        for (const auto& e : pko::exportTable(name))
            if (sameName(e.name, proc)) return e.address;
        return nullptr;
    });
}

}  // namespace

void installNetworkClient(uint8_t interrupt) {
    registerExports("pkoapi.dll");
    registerExports("pkomail.dll");
    dosint::addHandler([interrupt](uint8_t n, dosint::RealRegs& r) {
        if (n != 0x2F || dosint::lo(r.eax) != 0xD701) return false;
        dosint::setLo(r.ebx, interrupt);
        dosint::setLo(r.eax, 0);
        return true;
    });
    // The client's own interrupt: file-service requests through DOS memory.
    dosint::addHandler([interrupt](uint8_t n, dosint::RealRegs& r) {
        if (n != interrupt) return false;
        return pko::serveNetInterrupt(dosint::lo(r.eax), r.es, dosint::lo(r.edx), dosint::realSpan);
    });
}

}  // namespace modreg

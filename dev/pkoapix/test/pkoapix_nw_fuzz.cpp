// libFuzzer entry: the first byte picks a reader of the NetWare side, the
// rest are the bytes NetWare returned: a bindery value (NCNAME, a SERVICES
// segment), a decimal object id, a trustee batch with its count, a job list
// or a packed print-configuration value.
#include <cstring>
#include <string>
#include <vector>

#include "pkoxnwint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    switch (data[0] % 6) {
    case 0: {
        NwNcName out;
        nwnReadNcName(p, n < kNwPropertySize ? n : kNwPropertySize, out);
        if (std::strlen(out.text) > 63) __builtin_trap();
        break;
    }
    case 1: {
        NwServiceEntry out;
        nwnReadServiceEntry(p, n < kNwPropertySize ? n : kNwPropertySize, out);
        if (std::strlen(out.ncName) > 63 || std::strlen(out.volume) > 55) __builtin_trap();
        break;
    }
    case 2: {
        std::string text(reinterpret_cast<const char*>(p), n);
        uint32_t id = 0;
        nwnDecimalId(text.c_str(), id);
        break;
    }
    case 3: {
        PkoxTrusteeScanState state{};
        if (n >= 2) state.count = static_cast<uint16_t>(p[0] | p[1] << 8);
        std::memcpy(state.record, n > 2 ? p + 2 : p, n > 2 ? std::min(n - 2, sizeof state.record) : 0);
        state.count = static_cast<uint16_t>(nwfTrusteeCount(state.count));
        uint32_t id = 0;
        uint16_t rights = 0;
        while (nwfNextTrustee(state, id, rights)) {
            if (id == 0) __builtin_trap();
        }
        break;
    }
    case 4: {
        std::vector<uint8_t> list(kNwJobListSize, 0);
        std::memcpy(list.data(), p, std::min(n, list.size()));
        uint32_t count = nwqJobCount(list.data());
        uint32_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) sum += nwGet32(list.data() + 8 + 4 * i);
        (void)sum;
        break;
    }
    default: {
        // A packed value as NWPSRV returns it, read back by attribute.
        std::vector<uint8_t> packed(2048, 0);
        std::memcpy(packed.data(), n > 1 ? p + 1 : p, std::min(n > 1 ? n - 1 : 0, packed.size()));
        PkoxPrintAttrValue value{};
        nwpReadPackedForFuzz(n ? p[0] % 40 : 0, packed.data(), packed.size(), value);
        break;
    }
    }
    return 0;
}

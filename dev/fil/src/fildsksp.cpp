// Disk size and free space.

#include "filint.h"

using namespace filint;

namespace {
// Multiplies the cluster counts of a lettered drive into byte totals, and writes the outputs only
// on success.
const char kSrc[] = "\\dev\\fil\\src\\fildsksp.cpp";

// Large disks saturate instead of wrapping around in 32 bits.
uint32_t product(uint32_t clusters, uint32_t sectors, uint32_t bytes) {
    uint64_t v = static_cast<uint64_t>(clusters) * sectors;
    // Stopping here keeps the next product within 64 bits. With 65536 clusters of 128 sectors v is
    // 8388608 and goes on; 512 bytes each then make 4294967296, one too many, so the result is
    // 4294967295.
    if (v > 0xFFFFFFFFULL) return 0xFFFFFFFFu;
    v *= bytes;
    return v > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
}  // namespace

StatusCode filDiskSpace(char drive, uint32_t* total, uint32_t* free) {
    char d = drive >= 'a' && drive <= 'z' ? static_cast<char>(drive - 'a' + 'A') : drive;
    dos::DiskFree info;
    if (d < 'A' || d > 'Z' || dos::getDiskFree(static_cast<uint8_t>(d - 'A' + 1), &info))
        return logged(kSrc, __LINE__, kFilBadPath, "Getting free disk space", "Drive %c:", d);
    *total = product(info.totalClusters, info.sectorsPerCluster, info.bytesPerSector);
    *free = product(info.freeClusters, info.sectorsPerCluster, info.bytesPerSector);
    return 0;
}

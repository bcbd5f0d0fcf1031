// How many agents the disk under the time-series file holds, for the
// whole-server benchmark: every check's series takes its whole room in
// main.tsdb when it is made, before its first value, and the store grows its
// file by at least a tenth of its blocks whenever it needs room, so that the
// file may end up to a tenth larger than the series it holds. The ramp
// leaves a floor of free space on the disk beside the file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sysload {

// A numeric check's series (its five levels, 115 blocks of 8 KiB) and a
// node's incident log (13 blocks).
constexpr uint64_t kCheckSeriesBytes = 942080;
constexpr uint64_t kNodeLogBytes = 106496;

// What one agent's node with its checks takes in main.tsdb.
constexpr uint64_t bytesPerAgent(int checks) {
    return uint64_t(std::max(checks, 0)) * kCheckSeriesBytes + kNodeLogBytes;
}

// The disk that that many agents more take beside a file of tsdbBytes:
// their series, and the tenth by which the file's last growth may outgrow
// what it holds.
constexpr uint64_t diskNeed(uint64_t tsdbBytes, std::size_t agents, int checks) {
    const uint64_t series = uint64_t(agents) * bytesPerAgent(checks);
    return series + (tsdbBytes + series) / 10;
}

// The free bytes the run leaves on the disk at least: floorGib GiB (4
// unless a shared machine needs more kept), and never less than a tenth of
// what the disk holds for the run.
constexpr double diskFloorBytes(uint64_t tsdbBytes, uint64_t freeBytes, double floorGib) {
    return std::max(std::max(0.0, floorGib) * double(uint64_t{1} << 30),
                    0.1 * double(freeBytes + tsdbBytes));
}

// The most agents more whose need leaves the floor free.
constexpr std::size_t agentsTheDiskHolds(uint64_t tsdbBytes, uint64_t freeBytes, double floorBytes,
                                         int checks) {
    const double room = double(freeBytes) - floorBytes - double(tsdbBytes / 10);
    if (room <= 0) return 0;
    std::size_t n = std::size_t(room / (1.1 * double(bytesPerAgent(checks))));
    // The division's rounding, taken back to the need itself.
    while (n > 0 && double(diskNeed(tsdbBytes, n, checks)) > double(freeBytes) - floorBytes) --n;
    while (double(diskNeed(tsdbBytes, n + 1, checks)) <= double(freeBytes) - floorBytes) ++n;
    return n;
}

}  // namespace sysload

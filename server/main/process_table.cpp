#include "server/main/process_table.h"

#include "common/errors.h"

namespace kelvund {

const std::vector<ProcessRow>& processTable() {
    static const std::vector<ProcessRow> table = {
#define KV_PROCESS(program, queue, name, priority, flags, weight) \
    {nullptr, program, queue, name, priority, flags, weight},
#include "server/main/process_table.def"
#undef KV_PROCESS
    };
    return table;
}

ProcessRow extraProcessRow(const std::string& value) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) pieces.push_back(value.substr(start, comma - start));
        start = comma + 1;
    }
    if (pieces.size() != 1) throw error::EFatal("Cannot spawn more than one extra process");
    return ProcessRow{nullptr, pieces[0], kExtraQueue, "extr", 1, ProcessActive, 4};
}

bool isAutoStart(queues::queue_t queue) {
    for (const ProcessRow& row : processTable())
        if (row.queue == queue) return row.autoStart();
    error::assertFail("Asked for autostart status on unknown quueue id");
}

std::optional<ProcessRow> autoStartRow(queues::queue_t queue) {
    for (const ProcessRow& row : processTable())
        if (row.queue == queue && row.autoStart()) return row;
    return std::nullopt;
}

bool startsWithServer(const ProcessRow& row, const StartSettings& settings) {
    if (settings.passive && row.active()) return false;
    if (row.autoStart()) return false;
    if (row.queue == 19 && settings.gridmode != "satellite") return false;
    if (row.queue == 18 && settings.gridmode != "master") return false;
    return true;
}

uint64_t poolUnit(uint64_t poolBytes) {
    uint64_t weights = 44;
    for (const ProcessRow& row : processTable()) weights += row.weight;
    return poolBytes / weights / 4096 * 4096;
}

uint64_t sliceSize(queues::queue_t queue, uint64_t unit) {
    if (queue == 0 || queue == kExtraQueue) return 4 * unit;
    for (const ProcessRow& row : processTable())
        if (row.queue == queue) return row.weight * unit;
    error::assertFail("argh: someone asked for smem slice size for id " + std::to_string(queue) +
                      " which we don't know...");
}

}  // namespace kelvund

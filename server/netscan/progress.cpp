#include "server/netscan/progress.h"

#include "common/errors.h"
#include "common/property.h"

namespace netscan {

namespace {
constexpr uint32_t kClassNetworkScanWork = 59;
constexpr uint32_t kPropProgress = 315;
}  // namespace

Progress::Progress(const tql::id_t& work, tql::version_t& version, uint64_t total,
                   tqlutil::dbms_link& link)
    : work_(work), version_(version), total_(total), link_(link) {
    if (total == 0) error::assertFail("Got a total of zero");
}

void Progress::update(uint64_t cur) {
    if (cur > total_) error::assertFail("Progress::update is called with cur larger than total");
    uint32_t percent = static_cast<uint32_t>((total_ / 2 + cur * 98) / total_ + 1);
    if (percent == last_) return;
    last_ = percent;
    auto write = [&] {
        tql::property_vector properties;
        properties.emplace_back(tql::property_uint_t::create(kPropProgress, percent));
        version_ = tqlutil::update(work_, version_, properties, 0, link_).new_version;
    };
    try {
        write();
    } catch (const errors::tql& e) {
        if (e.code() != tql::ERR_CONCURRENT_UPDATE) throw;
        std::unique_ptr<tql::select_result_t> current =
            tqlutil::getObject(work_, kClassNetworkScanWork, link_);
        if (current == nullptr) throw errors::tql(1, "Progress object removed");
        version_ = current->version;
        write();
    }
}

}  // namespace netscan

/*
 * Reads the composer's clock and binds its two time series requests to queue dialogs.
 */
#include "server/alert/composer.h"

#include "common/banner.h"
#include "common/utime.h"
#include "queues/qdialog.h"

namespace alert {

int64_t Composer::now() const {
    if (clock) return clock();
    return utime_now().sec;
}

Composer queueComposer(tqlutil::dbms_link& link, queues::childqueue& queue) {
    Composer c(link);
    // The queue is captured by reference and must outlive the composer; getData's dialog is called
    // without it.
    c.latest = [&queue](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
        return queues::qdialog<queues::TSDB_GET_LATEST_DATA_RECORD>(r, queue);
    };
    c.getData = [](const dbms::TSDB_Get_Data_Data& r) {
        return queues::qdialog<queues::TSDB_GET_DATA>(r);
    };
    c.version = versionBanner();
    return c;
}

}  // namespace alert

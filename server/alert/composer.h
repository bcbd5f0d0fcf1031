// What message composition reaches beyond the fetched trees: the object
// database (selects and single properties), the newest value of a time
// series, the downtime plans that kelvun-alert keeps, the clock and the
// settings that shape links. The program fills it from its queue and its
// subscribers; the tests from a database of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/alert/downtime.h"

namespace alert {

struct Composer {
    using LatestRecord = std::function<dbms::Return_TSDB_Get_Latest_Data_Record_Data(
        const dbms::TSDB_Get_Latest_Data_Record_Data&)>;
    using Downtimes = std::function<std::vector<DowntimeEntry>(const tql::id_t&, int64_t)>;
    using GetData = std::function<dbms::Return_TSDB_Get_Data_Data(const dbms::TSDB_Get_Data_Data&)>;

    explicit Composer(tqlutil::dbms_link& link_) : link(link_) {}

    tqlutil::dbms_link& link;
    // TSDB_GET_LATEST_DATA_RECORD to kelvun-dbms; never sent when empty
    // (every value is then missing).
    LatestRecord latest;
    // TSDB_GET_DATA to kelvun-dbms; every read fails when empty.
    GetData getData;
    // The object's coming downtime periods; none when empty.
    Downtimes downtimes;
    // The clock in whole seconds; the system's when empty.
    std::function<int64_t()> clock;
    // The base address of the web interface; empty when not configured.
    std::string webinterfaceUrl;
    // The server's version text for scripts ("v.3.8.0 build 5153 on ...").
    std::string version;
    // The texts put around messages (alert_textmail_ending,
    // alert_htmlmail_ending, alert_sms_ending, alert_sms_subject) and
    // whether the modem sends SMS in its 7-bit alphabet (modem option
    // sms_ascii).
    std::string textmailEnding, htmlmailEnding, smsEnding, smsSubject;
    bool smsAscii = false;

    int64_t now() const;

    // While one message is composed, its parts read a check's newest value
    // once: the text and the HTML body show the same value.
    std::map<tql::id_t, std::pair<bool, double>>* latestMemo = nullptr;
};

// A composer over the process's queue to kelvun-dbms.
Composer queueComposer(tqlutil::dbms_link& link, queues::childqueue& queue);

}  // namespace alert

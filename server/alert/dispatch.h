// A due, locked notification on its way out: its description goes to the
// logs, the composer of the path's method writes the message, and the job of
// the method's channel is created to deliver it (the mailer or pager worker,
// or the custom alert script).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "queues/messages.h"
#include "queues/server_configuration.h"
#include "server/alert/child_jobs.h"
#include "server/alert/composer.h"
#include "server/alert/path_selection.h"

namespace alert {

// The message generator of the mail and SMS methods: subject, text, HTML
// text and its images of one notification; false drops the notification.
using AlertGen = std::function<bool(std::string& subject, std::string& text, std::string& html,
                                    queues::string_map& images, const NotificationEntry& entry,
                                    uint32_t method, bool showDomainPath)>;

// What the channels need: where jobs are registered and end, the database,
// the composers and the settings.
struct Dispatcher {
    Selector* selector = nullptr;
    JobOutcome* outcome = nullptr;
    tqlutil::dbms_link* link = nullptr;
    Composer* composer = nullptr;
    const control::Server_Configuration_Fields* config = nullptr;
    uint32_t lockProperty = 0;
    // Empty: the mail and SMS methods are not started (their jobs stay).
    AlertGen alertGen;
    // The seq of the next page built.
    int32_t pageCounter = 0;
    CustomTimings customTimings;
};

enum class Dispatched { handedOver, dropped, notStarted };

struct DispatchResult {
    Dispatched outcome;
    // The job that took the notification over (handedOver only); the loop
    // deletes it once it waits on nothing.
    std::unique_ptr<AlertJobHandler> job;
};

// Sends the entry on through the channel of its method. path is the fetched
// AlertPath.
DispatchResult dispatchNotification(Dispatcher& d, const NotificationEntry& entry,
                                    const tql::select_result_t& path,
                                    const std::string& description);

// The page of a notification: the next seq, the method as its type, the
// destination, subject + ": " + text and the modem settings.
alert::Pager_Page_Data pageMessage(Dispatcher& d, const NotificationEntry& entry,
                                   const std::string& subject, const std::string& text);

}  // namespace alert

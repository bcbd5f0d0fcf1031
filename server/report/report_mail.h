// The report e-mail: one generated instance as a multipart/related message
// with a plain-text and an HTML alternative, the pictures the page shows
// and a PNG of each graph as inline parts, delivered over SMTP; the
// outcome goes to the report's incident series. The send-to jobs that
// users leave below an instance are served from the send-to subscription;
// one that failed for now (a 4xx reply, a lost or no connection) is kept
// with the recipients not yet reached and tried again later, as an alert
// mail is: the first delay alert_retry_delay, doubled per try up to five
// times, at most alert_attempts tries again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/resource.h"
#include "common/select_tree.h"
#include "common/time_zone.h"
#include "queues/messages.h"
#include "queues/server_configuration.h"
#include "queues/tqlutil.h"
#include "render/email/message.h"
#include "render/email/smtp.h"
#include "render/report_html/report_html.h"
#include "server/report/generation.h"
#include "server/report/result_objects.h"

namespace reporter {

// Hands out the picture and graph tags of one message and attaches each
// picture the first time it is asked for, each graph as its own part.
class MimeImageGenerator : public report::html::ImageGenerator {
  public:
    MimeImageGenerator(email::MimeMultipart& related, resource::cache& resources,
                       report::ReportInstance& instance, const TimeZone& zone)
        : related_(related), resources_(resources), instance_(instance), zone_(zone) {}

    // 0 OK lamp, 1 warning lamp, 2 alert lamp, 3 report logo; another kind
    // is error::EFatal "Unknown picture!".
    std::string picture(int kind) override;
    std::string spacer(int width, int height) override;
    std::string graphImage(report::ReportGraph& graph) override;

  private:
    // A missing picture file is logged and its part left out.
    void attach(int resourceNumber, const std::string& contentId, const std::string& fileName);

    email::MimeMultipart& related_;
    resource::cache& resources_;
    report::ReportInstance& instance_;
    TimeZone zone_;
    std::set<int> attached_;
    bool spacerAttached_ = false;
    int32_t graphs_ = 0;
};

// "number 7 " for an instance of order 7, empty for order 0.
std::string numberPart(uint32_t order);
// The addresses joined with ", "; "nobody!" for none.
std::string addressList(const std::vector<std::string>& addresses);

class ReportMail {
  public:
    // True when the message was sent; each recipient the server refused
    // goes into the list. When the mail was not sent, forGood tells a 5xx
    // reply to the mail as a whole from a failure for now.
    using Deliver = std::function<bool(email::Message&, std::vector<SmtpRefusal>&, bool& forGood)>;

    ReportMail(tqlutil::dbms_link& link, const ResultSource& source,
               const control::Server_Configuration_Fields& config, Generation& incidents);

    // The recipients that failed for now, worth another try: refused with
    // a 4xx reply, or all not refused when the dialogue itself failed.
    std::vector<std::string> mail_report(const std::vector<std::string>& addresses,
                                         const tql::id_t& instance, const tql::id_t& report);
    // One update of the send-to subscription.
    void report_mail_dispatch(const dbms::Return_Tql_Select_Data& reply);
    void process_send_to_jobs(const tql::select_result_t& report);

    // When the earliest kept job is due again (0: none is kept), and the
    // try of every job that is due, read afresh from the database.
    int64_t retryDue() const;
    void retry();

    // SMTP to the configured server; tests replace it.
    Deliver deliver;
    // The waits of that dialogue (the mail library's by default).
    utime smtpTimeout = kSmtpTimeout;
    utime smtpDialogueTimeout = kSmtpDialogueTimeout;
    utime smtpDataReplyTimeout = kSmtpDataReplyTimeout;
    resource::cache resources;
    // The clock; the system's when empty.
    std::function<int64_t()> clock;

  private:
    // A job kept after a failure for now: its tries again so far and when
    // the next is due. Held in memory only: after a restart a job is tried
    // at once, to the recipients its destination still names.
    struct Pending {
        uint32_t tries = 0;
        int64_t due = 0;
    };
    int64_t now() const;
    // The job's destination is cut to the recipients still to reach, so that
    // none that took the mail gets it again, whatever happens meanwhile.
    void keepForLater(const tql::select_result_t& job, const tql::id_t& report, uint32_t order,
                      const std::vector<std::string>& later);

    std::map<tql::id_t, Pending> pending_;
    tqlutil::dbms_link& link_;
    const ResultSource& source_;
    const control::Server_Configuration_Fields& config_;
    Generation& incidents_;
};

}  // namespace reporter

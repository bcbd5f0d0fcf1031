// The report e-mail: one generated instance as a multipart/related message
// with a plain-text and an HTML alternative, the pictures the page shows
// and a PNG of each graph as inline parts, delivered over SMTP; the
// outcome goes to the report's incident series. The send-to jobs that
// users leave below an instance are served from the send-to subscription.
#pragma once

#include <functional>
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
    // goes into the list.
    using Deliver = std::function<bool(email::Message&, std::vector<SmtpRefusal>&)>;

    ReportMail(tqlutil::dbms_link& link, const ResultSource& source,
               const control::Server_Configuration_Fields& config, Generation& incidents);

    void mail_report(const std::vector<std::string>& addresses, const tql::id_t& instance,
                     const tql::id_t& report);
    // One update of the send-to subscription.
    void report_mail_dispatch(const dbms::Return_Tql_Select_Data& reply);
    void process_send_to_jobs(const tql::select_result_t& report);

    // SMTP to the configured server; tests replace it.
    Deliver deliver;
    resource::cache resources;

  private:
    tqlutil::dbms_link& link_;
    const ResultSource& source_;
    const control::Server_Configuration_Fields& config_;
    Generation& incidents_;
};

}  // namespace reporter

#include "server/report/report_mail.h"

#include <deque>
#include <set>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "render/email/smtp.h"
#include "render/grapher/gd_canvas.h"
#include "render/grapher/graph.h"
#include "server/report/report_process.h"

namespace reporter {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kTimeZone = 3009;

void debug(const std::string& text) {
    if (logEnabled(kReportDebug)) log_message(text, kReportDebug);
}

// The sender: the envelope is mail_from, the From header reply_mail_to.
class SenderAddress : public email::Address {
  public:
    SenderAddress(std::string envelope, std::string header)
        : Address(std::move(envelope)), header_(std::move(header)) {}
    std::string headerText() const override { return "<" + header_ + ">"; }

  private:
    std::string header_;
};

TimeZone zoneOf(const tql::select_result_t& report) {
    const tql::property_t* p = report.findProperty(kTimeZone);
    if (p != nullptr && !p->is_null && p->type() == tql::property_int_t::code_)
        return TimeZone(static_cast<const tql::property_int_t*>(p)->value);
    return TimeZone(TimeZone::OWN_ZONE);
}

class ReportTextMimeBody : public email::UnstructuredMimeBody {
  public:
    ReportTextMimeBody(report::ReportInstance& instance, const TimeZone& zone)
        : UnstructuredMimeBody("text/plain", email::quotedPrintable, "", ""),
          instance_(instance),
          zone_(zone) {}
    void writeContent(std::ostream& stream) override { printReportText(instance_, stream, zone_); }

  private:
    report::ReportInstance& instance_;
    TimeZone zone_;
};

class ReportHtmlMimeBody : public email::UnstructuredMimeBody {
  public:
    ReportHtmlMimeBody(report::ReportInstance& instance, MimeImageGenerator& images,
                       resource::cache& resources)
        : UnstructuredMimeBody("text/html", email::quotedPrintable, "", ""),
          instance_(instance),
          images_(images),
          resources_(resources) {}
    void writeContent(std::ostream& stream) override {
        std::string style;
        try {
            resource::resource_t& css = resources_.get(0);
            style = "<style type=\"" + css.mime_type() + "\">\r\n<!--\r\n" + css.content() +
                    "-->\r\n</style>\r\n";
        } catch (const error::Exception& e) {
            log_message(e.text());
        }
        report::html::writeReport(stream, instance_, style, images_, TimeZone(TimeZone::OWN_ZONE),
                                  true);
    }

  private:
    report::ReportInstance& instance_;
    MimeImageGenerator& images_;
    resource::cache& resources_;
};

// A graph drawn when the part is written; one that cannot be drawn shows
// the failure's text instead.
class ReportGraphMimeBody : public email::UnstructuredMimeBody {
  public:
    ReportGraphMimeBody(std::unique_ptr<report::ReportGraph> graph,
                        report::ReportInstance& instance, const TimeZone& zone,
                        const std::string& contentId)
        : UnstructuredMimeBody("image/png", email::base64, contentId, ""),
          graph_(std::move(graph)),
          instance_(instance),
          zone_(zone) {}
    void writeContent(std::ostream& stream) override {
        std::vector<uint8_t> png;
        try {
            const int64_t start = instance_.periodStart();
            grapher::Graph g(
                graph_->tabularUptime() ? grapher::Graph::TABULAR : grapher::Graph::CARTESIAN,
                start, start + instance_.periodLength());
            graph_->addDatasetTo(g);
            grapher::GDCanvasFactory factory;
            g.draw(factory, zone_, nullptr);
            png = factory.getGDCanvas()->pngData();
        } catch (const error::Exception& e) {
            grapher::GDCanvasFactory factory;
            grapher::drawErrorImage(factory, e);
            png = factory.getGDCanvas()->pngData();
        }
        stream.write(reinterpret_cast<const char*>(png.data()),
                     static_cast<std::streamsize>(png.size()));
    }

  private:
    std::unique_ptr<report::ReportGraph> graph_;
    report::ReportInstance& instance_;
    TimeZone zone_;
};

// A picture's bytes, kept for as long as the message that refers to them.
class PictureMimeBody : public email::UnstructuredMimeBody {
  public:
    PictureMimeBody(std::string bytes, const std::string& contentId, const std::string& fileName,
                    const std::string& type)
        : UnstructuredMimeBody(type, email::base64, contentId,
                               "attachment;\r\n\tfilename=\"" + fileName + "\""),
          bytes_(std::move(bytes)) {}
    void writeContent(std::ostream& stream) override {
        stream.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    }

  private:
    std::string bytes_;
};

struct PictureKind {
    int resource;
    const char* contentId;
    const char* fileName;
};
constexpr PictureKind kPictures[] = {{1, "ok_lamp", "ok_lamp.png"},
                                     {2, "warn_lamp", "warning_lamp.png"},
                                     {3, "alert_lamp", "alert_lamp.png"},
                                     {32, "report_logo", "report_logo.png"}};

}  // namespace

void MimeImageGenerator::attach(int resourceNumber, const std::string& contentId,
                                const std::string& fileName) {
    try {
        resource::resource_t& r = resources_.get(resourceNumber);
        related_.add(
            std::make_unique<PictureMimeBody>(r.content(), contentId, fileName, r.mime_type()));
    } catch (const error::Exception& e) {
        log_message(e.text());
    }
}

std::string MimeImageGenerator::picture(int kind) {
    if (kind < 0 || kind > 3) throw error::EFatal("Unknown picture!");
    const PictureKind& p = kPictures[kind];
    if (attached_.insert(kind).second) attach(p.resource, p.contentId, p.fileName);
    return std::string("<img src=\"cid:") + p.contentId + "\" border='0'>";
}

std::string MimeImageGenerator::spacer(int width, int height) {
    if (!spacerAttached_) {
        spacerAttached_ = true;
        attach(34, "spacer", "spacer.gif");
    }
    return "<img src=\"cid:spacer\" border='0' width='" + std::to_string(width) + "' height='" +
           std::to_string(height) + "'>";
}

std::string MimeImageGenerator::graphImage(report::ReportGraph& graph) {
    const std::string contentId = "chart" + std::to_string(graphs_++);
    related_.add(std::make_unique<ReportGraphMimeBody>(graph.clone(), instance_, zone_, contentId));
    return "<img src=\"cid:" + contentId + "\">";
}

std::string numberPart(uint32_t order) {
    return order != 0 ? "number " + std::to_string(order) + " " : std::string();
}

std::string addressList(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "nobody!";
    std::string out;
    for (const std::string& a : addresses) out += (out.empty() ? "" : ", ") + a;
    return out;
}

ReportMail::ReportMail(tqlutil::dbms_link& link, const ResultSource& source,
                       const control::Server_Configuration_Fields& config, Generation& incidents)
    : link_(link), source_(source), config_(config), incidents_(incidents) {
    resources.setDirectory(config.resource_directory);
    deliver = [this](email::Message& message, std::vector<SmtpRefusal>& refusals) {
        const SmtpLogger logger = [](const std::string& line, bool error) {
            if (error)
                log_message(line);
            else
                debug(line);
        };
        return smtpSend(SmtpServer(config_.mail_server, config_.mail_from, logger), message,
                        &refusals);
    };
}

void ReportMail::mail_report(const std::vector<std::string>& addresses, const tql::id_t& instanceId,
                             const tql::id_t& reportId) {
    if (addresses.empty()) return;
    email::Message message;
    message.setFrom(std::make_unique<SenderAddress>(config_.mail_from, config_.reply_mail_to));
    for (const std::string& a : addresses) {
        message.addTo(std::make_unique<email::Address>(a));
        debug("Added email for reporting: " + a);
    }
    const std::string list = addressList(addresses);

    std::unique_ptr<tql::select_result_t> report =
        tqlutil::selectOne(reportId, tql::select_node_t::create(classid::Report, 2), 0, link_);
    if (!report) {
        log_message("Unable to get report object for report mailing");
        return;
    }
    const TimeZone zone = zoneOf(*report);
    std::unique_ptr<tql::select_result_t> instance = tqlutil::selectOne(
        instanceId, tql::select_node_t::create(classid::ReportInstance, 2), 0, link_);
    if (!instance) {
        log_message("Unable to fetch report instance object for order property");
        return;
    }
    const tql::property_t* order = instance->findProperty(kOrder);
    if (order == nullptr || order->is_null || order->type() != tql::property_uint_t::code_) {
        // Stored data: this mail fails, the process goes on.
        log_message("Couldn't get order property from template");
        return;
    }
    const std::string number = numberPart(static_cast<const tql::property_uint_t*>(order)->value);

    ServerReportInstance view(source_, instanceId);
    auto related = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Related);
    MimeImageGenerator images(*related, resources, view, zone);
    auto alternative = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Alternative);
    alternative->add(std::make_unique<ReportTextMimeBody>(view, zone));
    alternative->add(std::make_unique<ReportHtmlMimeBody>(view, images, resources));
    related->add(std::move(alternative));
    message.setBody(std::move(related));
    message.setSubject("Kelvun report - " + view.getName());

    incidents_.log_report_incident(reportId, 1, "Sending report " + number + "to " + list + "...",
                                   utime_now().sec);
    std::vector<SmtpRefusal> refusals;
    const bool delivered = deliver(message, refusals);
    // The mail library takes out of the message each address it will not
    // put on the wire, and the server may refuse others; each is named
    // here with why, and only the rest were sent to.
    std::multiset<std::string> kept, refused;
    for (const auto& to : message.to()) kept.insert(to->text());
    for (const SmtpRefusal& r : refusals) refused.insert(r.recipient);
    std::vector<std::string> sent;
    for (const std::string& a : addresses) {
        const auto at = kept.find(a);
        if (at == kept.end()) {
            incidents_.log_report_incident(
                reportId, 4,
                "Report " + number + "not sent to the unsafe address " + quoteEscaped(a),
                utime_now().sec);
            continue;
        }
        kept.erase(at);
        const auto no = refused.find(a);
        if (no == refused.end()) {
            sent.push_back(a);
            continue;
        }
        refused.erase(no);
    }
    for (const SmtpRefusal& r : refusals)
        incidents_.log_report_incident(reportId, 4,
                                       "Report " + number + "not sent to " + r.recipient +
                                           ", the mail server said: " + r.reply,
                                       utime_now().sec);
    if (!delivered) {
        // With no address left there was no dialogue to blame.
        if (!message.to().empty())
            log_message("Unable to send report e-mail - please check mail server setup");
        incidents_.log_report_incident(reportId, 4,
                                       "Report " + number + "has not been send to " + list + "!",
                                       utime_now().sec);
        return;
    }
    incidents_.log_report_incident(reportId, 1, "Report " + number + "sent to " + addressList(sent),
                                   utime_now().sec);
}

void ReportMail::report_mail_dispatch(const dbms::Return_Tql_Select_Data& reply) {
    if (reply.status != 0) {
        std::string text = "Report: error in select (" + std::to_string(reply.status);
        if (!reply.details.empty()) text += ", " + reply.details.front().msg;
        log_message(text + ")");
        return;
    }
    if (reply.res.empty() || !reply.res.front()) return;
    // A dialog that fails leaves the jobs for the next update.
    try {
        std::deque<const tql::select_result_t*> queue{reply.res.front().get()};
        while (!queue.empty()) {
            const tql::select_result_t* node = queue.front();
            queue.pop_front();
            if (node->class_ == classid::Report) {
                process_send_to_jobs(*node);
            } else if (node->class_ == classid::Domain) {
                for (const auto& child : node->children)
                    if (child) queue.push_back(child.get());
            } else {
                log_message("Got unexpected class during sending of report : " +
                            tql::className(node->class_));
            }
        }
    } catch (const error::Exception& e) {
        log_message("Report: sending failed: " + e.text());
    }
}

void ReportMail::process_send_to_jobs(const tql::select_result_t& report) {
    for (const auto& instance : report.children) {
        if (!instance || instance->class_ != classid::ReportInstance) continue;
        uint32_t n = 0;
        if (const tql::property_t* p = instance->findProperty(kOrder);
            p != nullptr && !p->is_null && p->type() == tql::property_uint_t::code_)
            n = static_cast<const tql::property_uint_t*>(p)->value;
        for (const auto& job : instance->children) {
            if (!job || job->class_ != classid::ReportSendTo) continue;
            const tql::property_t* d = job->findProperty(kDestination);
            if (d != nullptr && !d->is_null && d->type() == tql::property_string_list_t::code_) {
                mail_report(static_cast<const tql::property_string_list_t*>(d)->value, instance->id,
                            report.id);
            } else {
                log_message("Got unknown destination while sending report as email ");
                incidents_.log_report_incident(
                    report.id, 4,
                    "Could not get email addresses while sending report" +
                        (n != 0 ? " number " + std::to_string(n) : std::string()) + ".",
                    utime_now().sec);
            }
            try {
                tqlutil::deleteObject(job->id, job->version, link_);
            } catch (const errors::tql&) {
                debug("Could not delete ReportSendTo job, skipping.");
            }
        }
    }
}

}  // namespace reporter

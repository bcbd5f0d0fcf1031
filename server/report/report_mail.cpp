/*
 * Mails a report instance to a list of addresses and serves the stored ReportSendTo jobs, with
 * later tries for recipients that could not be reached. mail_report builds the message, hands it
 * to `deliver` and sorts the addresses by outcome; what it returns is still to be reached.
 * report_mail_dispatch walks a select reply to its reports, and process_send_to_jobs mails each
 * job that is not waiting, then deletes it or passes it to keepForLater. pending_ joins these
 * steps: it holds the tries and due time per job id, which retryDue reports and retry acts on.
 */
#include "server/report/report_mail.h"

#include <algorithm>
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
// On a ReportSendTo job this is a list of strings, one per recipient, unlike the single text that
// a Report has under the same number.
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

// A zone that is missing, null or not an integer gives OWN_ZONE, the same rule as in
// Generation::generate.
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
    // The text is produced when the message is written, so the instance must still exist then.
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
    // Pictures and graphs that the HTML refers to are added through images_ while it is being
    // written, to the multipart that also contains this body. A style sheet that cannot be read is
    // logged, and the report goes out without one.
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
    // The graph spans the instance's period, from its start to start plus length, and is drawn as
    // a table or with axes depending on tabularUptime. The catch uses a new factory, so nothing
    // half drawn gets into the error image.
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
                               email::attachmentDisposition(fileName)),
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
// MimeImageGenerator::picture uses its `kind` as the index here, so the order of the rows is fixed
// by its callers and its range check must match their number. Kind 1, for example, is resource 2
// with content id "warn_lamp".
constexpr PictureKind kPictures[] = {{1, "ok_lamp", "ok_lamp.png"},
                                     {2, "warn_lamp", "warning_lamp.png"},
                                     {3, "alert_lamp", "alert_lamp.png"},
                                     {32, "report_logo", "report_logo.png"}};

}  // namespace

// A resource that cannot be read is logged and its part left out, while the HTML still refers to
// the content id. The mail goes out without that picture.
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

// The part is added on the first use of a kind: insert reports true just then, so a lamp shown
// twenty times travels once and is referred to twenty times. The kind is marked before attach
// runs, so a picture that failed to load is not tried again by this generator.
std::string MimeImageGenerator::picture(int kind) {
    if (kind < 0 || kind > 3) throw error::EFatal("Unknown picture!");
    const PictureKind& p = kPictures[kind];
    if (attached_.insert(kind).second) attach(p.resource, p.contentId, p.fileName);
    return std::string("<img src=\"cid:") + p.contentId + "\" border='0'>";
}

// One picture serves every size, because width and height are set in the tag and not in the part.
std::string MimeImageGenerator::spacer(int width, int height) {
    if (!spacerAttached_) {
        spacerAttached_ = true;
        attach(34, "spacer", "spacer.gif");
    }
    return "<img src=\"cid:spacer\" border='0' width='" + std::to_string(width) + "' height='" +
           std::to_string(height) + "'>";
}

// Unlike the lamps, each graph gets a part of its own, and the counter keeps the ids apart: chart4
// is followed by chart5. The body takes a clone because it draws when it is written, possibly
// after the caller's graph is gone.
std::string MimeImageGenerator::graphImage(report::ReportGraph& graph) {
    const std::string contentId = "chart" + std::to_string(graphs_++);
    related_.add(std::make_unique<ReportGraphMimeBody>(graph.clone(), instance_, zone_, contentId));
    return "<img src=\"cid:" + contentId + "\">";
}

// The trailing blank belongs to the result, so that "Report " + number + "sent to" reads properly
// both ways: 7 gives "Report number 7 sent to", and 0, which stands for no number, gives "Report
// sent to".
std::string numberPart(uint32_t order) {
    return order != 0 ? "number " + std::to_string(order) + " " : std::string();
}

// An empty list gives "nobody!", which the closing incident shows when the mail went through but
// no listed address counts as sent.
std::string addressList(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "nobody!";
    std::string out;
    for (const std::string& a : addresses) out += (out.empty() ? "" : ", ") + a;
    return out;
}

ReportMail::ReportMail(tqlutil::dbms_link& link, const ResultSource& source,
                       const control::Server_Configuration_Fields& config, Generation& incidents)
    : link_(link), source_(source), config_(config), incidents_(incidents) {
    // Must precede the first read from `resources`, which mail_report passes on for the pictures
    // and the style sheet.
    resources.setDirectory(config.resource_directory);
    // The default delivery captures `this`, so it reads the configuration and the timeouts at each
    // send, and the ReportMail must stay where it is while `deliver` may be called.
    deliver = [this](email::Message& message, std::vector<SmtpRefusal>& refusals, bool& forGood) {
        // The dialogue's last error line ends with the server's reply when
        // the server refused the mail; a 5xx there refuses it for good.
        std::string lastError;
        const SmtpLogger logger = [&lastError](const std::string& line, bool error) {
            if (error) {
                log_message(line);
                lastError = line;
            } else {
                debug(line);
            }
        };
        const bool sent =
            smtpSend(SmtpServer(config_.mail_server, config_.mail_from, logger, smtpTimeout,
                                smtpDialogueTimeout, smtpDataReplyTimeout),
                     message, &refusals);
        forGood = false;
        // Looks at the character right after the last marker in the line: an error line ending in
        // said: 554 sets forGood, one ending in said: 451 does not, and neither does a failure
        // without a server reply. mail_report consults the flag only when the mail was not
        // delivered.
        for (const std::string_view before :
             {std::string_view("\" said: "), std::string_view("\" greeted us with: ")}) {
            const size_t at = lastError.rfind(before);
            if (at != std::string::npos && lastError.size() > at + before.size() &&
                lastError[at + before.size()] == '5')
                forGood = true;
        }
        return sent;
    };
}

int64_t ReportMail::now() const { return clock ? clock() : utime_now().sec; }

// Returns the addresses worth another try. An empty result covers more than success: refusals for
// good and a report, instance or order number that cannot be read give it too, and
// process_send_to_jobs then deletes the job.
std::vector<std::string> ReportMail::mail_report(const std::vector<std::string>& addresses,
                                                 const tql::id_t& instanceId,
                                                 const tql::id_t& reportId) {
    if (addresses.empty()) return {};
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
        return {};
    }
    const TimeZone zone = zoneOf(*report);
    std::unique_ptr<tql::select_result_t> instance = tqlutil::selectOne(
        instanceId, tql::select_node_t::create(classid::ReportInstance, 2), 0, link_);
    if (!instance) {
        log_message("Unable to fetch report instance object for order property");
        return {};
    }
    const tql::property_t* order = instance->findProperty(kOrder);
    if (order == nullptr || order->is_null || order->type() != tql::property_uint_t::code_) {
        // Stored data: this mail fails, the process goes on.
        log_message("Couldn't get order property from template");
        return {};
    }
    const std::string number = numberPart(static_cast<const tql::property_uint_t*>(order)->value);

    ServerReportInstance view(source_, instanceId);
    auto related = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Related);
    // Takes a reference to the multipart before the pointer is moved into the message. That stays
    // good because the move passes on ownership without moving the object. The bodies refer to
    // `view`, `images` and `resources`, so the message has to be written while these exist, as it
    // is by `deliver` below.
    MimeImageGenerator images(*related, resources, view, zone);
    auto alternative = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Alternative);
    // The plain text comes before the HTML, since in multipart/alternative the last form a mail
    // reader can show is the preferred one.
    alternative->add(std::make_unique<ReportTextMimeBody>(view, zone));
    alternative->add(std::make_unique<ReportHtmlMimeBody>(view, images, resources));
    related->add(std::move(alternative));
    message.setBody(std::move(related));
    message.setSubject("Kelvun report - " + view.getName());

    incidents_.log_report_incident(reportId, 1, "Sending report " + number + "to " + list + "...",
                                   now());
    std::vector<SmtpRefusal> refusals;
    bool forGood = false;
    const bool delivered = deliver(message, refusals, forGood);
    // The mail library takes out of the message each address it will not
    // put on the wire, and the server may refuse others; each is named
    // here with why, and only the rest were sent to.
    std::multiset<std::string> kept, refused;
    // Multisets, because an address may be listed twice: an entry of the list uses up one
    // occurrence, so two entries get two outcomes. The comparison is by exact text.
    for (const auto& to : message.to()) kept.insert(to->text());
    for (const SmtpRefusal& r : refusals) refused.insert(r.recipient);
    // Only a 5xx reply to RCPT refuses for good (a 4xx, or a reply lost with
    // the connection, refuses for now); when the dialogue failed for now (no
    // connection, a lost one, a 4xx reply to the mail) every recipient not
    // refused is still to reach.
    std::multiset<std::string> refusedForNow;
    for (const SmtpRefusal& r : refusals)
        if (r.reply.empty() || r.reply.front() != '5') refusedForNow.insert(r.recipient);
    // Take the list A, B, C, where the library dropped B, the server answered 450 for C and the
    // mail was delivered. A is in `kept` and not refused, so it goes to `sent`; B is missing from
    // `kept` and gets the unsafe address incident; C is refused for now and goes to `later`.
    std::vector<std::string> sent, later;
    for (const std::string& a : addresses) {
        const auto at = kept.find(a);
        if (at == kept.end()) {
            incidents_.log_report_incident(
                reportId, 4,
                "Report " + number + "not sent to the unsafe address " + quoteEscaped(a), now());
            continue;
        }
        kept.erase(at);
        const auto no = refused.find(a);
        if (no == refused.end()) {
            // After a failed dialogue the address goes to `later`, unless the server refused the
            // mail for good; then it is in neither list and is not tried again.
            if (delivered)
                sent.push_back(a);
            else if (!forGood)
                later.push_back(a);
            continue;
        }
        refused.erase(no);
        if (const auto forNow = refusedForNow.find(a); forNow != refusedForNow.end()) {
            refusedForNow.erase(forNow);
            later.push_back(a);
        }
    }
    // Temporary refusals are recorded here as well, although those recipients are also in `later`.
    for (const SmtpRefusal& r : refusals)
        incidents_.log_report_incident(reportId, 4,
                                       "Report " + number + "not sent to " + r.recipient +
                                           ", the mail server said: " + r.reply,
                                       now());
    if (!delivered) {
        // With no address left there was no dialogue to blame.
        if (!message.to().empty())
            log_message("Unable to send report e-mail - please check mail server setup");
        incidents_.log_report_incident(
            reportId, 4, "Report " + number + "has not been send to " + list + "!", now());
        return later;
    }
    incidents_.log_report_incident(reportId, 1, "Report " + number + "sent to " + addressList(sent),
                                   now());
    return later;
}

// Walks the first result breadth first, following domains down to their reports. The queue holds
// plain pointers into `reply`, which owns the objects throughout. An exception ends the walk, so
// reports still queued are not served in this call.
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
        // Used for the texts of incidents; 0 means that the instance has no usable number.
        uint32_t n = 0;
        if (const tql::property_t* p = instance->findProperty(kOrder);
            p != nullptr && !p->is_null && p->type() == tql::property_uint_t::code_)
            n = static_cast<const tql::property_uint_t*>(p)->value;
        for (const auto& job : instance->children) {
            if (!job || job->class_ != classid::ReportSendTo) continue;
            // A kept job comes back with every update of the subscription,
            // its own cut destination's first: it waits for its time.
            if (const auto p = pending_.find(job->id); p != pending_.end() && p->second.due > now())
                continue;
            const tql::property_t* d = job->findProperty(kDestination);
            std::vector<std::string> later;
            // When the destination is not a string list, `later` stays empty, so the job is
            // deleted below and does not come back with each update.
            if (d != nullptr && !d->is_null && d->type() == tql::property_string_list_t::code_) {
                later = mail_report(static_cast<const tql::property_string_list_t*>(d)->value,
                                    instance->id, report.id);
            } else {
                log_message("Got unknown destination while sending report as email ");
                incidents_.log_report_incident(
                    report.id, 4,
                    "Could not get email addresses while sending report" +
                        (n != 0 ? " number " + std::to_string(n) : std::string()) + ".",
                    now());
            }
            if (!later.empty()) {
                keepForLater(*job, report.id, n, later);
                continue;
            }
            // The job is finished, so its tries and due time are dropped; otherwise retryDue would
            // go on reporting it.
            pending_.erase(job->id);
            try {
                tqlutil::deleteObject(job->id, job->version, link_);
            } catch (const errors::tql&) {
                debug("Could not delete ReportSendTo job, skipping.");
            }
        }
    }
}

// Plans another try for the recipients in `later`, or gives the job up and deletes it once its
// tries have reached alert_attempts. The tries are kept in pending_ and not in the stored job.
void ReportMail::keepForLater(const tql::select_result_t& job, const tql::id_t& report,
                              uint32_t order, const std::vector<std::string>& later) {
    const std::string number = numberPart(order);
    Pending& p = pending_[job.id];
    if (p.tries >= config_.alert_attempts) {
        // Built before the erase below, because `p` is a reference into pending_ and no longer
        // valid afterwards.
        const std::string text = "Giving up after " + std::to_string(p.tries) +
                                 " retries to send report " + number + "to " + addressList(later);
        log_message(text);
        incidents_.log_report_incident(report, 4, text, now());
        pending_.erase(job.id);
        try {
            tqlutil::deleteObject(job.id, job.version, link_);
        } catch (const errors::tql&) {
            debug("Could not delete ReportSendTo job, skipping.");
        }
        return;
    }
    // The alert mail's schedule: the first delay doubled per earlier try,
    // five times at most.
    const int64_t delay = static_cast<int64_t>(config_.alert_retry_delay) << std::min(p.tries, 5u);
    ++p.tries;
    // Set before the job is updated below: that update comes back through the subscription, and
    // process_send_to_jobs must then find the job waiting.
    p.due = now() + delay;
    const tql::property_t* d = job.findProperty(kDestination);
    // The stored list is cut to those still to reach, so the next try does not mail again to
    // recipients already served. When nobody was removed there is nothing to write.
    const bool unchanged = d != nullptr && !d->is_null &&
                           d->type() == tql::property_string_list_t::code_ &&
                           static_cast<const tql::property_string_list_t*>(d)->value == later;
    try {
        if (!unchanged) {
            tql::property_vector v;
            v.push_back(tql::property_string_list_t::create(kDestination, later));
            tqlutil::update(job.id, job.version, v, 0, link_);
        }
    } catch (const errors::tql& e) {
        // Changed or deleted meanwhile: the job as it is now comes with the
        // next update and is served then.
        log_message("Could not keep ReportSendTo job for another try: " + e.message());
        pending_.erase(job.id);
        return;
    }
    incidents_.log_report_incident(report, 1,
                                   "Trying report " + number + "again in " + std::to_string(delay) +
                                       " seconds for " + addressList(later),
                                   now());
}

// Gives the earliest due time in seconds, or 0 when no job is waiting. 0 also serves as "none
// found yet" inside the loop.
int64_t ReportMail::retryDue() const {
    int64_t due = 0;
    for (const auto& [id, p] : pending_)
        if (due == 0 || p.due < due) due = p.due;
    return due;
}

// Reads the jobs directly, as a kept job whose destination did not change brings no update of its
// own. It uses the subscription's select with its flags and interval cleared, drops entries for
// jobs that are gone, and sends the rest through the normal dispatch.
void ReportMail::retry() {
    dbms::Tql_Select_Data select = sendToSubscriptionSelect();
    select.flags = 0;
    select.min_eval_interval = 0;
    dbms::Return_Tql_Select_Data reply;
    try {
        reply = link_.select(select);
    } catch (const error::Exception& e) {
        // Turns an exception into a reply with an error status, so that both kinds of failure
        // share the branch below.
        reply.status = -1;
        reply.details.push_back({});
        reply.details.back().msg = e.text();
    }
    if (reply.status != 0) {
        // The database cannot be read now: every job that was due waits one
        // first delay more.
        std::string text = "Report: error in select (" + std::to_string(reply.status);
        if (!reply.details.empty()) text += ", " + reply.details.front().msg;
        log_message(text + ")");
        // The maximum moves up the jobs that are due and leaves later ones alone: at time 1000
        // with a delay of 60, a due time of 990 becomes 1060 and one of 5000 stays.
        for (auto& [id, p] : pending_)
            p.due = std::max(p.due, now() + static_cast<int64_t>(config_.alert_retry_delay));
        return;
    }
    // A kept job deleted meanwhile is no longer waited for.
    std::set<tql::id_t> present;
    // Visits the descendants of every result whatever their class, collecting the ids of the jobs
    // that still exist.
    std::deque<const tql::select_result_t*> queue;
    for (const auto& r : reply.res)
        if (r) queue.push_back(r.get());
    while (!queue.empty()) {
        const tql::select_result_t* node = queue.front();
        queue.pop_front();
        if (node->class_ == classid::ReportSendTo) present.insert(node->id);
        for (const auto& child : node->children)
            if (child) queue.push_back(child.get());
    }
    std::erase_if(pending_, [&](const auto& entry) { return present.count(entry.first) == 0; });
    // Serves the pending jobs whose time has come, along with jobs that have no entry yet. It
    // adds, changes and removes entries of pending_, so the loop below must start afterwards. A
    // due time left in the past would make retryDue ask for another try at once.
    report_mail_dispatch(reply);
    // One the dispatch could not serve waits a first delay more, not at once.
    for (auto& [id, p] : pending_)
        if (p.due <= now()) p.due = now() + static_cast<int64_t>(config_.alert_retry_delay);
}

}  // namespace reporter

/*
 * Chooses a channel by the entry's method and runs the same sequence in each: compose the message,
 * announce it, then create the job that delivers it. Composing comes first, so a notification that
 * its generator turns down is returned as dropped without having been announced. notStarted is
 * returned when a generator, a script configuration or a known method is lacking, or when the
 * script cannot be set up. The Dispatcher supplies the shared settings, the outcome receiver and
 * the page counter.
 */
#include "server/alert/dispatch.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "server/alert/pager_message.h"
#include "server/alert/script_environment.h"
#include "server/alert/trees.h"

namespace alert {

namespace {

constexpr uint32_t kCustomType = 532;
constexpr uint32_t kCommandTemplate = 1250;

tql::id_t objectOf(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    // A missing or null reference gives an empty id, which custom() takes as no script type
    // chosen.
    if (p == nullptr || p->is_null) return {};
    tql::object_ref_t ref;
    p->getObject(ref);
    return ref.id;
}

// The description in the path's (and maybe the node's) incident log and in
// the process log.
void announce(Dispatcher& d, const NotificationEntry& entry, const std::string& description) {
    // This job object just carries the three ids into the report; no stored job is fetched for it
    // here.
    alertjob_t where(d.lockProperty, *d.link);
    where.path = entry.path;
    where.node = entry.node;
    where.object = entry.object;
    d.outcome->report(where, description, 1);
    log_message(description);
}

DispatchResult mail(Dispatcher& d, const NotificationEntry& entry, bool showDomainPath,
                    const std::string& description) {
    alert::Mailer_Mail_Data m;
    m.dest = entry.destination;
    // Without a generator nothing is composed: the job must stay, not go.
    if (!d.alertGen) return {Dispatched::notStarted, nullptr};
    if (!d.alertGen(m.subject, m.text_body, m.html_body, m.html_images, entry, entry.method,
                    showDomainPath))
        return {Dispatched::dropped, nullptr};
    // The extra headers come from the generator that also fills the script environment; here,
    // unlike in custom(), its result does not decide whether the notification goes out.
    custom_alert_gen(m.x_headers, entry, *d.composer);
    announce(d, entry, description);
    m.mail_server = d.config->mail_server;
    m.mail_from = d.config->mail_from;
    m.reply_mail_to = d.config->reply_mail_to;
    return {Dispatched::handedOver,
            std::make_unique<MailerJob>(d.selector, *d.outcome, d.lockProperty, *d.link, entry, m)};
}

DispatchResult page(Dispatcher& d, const NotificationEntry& entry, bool showDomainPath,
                    const std::string& description) {
    std::string subject, text, html;
    queues::string_map images;
    // Method 3 gets its subject and text from alertGen, while for method 2 pager_alert_gen gives a
    // plain yes or no.
    if (entry.method == 3) {
        if (!d.alertGen) return {Dispatched::notStarted, nullptr};
        if (!d.alertGen(subject, text, html, images, entry, entry.method, showDomainPath))
            return {Dispatched::dropped, nullptr};
    } else if (!pager_alert_gen(entry, *d.composer)) {
        return {Dispatched::dropped, nullptr};
    }
    announce(d, entry, description);
    // The page is built after the last chance to drop the entry, so a dropped one uses up no
    // sequence number.
    const alert::Pager_Page_Data p = pageMessage(d, entry, subject, text);
    return {Dispatched::handedOver,
            std::make_unique<PagerJob>(d.selector, *d.outcome, d.lockProperty, *d.link, entry, p)};
}

DispatchResult custom(Dispatcher& d, const NotificationEntry& entry,
                      const tql::select_result_t& path, const std::string& description) {
    const tql::id_t type = objectOf(path, kCustomType);
    std::unique_ptr<tql::select_result_t> config;
    if (!type.empty()) config = tqlutil::getObject(type, classid::CustomAlertPathConfig, *d.link);
    if (!config) return {Dispatched::notStarted, nullptr};
    const std::string commandTemplate = stringOr(*config, kCommandTemplate);
    Environment env;
    if (!custom_alert_gen(env, entry, *d.composer)) return {Dispatched::dropped, nullptr};
    announce(d, entry, description);
    // The command is built inside the try as well, so an error from the template or from creating
    // the job ends as notStarted.
    try {
        return {Dispatched::handedOver,
                std::make_unique<CustomJob>(d.selector, *d.outcome, d.lockProperty, *d.link, entry,
                                            stringOr(*config, cprop::longLabel),
                                            customScriptCommand(commandTemplate, env),
                                            d.customTimings)};
    } catch (const error::Exception& e) {
        log_message("Error spawning custom alert script: " + e.text());
        return {Dispatched::notStarted, nullptr};
    }
}

}  // namespace

alert::Pager_Page_Data pageMessage(Dispatcher& d, const NotificationEntry& entry,
                                   const std::string& subject, const std::string& text) {
    alert::Pager_Page_Data p;
    // The counter is read before it is raised: a new Dispatcher numbers its first page 0.
    p.seq = d.pageCounter++;
    p.type = static_cast<int32_t>(entry.method);
    p.dest = entry.destination;
    // Subject "Disk" and text "full" give the body "Disk: full".
    p.body = subject + ": " + text;
    p.modem_port = d.config->modem_port;
    p.modem_init = d.config->modem_init;
    p.modem_sim_pin = d.config->modem_sim_pin;
    p.modem_options = d.config->modem_options;
    p.modem_baud_rate = d.config->modem_baud_rate;
    p.modem_pager_timeout = d.config->modem_pager_timeout;
    return p;
}

DispatchResult dispatchNotification(Dispatcher& d, const NotificationEntry& entry,
                                    const tql::select_result_t& path,
                                    const std::string& description) {
    const bool showDomainPath = booleanOr(path, cprop::showDomainPath, false);
    switch (entry.method) {
        // The three mail methods share one route; alertGen receives the number and can tell them
        // apart.
        case 0:
        case 1:
        case 4:
            return mail(d, entry, showDomainPath, description);
        case 2:
        case 3:
            return page(d, entry, showDomainPath, description);
        case 5:
            return custom(d, entry, path, description);
        default:
            log_message("Unknown alert method: " + std::to_string(entry.method));
            return {Dispatched::notStarted, nullptr};
    }
}

}  // namespace alert

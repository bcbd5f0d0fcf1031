/*
 * Turns one queued notification into the subject and bodies for a delivery method. alert_gen lends
 * the composer a memo for the length of the call and hands over to compose, which branches on the
 * entry's kind: status alerts look up recipient and target, tests and forecasts use fixed wording,
 * and kind 4 brings its own text. Lookups that find nothing throw object_not_found, which
 * alert_gen logs and answers with false. After false the output arguments may be partly or wholly
 * filled and must not be used.
 */
#include "server/alert/alert_gen.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "server/alert/composer.h"
#include "server/alert/html_mail.h"
#include "server/alert/sms_body.h"
#include "server/alert/subjects.h"
#include "server/alert/text_mail.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

// Callers pass these numbers as method, so they cannot be renumbered here alone; 2 is not among
// them and checkMethod refuses it.
constexpr uint32_t kHtmlMail = 0;
constexpr uint32_t kGatewaySms = 1;
constexpr uint32_t kModemSms = 3;
constexpr uint32_t kTextMail = 4;

// Counts characters rather than bytes, and signed, so that an SMS budget reduced by a long subject
// and ending goes below zero instead of wrapping.
int32_t len(const std::string& s) { return static_cast<int32_t>(utf8::length(s)); }

void checkMethod(uint32_t method) {
    if (method != kHtmlMail && method != kGatewaySms && method != kModemSms && method != kTextMail)
        error::assertFail("Impossible alert message");
}

// The caller owns the returned root, and every reference that pathOf takes from it lives only as
// long. An absent result is an ordinary case and throws with the caller's text, which ends up in
// the log; a result without exactly one child breaks an assumption of the query and asserts.
std::unique_ptr<tree_t> recipientOf(const NotificationEntry& entry, const char* missing,
                                    Composer& composer) {
    auto r =
        tqlutil::selectOne(tql::rootDomainId(), select_recipient(entry.path), 0, composer.link);
    if (!r) throw errors::object_not_found(missing);
    if (r->children.size() != 1)
        error::assertFail("Unexpected TQL result for path " + tql::id_t::toString(entry.path));
    return r;
}

// Returns a reference into the recipient tree, so the tree must outlive it. The dereference relies
// on assertFail not returning.
const tree_t& pathOf(const tree_t& recipient) {
    const tree_t* p = findChildOfClass(recipient, classid::AlertPath);
    if (p == nullptr) error::assertFail("No path object found as a child to user in alert_gen");
    return *p;
}

// The fixed SMS subject: the path's own, else the server's; none when
// neither is set.
bool smsSubject(const tree_t& path, const Composer& composer, std::string& out) {
    const tql::property_t* p = path.findProperty(cprop::smsSubject);
    // A property that is present but null counts as not set, so the server's subject applies. A
    // path subject that is set wins even when it is an empty string.
    const bool own = p != nullptr && !p->is_null;
    if (!own && composer.smsSubject.empty()) return false;
    if (own)
        p->getString(out);
    else
        out = composer.smsSubject;
    return true;
}

bool compose(std::string& subject, std::string& text, std::string& html, ImageMap& images,
             const NotificationEntry& entry, uint32_t method, bool showDomainPath,
             Composer& composer) {
    // Only an HTML mail of kind 0 or 2 fills this. For the other kinds it stays empty even when
    // the method is HTML mail, leaving subject and text as the whole message.
    html.clear();
    switch (entry.kind) {
        case 0:
        case 2: {
            auto rcpt = recipientOf(entry, "Could not find the user or alertpath", composer);
            auto root = tqlutil::selectOne(tql::rootDomainId(), select_target(entry.object), 0,
                                           composer.link);
            if (!root) throw errors::object_not_found("Could not find id to alert for");
            if (root->children.size() != 1)
                error::assertFail("Unexpected TQL result for check " +
                                  tql::id_t::toString(entry.object));
            // The selected root is the top of a tree that contains the object, so the object
            // itself is searched for by its identifier. The generators get both, target for the
            // object and root for its surroundings.
            const tree_t* target = findById(entry.object, *root);
            if (target == nullptr) throw errors::object_not_found("Could not find id to alert for");
            switch (method) {
                case kHtmlMail:
                    // The subject has to exist first because the HTML body takes it as an
                    // argument.
                    subject = generate_email_subject(entry.kind, *target, *root, *rcpt,
                                                     showDomainPath, composer);
                    generate_html_mail(entry, html, images, subject, *target, *root, *rcpt,
                                       composer.htmlmailEnding, composer);
                    // An HTML mail carries a plain text body as well, so both are generated from
                    // the same trees.
                    generate_text_mail(entry, text, *target, *root, *rcpt, composer);
                    break;
                case kTextMail:
                    subject = generate_email_subject(entry.kind, *target, *root, *rcpt,
                                                     showDomainPath, composer);
                    generate_text_mail(entry, text, *target, *root, *rcpt, composer);
                    break;
                case kGatewaySms:
                    subject = generate_sms_subject(entry.kind, *target);
                    // The body gets what subject and ending leave of 138: with a subject of 20
                    // characters and an ending of 10 that is 108. The two characters up to 140 are
                    // room for the ": " that joins subject and body further down when a fixed
                    // subject is used.
                    generate_sms_body(text, entry.kind, *target, *root, *rcpt,
                                      138 - len(subject) - len(composer.smsEnding), showDomainPath,
                                      composer);
                    break;
                case kModemSms:
                    subject = generate_sms_subject(entry.kind, *target);
                    // The limit is 139 with the sms_ascii modem option and 160 without it. A
                    // subject of 20 characters and an ending of 10 leave 160 - 20 - 10 - 2 = 128
                    // for the body.
                    generate_sms_body(text, entry.kind, *target, *root, *rcpt,
                                      (composer.smsAscii ? 139 : 160) - len(subject) -
                                          len(composer.smsEnding) - 2,
                                      showDomainPath, composer);
                    break;
                default:
                    error::assertFail("Impossible alert message");
            }
            if (method == kGatewaySms) {
                std::string fixed;
                // A fixed subject would hide what the alert is about, so the generated subject
                // moves to the front of the text before it is replaced. Swapping the two
                // assignments would put the fixed subject there instead.
                if (smsSubject(pathOf(*rcpt), composer, fixed)) {
                    text = subject + ": " + text;
                    subject = fixed;
                }
            }
            // Only kind 0 is tied to a status. If the entry was queued for status 2 and the object
            // now has 1, the finished message is dropped; kind 2 goes out whatever the current
            // status is.
            if (entry.kind == 0) {
                const tree_t* score = directChildOfClass(*target, classid::ScoreInfo);
                if (score == nullptr) error::assertFail("No score info children in alert_gen");
                const auto current =
                    static_cast<int32_t>(tql::numberOf(score->getProperty(cprop::status)));
                if (logEnabled(64))
                    log_message("Comparing job status " + std::to_string(entry.status) +
                                    " with current status " + std::to_string(current),
                                64);
                if (current != entry.status) return false;
            }
            break;
        }
        case 1:
            subject = "Kelvun test";
            // The recipient is looked up only for its SMS subject, so a test over another method
            // succeeds here without that query. Unlike a status alert, the replaced subject is not
            // kept in the text.
            if (method == kGatewaySms) {
                auto rcpt = recipientOf(entry, "Could not find user or alert path", composer);
                std::string fixed;
                if (smsSubject(pathOf(*rcpt), composer, fixed)) subject = fixed;
            }
            text = "This message is a test of a Kelvun alert path\n";
            break;
        case 3: {
            auto node = tqlutil::getObject(entry.node, classid::Node, composer.link);
            if (!node) throw errors::object_not_found("Could not find node for forecast notify");
            std::string check;
            // A forecast may name no check; the lookup is then skipped and check stays empty. An
            // identifier that is given but not found drops the notification.
            if (!entry.object.empty()) {
                auto c = tqlutil::selectOne(
                    entry.object,
                    tql::select_node_t::createWithProperties(classid::Dot, {cprop::longLabel}, 0),
                    0, composer.link);
                if (!c) throw errors::object_not_found("Could not find check for forecast notify");
                check = requiredString(*c, cprop::longLabel);
            }
            const std::string n = requiredString(*node, cprop::longLabel);
            subject = "Kelvun forecast warning for " + n + ":" + check;
            text = "During forecast analysis of check " + n + ":" + check +
                   ", conditions were found to be critical enough to have your attention.";
            break;
        }
        case 4:
            subject = entry.subject;
            // Checked before the choice below, which would otherwise treat an unknown method as
            // mail.
            checkMethod(method);
            text = method == kGatewaySms || method == kModemSms ? entry.smsBody : entry.body;
            break;
        default:
            break;
    }
    // Kinds 1 and 3 have not tested the method against the full list yet, so an unknown number is
    // caught here before it is taken for mail.
    checkMethod(method);
    // The SMS ending follows without a separator, and the status alert budgets above have already
    // set its length aside. The HTML ending is not added here, since generate_html_mail receives
    // it.
    if (method == kGatewaySms || method == kModemSms)
        text += composer.smsEnding;
    else
        text += "\n" + composer.textmailEnding;
    return true;
}

}  // namespace

bool alert_gen(std::string& subject, std::string& text, std::string& html, ImageMap& images,
               const NotificationEntry& entry, uint32_t method, bool showDomainPath,
               Composer& composer) {
    // The composer only borrows this map. It is declared before forget, so forget is destroyed
    // first and clears the pointer while the map still exists, on return as well as on an
    // exception. The pointer is reset to null and not to an earlier value, so calls on one
    // composer must not nest.
    std::map<tql::id_t, std::pair<bool, double>> memo;
    composer.latestMemo = &memo;
    struct Forget {
        Composer& c;
        ~Forget() { c.latestMemo = nullptr; }
    } forget{composer};
    try {
        return compose(subject, text, html, images, entry, method, showDomainPath, composer);
    } catch (const errors::object_not_found& e) {
        // Only a missing object becomes a dropped notification; unrelated exception types pass on
        // to the caller.
        log_message("Error generating alert: " + e.text());
        return false;
    }
}

}  // namespace alert

// The mail mode: the job's texts, images and headers arrive composed; the
// worker only puts them into MIME parts and runs the SMTP dialogue.
#include <cctype>

#include "common/errors.h"
#include "render/email/smtp.h"
#include "render/email/text_body.h"
#include "server/alert_worker/worker.h"

namespace alertworker {

// Underscores become hyphens, and only the first letter of each underscore-separated part is upper
// case, so "x_alert_ID" gives "X-Alert-Id". A hyphen already in the key starts no new part:
// "x-alert" gives "X-alert".
std::string headerName(const std::string& key) {
    std::string name = key;
    bool upper = true;
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '_') {
            c = '-';
            upper = true;
            continue;
        }
        c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
        upper = false;
    }
    return name;
}

// Builds the message without sending it. With no HTML body the plain text is the whole body and
// html_images is not looked at; otherwise the result is related(alternative(plain, html), images).
std::unique_ptr<email::Message> composeMail(const alert::Mailer_Mail_Data& job) {
    auto message = std::make_unique<email::Message>();
    message->setFrom(std::make_unique<email::Address>(job.reply_mail_to));
    message->setSubject(job.subject);
    message->addTo(std::make_unique<email::Address>(job.dest));
    for (const auto& [key, value] : job.x_headers) message->setHeader(headerName(key), value);

    auto text = std::make_unique<email::TextMimeBody>(job.text_body, "text/plain");
    if (job.html_body.empty()) {
        message->setBody(std::move(text));
        return message;
    }
    // In a multipart/alternative the last part is the preferred one, so the plain text has to go
    // in before the HTML.
    auto alternative = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Alternative);
    alternative->add(std::move(text));
    alternative->add(std::make_unique<email::TextMimeBody>(job.html_body, "text/html"));
    // The alternative is added ahead of the images because the first part of a multipart/related
    // is its root by default.
    auto related = std::make_unique<email::MimeMultipart>(email::MimeMultipart::Related);
    related->add(std::move(alternative));
    for (const auto& [key, bytes] : job.html_images) {
        // The test looks for ".gif" anywhere in the key. A key "load" is sent as image/png under
        // the name "load.png", while "logo.gif" keeps its name.
        const bool gif = key.find(".gif") != std::string::npos;
        related->add(std::make_unique<email::DataMimeBody>(
            bytes.data(), static_cast<int32_t>(bytes.size()), key, gif ? key : key + ".png",
            gif ? "image/gif" : "image/png", email::base64));
    }
    message->setBody(std::move(related));
    return message;
}

// A refused delivery, where smtpSend returns false, still reports status 1 to the parent. An
// exception or a message of the wrong kind leaves only a log line and sends no status event.
void runMailer(queues::childqueue& queue) {
    try {
        std::unique_ptr<queues::event> e = receiveJob(queue, queues::MAILER_MAIL);
        auto* job = dynamic_cast<queues::event_of<queues::MAILER_MAIL>*>(e.get());
        if (job == nullptr) {
            queue.log("Got bad message from parent!", true);
            return;
        }
        queue.log("Mailer running...", false);
        std::unique_ptr<email::Message> message = composeMail(job->payload);
        const SmtpLogger logger = [&queue](const std::string& line, bool error) {
            queue.log(line, error);
        };
        const bool delivered = smtpSend(
            SmtpServer(job->payload.mail_server, job->payload.mail_from, logger), *message);
        if (delivered) queue.log("Mail transaction completed successfully.", false);
        queues::event_of<queues::MAILER_STATUS> status(6, queue.nextSerial());
        status.payload.status = delivered ? 0 : 1;
        queue.send(status);
    } catch (const error::Exception& e) {
        queue.log("Mailer got unexpected exception: \"" + e.text() + "\"", true);
    } catch (...) {
        queue.log("Mailer got non-Kelvun exception", true);
    }
}

}  // namespace alertworker

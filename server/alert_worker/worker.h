// kelvun-alert-worker: one notification per run. kelvun-alert starts it with
// "--mailer" or "--pager", writes one job event to its standard input and
// reads its log lines and one status event from its standard output. The
// worker never retries: the parent decides on retries from the status.
#pragma once

#include <memory>
#include <string>

#include "queues/childqueue.h"
#include "queues/messages.h"
#include "render/email/message.h"

namespace alertworker {

// The program's entry: the parent link, the queue over it and the mode of
// the first mode argument. 0 after a mode ran, 1 without one or when an
// exception reached the entry (then reported to the system log only).
int workerMain(int argc, char** argv);

// The mail mode: one MAILER_MAIL delivered over SMTP, one MAILER_STATUS.
void runMailer(queues::childqueue& queue);
// The modem mode: one PAGER_PAGE through the GSM modem, one PAGER_STATUS.
void runPager(queues::childqueue& queue);

// The header name of an x_headers key: "_" becomes "-", the first character
// and each after an "_" upper case, all others lower case ("alert_id" gives
// "Alert-Id").
std::string headerName(const std::string& key);

// The mail of a job: plain text alone when html_body is empty, else the
// text and HTML alternatives related to the inline images. The images point
// into the job, which must outlive the message.
std::unique_ptr<email::Message> composeMail(const alert::Mailer_Mail_Data& job);

// The job event of a mode: the first event from the parent, waited for
// until it is whole; error::EFatal "Got unknown message type" when it is not
// of the expected type.
std::unique_ptr<queues::event> receiveJob(queues::childqueue& queue, queues::event_t expected);

}  // namespace alertworker

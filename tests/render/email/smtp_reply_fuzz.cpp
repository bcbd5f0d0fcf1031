// Fuzz target of the SMTP reply reader: whatever the server sends, the
// reader gives a three-digit code or -1, logs exactly when it gives -1 for
// a reply it read something of (a reply of no bytes at all is named by its
// caller, who knows why), and never keeps more than its limits of the reply.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "render/email/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    int logged = 0;
    const SmtpLogger logger = [&](const std::string&, bool error) {
        if (!error) std::abort();
        ++logged;
    };
    std::string reply;
    const int code = readSmtpReply(in, logger, &reply);
    const int expectedLogs = size == 0 ? 0 : 1;
    if (code == -1 ? logged != expectedLogs : (logged != 0 || code < -99 || code > 999))
        std::abort();
    if (reply.size() > (kSmtpMaxReplyLine + 2) * (kSmtpMaxReplyLines + 1)) std::abort();
    return 0;
}

// What one notification says to one recipient over one delivery method:
// subject, text body, HTML body and the HTML body's inline images. An
// alert whose object has meanwhile changed status is not sent.
#pragma once

#include <cstdint>
#include <string>

#include "server/alert/path_selection.h"
#include "server/alert/status_text.h"

namespace alert {

struct Composer;

// method 0 HTML mail, 1 SMS through a mail gateway, 3 modem SMS, 4 text
// mail. false drops the notification: stale, or an object that is gone
// (logged).
bool alert_gen(std::string& subject, std::string& text, std::string& html, ImageMap& images,
               const NotificationEntry& entry, uint32_t method, bool showDomainPath,
               Composer& composer);

}  // namespace alert

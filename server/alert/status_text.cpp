/*
 * Turns a status number into its wording and its lamp image, and formats ages, shortened texts and
 * downtime descriptions for alert messages. One range check guards both per-status tables. Image
 * functions put bytes into a caller-owned map and return markup that refers to them by content
 * identifier, so the map has to accompany the markup. The downtime description alone reads from
 * outside, through the composer's callback, clock and database link.
 */
#include "server/alert/status_text.h"

#include <array>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/resource.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"

namespace alert {

namespace {

// Indexed directly by status, as is kLamps; the range check uses this array's size for both, so
// the two must keep the same length and order.
constexpr std::array<const char*, 14> kTexts = {
    "Not available",
    "OK",
    "Scheduled Downtime (OK)",
    "Dependent (OK)",
    "Scheduled Downtime (Unknown)",
    "Dependent (Unknown)",
    "Scheduled Downtime (Warning)",
    "Dependent (Warning)",
    "Scheduled Downtime (Alert)",
    "Dependent (Alert)",
    "Yet unknown",
    "Unknown",
    "Warning",
    "Alert",
};

struct Lamp {
    const char* cid;
    int resource;
    int alternative;
};

// By status; the "w" lamps are the alternative set.
constexpr std::array<Lamp, 14> kLamps = {{
    {"bl", 13, 26},
    {"ol", 1, 14},
    {"dol", 4, 17},
    {"pol", 8, 21},
    {"dul", 7, 20},
    {"pul", 11, 24},
    {"dwl", 5, 18},
    {"pwl", 9, 22},
    {"del", 6, 19},
    {"pel", 10, 23},
    {"il", 12, 25},
    {"ul", 12, 25},
    {"wl", 2, 15},
    {"el", 3, 16},
}};

bool known(int32_t status) { return status >= 0 && status < static_cast<int32_t>(kTexts.size()); }

// Plural for every number but 1; duration_since leaves out zero parts, so "0 hours" is not
// produced there.
std::string piece(int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

std::string statusText(int32_t status) {
    if (!known(status)) return "";
    return kTexts[static_cast<std::size_t>(status)];
}

std::string status_text(int32_t status) {
    if (!known(status)) error::assertFail("Unknown status in alert_gen.");
    return kTexts[static_cast<std::size_t>(status)];
}

// The identifier alone decides whether an image is present, so one cid must always stand for the
// same resource number. The content is loaded before the map changes; a failed load therefore
// leaves no empty entry behind, and a later call tries again.
bool add_resource_image(ImageMap& images, const std::string& cid, int resourceIndex) {
    if (images.count(cid) != 0) return true;
    try {
        images.emplace(cid, resource::resources().get(resourceIndex).content());
        return true;
    } catch (const resource::resource_error& e) {
        log_message(e.text());
        return false;
    }
}

// The explicit check is needed because emplace would silently keep the first image, and the second
// one's markup would then show the wrong picture.
void add_custom_image(ImageMap& images, const std::string& cid, std::string bytes) {
    if (images.count(cid) != 0)
        throw error::EFatal("Added two custom images with same cid: " + cid);
    images.emplace(cid, std::move(bytes));
}

std::string lamp_image(int32_t status, ImageMap& images, const std::string& alt, bool alternative) {
    if (!known(status)) error::assertFail("Unknown status in alert_gen.");
    const Lamp& lamp = kLamps[static_cast<std::size_t>(status)];
    // The "w" prefix lets both lamp sets share one mail: status 1 is "ol" normally and "wol" in
    // the alternative set, each with its own bytes.
    const std::string cid = alternative ? std::string("w") + lamp.cid : std::string(lamp.cid);
    if (!add_resource_image(images, cid, alternative ? lamp.alternative : lamp.resource)) return {};
    return "<img src=\"cid:" + cid + "\" border='0' alt='" + alt + "'>";
}

std::string lamp_with_text(int32_t status, ImageMap& images, const std::string& caption,
                           const std::string& alt, bool alternative) {
    return image_text_table(lamp_image(status, images, alt, alternative), caption);
}

std::string image_text_table(const std::string& imageHtml, const std::string& text) {
    if (text.empty()) return imageHtml;
    return "<table border=0 cellpadding='0' cellspacing='0' width='100%'><tr><td width='0%' "
           "valign='middle'>" +
           imageHtml + "</td><td width='100%' valign='middle' align='left'>" + text +
           "</td></tr></table>";
}

// Whole minutes only, rounded down. With now - t = 176700, days = 2, hours = 49 % 24 = 1 and
// minutes = 2945 % 60 = 5, giving "2d1h5m" or the long form. A t later than now makes the
// difference negative and also reads "less than one minute". From 60 seconds on at least one part
// is nonzero, so the result is not empty.
std::string duration_since(int64_t t, bool compact, int64_t now) {
    const int64_t seconds = now - t;
    if (seconds < 60) return "less than one minute";
    const int64_t minutes = (seconds / 60) % 60;
    const int64_t hours = (seconds / 3600) % 24;
    const int64_t days = seconds / 86400;
    std::string out;
    if (compact) {
        if (days != 0) out += std::to_string(days) + "d";
        if (hours != 0) out += std::to_string(hours) + "h";
        if (minutes != 0) out += std::to_string(minutes) + "m";
        return out;
    }
    if (days != 0) {
        out += piece(days, "day");
        // The joining word is added only if a nonzero part still follows, so an exact two days
        // ends as "2 days".
        if (hours != 0 || minutes != 0) out += " and ";
    }
    if (hours != 0) {
        out += piece(hours, "hour");
        if (minutes != 0) out += " and ";
    }
    if (minutes != 0) out += piece(minutes, "minute");
    return out;
}

// Lengths are counted in code points and converted to byte offsets only for the replacement, so a
// multibyte character is not split. Ten characters with max_len 8 give keep = 5 and cut = 5; mode
// 1 starts at (8 - 2) / 2 = 3, so characters 3 to 7 become "..." and 3 + 3 + 2 = 8 remain.
void trim(std::string& text, int mode, int max_len) {
    if (max_len < 0) error::assertFail("Negative max_len in trim()");
    const std::size_t length = utf8::length(text);
    const auto max = static_cast<std::size_t>(max_len);
    if (length <= max) return;
    // No room for any text beside the dots; this also keeps max - 3 below from wrapping around as
    // an unsigned value.
    if (max_len <= 3) {
        text.assign(max, '.');
        return;
    }
    const std::size_t keep = max - 3;
    const std::size_t cut = length - keep;
    std::size_t at = 0;
    switch (mode) {
        case 0:
            at = 0;
            break;
        case 1:
            at = static_cast<std::size_t>((max_len - 2) / 2);
            break;
        case 2:
            at = keep;
            break;
        default:
            return;
    }
    const std::size_t from = utf8::prefixBytes(text, at);
    const std::size_t to = utf8::prefixBytes(text, at + cut);
    text.replace(from, to - from, "...");
}

std::string downtime_text(const tql::id_t& object, const tql::select_result_t& recipientRoot,
                          Composer& composer) {
    if (!composer.downtimes) return {};
    const TimeZone zone(user_timezone(recipientRoot));
    // Read once, so that all periods are selected and worded relative to the same moment.
    const int64_t now = composer.now();
    std::string out;
    int n = 0;
    for (const DowntimeEntry& period : composer.downtimes(object, now)) {
        // At most two periods are described; a third only adds " and more" and ends the loop.
        if (++n == 3) {
            out += " and more";
            break;
        }
        std::string p =
            " from " +
            (period.start == 0 ? std::string("now") : future_time2str(period.start, now, zone)) +
            " to " + future_time2str(period.end, now, zone);
        // A failed lookup of the user's name must not cost the whole description. The name is
        // appended as the last step of the try, so on such an error p still holds the complete
        // time range and merely lacks "by".
        try {
            auto name =
                tqlutil::getProperty(period.user, classid::User, cprop::name, composer.link);
            auto* text = dynamic_cast<const tql::property_string_t*>(name.get());
            if (text == nullptr) error::assertFail("checked_cast failed, owner name is no text");
            p += " by " + text->value;
        } catch (const errors::tql&) {
        }
        out += p;
        if (!period.comment.empty()) out += ": \"" + period.comment + "\"";
    }
    // Each period starts with a space as separator; the first one is surplus.
    if (!out.empty()) out.erase(0, 1);
    return out;
}

}  // namespace alert

// The small texts and images that alert messages and event-log entries
// repeat: the names of the statuses, the status lamps of an HTML mail and
// the map of inline images that carries them, the age of an event in
// words, the shortening of a text to a length and the description of an
// object's coming downtime.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/select_tree.h"

namespace alert {

struct Composer;

// "Not available", "OK", "Scheduled Downtime (OK)" … "Alert"; an empty
// text for a value outside 0 to 13 (a status from a peer's message).
std::string statusText(int32_t status);
// The same for a status of our own trees: a value outside 0 to 13 is an
// assertion failure.
std::string status_text(int32_t status);

// Content identifier to image bytes: the inline images of one HTML mail,
// referred to from the markup as "cid:" + identifier.
using ImageMap = std::map<std::string, std::string>;

// Puts the resource file of that number under cid unless the cid is there
// already; false (logged) when the file cannot be loaded.
bool add_resource_image(ImageMap& images, const std::string& cid, int resourceIndex);
// A cid given twice is error::EFatal.
void add_custom_image(ImageMap& images, const std::string& cid, std::string bytes);

// The status lamp as an <img> of the map (the alternative set of lamps with
// alternative); empty when the lamp cannot be loaded.
std::string lamp_image(int32_t status, ImageMap& images, const std::string& alt, bool alternative);
std::string lamp_with_text(int32_t status, ImageMap& images, const std::string& caption,
                           const std::string& alt, bool alternative);
// The image beside the text in a one-row table; the image alone without
// text.
std::string image_text_table(const std::string& imageHtml, const std::string& text);

// The time from t to now in words ("2 days and 1 hour and 5 minutes") or
// compact ("2d1h5m"); "less than one minute" under a minute.
std::string duration_since(int64_t t, bool compact, int64_t now);

// Shortens text to max_len characters (code points) with "...": mode 0 cuts
// at the start, 1 in the middle, 2 at the end; max_len 3 or less gives dots
// only. Other modes leave the text. A negative max_len is an assertion
// failure.
void trim(std::string& text, int mode, int max_len);

// The object's coming downtime periods for the recipient ("from now to
// today 18:00 by anna: \"disk swap\" ..."); empty when none.
std::string downtime_text(const tql::id_t& object, const tql::select_result_t& recipientRoot,
                          Composer& composer);

}  // namespace alert

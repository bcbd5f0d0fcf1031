// The notification methods of alert paths: how a notification reaches a
// person. The meta information publishes them as the enumeration
// "AlertMethod".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The name of a method code; "(Unknown method)" for a code outside the
// range.
std::string notificationMethodName(uint32_t method);

// The first and the last method code, both included.
constexpr std::pair<uint32_t, uint32_t> notificationMethodRange() { return {0, 5}; }

// What one alert mail carries at most of an alert path's "graphNo" and
// "logCheckLines", which a client may store up to 4294967295. A graph is a
// PNG of some 10 to 30 KB, a third more once encoded for the mail, drawn
// per check of the notification; a log line a table row of about 200
// bytes. 20 graphs and 1000 lines keep a mail of one check near a megabyte,
// well inside the 10 MB that mail servers commonly take, and the page that
// edits the path refuses more.
inline constexpr uint32_t kMailGraphsMost = 20;
inline constexpr uint32_t kMailLogLinesMost = 1000;

// Fixed English names of weekdays and months, and the small texts that mail,
// HTTP and page output share.
#pragma once

#include <string>

// Indexed as the weekday of the C broken-down time: 0 is Sunday.
inline const std::string dayAbbreviations[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline const std::string dayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};

// Indexed as the month of the C broken-down time: 0 is January.
inline const std::string monthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline const std::string monthNames[12] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};

// The line end of mail and HTTP output.
inline const std::string CRLF = "\r\n";
// What is shown for a value that is not known.
inline const std::string UNKNOWN_TEXT = "(unknown)";

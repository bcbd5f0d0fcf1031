// Objects as they travel between a satellite station and its master: the
// properties of one object as an encoded grid property list, adapted to the
// software version of the station at the other end. Stations older than
// 3.2.2.0 keep the unit of checks (property 2300 of classes 1, 27 and 70) as
// its short text and the keys of nodes (220 to 222 of classes 4 and 60) as
// decimal texts; newer ones as a unit blob and as big numbers. The version of
// every station with endpoint security is kept here, as the router reports
// it. Also the text forms the synchronisation reads from the master's
// replies: object versions and the EXISTS{...} clause of a refused create.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/identifiers.h"
#include "common/property.h"
#include "queues/messages.h"

namespace tql {

// A version text "<first>.1.<second>" (the middle field is not read): its
// two parts. Any number of fields but three raises error::EParseError
// "Malformed version: \"<text>\"".
version_t parseVersion(const std::string& text);

}  // namespace tql

namespace gridobj {

struct StationVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t release = 0;
    uint32_t build = 0;
    friend auto operator<=>(const StationVersion&, const StationVersion&) = default;
};

// The first version that speaks the current object forms.
inline constexpr StationVersion kCurrentForms{3, 2, 2, 0};

// A confirmed notification records the station's version (replacing an
// older record); another forgets it.
void setStationVersion(const router::EpsecChangeNotification_Data& notification);
// The recorded version; a station without one is logged ("No version
// information for station <gid> found!") and counts as 0.0.0.0.
StationVersion stationVersion(uint32_t gid);
// Forgets every station (a test's fresh start).
void clearStationVersions();

// Rewrites the properties of an object of the class into the old forms when
// the receiving station needs them.
void adaptOutgoingProperties(uint32_t classId, tql::property_map& properties, uint32_t gid);
// The reverse for the properties of an object received from the station. A
// unit text the unit parser refuses, or a key text that is no decimal
// number, raises that parser's error.
void adaptIncomingObject(uint32_t classId, tql::property_map& properties, uint32_t gid);

// The identifier of the first complete "EXISTS{<id>}" of the text; empty
// when there is none. A fourth number raises error::ERange "small vector
// push overflow 3".
tql::id_t parseExistsClause(const std::string& text);

// The encoded grid property list of the properties (null slots left out).
std::string encodeProperties(const tql::property_map& properties);
// The properties of an encoded grid property list, bounded as every BER
// message is; octets that do not hold one raise protocol::EBer, a
// property that does not convert errors::tql.
tql::property_vector decodeProperties(const std::string& octets);

}  // namespace gridobj

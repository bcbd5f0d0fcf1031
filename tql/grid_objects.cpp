#include "tql/grid_objects.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/bignum_text.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/type_name.h"
#include "common/units.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_grid.h"
#include "protocol/grid_protocol.h"
#include "tql/object_convert.h"

namespace tql {

namespace {

std::vector<std::string> nonEmptyParts(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// Decimal digits only; what the version writer never produces reads as the
// digits before it.
uint64_t decimal(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

version_t parseVersion(const std::string& text) {
    const std::vector<std::string> parts = nonEmptyParts(text, '.');
    if (parts.size() != 3) throw error::EParseError("Malformed version: \"" + text + "\"");
    version_t v;
    v.first = static_cast<int64_t>(decimal(parts[0]));
    v.second = static_cast<int64_t>(decimal(parts[2]));
    return v;
}

}  // namespace tql

namespace gridobj {

namespace {

constexpr uint32_t kUnit = 2300;
constexpr uint32_t kKeyProperties[] = {220, 221, 222};

std::map<uint32_t, StationVersion>& versions() {
    static std::map<uint32_t, StationVersion> table;
    return table;
}

bool carriesUnit(uint32_t classId) { return classId == 1 || classId == 27 || classId == 70; }
bool carriesKeys(uint32_t classId) { return classId == 4 || classId == 60; }

}  // namespace

void setStationVersion(const router::EpsecChangeNotification_Data& n) {
    if (n.confirmed)
        versions()[n.gid] = StationVersion{n.major, n.minor, n.release, n.buildno};
    else
        versions().erase(n.gid);
}

StationVersion stationVersion(uint32_t gid) {
    auto it = versions().find(gid);
    if (it != versions().end()) return it->second;
    log_message("No version information for station " + tql::gidToString(gid) + " found!", 0);
    return StationVersion{};
}

void clearStationVersions() { versions().clear(); }

void adaptOutgoingProperties(uint32_t classId, tql::property_map& properties, uint32_t gid) {
    const bool old = stationVersion(gid) < kCurrentForms;
    if (!old) return;
    if (carriesUnit(classId)) {
        auto it = properties.find(kUnit);
        if (it == properties.end() || !it->second) return;
        auto* blob = checked_cast<tql::property_blob_t>(it->second.get());
        std::string text;
        try {
            text = units::Unit::fromBlob(std::string(blob->value.begin(), blob->value.end())).shortLabel();
        } catch (const error::EParseError&) {
            text.clear();
        }
        it->second = tql::property_ptr(
            std::make_unique<tql::property_string_t>(kUnit, std::move(text), blob->modifiers));
    } else if (carriesKeys(classId)) {
        for (uint32_t id : kKeyProperties) {
            auto it = properties.find(id);
            if (it == properties.end() || !it->second) continue;
            auto* number = checked_cast<tql::property_bignum_t>(it->second.get());
            auto text = std::make_unique<tql::property_string_t>(
                id, number->is_null ? std::string() : number->value.toString(),
                number->modifiers);
            text->is_null = number->is_null;
            it->second = tql::property_ptr(std::move(text));
        }
    }
}

void adaptIncomingObject(uint32_t classId, tql::property_map& properties, uint32_t gid) {
    const bool old = stationVersion(gid) < kCurrentForms;
    if (!old) return;
    if (carriesUnit(classId)) {
        auto it = properties.find(kUnit);
        if (it == properties.end() || !it->second) return;
        auto* text = dynamic_cast<tql::property_string_t*>(it->second.get());
        if (text == nullptr) {
            log_message("Received old Check class with non string Unit property ", 0);
            return;
        }
        const std::string blob = units::Unit(text->value).toBlob();
        it->second = tql::property_ptr(std::make_unique<tql::property_blob_t>(
            kUnit, tql::blob_t(blob.begin(), blob.end()), text->modifiers));
    } else if (carriesKeys(classId)) {
        for (uint32_t id : kKeyProperties) {
            auto it = properties.find(id);
            if (it == properties.end() || !it->second) continue;
            auto* text = dynamic_cast<tql::property_string_t*>(it->second.get());
            if (text == nullptr) continue;
            auto number = std::make_unique<tql::property_bignum_t>(
                id, text->is_null ? security::BigNum() : security::fromString(text->value),
                text->modifiers);
            number->is_null = text->is_null;
            it->second = tql::property_ptr(std::move(number));
        }
    }
}

tql::id_t parseExistsClause(const std::string& text) {
    static const std::string kOpen = "EXISTS{";
    const std::size_t open = text.find(kOpen);
    if (open == std::string::npos) return {};
    const std::size_t start = open + kOpen.size();
    const std::size_t close = text.find('}', start);
    if (close == std::string::npos) return {};
    tql::id_t id;
    std::string part;
    const std::string inside = text.substr(start, close - start);
    for (std::size_t i = 0; i <= inside.size(); ++i) {
        if (i == inside.size() || inside[i] == '.') {
            uint32_t value = 0;
            for (char c : part)
                if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint32_t>(c - '0');
            id.push_back(value);
            part.clear();
        } else {
            part += inside[i];
        }
    }
    return id;
}

std::string encodeProperties(const tql::property_map& properties) {
    objectio::NoReferenceMonitor monitor;
    objectio::ObjectConverter converter(&monitor);
    protocol::GridPropertyList list;
    objectio::convert_out_properties(converter, list.properties, properties, nullptr);
    return protocol::encodeGridMessage(list);
}

tql::property_vector decodeProperties(const std::string& octets) {
    static const protocol::guiProtocol factory;
    protocol::BerParser parser(factory, false);
    parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                 protocol::BerParser::Stop::whileMessageWaits);
    std::unique_ptr<protocol::BerValue> value = parser.takeMessage();
    if (value == nullptr) throw protocol::EBer("Incomplete grid property list");
    auto* list = dynamic_cast<protocol::GridPropertyList*>(value.get());
    if (list == nullptr) throw protocol::EBer("Not a grid property list");
    objectio::NoReferenceMonitor monitor;
    objectio::ObjectConverter converter(&monitor);
    tql::property_vector out;
    objectio::convert_in_properties(converter, out, list->properties, nullptr, nullptr, nullptr);
    return out;
}

}  // namespace gridobj

#include "kvtools/tool/update_command.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "cgi/data_queries.h"
#include "cgi/query_requests.h"
#include "common/bignum_text.h"
#include "common/errors.h"
#include "common/hex_parse.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "kvtools/tool/listings.h"
#include "kvtools/tool/object_path.h"
#include "kvtools/tool/whole_number.h"
#include "porter/base64.h"
#include "tql/value_codec.h"

namespace kvtool {

namespace {

constexpr int kAttempts = 10;
constexpr uint32_t kInheritBit = 0x80000000u;

// The update of this command: its error answers are reported on the
// command's output, except the concurrent change, which starts the next
// attempt.
class ConsoleUpdate : public tqlquery::Update {
  public:
    ConsoleUpdate(std::string id, std::string version, tqlquery::PropertyList properties,
                  std::ostream& out)
        : Update(id, std::move(version), std::move(properties)), objectId_(id), out_(out) {}

    void onError(int32_t code, const std::list<std::string>& texts) override {
        if (code == tql::ERR_CONCURRENT_UPDATE) return;
        out_ << "Error updating " << objectId_ << ":" << std::endl;
        if (texts.empty()) out_ << tql::errorText(code) << std::endl;
        for (const std::string& text : texts) out_ << text << std::endl;
    }

  private:
    std::string objectId_;
    std::ostream& out_;
};

// Names enter the query's property list, where they cannot be quoted.
void checkName(const std::string& name) {
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
            std::string::npos)
        throw error::EFatal("Malformed property name: " + quoteEscaped(name));
}

std::list<std::string> listOf(const std::string& text) {
    const std::vector<std::string> parts = splitToList(text, ',', false);
    return {parts.begin(), parts.end()};
}

bool flagOf(const std::string& name, const std::string& text) {
    const std::string lower = toLower(text);
    if (lower == "true") return true;
    if (lower == "false") return false;
    // Otherwise a number, read whole: no value is no flag, and one beyond
    // 64 bits is no flag either rather than false.
    int64_t value = 0;
    if (!readWholeNumber(text, INT64_MIN, INT64_MAX, value))
        throw error::EParseError("Value " + quoteEscaped(text) + " is out of range for property " +
                                 name);
    return value != 0;
}

// The number over the whole text within the range the property's type
// holds: one outside it is refused before anything is sent, where a
// saturated or wrapped parse would store another value.
int64_t numberIn(const std::string& name, const std::string& text, int64_t low, int64_t high) {
    int64_t value = 0;
    if (!readWholeNumber(text, low, high, value))
        throw error::EParseError("Value " + quoteEscaped(text) + " is out of range for property " +
                                 name);
    return value;
}

constexpr int64_t kInt32Low = INT32_MIN, kInt32High = INT32_MAX, kUint32High = UINT32_MAX;

// A check switched off loses its series: the server deletes its history
// with it. The change is from true to false or to no value; one to the
// inherited value may leave it on.
bool switchesOff(const tqlquery::Object& object, const std::string& name,
                 const protocol::Property& existing, const protocol::Property& made) {
    return object.className() == "Check" && name == "active" && valueText(existing) == "true" &&
           (made.type & kInheritBit) == 0 && valueText(made) != "true";
}

// Whether the check's series holds a record: the newest alone is asked
// for, so that a long history costs nothing to find.
bool holdsValues(Tool& tool, const std::string& id) {
    std::unique_ptr<dataquery::GetLastData, ReleaseRequest> last(
        new dataquery::GetLastData(id, "tsdbIndex"));
    tool.session->send(*last);
    return tool.session->await(*last) == 0 && last->interval() != nullptr;
}

}  // namespace

bool setFromText(const protocol::Property& existing, const std::string& text,
                 protocol::Property& made, std::ostream& out) {
    const std::string& name = existing.name;
    const uint32_t type = existing.type;
    const uint32_t code = tql::typeCode(type);
    if (text == "null" || text == "NULL") {
        tql::encode(made, name, type);
    } else if (text == "inherited" || text == "INHERITED") {
        tql::encode(made, name, type | kInheritBit);
    } else if ((code & tql::TYPE_ENUM_BIT) != 0) {
        // Its text form is signed: a value listproperties printed reads back.
        tql::encode(made, name, type,
                    static_cast<uint32_t>(numberIn(name, text, kInt32Low, kUint32High)));
    } else {
        switch (code) {
            case 1:
                tql::encode(made, name, type, flagOf(name, text));
                break;
            case 2:
            case 10:
                tql::encode(made, name, type,
                            static_cast<uint32_t>(numberIn(name, text, 0, kUint32High)));
                break;
            case 3:
                tql::encode(made, name, type,
                            static_cast<int32_t>(numberIn(name, text, kInt32Low, kInt32High)));
                break;
            case 5:
                // A date travels in 32 bits.
                tql::encode(made, name, type, numberIn(name, text, kInt32Low, kInt32High));
                break;
            case 4:
                tql::encode(made, name, type, str2double(text));
                break;
            case 8:
            case 11:
                tql::encode(made, name, type, listOf(text));
                break;
            case 9:
                // An action carries no value: it goes out as the null value.
                tql::encode(made, name, type);
                break;
            case 12:
                tql::encode(made, name, type, porter::base64Decode(text));
                break;
            case 13:
                tql::encode(made, name, type, parse_gid(text));
                break;
            case 14: {
                std::vector<uint32_t> gids;
                for (const std::string& part : splitToList(text, ',', false))
                    gids.push_back(parse_gid(part));
                tql::encode(made, name, type, gids);
                break;
            }
            case 6:
            case 7:
            case 15:
                tql::encode(made, name, type, text);
                break;
            default:
                out << "Error unknown type" << code << std::endl;
                return false;
        }
    }
    return valueText(made) != valueText(existing);
}

void runUpdate(Tool& tool, int argc, char** argv, int first) {
    int index = first;
    std::string id;
    bool byId = false;
    for (; index < argc && isOptionWord(argv[index]); ++index) {
        const std::string argument = argv[index];
        if (argument != "-i") usageError("Unknown option " + argument);
        id = optionValue(argc, argv, index++);
        byId = true;
    }
    std::string target = id;
    if (!byId) {
        if (index >= argc) usageError("No path specified. Either use -i or supply a path.");
        target = argv[index++];
    }
    std::map<std::string, std::string> assignments;
    std::string extra;
    for (; index < argc; ++index) {
        const std::string argument = argv[index];
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos) usageError("attribute=value expected, got: " + argument);
        const std::string name = argument.substr(0, equals);
        checkName(name);
        assignments[name] = argument.substr(equals + 1);
        extra += (extra.empty() ? "" : ", ") + name;
    }
    connectToServer(tool);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const ResolvedPath resolved = resolvePath(tool, target, byId, {}, extra);
        const tqlquery::Object& object = *resolved.object;
        tqlquery::PropertyList changes;
        bool switchingOff = false;
        for (const auto& [name, value] : assignments) {
            protocol::Property made;
            if (!object.has(name)) {
                tql::encode(made, name, 6, value);
                changes.push_back(made);
                continue;
            }
            const protocol::Property& existing = object.property(name);
            const bool changed = setFromText(existing, value, made, tool.out);
            if (changed && switchesOff(object, name, existing, made)) switchingOff = true;
            if (changed || tql::typeCode(existing.type) == 9) changes.push_back(made);
        }
        if (changes.empty()) {
            tool.out << "Values are the same, not updating object." << std::endl;
            return;
        }
        // Known before the update, which deletes them.
        const bool deletesValues = switchingOff && holdsValues(tool, object.id());
        std::unique_ptr<ConsoleUpdate, ReleaseRequest> update(
            new ConsoleUpdate(object.id(), object.version(), std::move(changes), tool.out));
        tool.session->send(*update);
        const int32_t status = tool.session->await(*update);
        if (status == tql::ERR_CONCURRENT_UPDATE) continue;
        if (status != 0) {
            // The error operation has written the server's answer: the run
            // failed, and says so to a script.
            throw ExitCode{1};
        }
        tool.out << "Succesfully updated object." << std::endl;
        if (deletesValues)
            tool.out << "Switching off " << target
                     << " deleted its stored values (its whole history)." << std::endl;
        return;
    }
    tool.err << "Couldn't update object because of concurrent updates. Tried " << kAttempts
             << " times, giving up." << std::endl;
    throw ExitCode{1};
}

}  // namespace kvtool

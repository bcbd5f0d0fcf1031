// kvquery: the web runtime's client layer from the command line, for tests
// and for a person looking at a running server. It probes the front end,
// logs in (the password from KVQUERY_PASSWORD, never from the command line)
// or takes up a session by its hexadecimal id, pipelines the selects it is
// given and prints their results, creates, updates and deletes objects and
// reads time series. Not installed.
//
//   kvquery [-H host] [-p port] probe
//   kvquery [options] select ROOT QUERY [ROOT QUERY ...]
//   kvquery [options] create PARENT CLASS [PROPERTY ...]
//   kvquery [options] update ID VERSION [PROPERTY ...]
//   kvquery [options] delete ID VERSION
//   kvquery [options] getdata ID PROPERTY START END COUNT OFFSET
//   kvquery [options] getlast ID PROPERTY
// A PROPERTY is name=text, name#=unsigned (empty: none), name!=signed
// integer, name@=enumeration (of the
// service types; name@E=n of enumeration type E), name?=true|false,
// name&=object id (empty: none), name*=id,id,... (a set of objects),
// name+=text,text,... (a list of texts), name~=1.3.6.1 (an object
// identifier) or name%=date in seconds since 1970.
// options: -H host (127.0.0.1), -p port (2001), -u user (admin),
// -d login domain (empty), -s session id in hexadecimal (reopen instead of
// a login), -e (end the server's session at the end).
//
// Exit status 0 when every request succeeded, 1 on an error answer or a
// failure, 2 for wrong usage.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "common/bignum_text.h"
#include "common/errors.h"
#include "common/text.h"
#include "protocol/messages_data.h"
#include "tql/value_codec.h"

namespace {

const comquery::StreamFactory kFactory = [](const std::string& host, uint16_t port) {
    return std::unique_ptr<old_protocol::BasicIo>(
        old_protocol::openBufferIo(host, port, old_protocol::toolReadTimeoutSeconds()));
};

int usage() {
    std::cerr << "usage: kvquery [-H host] [-p port] [-u user] [-d domain] [-s session] [-e] "
                 "probe | select ROOT QUERY ... | create PARENT CLASS [name=text ...] | "
                 "update ID VERSION [name=text ...] | delete ID VERSION | "
                 "getdata ID PROPERTY START END COUNT OFFSET | getlast ID PROPERTY\n";
    return 2;
}

std::string valueText(const protocol::Property& p) {
    const protocol::BerValue* v = p.data.get();
    if (tql::holdsNull(p)) return "null";
    if (const auto* s = dynamic_cast<const protocol::StringProp*>(v)) return quoteEscaped(s->value);
    if (const auto* u = dynamic_cast<const protocol::UnsignedIntProp*>(v))
        return std::to_string(u->value);
    if (const auto* i = dynamic_cast<const protocol::SignedIntProp*>(v))
        return std::to_string(i->value);
    if (const auto* b = dynamic_cast<const protocol::BooleanProp*>(v))
        return b->value ? "true" : "false";
    if (const auto* r = dynamic_cast<const protocol::RealProp*>(v)) return std::to_string(r->value);
    if (const auto* l = dynamic_cast<const protocol::StringListProp*>(v)) {
        std::string out = "{";
        for (const std::string& s : l->values)
            out += (out.size() > 1 ? ", " : "") + quoteEscaped(s);
        return out + "}";
    }
    if (const auto* n = dynamic_cast<const protocol::BigNumProp*>(v)) return n->value.toString();
    return "(" + std::to_string(tql::typeCode(p.type)) + ")";
}

void print(const tqlquery::Object& o, int depth) {
    std::cout << std::string(static_cast<std::size_t>(depth) * 2, ' ') << o.className() << " "
              << o.id() << " v" << o.version();
    for (const auto& [name, property] : o.properties())
        std::cout << " " << name << "=" << valueText(property);
    std::cout << "\n";
    for (const auto& child : o.children()) print(*child, depth + 1);
}

tqlquery::PropertyList textProperties(const std::vector<std::string>& args, std::size_t from) {
    tqlquery::PropertyList list;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::size_t eq = args[i].find('=');
        if (eq == std::string::npos) throw error::EParseError("Not name=text: " + args[i]);
        protocol::Property p;
        std::string name = args[i].substr(0, eq);
        const std::string value = args[i].substr(eq + 1);
        // name@E=n: an enumeration of enumeration type E (4, the service
        // types, when E is left out).
        const std::size_t at = name.find('@');
        if (at != std::string::npos) {
            const std::string type = name.substr(at + 1);
            tql::encode(
                p, name.substr(0, at),
                tql::TYPE_ENUM_BIT | (type.empty() ? 4u : static_cast<uint32_t>(std::stoul(type))),
                static_cast<uint32_t>(std::stoul(value)));
            list.push_back(p);
            continue;
        }
        const char mark = name.empty() ? '\0' : name.back();
        if (std::string_view("#!?&*+%~").find(mark) != std::string_view::npos) name.pop_back();
        switch (mark) {
            case '#':  // an unsigned number; none when empty
                if (value.empty())
                    tql::encode(p, name, 2u);
                else
                    tql::encode(p, name, 2u, static_cast<uint32_t>(std::stoul(value)));
                break;
            case '!':  // a signed integer
                tql::encode(p, name, 3u, static_cast<int32_t>(std::stol(value)));
                break;
            case '?':  // a truth value
                if (value != "true" && value != "false")
                    throw error::EParseError("Not true or false: " + args[i]);
                tql::encode(p, name, 1u, value == "true");
                break;
            case '&':  // a reference to one object; none when empty
                if (value.empty())
                    tql::encode(p, name, 7u);
                else
                    tql::encode(p, name, 7u, value);
                break;
            case '*':    // a set of objects, their ids separated by commas
            case '+': {  // a list of texts, separated by commas
                std::list<std::string> items;
                for (std::size_t b = 0; b < value.size();) {
                    const std::size_t comma = std::min(value.find(',', b), value.size());
                    items.push_back(value.substr(b, comma - b));
                    b = comma + 1;
                }
                tql::encode(p, name, mark == '*' ? 8u : 11u, items);
                break;
            }
            case '~':  // an object identifier, its numbers separated by dots
                tql::encode(p, name, 15u, value);
                break;
            case '%':  // a date in seconds since 1970
                tql::encode(p, name, 5u, static_cast<int64_t>(std::stoll(value)));
                break;
            default:
                tql::encode(p, name, 6, value);
        }
        list.push_back(p);
    }
    return list;
}

int32_t number(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') throw error::EParseError("Not a number: " + text);
    return static_cast<int32_t>(value);
}

// Sends the request, awaits it and reports an error answer; whether it
// succeeded.
template <class T>
bool run(comquery::Session& session, T& request) {
    session.send(request);
    const int32_t status = session.await(request);
    if (status != 0)
        std::cerr << "kvquery: error answer " << status << ": " << tql::errorText(status) << "\n";
    return status == 0;
}

int commands(comquery::Session& session, const std::vector<std::string>& args) {
    const std::string& command = args[0];
    if (command == "select") {
        if (args.size() < 3 || args.size() % 2 == 0) return usage();
        std::vector<tqlquery::Select*> selects;
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            selects.push_back(new tqlquery::Select(args[i], args[i + 1], 0));
            session.send(*selects.back());
        }
        bool ok = true;
        for (tqlquery::Select* select : selects) {
            const int32_t status = session.await(*select);
            std::cout << select->describe() << ": " << select->results().size() << " results\n";
            if (status != 0) {
                std::cerr << "kvquery: error answer " << status << ": " << tql::errorText(status)
                          << "\n";
                ok = false;
            }
            for (const auto& [id, object] : select->results()) print(*object, 1);
            select->release();
        }
        return ok ? 0 : 1;
    }
    // A person at the command line asks for the change: no web form here.
    comquery::grantWrites(true);
    if (command == "create" && args.size() >= 3) {
        auto* create = new tqlquery::Create(args[1], args[2], textProperties(args, 3));
        const bool ok = run(session, *create);
        if (ok) std::cout << "created " << create->newId() << " v" << create->newVersion() << "\n";
        create->release();
        return ok ? 0 : 1;
    }
    if (command == "update" && args.size() >= 3) {
        auto* update = new tqlquery::Update(args[1], args[2], textProperties(args, 3));
        const bool ok = run(session, *update);
        if (ok) std::cout << "updated " << args[1] << " v" << update->newVersion() << "\n";
        update->release();
        return ok ? 0 : 1;
    }
    if (command == "delete" && args.size() == 3) {
        auto* erase = new tqlquery::Delete(args[1], args[2]);
        const bool ok = run(session, *erase);
        if (ok) std::cout << "deleted " << args[1] << "\n";
        erase->release();
        return ok ? 0 : 1;
    }
    if (command == "getdata" && args.size() == 7) {
        auto* data = new dataquery::GetData(args[1], args[2], number(args[3]), number(args[4]),
                                            number(args[5]), number(args[6]), false);
        const bool ok = run(session, *data);
        if (ok) {
            std::cout << "data type " << data->dataType() << ", " << data->intervals().size()
                      << " intervals\n";
            if (data->dataType() == 4) {
                for (const auto& interval : data->intervals()) {
                    dataquery::Incident incident;
                    dataquery::decode_interval_incident(*interval, incident);
                    std::cout << "  " << incident.time << " " << incident.severity << " "
                              << quoteEscaped(incident.message) << "\n";
                }
            }
        }
        data->release();
        return ok ? 0 : 1;
    }
    if (command == "getlast" && args.size() == 3) {
        auto* last = new dataquery::GetLastData(args[1], args[2]);
        const bool ok = run(session, *last);
        if (ok)
            std::cout << "data type " << last->dataType() << ", "
                      << (last->interval() != nullptr ? 1 : 0) << " interval\n";
        const auto* continuous = last->interval() != nullptr
                                     ? dynamic_cast<const protocol::DataIntervalContinuous*>(
                                           last->interval()->data.get())
                                     : nullptr;
        if (ok && continuous != nullptr)
            std::cout << "  " << continuous->start << "-" << continuous->end << " good "
                      << continuous->ngood << " bad " << continuous->nbad << " avg "
                      << continuous->avg << "\n";
        last->release();
        return ok ? 0 : 1;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", user = "admin", domain, session;
    uint16_t port = 2001;
    bool end = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "H:p:u:d:s:e")) != -1) {
        switch (opt) {
            case 'H':
                host = optarg;
                break;
            case 'p':
                port = static_cast<uint16_t>(std::atoi(optarg));
                break;
            case 'u':
                user = optarg;
                break;
            case 'd':
                domain = optarg;
                break;
            case 's':
                session = optarg;
                break;
            case 'e':
                end = true;
                break;
            default:
                return usage();
        }
    }
    const std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty()) return usage();
    try {
        if (args[0] == "probe") {
            const bool accepted = comquery::probeServer(kFactory, host, port);
            std::cout << (accepted ? "accepted" : "refused") << "\n";
            return accepted ? 0 : 1;
        }
        std::unique_ptr<comquery::Session> s;
        if (!session.empty()) {
            security::BigNum id;
            security::fromHex(id, session);
            s = comquery::reopenSession(kFactory, host, port, id);
        } else {
            const char* password = std::getenv("KVQUERY_PASSWORD");
            s = comquery::login(kFactory, host, port, comquery::clientAddress(), user,
                                password != nullptr ? password : "", domain);
        }
        std::cout << "session " << security::toHexString(s->sessionId(), 0) << " root "
                  << s->rootId() << " user " << s->userId() << "\n";
        s->endOnClose = end;
        return commands(*s, args);
    } catch (const error::Exception& e) {
        std::cerr << "kvquery: " << e.toString() << "\n";
        return 1;
    } catch (const std::logic_error& e) {
        // A number that does not parse.
        std::cerr << "kvquery: " << e.what() << "\n";
        return 2;
    }
}

// A server scripted request by request, on an in-memory stream under a real
// client session: when the session reads, every request it wrote since is
// decoded, logged and answered by the test's handler. The log gives the
// exact request sequence, and the batches show which requests were sent
// together before the page awaited the first of them.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/sitemap.h"
#include "common/errors.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"
#include "tql/value_codec.h"

namespace nodeconfigtest {

// One request as the server saw it.
struct Seen {
    std::string kind;  // "select", "create", "update", "delete", "other"
    std::vector<std::string> roots;
    std::string pattern;  // dumped select pattern
    std::string id;       // update/delete id, create parent
    std::string version;  // update/delete version, create class name
    std::vector<const protocol::Property*> properties;
    const protocol::BerValue* body = nullptr;
};

using Handler = std::function<protocol::BerValue*(const Seen&)>;

// The dump of a query text, as a select of it is logged.
inline std::string pattern(const std::string& text) {
    return test::dumpPattern(*tqlquery::parseQuery(text));
}

inline protocol::BerValue* selectAnswer(std::vector<test::O> roots) {
    auto* response = new protocol::SelectResp;
    for (test::O& root : roots) response->objects.push_back(root.take());
    return response;
}
inline protocol::BerValue* selectAnswer(test::O& root) {
    std::vector<test::O> roots;
    roots.push_back(std::move(root));
    return selectAnswer(std::move(roots));
}
inline protocol::BerValue* selectAnswer(test::O&& root) { return selectAnswer(root); }
inline protocol::BerValue* emptyAnswer() { return new protocol::SelectResp; }
inline protocol::BerValue* refusal(int32_t code, std::vector<std::string> messages = {}) {
    auto* response = new protocol::ErrorResp;
    response->code = code;
    for (std::string& m : messages) response->messages.push_back(std::move(m));
    return response;
}
inline protocol::BerValue* updated(const std::string& version = "v2") {
    auto* response = new protocol::UpdateResp;
    response->newVersion = version;
    return response;
}
inline protocol::BerValue* created(const std::string& id) {
    auto* response = new protocol::CreateResp;
    response->newId = id;
    response->newVersion = "v1";
    return response;
}
inline protocol::BerValue* erased() { return new protocol::EraseResp; }

// Whether a select is the request road's check of the page's typed URL
// parameters: one select of their ids for the check type, before the page
// runs.
inline bool isClassCheck(const Seen& seen) {
    return seen.kind == "select" && seen.pattern == pattern(".[checkType]");
}

// The road's class check answered as a server that holds every asked id:
// each as an object of the class `classes` gives it, else of the first class
// the site map lists for the parameter of `page` that names it. An id that
// `classes` maps to "" is left out of the answer, as the server leaves out an
// object it lacks or the login may not see. The check that an id lies below
// its owner's object finds it there unless it is left out so. Null for any
// other request.
inline protocol::BerValue* classCheckAnswer(
    const Seen& seen, const cgi::pagepath& page,
    const std::map<std::string, std::string>& classes = {}) {
    if (seen.kind == "select" && seen.roots.size() == 1) {
        for (const cgi::parameter_classes& typing : cgi::sitemap_parameter_classes(page)) {
            const std::string id = page.getParameter(typing.parameter);
            if (typing.owner.empty() || id.empty()) continue;
            if (page.getParameter(typing.owner) != seen.roots.front()) continue;
            if (seen.pattern != pattern(". > .* > .{id = " + tqlquery::idLiteral(id) + "}"))
                continue;
            const auto held = classes.find(id);
            if (held != classes.end() && held->second.empty()) return emptyAnswer();
            return selectAnswer(test::O("Node", seen.roots.front()));
        }
    }
    if (!isClassCheck(seen)) return nullptr;
    // The check types of a plain check and of one that runs an action of
    // its agent.
    constexpr uint32_t kCheckTypeEnum = 0x10012;
    constexpr uint32_t kPlainCheckType = 0;
    constexpr uint32_t kAgentActionCheckType = 8;
    std::map<std::string, std::string> classOf;
    for (const cgi::parameter_classes& typing : cgi::sitemap_parameter_classes(page)) {
        const std::string id = page.getParameter(typing.parameter);
        if (!id.empty() && !typing.classes.empty()) classOf.emplace(id, typing.classes.front());
    }
    for (const auto& [id, className] : classes) classOf[id] = className;
    std::vector<test::O> objects;
    for (const std::string& id : seen.roots) {
        const auto found = classOf.find(id);
        if (found == classOf.end() || found->second.empty()) continue;
        if (found->second == cgi::kAgentActionKind) {
            objects.emplace_back("Check", id);
            objects.back().enumeration("checkType", kCheckTypeEnum, kAgentActionCheckType);
        } else {
            objects.emplace_back(found->second, id);
            if (found->second == "Check") {
                objects.back().enumeration("checkType", kCheckTypeEnum, kPlainCheckType);
            }
        }
    }
    return selectAnswer(std::move(objects));
}

class ScriptedServer {
  public:
    ScriptedServer() : ScriptedServer("1.3", "1.2", "1.1") {}
    ScriptedServer(const char* userId, const char* domainId, const char* rootId)
        : parser_(protocol_) {
        auto stream = std::make_unique<Stream>(*this);
        stream_ = stream.get();
        session = std::make_unique<comquery::Session>(
            std::make_unique<old_protocol::BerReader>(protocol_, std::move(stream)),
            security::BigNum(nextSessionId_++), userId, domainId, rootId, 0);
    }

    Handler handler;
    // When set, a new variable store is refused with this text, as the
    // server refuses a user whose stores are full.
    std::string storeRefusal;
    std::vector<Seen> log;
    // How many requests each read found waiting.
    std::vector<std::size_t> batches;
    std::unique_ptr<comquery::Session> session;

    // Forgets what was seen (the bodies the log points to included).
    void clear() {
        log.clear();
        batches.clear();
        messages_.clear();
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Seen& s : log) out.push_back(s.kind);
        return out;
    }
    // The children of the tree set in store `number`, or -1 if none was set.
    int storedChildren(uint32_t number) const {
        const auto found = stores_.find(number);
        if (found == stores_.end()) return -1;
        return static_cast<int>(
            static_cast<const protocol::Object&>(*found->second).children.size());
    }
    std::size_t count(const std::string& kind) const {
        std::size_t n = 0;
        for (const Seen& s : log) n += s.kind == kind;
        return n;
    }

  private:
    class Stream final : public old_protocol::BasicIo {
      public:
        explicit Stream(ScriptedServer& server) : server_(server) {}
        void write(const void* data, std::size_t count) override {
            const auto* octets = static_cast<const uint8_t*>(data);
            written.insert(written.end(), octets, octets + count);
        }
        void flush() override {}
        std::size_t read(void* destination, std::size_t maximum) override {
            if (position == input.size()) {
                input.clear();
                position = 0;
                server_.serve();
            }
            if (position == input.size()) {
                throw error::ESystemError("Error reading: nothing to answer");
            }
            const std::size_t n = std::min(maximum, input.size() - position);
            std::memcpy(destination, input.data() + position, n);
            position += n;
            return n;
        }
        bool readable() override { return position < input.size(); }

        std::vector<uint8_t> input;
        std::size_t position = 0;
        std::vector<uint8_t> written;

      private:
        ScriptedServer& server_;
    };

    void serve() {
        parser_.parse(stream_->written.data(), stream_->written.size(),
                      protocol::BerParser::Stop::never);
        stream_->written.clear();
        std::size_t n = 0;
        while (parser_.hasMessage()) {
            messages_.push_back(parser_.takeMessage());
            const auto* request = dynamic_cast<const protocol::Request*>(messages_.back().get());
            if (request == nullptr) continue;
            ++n;
            protocol::BerValue* body = nullptr;
            if (const auto* call = dynamic_cast<const protocol::CallReq*>(request->req.get());
                call != nullptr && call->procedure >= 5 && call->procedure <= 7) {
                // The session's variable stores, which the pages keep their
                // scratch data in, answered here and not logged.
                body = answerStore(*call);
            } else {
                log.push_back(describe(*request->req));
                body = handler ? handler(log.back()) : nullptr;
            }
            if (body == nullptr) continue;
            protocol::Response response;
            response.reqId = request->reqId;
            response.resp.reset(body);
            const std::vector<uint8_t> octets = protocol::encode(response, false);
            stream_->input.insert(stream_->input.end(), octets.begin(), octets.end());
        }
        if (n != 0) batches.push_back(n);
    }

    // Register (5), set (6) and get (7) of a variable store by number.
    protocol::BerValue* answerStore(const protocol::CallReq& call) {
        if (call.procedure == 5) {
            if (!storeRefusal.empty()) return refusal(14, {storeRefusal});
            auto* response = new protocol::CallResp;
            auto number = std::make_unique<protocol::Property>();
            tql::encode(*number, "variableStoreNumber", 2, ++storeCounter_);
            response->results.emplace_back(std::move(number));
            return response;
        }
        uint32_t number = 0;
        for (const auto& argument : call.arguments) {
            if (argument->name == "variableStoreNumber") tql::decode(*argument, 2, number);
        }
        if (call.procedure == 6) {
            if (call.objects.size() != 1) return refusal(14, {"Only one tree"});
            stores_[number] = call.objects.front()->clone();
            return new protocol::CallResp;
        }
        const auto found = stores_.find(number);
        if (found == stores_.end()) return refusal(14, {"Cannot return unset variable store"});
        auto* response = new protocol::CallResp;
        response->objects.emplace_back(
            static_cast<protocol::Object*>(found->second->clone().release()));
        return response;
    }

    static Seen describe(const protocol::BerValue& body) {
        Seen seen;
        seen.body = &body;
        if (const auto* select = dynamic_cast<const protocol::SelectReq*>(&body)) {
            seen.kind = "select";
            seen.roots.assign(select->rootIds.begin(), select->rootIds.end());
            seen.pattern = test::dumpPattern(*select->pattern);
        } else if (const auto* create = dynamic_cast<const protocol::CreateReq*>(&body)) {
            seen.kind = "create";
            seen.id = create->parentId;
            seen.version = create->className;
            for (const auto& p : create->properties) seen.properties.push_back(p.get());
        } else if (const auto* update = dynamic_cast<const protocol::UpdateReq*>(&body)) {
            seen.kind = "update";
            seen.id = update->id;
            seen.version = update->version;
            for (const auto& p : update->properties) seen.properties.push_back(p.get());
        } else if (const auto* erase = dynamic_cast<const protocol::EraseReq*>(&body)) {
            seen.kind = "delete";
            seen.id = erase->id;
            seen.version = erase->version;
        } else {
            seen.kind = "other";
        }
        return seen;
    }

    static inline uint32_t nextSessionId_ = 5000;
    uint32_t storeCounter_ = 0;
    std::map<uint32_t, std::unique_ptr<protocol::BerValue>> stores_;
    protocol::guiProtocol protocol_;
    protocol::BerParser parser_;
    Stream* stream_;
    std::vector<std::unique_ptr<protocol::BerValue>> messages_;
};

}  // namespace nodeconfigtest

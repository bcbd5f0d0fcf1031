// The basket selector's mass update beside a plain baseline over the same
// loopback connection, against one scripted peer that answers a select of
// the basket objects with each object's set and every update with a new
// version, in the same run.
//
//   NextOf1000Objects   Next of a property basket over 1 000 objects: the
//                       posted state restored and checked, the select of
//                       their property sent and read, 1 000 updates built,
//                       sent and awaited in order
//   SameRequests        the baseline: the same select and 1 000 updates
//                       with their property values encoded beforehand,
//                       sent and awaited on the same session in the same
//                       order                    target: Next <= 2 x this
//   RawSameBytes        for scale: the same messages, encoded beforehand,
//                       written with one send each on the session's socket,
//                       and their answers read as octets, undecoded
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/cgi/canned_peer.h"
#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_state.h"
#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/page.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"
#include "tql/value_codec.h"

namespace {

constexpr int kObjects = 1000;

std::string objectId(int i) { return "7." + std::to_string(1000 + i); }

std::unique_ptr<protocol::SelectResp> setsAnswer() {
    auto answer = std::make_unique<protocol::SelectResp>();
    for (int i = 0; i < kObjects; ++i) {
        auto object = std::make_unique<protocol::Object>();
        object->className = "Check";
        object->id = objectId(i);
        object->version = "3.1.7";
        auto held = std::make_unique<protocol::Property>();
        tql::encode(*held, "dependsOn", 8,
                    std::list<std::string>{"5.1", "5.2", i % 2 == 0 ? "5.3" : "5.4"});
        object->properties.emplace_back(std::move(held));
        answer->objects.emplace_back(std::move(object));
    }
    return answer;
}

// Session 78 of a canned peer that answers every select with the basket
// objects' sets and every other request with a new version.
class ScriptedPeer {
  public:
    ScriptedPeer() {
        select_.resp.reset(setsAnswer().release());
        auto* updated = new protocol::UpdateResp;
        updated->newVersion = "3.1.8";
        update_.resp.reset(updated);
    }
    uint16_t port() const { return peer_.port(); }

    // The octets of the answer to a request of that serial.
    std::size_t answerSize(bool select, int32_t serial) {
        protocol::Response& response = select ? select_ : update_;
        response.reqId = serial;
        return protocol::encode(response, false).size();
    }

  private:
    protocol::Response select_;
    protocol::Response update_;
    benchpeer::CannedPeer peer_{78, [this](const protocol::Request& request) -> protocol::Response& {
        return dynamic_cast<const protocol::SelectReq*>(request.req.get()) != nullptr ? select_
                                                                                      : update_;
    }};
};

struct Bench {
    Bench() {
        const comquery::StreamFactory factory = [this](const std::string& host, uint16_t port) {
            std::unique_ptr<old_protocol::BufferIo> stream = old_protocol::openBufferIo(host, port);
            socket = stream->socket().handle();
            return std::unique_ptr<old_protocol::BasicIo>(std::move(stream));
        };
        session =
            comquery::login(factory, "127.0.0.1", peer.port(), "127.0.0.1", "admin", "pw", "");
        cgi::setRequestSession(session.get());
        comquery::grantWrites(true);

        conf.root = "1.1";
        conf.browsing_classes = {"Domain"};
        conf.selectable_classes = {"Check"};
        conf.basket_property = "dependsOn";
        std::vector<basket_entry_t> entries;
        for (int i = 0; i < kObjects; ++i) {
            conf.basket_objects.insert(objectId(i));
            entries.push_back({objectId(i), "3.1.7"});
            ids.push_back(objectId(i));
        }
        // The post of Next after removing 5.2 and adding 5.9.
        posted = {{"gb", "gb"},          {"gb_baskets", join_basket_entries(entries)},
                  {"gb_in_all", "5.1"},  {"gb_in_all", "5.9"},
                  {"gb_in_some", "5.3"}, {"gb_in_some", "5.4"},
                  {"gb_next.x", "4"}};

        // The raw round: the same select and updates, encoded beforehand.
        int32_t serial = 0;
        {
            protocol::Request request;
            request.reqId = serial;
            auto* body = new protocol::SelectReq;
            body->rootIds = decltype(body->rootIds)(ids.begin(), ids.end());
            body->pattern.reset(tqlquery::parseQuery(".[dependsOn]").release());
            body->flags = 0;
            request.req.reset(body);
            requests.push_back(protocol::encode(request, false));
            answerOctets += peer.answerSize(true, serial++);
        }
        for (int i = 0; i < kObjects; ++i) {
            tqlquery::PropertyList properties(1);
            tql::encode(properties.front(), "dependsOn", 8,
                        std::list<std::string>{"5.1", i % 2 == 0 ? "5.3" : "5.4", "5.9"});
            updates.push_back(properties);
            tqlquery::Update update(objectId(i), "3.1.7", std::move(properties));
            protocol::Request request;
            request.reqId = serial;
            request.req = update.encode();
            requests.push_back(protocol::encode(request, false));
            answerOctets += peer.answerSize(false, serial++);
        }
    }

    ScriptedPeer peer;
    std::vector<std::string> ids;
    std::vector<tqlquery::PropertyList> updates;
    int socket = -1;
    std::unique_ptr<comquery::Session> session;
    basket_conf_t conf;
    std::vector<std::pair<std::string, std::string>> posted;
    std::vector<std::vector<uint8_t>> requests;
    std::size_t answerOctets = 0;
};

Bench& bench() {
    static Bench* b = new Bench;  // the peer's thread outlives main's return
    return *b;
}

void BM_NextOf1000Objects(benchmark::State& state) {
    Bench& b = bench();
    const cgi::pagepath current = cgi::pagepath::fromQuery("path=1.2.6.9.4&nodeclass=5.1&gb_sel=");
    const cgi::pagepath next = cgi::pagepath::fromQuery("path=1.2.6.9&nodeclass=5.1");
    for (auto _ : state) {
        cgi::FormFields& form = cgi::formFields();
        form.clear();
        for (const auto& [name, value] : b.posted) form.emplace(name, value);
        basket_state_t restored;
        try {
            if (basket_restore(current, b.conf, next, next, restored) != nullptr) {
                state.SkipWithError("an update failed");
            }
        } catch (const cgi::NewPage&) {
            // Every object stored: on to the next page.
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}

void BM_SameRequests(benchmark::State& state) {
    Bench& b = bench();
    comquery::Session& session = *b.session;
    std::vector<tqlquery::Update*> sent(kObjects);
    for (auto _ : state) {
        auto* select = new tqlquery::Select(b.ids, ".[dependsOn]", 0);
        session.send(*select);
        if (session.await(*select) != 0) state.SkipWithError("select refused");
        benchmark::DoNotOptimize(select->find_result(objectId(kObjects - 1)).version());
        select->release();
        for (int i = 0; i < kObjects; ++i) {
            sent[static_cast<std::size_t>(i)] =
                new tqlquery::Update(b.ids[static_cast<std::size_t>(i)], "3.1.7",
                                     b.updates[static_cast<std::size_t>(i)]);
            session.send(*sent[static_cast<std::size_t>(i)]);
        }
        for (tqlquery::Update* update : sent) {
            if (session.await(*update) != 0) state.SkipWithError("update refused");
            update->release();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}

void BM_RawSameBytes(benchmark::State& state) {
    Bench& b = bench();
    std::vector<uint8_t> in(1 << 16);
    for (auto _ : state) {
        for (const auto& request : b.requests)
            if (::send(b.socket, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()))
                state.SkipWithError("send");
        std::size_t got = 0;
        while (got < b.answerOctets) {
            const ssize_t n = ::recv(b.socket, in.data(), in.size(), 0);
            if (n <= 0) {
                state.SkipWithError("recv");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}

BENCHMARK(BM_NextOf1000Objects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameRequests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The check subscriber in the test's hands: its queue to the parent runs
// over memory, so the test writes the database's answers into its input
// and reads what it sent (selects, results, log lines) from its output, and
// hands it the queue's or the timer's readiness itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/remcheck/check_subscriber.h"
#include "tests/queues/event_bytes.h"
#include "tests/queues/memory_streams.h"

namespace remchecktest {

template <int T>
const auto& payloadOf(const queues::event& e) {
    return static_cast<const queues::event_of<T>&>(e).payload;
}

using Tree = std::unique_ptr<tql::select_result_t>;

inline Tree object(uint32_t class_, uint32_t number) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = tql::id_t{1, number};
    return n;
}

inline tql::select_result_t& add(tql::select_result_t& parent, Tree child) {
    parent.children.emplace_back(std::move(child));
    return *parent.children.back();
}

inline void setProperty(tql::select_result_t& o, std::unique_ptr<tql::property_t> p) {
    const uint32_t id = p->name;
    o.properties[id] = std::move(p);
}

// A network check of the given type as the select brings it.
inline Tree netcheck(uint32_t number, int32_t type, uint32_t frequency = 300) {
    Tree c = object(classid::Check, number);
    setProperty(*c, tql::property_boolean_t::create(502, true));
    setProperty(*c, std::make_unique<tql::property_enum_t>(507, type, 0x10004));
    setProperty(*c, tql::property_uint_t::create(501, frequency));
    setProperty(*c, tql::property_uint_t::create(508, 25));
    setProperty(*c, tql::property_real_t::create(510, 500));
    setProperty(*c, tql::property_real_t::create(511, 1000));
    return c;
}

inline constexpr uint32_t kStation = 0x0a000001;
inline constexpr uint32_t kOtherStation = 0x0a000002;

class SubscriberHarness {
  public:
    explicit SubscriberHarness(uint32_t stationGid = kStation) : link_(&in_, &out_), q_(link_) {
        queues::setParentQueue(&q_);
        // The GID subscription (serial 2) is answered ahead.
        queues::event_of<queues::RETURN_TQL_SELECT> gid(2, 2);
        auto root = object(classid::Domain, 1);
        root->id = tql::rootDomainId();
        auto config = object(classid::GridConfig, 7);
        setProperty(*config, tql::property_gid_t::create(3400, stationGid));
        add(*root, std::move(config));
        gid.payload.res.emplace_back(std::move(root));
        in_.feed(testing_streams::encodeEvent(gid));
        config_.libssl = "libssl.so.3";
        config_.remcheck_limit_children = 20;
        config_.log_mask = 0x400;
        setLogMask(0x400);
        // The real echo child: it waits for its configuration, as nothing
        // here reads its output.
        remcheck::CheckSubscriber::Options options;
        options.icmpProgram = std::string(KELVUN_BIN_DIR) + "/kelvun-icmp";
        subscriber =
            std::make_unique<remcheck::CheckSubscriber>(q_, loop_, config_, &group_, options);
        for (auto& e : sent())
            if (e->type == queues::TQL_SELECT && e->inresponse != 2) serial = e->inresponse;
    }
    ~SubscriberHarness() {
        subscriber.reset();
        queues::setParentQueue(nullptr);
        setLogMask(~0u);
    }

    // Feeds the event and lets the subscriber take it from its queue.
    void deliver(const queues::event& e) {
        in_.feed(testing_streams::encodeEvent(e));
        subscriber->handleEvent(&q_.front());
    }
    // The answer to the check select with the given result roots.
    void answer(std::vector<Tree> roots) {
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, serial);
        for (Tree& r : roots) e.payload.res.emplace_back(std::move(r));
        deliver(e);
    }
    // One due job.
    void timerDue() { subscriber->handleEvent(&subscriber->timer()); }

    // Everything sent since the last call but the log lines, which are
    // kept in logs.
    std::vector<std::unique_ptr<queues::event>> sent() {
        pump();
        return std::move(events_);
    }
    // The results sent since the last call.
    std::vector<services::remcheck_stat> results() {
        std::vector<services::remcheck_stat> out;
        for (auto& e : sent())
            if (e->type == queues::DATA_REMCHECK) {
                const auto& d = payloadOf<queues::DATA_REMCHECK>(*e);
                EXPECT_EQ(d.check_id, d.stat.check_id);
                EXPECT_EQ(e->dest, 2);
                out.push_back(d.stat);
            }
        return out;
    }
    bool logged(const std::string& line) {
        pump();
        for (const std::string& l : logs)
            if (l == line) return true;
        return false;
    }
    int count(const std::string& line) {
        pump();
        int n = 0;
        for (const std::string& l : logs) n += l == line;
        return n;
    }
    void clearLogs() {
        pump();
        logs.clear();
    }

    std::unique_ptr<remcheck::CheckSubscriber> subscriber;
    int32_t serial = 0;
    std::vector<std::string> logs;

  private:
    void pump() {
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    logs.push_back(payloadOf<queues::SYSTEM_LOG_REQUEST>(*e).msg);
                else
                    events_.push_back(std::move(e));
            } catch (const testing_streams::EndOfData&) {
                return;
            }
        }
    }

    testing_streams::FeedIStream in_;
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    remcheck::Loop loop_;
    meter::Group group_{nullptr, "remcheck-test"};
    control::Server_Configuration_Fields config_;
    std::vector<std::unique_ptr<queues::event>> events_;
};

}  // namespace remchecktest

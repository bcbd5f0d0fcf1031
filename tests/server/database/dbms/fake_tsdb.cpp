// kelvun-fake-tsdb: a stand-in for the time-series server on queue 20 in
// the database server's tests (the loop of fake_sibling.h), answering as
// its mode says:
//   answer (the start)  CREATE_TIMESERIES with handles from 1000 up,
//                       DELETE_TIMESERIES with 0, DESCRIBE_TIMESERIES with
//                       the layout the handle was created with (an empty
//                       one for an unknown handle), GET_DATA with the
//                       records written to the handle (none for an unknown
//                       one) of the asked type, PUT_DATA operation 4 with a
//                       new handle (as kelvun-tsdb does, whatever handle it
//                       names), TRUNCATE_OLD_DATA and LIST_TIMESERIES with
//                       the handles made and not deleted; PUT_DATA
//                       operations 2 and 3 add their records and are not
//                       answered
//   fail <text>         a MESSAGE_EXCEPTION with the text
//   wrong               a reply of another type (RETURN_TRUNCATE_OLD_DATA)
//   silent              no answer at all
//   hold                keeps the requests unanswered until release,
//                       which answers them in order as "answer" does
//   mixed               of the GET_DATA requests answers the first of each
//                       three, fails the second and holds the third back
//                       until release; everything else as "answer"
//   failwrites <text>   PUT_DATA operation 4 allocated as "answer" does,
//                       then its write failed with a MESSAGE_EXCEPTION with
//                       the text under the same serial
//   quiet               no more copies to queue 0
//   close               ends the program, which ends its streams
//   layout <h> <kind>   describes series h with that layout kind from now
//                       on (the mode stays)
//   allocated <h> ...   counts the handles as made (the mode stays)
// Modes are RETURN_PURE_ENTROPY texts from queue 0.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/database/dbms/fake_sibling.h"

namespace {

class FakeTsdb : public dbmstest::FakeSibling {
  public:
    bool command(const std::string& text) override {
        if (text == "close") return false;
        if (text == "quiet") {
            forwardCopies = false;
        } else if (text.rfind("fail ", 0) == 0) {
            mode_ = "fail";
            failText_ = text.substr(5);
        } else if (text.rfind("failwrites ", 0) == 0) {
            mode_ = "failwrites";
            failText_ = text.substr(11);
        } else if (text.rfind("allocated ", 0) == 0) {
            std::istringstream handles(text.substr(10));
            for (uint32_t h = 0; handles >> h;) allocated_.insert(h);
        } else if (text.rfind("layout ", 0) == 0) {
            unsigned handle = 0;
            int kind = 0;
            if (std::sscanf(text.c_str() + 7, "%u %d", &handle, &kind) == 2)
                layouts_[handle].data_type = kind;
        } else if (text == "release") {
            mode_ = "answer";
            for (const auto& e : held_) answer(*e);
            held_.clear();
        } else {
            mode_ = text;
        }
        return true;
    }

    void request(std::unique_ptr<queues::event> e) override {
        if (mode_ == "silent") return;
        if (mode_ == "hold") {
            held_.push_back(std::move(e));
            return;
        }
        if (mode_ == "fail") return fail(*e, failText_);
        if (mode_ == "wrong") {
            reply(queues::event_of<queues::RETURN_TRUNCATE_OLD_DATA>(e->dest, e->inresponse, 0));
            return;
        }
        if (mode_ == "mixed" && e->type == queues::GET_DATA) {
            const uint64_t n = gets_++ % 3;
            if (n == 1) return fail(*e, "mixed failure");
            if (n == 2) {
                held_.push_back(std::move(e));
                return;
            }
        }
        answer(*e);
        if (mode_ == "failwrites" && e->type == queues::PUT_DATA &&
            static_cast<const queues::event_of<queues::PUT_DATA>&>(*e).payload.operation == 4)
            fail(*e, failText_);
    }

  private:
    void fail(const queues::event& e, const std::string& text) {
        reply(queues::exevent(e.dest, e.inresponse, text));
    }

    void answer(const queues::event& e) {
        const queues::queue_t to = e.dest;
        const int32_t serial = e.inresponse;
        using namespace queues;
        switch (e.type) {
            case CREATE_TIMESERIES: {
                const auto& m = static_cast<const event_of<CREATE_TIMESERIES>&>(e);
                layouts_[nextHandle_] = m.payload;
                allocated_.insert(nextHandle_);
                reply(event_of<RETURN_CREATE_TIMESERIES>(to, serial, nextHandle_++));
                return;
            }
            case DELETE_TIMESERIES:
                series_.erase(static_cast<const event_of<DELETE_TIMESERIES>&>(e).payload);
                allocated_.erase(static_cast<const event_of<DELETE_TIMESERIES>&>(e).payload);
                reply(event_of<RETURN_DELETE_TIMESERIES>(to, serial, 0));
                return;
            case DESCRIBE_TIMESERIES: {
                const auto& m = static_cast<const event_of<DESCRIBE_TIMESERIES>&>(e);
                reply(event_of<RETURN_DESCRIBE_TIMESERIES>(to, serial, layouts_[m.payload]));
                return;
            }
            case GET_DATA: {
                const auto& m = static_cast<const event_of<GET_DATA>&>(e);
                tsdb::Return_Get_Data_Data r;
                r.data_type = m.payload.data_type;
                auto found = series_.find(m.payload.handle);
                if (found != series_.end()) {
                    const tsdb::interval_vector& all = found->second;
                    // The newest records first, as many as asked (0: all).
                    const size_t n = m.payload.count > 0
                                         ? std::min(all.size(), size_t(m.payload.count))
                                         : all.size();
                    for (size_t i = 0; i < n; ++i) r.data.push_back(all[all.size() - 1 - i]);
                }
                reply(event_of<RETURN_GET_DATA>(to, serial, std::move(r)));
                return;
            }
            case PUT_DATA: {
                const auto& m = static_cast<const event_of<PUT_DATA>&>(e);
                if (m.payload.operation == 4) {
                    const uint32_t handle = nextHandle_++;
                    series_[handle] = m.payload.data;
                    allocated_.insert(handle);
                    reply(event_of<RETURN_PUT_DATA_ALLOC>(to, serial, handle));
                } else {
                    tsdb::interval_vector& records = series_[m.payload.handle];
                    records.insert(records.end(), m.payload.data.begin(), m.payload.data.end());
                }
                return;
            }
            case TRUNCATE_OLD_DATA:
                reply(event_of<RETURN_TRUNCATE_OLD_DATA>(to, serial, 0));
                return;
            case LIST_TIMESERIES:
                reply(event_of<RETURN_LIST_TIMESERIES>(
                    to, serial, uint_vector(allocated_.begin(), allocated_.end())));
                return;
            default:
                return;
        }
    }

    std::string mode_ = "answer";
    std::string failText_;
    uint32_t nextHandle_ = 1000;
    uint64_t gets_ = 0;
    std::map<uint32_t, tsdb::time_series_layout_t> layouts_;
    std::map<uint32_t, tsdb::interval_vector> series_;
    std::set<uint32_t> allocated_;
    std::vector<std::unique_ptr<queues::event>> held_;
};

}  // namespace

int main() {
    FakeTsdb fake;
    return dbmstest::runFakeSibling(20, fake);
}

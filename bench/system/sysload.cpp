// The whole server under agent load: kelvun-sysload plays agents against a
// running server on loopback and ramps their number up until the server
// falls behind, the time budget ends or the next step's series would leave
// less than the disk floor free (KELVUN_BENCH_DISK_FLOOR_GB: then the step
// takes only the agents the disk allows, and is the last; what an agent's
// series take is in bench/system/disk_room.h). Before each step
// it creates the new agents' nodes with their check groups and active
// integer checks as the administrator, and registers the new agents (key
// agreement and configuration); then every
// agent checks in --values-per-check results (1) of each of its checks,
// stamped with one second, every interval for the step's time: more than
// one gives each series more values than seconds, so that a load of many
// values needs fewer series (each reserves its place on the disk when made);
// a check-in that would start after the step's end is not
// made (the peer's sender leaves such a batch unsent). The step is judged
// by --verdict (bench/system/step-verdict), the rule the peer's ramp uses
// too: it keeps up when kelvun-tsdb's count of the values handed to it,
// as far as a commit of the time-series file (its journal synced) has come
// after them (bench/system/step_count.h: from its reading at the step's
// start, with the server's own idle growth taken out, measured over a rest
// of 10 s just before the step; a commit seen in the journal or in the
// "phase_shifts" metric), in the one count begun --grace-seconds (45, room
// for the commit that comes about every 30 s) after the step's end, holds
// every value the agents had acknowledged (the
// count is polled every 100 ms from the step's end until then, and the
// earliest poll that found it complete, first_complete_s, is a figure
// beside the verdict, never in it),
// no check-in was left unstarted at its end, the commit of the time-series
// file that follows holds every value acknowledged by its end (the
// per-series audit after it, with no time bound), at least 95% of the
// offered values were stored, no check-in failed, nothing went missing and
// the check-ins' p99 is within --p99-bound-ms. The values in the count at
// the grace are the step's stored ones; its rate is over the time its
// check-ins took, which is longer than the step when the server keeps them
// waiting. After the count one read of every series through the front end
// gives how long such a read takes (series_read_s), a figure beside the
// verdict and never in it. Then the step's agents check in once more a
// minute later (that closes the minutes the series still hold in memory; an
// agent the server turns away tries again at its next interval), and the CPU
// time of the server's programs is taken at the next commit of the
// time-series file, the one that holds the step's values: the CPU window
// runs from the step's start to that commit, the deferred writing included,
// as the peer's runs until a checkpoint has written its values; the CPU of
// the benchmark's own per-series read is taken out. After that commit every
// check's committed values and the newest result the database holds for it
// count what went missing.
//
// Without --steps, the ramp doubles the agents until the server falls
// behind; steps between that load and the maximum, with agents already
// made, narrow the maximum down until the two are no further apart than a
// quarter of the maximum (the budget allowing: else the budget ended the
// ramp, and the maximum is a lower bound), and when it measured no step near half the
// maximum, one more step there gives the latency at half. The maximum is
// the highest step at and below which every measured step kept up: a step
// measured later that was behind below a kept-up one lowers it (the
// half-load step included); a note at the end gives it, and the steps that
// were behind below the highest kept-up one beside it. With --steps (a
// list of agent numbers shared with the peer's ramp) it measures exactly
// those, past the first that fell behind too. One CSV row per step goes to
// <out-dir>/kelvun.csv, the per-program figures to
// <out-dir>/kelvun-programs.csv.
//
// With --create-figure "S1 S2 ..." (series numbers, apart by spaces or
// commas, each at least 1000 above the one before) no ramp runs: for each number in turn
// it makes agents until the server holds that many series (50 checks an
// agent: 10,000 series are 200 agents), registers them, checks every agent
// in once so that every series holds values in memory, and then times 1,000
// checks made as the ramp makes them (new agents' nodes and check groups
// with their checks, over 8 connections with 64 requests in flight each).
// Those checks count toward the next number. One row a number goes to
// <out-dir>/kelvun-creates.csv (series_beside,checks,seconds,checks_per_s),
// and a note says "<checks> checks made beside <series> series in <s> s:
// <r> a second". A minute
// after the last check-ins, one more of every agent closes their minute,
// and the commit after it is waited for, so that the file audit counts the
// figure's check-ins. Every number of the command line is a whole one in
// its option's range (the grace 1..60 s): anything else is refused.
//
// At its end it writes <out-dir>/kelvun-acknowledged.tsv, for an audit of
// the time-series file once the server is stopped: a first line "# cutoff
// T" (T the unix second that begins the newest minute not counted), then
// one line "<series>\t<values>" a check of the registered agents (its
// series the number kelvun-tsdb gave it, the check's tsdbIndex), the
// values of it the server acknowledged in the records its series closed
// before the last commit waited for (each check's newest minute, which its
// series holds in memory, left out: for the checks of a step's agents, that
// of the step's closing check-in). With --create-after-closing, each step's
// closing check-in is followed by one create through the front end (a node
// outside the fleet with one check), whose series makes a commit of the
// time-series file come even when kelvun-tsdb's buffers keep every value;
// the commit wait then counts that commit.
//
//   kelvun-sysload --port P --password-file F --out-dir D --checks K
//                  --interval I --step-seconds T --programs name=pid,...
//                  [--values-per-check V] [--start N] [--factor X] [--max-agents N]
//                  [--budget-seconds S] [--threads W] [--p99-bound-ms B]
//                  [--data-dir D] [--steps "N1 N2 ..."] [--grace-seconds G]
//                  [--create-figure "S1 S2 ..."] [--create-after-closing]
//                  --verdict <bench/system/step-verdict>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentwire/sockets.h"
#include "bench/system/agent_load.h"
#include "bench/system/disk_room.h"
#include "bench/system/journal_commits.h"
#include "bench/system/option_parse.h"
#include "bench/system/step_count.h"
#include "client/agent_log.h"
#include "common/units.h"
#include "tests/support/admin_client.h"
#include "tql/value_codec.h"

namespace {

using sysload::PlayedAgent;
using testclient::AdminClient;
using Clock = std::chrono::steady_clock;

// The agent-check type word of checkType, and the integer type.
constexpr uint32_t kCheckTypeWord = 0x10012;
constexpr uint32_t kIntegerCheck = 0;
constexpr std::size_t kWindow = 64;
// The real type word, and the checks' threshold: the load's values lie in
// 0..999.
constexpr uint32_t kRealType = 4;
constexpr double kNeverCrossed = 1000000;
// The rest before each step that measures the server's own growth of
// kelvun-tsdb's count, and the check-ins an agent makes at most to close a
// step's last minute.
constexpr int kIdleSeconds = 10;
constexpr int kClosingTries = 5;
const char* const kDomain = "loadtest";

struct Options {
    uint16_t port = 0;
    std::string passwordFile;
    std::string outDir = ".";
    int checks = 50;
    // The results of each check in every check-in, all of one second.
    int values = 1;
    int interval = 5;
    int stepSeconds = 30;
    std::vector<std::pair<std::string, pid_t>> programs;
    int start = 40;
    double factor = 2;
    int maxAgents = 100000;
    int budgetSeconds = 420;
    // The server's data directory, whose disk the time-series file fills.
    std::string dataDir;
    int threads = 128;
    double p99BoundMs = 1000;
    std::vector<std::size_t> steps;
    // The numbers of series beside which 1,000 checks are made and timed,
    // instead of the ramp.
    std::vector<std::size_t> createFigure;
    // One create through the front end after each step's closing check-in.
    bool createAfterClosing = false;
    int graceSeconds = 45;
    // The script that judges a step by the rule the peer's ramp uses too.
    std::string verdict;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "kelvun-sysload: %s\n", why.c_str());
    std::exit(2);
}

// The option's value as a whole number in its range; anything else ends
// the run with the usage's exit status.
int whole(const std::string& key, const std::string& value, int64_t min, int64_t max) {
    const auto n = sysload::wholeNumber(value, min, max);
    if (!n)
        usage(key + " takes a whole number from " + std::to_string(min) + " to " +
              std::to_string(max) + ", not \"" + value + "\"");
    return static_cast<int>(*n);
}

double real(const std::string& key, const std::string& value, double above, double max) {
    const auto v = sysload::realNumber(value, above, max);
    if (!v) {
        char range[96];
        std::snprintf(range, sizeof range, " takes a number above %g and at most %g, not \"", above,
                      max);
        usage(key + range + value + "\"");
    }
    return *v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--create-after-closing") {
            o.createAfterClosing = true;
            continue;
        }
        if (i + 1 >= argc) usage("no value after " + key);
        const std::string value = argv[++i];
        if (key == "--port") {
            o.port = static_cast<uint16_t>(whole(key, value, 1, 65535));
        } else if (key == "--password-file") {
            o.passwordFile = value;
        } else if (key == "--out-dir") {
            o.outDir = value;
        } else if (key == "--checks") {
            o.checks = whole(key, value, 1, 50);
        } else if (key == "--values-per-check") {
            o.values = whole(key, value, 1, sysload::kMaxValuesPerCheck);
        } else if (key == "--interval") {
            o.interval = whole(key, value, 1, 3600);
        } else if (key == "--step-seconds") {
            o.stepSeconds = whole(key, value, 1, 86400);
        } else if (key == "--start") {
            o.start = whole(key, value, 1, 1000000);
        } else if (key == "--factor") {
            o.factor = real(key, value, 1, 16);
        } else if (key == "--max-agents") {
            o.maxAgents = whole(key, value, 1, 1000000);
        } else if (key == "--budget-seconds") {
            o.budgetSeconds = whole(key, value, 1, 10000000);
        } else if (key == "--data-dir") {
            o.dataDir = value;
        } else if (key == "--threads") {
            o.threads = whole(key, value, 1, 4096);
        } else if (key == "--p99-bound-ms") {
            o.p99BoundMs = real(key, value, 0, 3600000);
        } else if (key == "--grace-seconds") {
            o.graceSeconds = whole(key, value, 1, 60);
        } else if (key == "--verdict") {
            o.verdict = value;
        } else if (key == "--steps") {
            const auto steps = sysload::numberList(value, 1000000, /*leastRise=*/0);
            if (!steps) usage("--steps holds positive agent numbers, no item empty");
            o.steps = *steps;
        } else if (key == "--create-figure") {
            // Each number is the series beside which the next 1,000 are
            // made, and those 1,000 stay: a number less than 1,000 above the
            // one before would be measured beside more than it says.
            constexpr std::size_t kFigureChecks = 1000;
            const auto series = sysload::numberList(value, 50000000, kFigureChecks);
            if (!series)
                usage(
                    "--create-figure holds series numbers from 1 to 50000000, each number at "
                    "least 1000 above the one before (its 1,000 checks are made beside the "
                    "next), no item empty, not \"" +
                    value + "\"");
            o.createFigure = *series;
        } else if (key == "--programs") {
            std::istringstream in(value);
            std::string item;
            while (std::getline(in, item, ',')) {
                const auto eq = item.find('=');
                if (eq == std::string::npos) usage("a program without pid: " + item);
                o.programs.push_back({item.substr(0, eq),
                                      whole("a program's pid", item.substr(eq + 1), 1, INT_MAX)});
            }
        } else {
            usage("unknown option " + key);
        }
    }
    if (o.port == 0 || o.passwordFile.empty() || o.verdict.empty())
        usage("--port, --password-file and --verdict are needed");
    if (o.stepSeconds < o.interval) usage("--step-seconds >= --interval");
    return o;
}

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Sends every request with at most kWindow outstanding; the answers in the
// order of the requests (null where the connection ended), and, when asked
// for, the moment each answer came.
std::vector<std::unique_ptr<protocol::Response>> pipeline(
    AdminClient& c, std::vector<protocol::BerValue*> bodies,
    std::vector<Clock::time_point>* came = nullptr) {
    std::vector<std::unique_ptr<protocol::Response>> answers(bodies.size());
    if (came != nullptr) came->assign(bodies.size(), Clock::time_point::max());
    std::map<int32_t, std::size_t> waiting;
    std::size_t sent = 0;
    while (sent < bodies.size() || !waiting.empty()) {
        while (sent < bodies.size() && waiting.size() < kWindow) {
            const int32_t n = c.send(bodies[sent]);
            if (n < 0) return answers;
            waiting[n] = sent++;
        }
        std::unique_ptr<protocol::Response> r = c.receive();
        if (!r) return answers;
        auto it = waiting.find(r->reqId);
        if (it == waiting.end()) continue;
        if (came != nullptr) (*came)[it->second] = Clock::now();
        answers[it->second] = std::move(r);
        waiting.erase(it);
    }
    return answers;
}

struct Login {
    uint16_t port;
    std::string password;
};

// The same over that many fresh administrator connections at once, each
// with its share of the requests in order. The connections that failed are
// said in one line; refused, when asked for, tells whether every one did
// (the front end is gone or turns every login away).
std::vector<std::unique_ptr<protocol::Response>> pipeline(
    const Login& login, std::vector<protocol::BerValue*> bodies, std::size_t connections = 8,
    std::vector<Clock::time_point>* came = nullptr, bool* refused = nullptr) {
    std::vector<std::unique_ptr<protocol::Response>> answers(bodies.size());
    if (came != nullptr) came->assign(bodies.size(), Clock::time_point::max());
    const std::size_t n = std::max<std::size_t>(1, std::min(connections, bodies.size()));
    const std::size_t share = (bodies.size() + n - 1) / n;
    std::vector<std::thread> pool;
    std::mutex mutex;
    std::string failure;
    std::size_t failed = 0;
    for (std::size_t t = 0; t < n; ++t) {
        pool.emplace_back([&, t] {
            const std::size_t from = std::min(bodies.size(), t * share);
            const std::size_t to = std::min(bodies.size(), from + share);
            std::vector<protocol::BerValue*> mine(
                bodies.begin() + static_cast<std::ptrdiff_t>(from),
                bodies.begin() + static_cast<std::ptrdiff_t>(to));
            AdminClient c;
            if (std::string e = c.open(login.port, "admin", login.password); !e.empty()) {
                for (protocol::BerValue* b : mine) delete b;
                std::lock_guard<std::mutex> lock(mutex);
                if (failed++ == 0) failure = e;
                return;
            }
            std::vector<Clock::time_point> mineCame;
            auto got = pipeline(c, std::move(mine), came != nullptr ? &mineCame : nullptr);
            for (std::size_t i = 0; i < got.size(); ++i) {
                answers[from + i] = std::move(got[i]);
                if (came != nullptr) (*came)[from + i] = mineCame[i];
            }
        });
    }
    for (std::thread& t : pool) t.join();
    if (failed != 0)
        note("%zu of %zu administrator connections failed, the first: %s", failed, n,
             failure.c_str());
    if (refused != nullptr) *refused = failed == n;
    return answers;
}

protocol::CreateReq* createOf(const std::string& parent, const char* className) {
    auto* c = new protocol::CreateReq;
    c->parentId = parent;
    c->className = className;
    return c;
}

// The new objects' identifiers; a refused create ends the run.
std::vector<std::string> created(std::vector<std::unique_ptr<protocol::Response>> answers,
                                 const char* what) {
    std::vector<std::string> ids;
    for (auto& a : answers) {
        if (!a) usage(std::string("the front end closed while creating ") + what);
        const auto* r = dynamic_cast<const protocol::CreateResp*>(a->resp.get());
        if (r == nullptr)
            usage(std::string("creating ") + what + " failed: " + testclient::errorText(*a));
        ids.push_back(r->newId);
    }
    return ids;
}

struct Fleet {
    std::string domainId;
    std::vector<std::unique_ptr<PlayedAgent>> agents;
    std::vector<std::string> groups;
};

std::string agentName(std::size_t i) { return "agent-" + std::to_string(i); }

// The bytes the time-series file holds (0 before it exists), and those
// still free on its disk for this user; zeros when the disk cannot be read.
std::pair<uint64_t, uint64_t> diskUse(const std::string& dataDir) {
    struct stat file {};
    struct statvfs disk {};
    if (dataDir.empty() || ::statvfs(dataDir.c_str(), &disk) != 0) return {0, 0};
    const uint64_t tsdb =
        ::stat((dataDir + "/main.tsdb").c_str(), &file) == 0 ? uint64_t(file.st_size) : 0;
    return {tsdb, uint64_t{disk.f_bavail} * disk.f_frsize};
}

// The GiB the run leaves free on the disk at least: 4, or
// KELVUN_BENCH_DISK_FLOOR_GB when a shared machine needs more kept.
double floorGib() {
    if (const char* v = std::getenv("KELVUN_BENCH_DISK_FLOOR_GB"); v != nullptr && *v != 0)
        return std::max(0.0, std::atof(v));
    return 4;
}

// Whether the check holds the threshold the ramp gives every check: a
// property the server let pass without storing it would leave our checks
// without the limit each of the peer's items has in its trigger.
bool holdsThreshold(const Login& admin, const std::string& check) {
    auto* s = new protocol::SelectReq;
    s->rootIds.push_back(check);
    s->pattern.reset(new protocol::PathPattern);
    s->pattern->className = "Check";
    s->pattern->wantedProperties.push_back("alertIfAbove");
    auto answers = pipeline(admin, std::vector<protocol::BerValue*>{s}, 1);
    const auto* r = answers.front()
                        ? dynamic_cast<const protocol::SelectResp*>(answers.front()->resp.get())
                        : nullptr;
    if (r == nullptr) return false;
    for (const auto& object : r->objects)
        for (const auto& p : object->properties) {
            if (p->name != "alertIfAbove" || tql::holdsNull(*p)) continue;
            double v = 0;
            tql::decode(*p, p->type, v);
            return v == kNeverCrossed;
        }
    return false;
}

// Creates the nodes, check groups and checks of agents [have, want).
void createBatch(const Login& admin, Fleet& fleet, const Options& o, std::size_t want) {
    const std::size_t have = fleet.groups.size();
    if (want <= have) return;
    std::vector<protocol::BerValue*> bodies;
    for (std::size_t i = have; i < want; ++i) {
        auto* c = createOf(fleet.domainId, "Node");
        c->properties.emplace_back(testclient::textProperty("name", agentName(i)));
        bodies.push_back(c);
    }
    const std::vector<std::string> nodes = created(pipeline(admin, bodies), "the nodes");
    bodies.clear();
    for (const std::string& node : nodes) {
        // The node's agent checks are its group 1.
        auto* c = createOf(node + ".1", "CheckGroup");
        c->properties.emplace_back(testclient::textProperty("agentId", "load"));
        c->properties.emplace_back(testclient::textProperty("name", "load"));
        bodies.push_back(c);
    }
    const std::vector<std::string> groups = created(pipeline(admin, bodies), "the check groups");
    bodies.clear();
    const std::string unit = units::Unit("ms").toBlob();
    for (const std::string& group : groups) {
        for (int k = 0; k < o.checks; ++k) {
            auto* c = createOf(group, "Check");
            const std::string id = "c" + std::to_string(k);
            c->properties.emplace_back(testclient::textProperty("agentId", id));
            c->properties.emplace_back(testclient::textProperty("name", id));
            c->properties.emplace_back(
                testclient::unsignedProperty("checkType", kCheckTypeWord, kIntegerCheck));
            c->properties.emplace_back(testclient::blobProperty("unit", unit));
            c->properties.emplace_back(testclient::flagProperty("active", true));
            // A threshold above anything the load sends, never crossed, as
            // the peer's trigger on each item; the played agents judge every
            // result against it, as agents do.
            auto alert = std::make_unique<protocol::Property>();
            tql::encode(*alert, "alertIfAbove", kRealType, kNeverCrossed);
            c->properties.emplace_back(std::move(alert));
            bodies.push_back(c);
        }
    }
    const std::vector<std::string> checks = created(pipeline(admin, bodies), "the checks");
    if (have == 0 && !checks.empty() && !holdsThreshold(admin, checks.front()))
        usage("a check made does not hold its threshold alertIfAbove");
    for (std::size_t i = have; i < want; ++i) {
        fleet.agents.push_back(std::make_unique<PlayedAgent>(agentName(i), kDomain, o.port));
        fleet.groups.push_back(groups[i - have]);
    }
}

// Creates the agents up to want a few at a time, each batch only while its
// series leave the disk floor free (every series is laid out in full when
// it is made): the agents there are afterwards, fewer than want when the
// disk ended the growth.
// Whether the series of agents [have, next) leave the disk floor free;
// when not, a note says so.
bool diskHolds(const Options& o, std::size_t have, std::size_t next) {
    const auto [tsdbBytes, freeBytes] = diskUse(o.dataDir);
    if (freeBytes == 0) return true;
    const double need = static_cast<double>(sysload::diskNeed(tsdbBytes, next - have, o.checks));
    const double floor = sysload::diskFloorBytes(tsdbBytes, freeBytes, floorGib());
    if (static_cast<double>(freeBytes) - need >= floor) return true;
    note("the disk floor stops the creation at %zu agents: %.1f GiB free, %.1f GiB stay free", have,
         static_cast<double>(freeBytes) / (1 << 30), floor / (1 << 30));
    return false;
}

std::size_t createNodes(const Login& admin, Fleet& fleet, const Options& o, std::size_t want) {
    constexpr std::size_t kBatch = 16;
    while (fleet.groups.size() < want) {
        const std::size_t have = fleet.groups.size();
        const std::size_t next = std::min(want, have + kBatch);
        if (!diskHolds(o, have, next)) break;
        createBatch(admin, fleet, o, next);
    }
    return fleet.groups.size();
}

// Registers the agents not yet registered, 32 at a time; false when one
// failed.
bool registerAll(Fleet& fleet) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::mutex mutex;
    auto worker = [&] {
        for (;;) {
            const std::size_t i = next++;
            if (i >= fleet.agents.size()) return;
            PlayedAgent& a = *fleet.agents[i];
            if (a.registered) continue;
            const std::string e = sysload::registerAgent(a);
            if (!e.empty() || a.checks.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                if (ok)
                    note("registering %s failed: %s", a.conf.name->c_str(),
                         e.empty() ? "no integer checks in the configured tree" : e.c_str());
                ok = false;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 32; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    return ok;
}

// One node with one check of its own, outside the fleet, made through the
// front end as the ramp makes its agents: its new series is written to the
// time-series file, which makes a commit come even when kelvun-tsdb's
// buffers keep every value of the load. Why it was refused, or empty.
std::string createOutsideFleet(const Login& admin, const Fleet& fleet, std::size_t nth) {
    std::string id;
    auto make = [&](protocol::CreateReq* c) {
        auto answers = pipeline(admin, std::vector<protocol::BerValue*>{c}, 1);
        if (!answers.front()) return std::string("the front end closed");
        const auto* r = dynamic_cast<const protocol::CreateResp*>(answers.front()->resp.get());
        if (r == nullptr) return testclient::errorText(*answers.front());
        id = r->newId;
        return std::string();
    };
    auto* node = createOf(fleet.domainId, "Node");
    node->properties.emplace_back(
        testclient::textProperty("name", "after-closing-" + std::to_string(nth)));
    if (std::string e = make(node); !e.empty()) return "the node: " + e;
    auto* group = createOf(id + ".1", "CheckGroup");
    group->properties.emplace_back(testclient::textProperty("agentId", "load"));
    group->properties.emplace_back(testclient::textProperty("name", "load"));
    if (std::string e = make(group); !e.empty()) return "the check group: " + e;
    auto* check = createOf(id, "Check");
    check->properties.emplace_back(testclient::textProperty("agentId", "c0"));
    check->properties.emplace_back(testclient::textProperty("name", "c0"));
    check->properties.emplace_back(
        testclient::unsignedProperty("checkType", kCheckTypeWord, kIntegerCheck));
    check->properties.emplace_back(testclient::blobProperty("unit", units::Unit("ms").toBlob()));
    check->properties.emplace_back(testclient::flagProperty("active", true));
    if (std::string e = make(check); !e.empty()) return "the check: " + e;
    return {};
}

// The select of an agent's check group (its identifier) with its checks,
// and what `check` asks of each (its class is set here); the caller owns it.
protocol::SelectReq* checksOfGroup(const std::string& group,
                                   std::unique_ptr<protocol::PathPattern> check) {
    auto* s = new protocol::SelectReq;
    s->rootIds.push_back(group);
    s->pattern.reset(new protocol::PathPattern);
    s->pattern->className = "CheckGroup";
    check->className = "Check";
    s->pattern->next.emplace_back(std::move(check));
    return s;
}

// kelvun-tsdb's series number of every check of the registered agents
// (its tsdbIndex), by the check's identifier; a check whose number cannot
// be read is not in it.
std::map<std::string, uint32_t> seriesNumbers(const Login& admin, const Fleet& fleet) {
    std::vector<protocol::BerValue*> bodies;
    for (std::size_t i = 0; i < fleet.agents.size(); ++i) {
        if (!fleet.agents[i]->registered) continue;
        auto check = std::make_unique<protocol::PathPattern>();
        check->wantedProperties.push_back("tsdbIndex");
        bodies.push_back(checksOfGroup(fleet.groups[i], std::move(check)));
    }
    std::map<std::string, uint32_t> numbers;
    for (auto& answer : pipeline(admin, bodies)) {
        const auto* r =
            answer ? dynamic_cast<const protocol::SelectResp*>(answer->resp.get()) : nullptr;
        if (r == nullptr) continue;
        for (const auto& group : r->objects)
            for (const auto& check : group->children)
                for (const auto& p : check->properties) {
                    if (p->name != "tsdbIndex" || tql::holdsNull(*p)) continue;
                    uint32_t n = 0;
                    tql::decode(*p, p->type, n);
                    // All ones: the check holds no series.
                    if (n != UINT32_MAX) numbers[check->id] = n;
                }
    }
    return numbers;
}

// <out-dir>/kelvun-acknowledged.tsv, what the time-series file must hold
// once the run's last commit is made: a line "# cutoff T", T the first
// second of the newest minute not counted, then "<series>\t<values>" for
// every check of the registered agents, the series being kelvun-tsdb's
// number of the check's, the values those acknowledged in the records its
// series has closed (each check's newest minute, which its series keeps in
// memory, left out). False, and no file, when a check's series number
// cannot be read or the file cannot be written.
bool writeAcknowledged(const Login& admin, const Options& o, const Fleet& fleet) {
    const std::string path = o.outDir + "/kelvun-acknowledged.tsv";
    ::unlink(path.c_str());
    const std::map<std::string, uint32_t> numbers = seriesNumbers(admin, fleet);
    int64_t cutoff = 0;
    std::ostringstream text;
    std::size_t unknown = 0;
    for (const auto& a : fleet.agents) {
        if (!a->registered) continue;
        for (const int64_t newest : a->newestStamp)
            if (newest != sysload::kNoStamp) cutoff = std::max(cutoff, newest - 59);
        const std::vector<uint64_t> closed = sysload::closedValues(*a);
        for (std::size_t k = 0; k < a->checks.size(); ++k) {
            const auto it = numbers.find(a->checks[k]);
            if (it == numbers.end()) {
                ++unknown;
                continue;
            }
            text << it->second << '\t' << (k < closed.size() ? closed[k] : 0) << '\n';
        }
    }
    if (unknown > 0) {
        note("%zu checks' series numbers cannot be read: no %s", unknown, path.c_str());
        return false;
    }
    std::ofstream out(path);
    out << "# cutoff " << cutoff << "\n" << text.str();
    out.flush();
    if (!out) {
        note("%s cannot be written", path.c_str());
        return false;
    }
    return true;
}

// The values the time-series server holds for the agents' checks: all of
// them, and those of every record but each series' newest. A series' first
// level sums a minute of values into one record, which stays in the
// server's memory until a value of the next minute arrives; with
// tsdb_buffer_write_min = 1 (the ramp's setting) every other record has been
// written to the file when the next one began, so that after a commit the
// second figure is what main.tsdb holds committed.
struct StoredValues {
    uint64_t all = 0;
    uint64_t closed = 0;
    // Every value of each agent's checks, in the order of the agents asked,
    // and those of every record but each series' newest.
    std::vector<uint64_t> perAgent;
    std::vector<uint64_t> closedPerAgent;
    // No administrator connection could be opened for the read.
    bool unreachable = false;
};

// Only answers that came by countBy count (the rest as unanswered); the
// last counted answer's moment goes to lastCounted.
StoredValues storedValues(const Login& admin, const std::vector<PlayedAgent*>& agents,
                          Clock::time_point countBy = Clock::time_point::max(),
                          Clock::time_point* lastCounted = nullptr) {
    std::vector<protocol::BerValue*> bodies;
    for (const PlayedAgent* a : agents) {
        for (const std::string& check : a->checks) {
            bodies.push_back(sysload::storedValuesRequest(check));
        }
    }
    StoredValues total;
    total.perAgent.assign(agents.size(), 0);
    total.closedPerAgent.assign(agents.size(), 0);
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < agents.size(); ++i)
        owner.insert(owner.end(), agents[i]->checks.size(), i);
    std::size_t refused = 0, at = 0;
    std::string firstRefusal;
    std::vector<Clock::time_point> came;
    for (auto& answer : pipeline(admin, bodies, 8, &came, &total.unreachable)) {
        const Clock::time_point when = came[at];
        const std::size_t agent = owner[at++];
        if (when > countBy) continue;
        if (lastCounted != nullptr && answer) *lastCounted = std::max(*lastCounted, when);
        const auto* r =
            answer ? dynamic_cast<const protocol::GetDataResp*>(answer->resp.get()) : nullptr;
        if (r == nullptr) {
            if (refused++ == 0) firstRefusal = answer ? testclient::errorText(*answer) : "closed";
            continue;
        }
        uint64_t series = 0, newest = 0;
        int64_t newestStart = INT64_MIN;
        for (const auto& interval : r->intervals) {
            const auto* c =
                dynamic_cast<const protocol::DataIntervalContinuous*>(interval->data.get());
            if (c == nullptr) continue;
            const uint64_t values = uint64_t{c->ngood} + c->nbad;
            series += values;
            if (c->start >= newestStart) {
                newestStart = c->start;
                newest = values;
            }
        }
        total.all += series;
        total.closed += series - newest;
        total.perAgent[agent] += series;
        total.closedPerAgent[agent] += series - newest;
    }
    if (refused != 0 && !total.unreachable)
        note("%zu series reads refused, the first: %s", refused, firstRefusal.c_str());
    return total;
}

// A metric of kelvun-tsdb's (group, name), or -1 when it cannot be read or
// its answer has not come within 5 s: kelvun-tsdb answers it itself, and a
// stalled one must not hold the step past its deadlines. With came, the
// moment the answer came.
int64_t tsdbMetric(const Login& admin, const char* group, const char* metric,
                   Clock::time_point* came = nullptr) {
    AdminClient c;
    if (!c.open(admin.port, "admin", admin.password).empty()) return -1;
    c.setReceiveTimeout(5000);
    auto* call = new protocol::CallReq;
    call->procedure = 2;
    auto name = std::make_unique<protocol::Property>();
    tql::encode(*name, "name", 11, std::list<std::string>{"tsdb", group, metric});
    call->arguments.emplace_back(std::move(name));
    std::unique_ptr<protocol::Response> answer = c.ask(call);
    if (came != nullptr) *came = Clock::now();
    const auto* r = answer ? dynamic_cast<const protocol::CallResp*>(answer->resp.get()) : nullptr;
    if (r == nullptr || r->results.empty()) return -1;
    uint64_t n = 0;
    tql::decode(*r->results.front(), r->results.front()->type, n);
    return static_cast<int64_t>(n);
}

// The commits kelvun-tsdb has made so far (its "phase_shifts" metric, one a
// commit), or -1.
int64_t tsdbCommits(const Login& admin) { return tsdbMetric(admin, "low", "phase_shifts"); }

// The kelvun-tsdb the daemon runs now: its child of that name, with the
// tick it started at (field 22 of /proc/<pid>/stat); pid 0 when none runs.
sysload::TsdbProcess tsdbProcess(pid_t daemon) {
    sysload::TsdbProcess found;
    DIR* proc = daemon > 0 ? ::opendir("/proc") : nullptr;
    if (proc == nullptr) return found;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            line.compare(open + 1, close - open - 1, "kelvun-tsdb") != 0)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string field;
        long long parent = 0;
        unsigned long long started = 0;
        // After the name: the state is field 3, the parent 4, the start 22.
        for (int f = 3; f <= 22 && rest >> field; ++f) {
            if (f == 4) parent = std::atoll(field.c_str());
            if (f == 22) started = std::strtoull(field.c_str(), nullptr, 10);
        }
        if (parent != daemon || started == 0) continue;
        found = {std::atoll(name.c_str()), started};
        break;
    }
    ::closedir(proc);
    return found;
}

// Where a step's count comes from: kelvun-tsdb's metrics, the commits its
// journal shows and which kelvun-tsdb the daemon runs.
struct CountSource {
    pid_t daemon = 0;
    std::unique_ptr<sysload::JournalCommits> journal;
};

// kelvun-tsdb's count of the values handed to it ("records/put"), with the
// moment its answer came relative to `origin`, then the commits seen (the
// journal's and the "phase_shifts" metric, both only ever growing, so that
// their sum grows when either does), read after the count, and the
// kelvun-tsdb that answered, the same before and after; false when any of
// it cannot be read.
bool tsdbCount(const Login& admin, CountSource& source, Clock::time_point origin,
               sysload::CountReading& out) {
    const sysload::TsdbProcess before = tsdbProcess(source.daemon);
    if (before.pid == 0) return false;
    Clock::time_point came;
    const int64_t n = tsdbMetric(admin, "records", "put", &came);
    if (n < 0) return false;
    const uint64_t journalCommits = source.journal ? source.journal->look() : 0;
    const int64_t shifts = tsdbCommits(admin);
    if (shifts < 0 || !(tsdbProcess(source.daemon) == before)) return false;
    out.put = static_cast<uint64_t>(n);
    out.commits = journalCommits + static_cast<uint64_t>(shifts);
    out.server = before;
    out.atSeconds = std::chrono::duration<double>(came - origin).count();
    return true;
}

// The step's count: polls from the step's end every 100 ms until one holds
// every value the step acknowledged (the judgement's own condition) or the
// grace has passed, then the one count begun the grace after the step's
// end, which judges it. A poll that cannot be taken is tried again; the
// count at the grace is tried three times.
sysload::StepCount countAfterStep(const Login& admin, CountSource& source,
                                  Clock::time_point stepEnd, const sysload::CountReading& baseline,
                                  uint64_t acknowledged, int graceSeconds, double idlePerSecond) {
    std::vector<sysload::CountReading> polls;
    const Clock::time_point atGrace = stepEnd + std::chrono::seconds(graceSeconds);
    while (Clock::now() < atGrace) {
        sysload::CountReading r;
        if (tsdbCount(admin, source, stepEnd, r)) {
            polls.push_back(r);
            if (sysload::countAtGrace(baseline, idlePerSecond, acknowledged, polls, std::nullopt)
                    .firstCompleteSeconds >= 0)
                break;
        }
        std::this_thread::sleep_until(
            std::min(atGrace, Clock::now() + std::chrono::milliseconds(100)));
    }
    std::this_thread::sleep_until(atGrace);
    std::optional<sysload::CountReading> count;
    for (int attempt = 0; attempt < 3 && !count; ++attempt) {
        sysload::CountReading r;
        if (tsdbCount(admin, source, stepEnd, r)) count = r;
    }
    if (!count) note("kelvun-tsdb's count at the grace cannot be read");
    return sysload::countAtGrace(baseline, idlePerSecond, acknowledged, polls, count);
}

// Waits until what kelvun-tsdb was given since `sinceCommits` (the count
// read before the closing check-in) is committed, as the peer's count is of
// rows its database committed. It tries to commit at most 32 s after its
// last try (30 s, then a turn of its loop, which ticks every second) and
// counts a commit only when something was left to write. So a commit that
// came while the closing check-in ran, or in the moments after it, may have
// carried the step's last values and leave nothing for the next try to
// count: the wait is for a commit after the call, and when none comes
// within 35 s the one since `sinceCommits` stands (the try in between found
// everything written). False when no commit came at all from the closing
// check-in to 35 s after the call, or the count cannot be read.
bool awaitCommit(const Login& admin, int64_t sinceCommits) {
    const auto until = Clock::now() + std::chrono::seconds(35);
    const int64_t before = tsdbCommits(admin);
    if (before < 0) return false;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (tsdbCommits(admin) > before) return true;
    }
    return sinceCommits >= 0 && before > sinceCommits;
}

// The per-series read, a figure beside the verdict: one raw read of every
// series of the step through the front end, from `from` on, the agents
// still short of what they had acknowledged read again, 100 ms after the
// round before, until `boundSeconds` have passed. A round that could open
// no connection ends it: the server is gone, and asking again at once would
// only repeat the refusal.
struct SeriesRead {
    std::vector<uint64_t> perAgent;
    // Seconds from `from` to the answer that completed the read (every
    // acknowledged value found), or -1 when it was not complete in time.
    double completedSeconds = -1;
    uint64_t unread = 0;
};

SeriesRead readEverySeries(const Login& admin, const std::vector<PlayedAgent*>& agents,
                           Clock::time_point from, int boundSeconds) {
    SeriesRead r;
    r.perAgent.assign(agents.size(), 0);
    const Clock::time_point deadline = from + std::chrono::seconds(boundSeconds);
    std::vector<std::size_t> pending(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i) pending[i] = i;
    Clock::time_point last = from;
    while (!pending.empty() && Clock::now() <= deadline) {
        std::vector<PlayedAgent*> asked;
        for (std::size_t i : pending) asked.push_back(agents[i]);
        const StoredValues got = storedValues(admin, asked, deadline, &last);
        if (got.unreachable) {
            note("the per-series read ends: no administrator connection opens");
            break;
        }
        std::vector<std::size_t> still;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            const std::size_t i = pending[k];
            r.perAgent[i] = std::max(r.perAgent[i], got.perAgent[k]);
            if (r.perAgent[i] < agents[i]->acknowledgedValues) still.push_back(i);
        }
        pending = std::move(still);
        if (!pending.empty())
            std::this_thread::sleep_until(
                std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    if (pending.empty()) r.completedSeconds = std::chrono::duration<double>(last - from).count();
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const uint64_t acked = agents[i]->acknowledgedValues;
        r.unread += acked > r.perAgent[i] ? acked - r.perAgent[i] : 0;
    }
    return r;
}

// The verdict of the rule both ramps share: "kept_up", or "behind: " and
// its reasons; empty when the script could not be run. Every argument is a
// number or a word of ours, so the command line holds nothing from outside.
std::string judge(const std::string& script, const std::vector<std::string>& measures) {
    std::vector<std::string> args{script};
    args.insert(args.end(), measures.begin(), measures.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, buf + n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The checks whose newest result in the database is older than the newest
// batch their agent had acknowledged whole (agents with nothing queued).
uint64_t staleChecks(const Login& admin, const Fleet& fleet, std::size_t agents) {
    std::vector<protocol::BerValue*> bodies;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < agents; ++i) {
        const PlayedAgent& a = *fleet.agents[i];
        if (!a.batches.empty() || a.newestAcknowledged == 0) continue;
        auto check = std::make_unique<protocol::PathPattern>();
        auto summary = std::make_unique<protocol::PathPattern>();
        summary->className = "CheckSummary";
        summary->wantedProperties.push_back("lastCheck");
        check->next.emplace_back(std::move(summary));
        bodies.push_back(checksOfGroup(fleet.groups[i], std::move(check)));
        asked.push_back(i);
    }
    uint64_t stale = 0;
    auto answers = pipeline(admin, bodies);
    for (std::size_t n = 0; n < answers.size(); ++n) {
        const PlayedAgent& a = *fleet.agents[asked[n]];
        const auto* r = answers[n]
                            ? dynamic_cast<const protocol::SelectResp*>(answers[n]->resp.get())
                            : nullptr;
        if (r == nullptr) {
            stale += a.checks.size();
            continue;
        }
        uint64_t fresh = 0;
        for (const auto& group : r->objects)
            for (const auto& check : group->children)
                for (const auto& summary : check->children)
                    for (const auto& p : summary->properties) {
                        if (p->name != "lastCheck" || tql::holdsNull(*p)) continue;
                        int64_t t = 0;
                        tql::decode(*p, p->type, t);
                        if (t >= a.newestAcknowledged) ++fresh;
                    }
        stale += a.checks.size() > fresh ? a.checks.size() - fresh : 0;
    }
    return stale;
}

struct ProgramSample {
    double cpuSeconds = 0;
    double peakRssMb = 0;
    // False when the program was gone (the key generator ends when its pool
    // is full): its CPU time is then unknown, not the negative of what it was.
    bool alive = false;
};

ProgramSample sample(pid_t pid) {
    ProgramSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // After the name: state is field 3; utime and stime are 14 and 15.
        unsigned long long utime = 0, stime = 0;
        for (int f = 3; f <= 15 && rest >> field; ++f) {
            if (f == 14) utime = std::stoull(field);
            if (f == 15) stime = std::stoull(field);
        }
        s.cpuSeconds =
            static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        s.alive = true;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) s.peakRssMb = std::stod(line.substr(6)) / 1024.0;
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t at =
        static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// One more check-in of each of the agents, once a minute has passed since
// their last values (sysload::closeMinute, with its retries): it closes
// the minute their series still hold in memory, which the commit after it
// then holds. The values the server acknowledged in these check-ins.
uint64_t closeMinuteOf(const std::vector<PlayedAgent*>& agents, const Options& o) {
    const sysload::Closing c = sysload::closeMinute(
        agents, o.interval, o.threads, o.values, kClosingTries,
        [](const std::vector<PlayedAgent*>& open) {
            note("%zu agents' closing check-in failed; they try again", open.size());
        });
    if (!c.open.empty())
        note("%zu agents' closing check-in failed %d times", c.open.size(), kClosingTries);
    return c.acknowledgedValues;
}

// The create figure: beside each number of series, every one holding
// values in memory (one check-in of every agent first), the time 1,000
// checks take to be made through createBatch, as the ramp makes them (new
// agents' nodes and check groups with their checks). Each number counts
// the checks made before it, the timed ones included. One row each to
// <out-dir>/kelvun-creates.csv. Then, a minute after the last of those
// check-ins, one more check-in of every agent checked in closes the minute
// each series still holds in memory, and a commit of the time-series file
// after it is waited for: the list of acknowledged values then holds what
// the figure's check-ins acknowledged. False when the disk or a
// registration ends it early.
bool createFigure(const Login& admin, Fleet& fleet, const Options& o) {
    constexpr std::size_t kTimedChecks = 1000;
    const auto checks = static_cast<std::size_t>(o.checks);
    const std::size_t timedAgents = (kTimedChecks + checks - 1) / checks;
    std::ofstream csv(o.outDir + "/kelvun-creates.csv");
    csv << "series_beside,checks,seconds,checks_per_s\n";
    Clock::time_point checkedIn;
    for (const std::size_t series : o.createFigure) {
        const std::size_t agents = (series + checks - 1) / checks;
        if (createNodes(admin, fleet, o, agents) < agents) return false;
        if (!registerAll(fleet)) return false;
        std::vector<PlayedAgent*> all;
        for (auto& a : fleet.agents) all.push_back(a.get());
        const sysload::Closing c =
            sysload::closeMinute(all, o.interval, o.threads, o.values, kClosingTries);
        note("%zu agents checked in %llu values beside their %zu series", all.size(),
             static_cast<unsigned long long>(c.acknowledgedValues), all.size() * checks);
        if (!c.open.empty())
            note("%zu agents' check-in failed %d times: their series hold no values", c.open.size(),
                 kClosingTries);
        checkedIn = Clock::now();
        const std::size_t have = fleet.groups.size();
        if (!diskHolds(o, have, have + timedAgents)) return false;
        const auto began = Clock::now();
        createBatch(admin, fleet, o, have + timedAgents);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const std::size_t made = timedAgents * checks, beside = have * checks;
        const double rate = static_cast<double>(made) / std::max(seconds, 1e-6);
        char row[128];
        std::snprintf(row, sizeof row, "%zu,%zu,%.3f,%.1f\n", beside, made, seconds, rate);
        csv << row;
        csv.flush();
        note("%zu checks made beside %zu series in %.3f s: %.1f a second", made, beside, seconds,
             rate);
    }
    // The values of the check-ins are audited in the file as a ramp's are:
    // each agent's one check-in a number lies in its series' newest minute,
    // which the list leaves out, until a check-in a minute later closes it.
    std::vector<PlayedAgent*> checked;
    for (auto& a : fleet.agents)
        if (a->registered) checked.push_back(a.get());
    std::this_thread::sleep_until(checkedIn + std::chrono::seconds(61));
    const int64_t commitsBeforeClosing = tsdbCommits(admin);
    const uint64_t closing = closeMinuteOf(checked, o);
    note("%zu agents checked in %llu values more to close their series' minute", checked.size(),
         static_cast<unsigned long long>(closing));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!awaitCommit(admin, commitsBeforeClosing))
        note("no commit of the time-series file came within 35 s of the closing check-in");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    agent::log_set_level(4);
    agent::socket_set_timeout(30);
    std::string password;
    std::ifstream(o.passwordFile) >> password;

    // The front end closes idle client connections: every phase logs in
    // afresh.
    const Login admin{o.port, password};
    Fleet fleet;
    {
        AdminClient first;
        if (std::string e = first.open(o.port, "admin", password); !e.empty()) usage(e);
        auto* c = createOf(first.rootId, "Domain");
        c->properties.emplace_back(testclient::textProperty("name", kDomain));
        std::vector<protocol::BerValue*> one{c};
        fleet.domainId = created(pipeline(first, one), "the domain").front();
    }

    if (!o.createFigure.empty()) {
        const bool made = createFigure(admin, fleet, o);
        return writeAcknowledged(admin, o, fleet) && made ? 0 : 1;
    }

    std::ofstream csv(o.outDir + "/kelvun.csv");
    std::ofstream programsCsv(o.outDir + "/kelvun-programs.csv");
    csv << "side,agents,checks_per_agent,values_per_check,interval_s,offered_vps,stored_vps,"
           "p50_ms,p99_ms,failed,lost,cpu_s_per_1000,peak_rss_mb,kept_up,series_read_s,"
           "first_complete_s\n";
    programsCsv << "side,agents,program,cpu_s_per_1000,peak_rss_mb\n";

    CountSource countSource;
    for (const auto& [name, pid] : o.programs)
        if (name == "kelvund") countSource.daemon = pid;
    if (!o.dataDir.empty())
        countSource.journal =
            std::make_unique<sysload::JournalCommits>(o.dataDir + "/main.tsdb.journal");
    if (countSource.daemon == 0)
        note("no kelvund among the programs: kelvun-tsdb's count cannot be followed");
    const auto began = Clock::now();
    uint64_t cumulativeAcknowledged = 0;
    std::size_t createsAfterClosing = 0;
    auto registered = [&] {
        std::vector<PlayedAgent*> all;
        for (auto& a : fleet.agents)
            if (a->registered) all.push_back(a.get());
        return all;
    };
    // One load step of the first n agents, all of them registered: its row,
    // and whether the server fell behind.
    auto measure = [&](std::size_t n, double setup) {
        std::vector<PlayedAgent*> active;
        for (std::size_t i = 0; i < n; ++i) active.push_back(fleet.agents[i].get());
        const int checks = static_cast<int>(active.front()->checks.size());

        // What the server's own series add to kelvun-tsdb's count while no
        // load runs, measured just before the step: by then the last step's
        // values are committed and audited, so that nothing of a load is
        // still on its way and taken for the server's own. (Measured after
        // the step instead, the tail of a load the server had fallen behind
        // on was taken out of the next count as idle growth.) Its end is
        // the baseline of the step's count, whose times are taken from the
        // step's end once it is known.
        const Clock::time_point restBegan = Clock::now();
        sysload::CountReading restFrom, baseline;
        const bool restRead = tsdbCount(admin, countSource, restBegan, restFrom);
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        std::vector<ProgramSample> before;
        for (const auto& p : o.programs) before.push_back(sample(p.second));
        const bool counting = tsdbCount(admin, countSource, restBegan, baseline);
        if (!counting) note("kelvun-tsdb's count of the values handed to it cannot be read");
        const double idlePerSecond =
            restRead && counting ? sysload::idleRate(restFrom, baseline) : 0;
        sysload::StepMeasures m = sysload::runLoad(active, o.interval, o.stepSeconds, o.threads,
                                                   /*everyDue=*/false, o.values);
        baseline.atSeconds -= std::chrono::duration<double>(m.endsAt - restBegan).count();
        cumulativeAcknowledged += m.acknowledgedValues;
        // What each agent had acknowledged by the step's end: all of it must
        // be committed once the closing check-in has closed its minute.
        std::vector<uint64_t> ackedAtEnd;
        for (const PlayedAgent* a : active) ackedAtEnd.push_back(a->acknowledgedValues);

        // The count, from the step's end: kelvun-tsdb's count of the values
        // handed to it, begun the grace after the step's end, must hold
        // every value the agents acknowledged during the step.
        std::this_thread::sleep_until(m.endsAt);
        sysload::StepCount count;
        count.uncounted = m.acknowledgedValues;
        if (counting)
            count = countAfterStep(admin, countSource, m.endsAt, baseline, m.acknowledgedValues,
                                   o.graceSeconds, idlePerSecond);
        // Then the per-series read, a figure of its own: its CPU is the
        // benchmark's, not the server's work, and leaves the window.
        constexpr int kSeriesReadBound = 60;
        std::vector<ProgramSample> readBefore, readAfter;
        for (const auto& p : o.programs) readBefore.push_back(sample(p.second));
        const SeriesRead series = readEverySeries(admin, active, Clock::now(), kSeriesReadBound);
        for (const auto& p : o.programs) readAfter.push_back(sample(p.second));

        // The step's last minute is still in the server's memory: once a
        // minute has passed since its last values, one more check-in of
        // every agent of the step closes it, and the commit of the
        // time-series file that follows holds the step's values. The CPU
        // window ends there, the closing check-in's work included (its
        // values count beside the step's).
        std::this_thread::sleep_for(std::chrono::seconds(o.interval + 61));
        const int64_t commitsBeforeClosing = tsdbCommits(admin);
        // A minute left open would be taken for values the step failed to
        // commit.
        const uint64_t closingValues = closeMinuteOf(active, o);
        cumulativeAcknowledged += closingValues;
        if (o.createAfterClosing) {
            const std::string e = createOutsideFleet(admin, fleet, ++createsAfterClosing);
            if (!e.empty())
                note("the create after the closing check-in was refused: %s", e.c_str());
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const bool committed = awaitCommit(admin, commitsBeforeClosing);
        if (!committed) note("no commit of the time-series file came within 35 s of the step");
        std::vector<ProgramSample> after;
        for (const auto& p : o.programs) after.push_back(sample(p.second));

        const std::vector<PlayedAgent*> all = registered();
        const StoredValues stored = storedValues(admin, all);
        // The step's agents come first among the registered ones: what they
        // had acknowledged by the step's end and the file does not hold
        // committed (the closing minute, each series' newest record, aside).
        uint64_t uncommitted = 0;
        for (std::size_t i = 0; i < active.size(); ++i)
            uncommitted += ackedAtEnd[i] > stored.closedPerAgent[i]
                               ? ackedAtEnd[i] - stored.closedPerAgent[i]
                               : 0;
        const uint64_t stale = staleChecks(admin, fleet, n);
        const uint64_t missing =
            cumulativeAcknowledged > stored.all ? cumulativeAcknowledged - stored.all : 0;

        const double offered = static_cast<double>(n) * checks * o.values / o.interval;
        // Over the time the step's check-ins took: a server that keeps them
        // waiting stretches the step, and its rate falls with it.
        // A count begun again by a restart no longer holds what came
        // before it: the database's audit tells what the step stored then.
        const uint64_t stepStored =
            count.restarted ? m.acknowledgedValues - std::min(m.acknowledgedValues, missing + stale)
                            : std::min(count.counted, m.acknowledgedValues);
        const double storedRate =
            static_cast<double>(stepStored) / std::max<double>(o.stepSeconds, m.seconds);
        const double p50 = percentile(m.latenciesMs, 0.5), p99 = percentile(m.latenciesMs, 0.99);
        const uint64_t windowValues = stepStored + closingValues;
        double cpu = 0, rss = 0;
        for (std::size_t i = 0; i < o.programs.size(); ++i) {
            const bool alive = after[i].alive && before[i].alive;
            const double readCpu = alive && readBefore[i].alive && readAfter[i].alive
                                       ? readAfter[i].cpuSeconds - readBefore[i].cpuSeconds
                                       : 0;
            const double programCpu =
                alive ? after[i].cpuSeconds - before[i].cpuSeconds - readCpu : 0;
            const double per1000 =
                windowValues ? programCpu * 1000.0 / static_cast<double>(windowValues) : 0;
            cpu += per1000;
            rss += after[i].peakRssMb;
            char row[256];
            std::snprintf(row, sizeof row, "kelvun,%zu,%s,%.6f,%.1f\n", n,
                          o.programs[i].first.c_str(), per1000, after[i].peakRssMb);
            programsCsv << row;
        }
        auto fixed = [](const char* key, double v, int places) {
            char text[64];
            std::snprintf(text, sizeof text, "%s=%.*f", key, places, v);
            return std::string(text);
        };
        std::vector<std::string> measures = {fixed("offered_vps", offered, 0),
                                             fixed("stored_vps", storedRate, 0),
                                             fixed("p99_ms", p99, 2),
                                             fixed("p99_bound_ms", o.p99BoundMs, 2),
                                             "failed=" + std::to_string(m.failed),
                                             "lost=" + std::to_string(missing + stale),
                                             "grace_s=" + std::to_string(o.graceSeconds),
                                             "late=" + std::to_string(m.notStarted),
                                             committed ? "commit=yes" : "commit=missing",
                                             "uncommitted=" + std::to_string(uncommitted)};
        for (std::string& c : sysload::countMeasures(count)) measures.push_back(std::move(c));
        if (count.restarted)
            note(
                "kelvun-tsdb was started again within the step (its count fell below the step's "
                "baseline, or another kelvun-tsdb answered): the step is judged by the values "
                "missing, not by the count");
        const std::string verdict = judge(o.verdict, measures);
        if (verdict.empty()) usage("the step's verdict cannot be taken: " + o.verdict);
        const bool keptUp = verdict == "kept_up";
        char seriesRead[32] = "none";
        if (series.completedSeconds >= 0)
            std::snprintf(seriesRead, sizeof seriesRead, "%.3f", series.completedSeconds);
        char firstComplete[32] = "none";
        if (count.firstCompleteSeconds >= 0)
            std::snprintf(firstComplete, sizeof firstComplete, "%.3f", count.firstCompleteSeconds);
        char row[512];
        std::snprintf(row, sizeof row,
                      "kelvun,%zu,%d,%d,%d,%.0f,%.0f,%.2f,%.2f,%llu,%llu,%.6f,%.1f,%d,%s,%s\n", n,
                      checks, o.values, o.interval, offered, storedRate, p50, p99,
                      static_cast<unsigned long long>(m.failed),
                      static_cast<unsigned long long>(missing + stale), cpu, rss, keptUp ? 1 : 0,
                      seriesRead, firstComplete);
        csv << row;
        csv.flush();
        programsCsv.flush();
        char completion[64] = "complete at no poll";
        if (count.firstCompleteSeconds >= 0)
            std::snprintf(completion, sizeof completion, "first complete %.3f s after the end",
                          count.firstCompleteSeconds);
        char readText[96];
        if (series.completedSeconds >= 0)
            std::snprintf(readText, sizeof readText, "every series read back in %.3f s",
                          series.completedSeconds);
        else
            std::snprintf(readText, sizeof readText,
                          "%llu values not read back series by series within %d s",
                          static_cast<unsigned long long>(series.unread), kSeriesReadBound);
        note(
            "%zu agents (setup %.1f s): offered %.0f/s, stored %.0f/s, %llu check-ins in %.1f s, "
            "%llu late, %llu not started by the step's end, p50 %.1f ms, p99 %.1f ms, %llu "
            "failed, %llu values not in the count begun %d s after the step's end (the count %s, "
            "idle growth %.1f/s taken out), %llu values missing, %llu checks stale, %llu values "
            "not "
            "committed; %s: %s",
            n, setup, offered, storedRate, static_cast<unsigned long long>(m.checkins), m.seconds,
            static_cast<unsigned long long>(m.late), static_cast<unsigned long long>(m.notStarted),
            p50, p99, static_cast<unsigned long long>(m.failed),
            static_cast<unsigned long long>(count.uncounted), o.graceSeconds, completion,
            idlePerSecond, static_cast<unsigned long long>(missing),
            static_cast<unsigned long long>(stale), static_cast<unsigned long long>(uncommitted),
            readText, verdict.c_str());
        for (const std::string& f : m.failures) note("  a failed check-in: %s", f.c_str());
        return !keptUp;
    };

    // The next step's time is judged by the last one's: its nodes take the
    // last step's time per new agent to make, the rest grows with the load.
    double lastCreationPerAgent = 0, lastRestSeconds = 0;
    std::size_t have = 0;
    // What ended the ramp, for the report: "behind" (saturated), "disk",
    // "budget", "max" (the largest step asked for kept up) or "steps" (the
    // whole list was measured).
    std::string ended = o.steps.empty() ? "max" : "steps";
    std::vector<sysload::MeasuredStep> steps;
    double planned = o.start;
    for (std::size_t step = 0;; ++step) {
        std::size_t wanted = 0;
        if (o.steps.empty()) {
            if (step > 0) planned *= o.factor;
            if (planned > o.maxAgents) break;
            wanted = static_cast<std::size_t>(std::lround(planned));
        } else {
            if (step >= o.steps.size()) break;
            wanted = o.steps[step];
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
        const double growth =
            have > 0 ? std::max(1.0, static_cast<double>(wanted) / static_cast<double>(have))
                     : o.factor;
        const double expected =
            lastCreationPerAgent * static_cast<double>(wanted > have ? wanted - have : 0) +
            lastRestSeconds * growth;
        if (have > 0 && elapsed + expected > o.budgetSeconds) {
            note("the time budget ends the ramp before %zu agents (about %.0f s more)", wanted,
                 expected);
            ended = "budget";
            break;
        }
        // Every check's series is laid out on disk in full when it is made,
        // and the time-series server grows its file into whatever space is
        // left: a step takes only as many new agents as leave the disk
        // floor free (sysload::diskFloorBytes), so that the run never fills the
        // machine's disk, and it is the ramp's last. One that would add
        // less than a quarter is not started.
        bool diskBound = false;
        std::size_t n = wanted;
        if (const auto [tsdbBytes, freeBytes] = diskUse(o.dataDir); freeBytes > 0 && n > have) {
            const double floor = sysload::diskFloorBytes(tsdbBytes, freeBytes, floorGib());
            const std::size_t fits =
                have + sysload::agentsTheDiskHolds(tsdbBytes, freeBytes, floor, o.checks);
            const double need =
                static_cast<double>(sysload::diskNeed(tsdbBytes, n - have, o.checks));
            if (fits < n) {
                if (fits < have + std::max<std::size_t>(1, have / 4)) {
                    note(
                        "the disk ends the ramp before %zu agents: their series need about "
                        "%.1f GiB, %.1f GiB are free, %.1f GiB stay free",
                        n, need / (1 << 30), static_cast<double>(freeBytes) / (1 << 30),
                        floor / (1 << 30));
                    ended = "disk";
                    break;
                }
                note(
                    "the disk allows %zu agents of the %zu planned: their series need about "
                    "%.1f GiB, %.1f GiB are free, %.1f GiB stay free",
                    fits, n, need / (1 << 30), static_cast<double>(freeBytes) / (1 << 30),
                    floor / (1 << 30));
                n = fits;
                diskBound = true;
            }
        }
        const auto stepBegan = Clock::now();
        const std::size_t made = createNodes(admin, fleet, o, n);
        if (made < n) {
            diskBound = true;
            if (made <= have) {
                ended = "disk";
                break;
            }
            n = made;
        }
        const double creation = std::chrono::duration<double>(Clock::now() - stepBegan).count();
        if (!registerAll(fleet)) return 1;
        const double setup = std::chrono::duration<double>(Clock::now() - stepBegan).count();
        note(
            "%zu agents: nodes and checks made in %.1f s (%.0f checks a second), agents "
            "registered in %.1f s",
            n, creation,
            static_cast<double>((n > have ? n - have : 0) * o.checks) / std::max(creation, 1e-3),
            setup - creation);
        const bool behind = measure(n, setup);
        steps.push_back({n, !behind});
        if (n > have) lastCreationPerAgent = creation / static_cast<double>(n - have);
        lastRestSeconds =
            std::chrono::duration<double>(Clock::now() - stepBegan).count() - creation;
        have = std::max(have, n);
        if (behind) {
            note("the server fell behind at %zu agents", n);
            if (o.steps.empty()) {
                ended = "behind";
                break;
            }
        }
        if (diskBound) {
            note("the disk floor ends the ramp at %zu agents", n);
            ended = "disk";
            break;
        }
    }
    // The maximum is the highest step at and below which every measured
    // step kept up. Where the server fell behind, it lies between the
    // maximum and that step: steps in between, with agents already made,
    // narrow it down until the bracket is no wider than a quarter of the
    // maximum (sysload::narrowNext), while the budget allows; a budget that
    // ends the search first is what ended the ramp.
    if (ended == "behind" && sysload::maximumKeptUp(steps) > 0) {
        std::size_t lo = sysload::maximumKeptUp(steps), hi = have;
        while (const std::size_t mid = sysload::narrowNext(lo, hi)) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
            if (elapsed + lastRestSeconds > o.budgetSeconds) {
                note("the time budget ends the search between %zu and %zu agents (about %.0f s "
                     "more)",
                     lo, hi, lastRestSeconds);
                ended = "budget";
                break;
            }
            note("a step between %zu and %zu agents", lo, hi);
            const auto stepBegan = Clock::now();
            const bool behind = measure(mid, 0);
            steps.push_back({mid, !behind});
            lastRestSeconds = std::chrono::duration<double>(Clock::now() - stepBegan).count();
            if (behind) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        if (ended == "behind")
            note("the maximum is bracketed between %zu agents (kept up) and %zu (behind)", lo, hi);
    }
    // The latency target is judged at half the maximum: a step there, with
    // agents already made, when the ramp did not measure one near it (a list
    // of steps is measured as it is). Behind, it lowers the maximum.
    const std::size_t half = sysload::maximumKeptUp(steps) / 2;
    const bool halfMeasured =
        std::any_of(steps.begin(), steps.end(), [&](const sysload::MeasuredStep& s) {
            return 10 * s.agents >= 9 * half && 10 * s.agents <= 11 * half;
        });
    if (o.steps.empty() && half > 0 && !halfMeasured) {
        note("a step at half the maximum");
        steps.push_back({half, !measure(half, 0)});
    }
    const std::size_t maximum = sysload::maximumKeptUp(steps);
    std::string behindBelow;
    for (const std::size_t n : sysload::behindBelowKeptUp(steps))
        behindBelow += (behindBelow.empty() ? "" : ", ") + std::to_string(n);
    if (steps.empty())
        note("the maximum: none, no step was measured");
    else if (maximum == 0)
        note("the maximum: none, the lowest step measured was behind");
    else
        note("the maximum: %zu agents, every step measured at and below it kept up", maximum);
    if (!behindBelow.empty())
        note("behind below the highest step that kept up: %s agents", behindBelow.c_str());
    std::ofstream(o.outDir + "/kelvun-end.txt") << ended << "\n";
    return writeAcknowledged(admin, o, fleet) ? 0 : 1;
}

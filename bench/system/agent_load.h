// The played agents: each one a session of the agent's own conversations
// (negotiation, key agreement, configuration, check-in) with the agent's
// settings and variables in memory, and a pool of threads that checks them
// in on their schedule. A check-in carries the same number of results (one
// unless asked for more) of every integer check of the agent's configured
// tree, all stamped with the second the check-in was due: one result a check
// gives every value of a check a second of its own, several give a series
// more values than seconds, which its minute's record sums.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/agent_conf.h"
#include "client/server_connection.h"
#include "client/variables.h"
#include "protocol/messages_data.h"

namespace sysload {

// The most results of one check a check-in carries.
constexpr int kMaxValuesPerCheck = 60;

struct PlayedAgent {
    PlayedAgent(const std::string& name, const std::string& domain, uint16_t port);

    agent::agent_conf conf;
    agent::variable_store vars;
    agent::agent_session session;
    bool registered = false;
    // The server's identifiers of the checks that get results.
    std::vector<std::string> checks;
    // The due times of the batches still queued, oldest first, with the
    // number of results of each.
    std::deque<std::pair<int64_t, uint32_t>> batches;
    // The due time of the newest batch acknowledged whole.
    int64_t newestAcknowledged = 0;
    // Every result of this agent that the server acknowledged so far.
    uint64_t acknowledgedValues = 0;
    // The acknowledged results of each check, in the order of checks: the
    // seconds of the last minute kept apart (oldest first), the older ones
    // summed. A series holds its newest record in memory, one that began
    // less than a minute before the newest value, and writes the others to
    // the file.
    struct AcknowledgedSecond {
        int64_t stamp = 0;
        std::vector<uint32_t> perCheck;
    };
    std::deque<AcknowledgedSecond> recentSeconds;
    std::vector<uint64_t> olderValues;
    // The newest second acknowledged of each check (kNoStamp: none yet).
    std::vector<int64_t> newestStamp;
};
constexpr int64_t kNoStamp = INT64_MIN;

// The value of a check's result number `index` (of `perCheck`) at a
// second: a check's results of a second take kPlayedValuesASecond values
// in turn, so that wherever a check-in's budget cuts a second, what
// follows says what came before it, as a log check's repeated lines do.
// The front end takes a result at a second an earlier check-in of the
// check brought, saying the same, for one sent again and does not store
// it: equal results of one second, each of them acknowledged, must each be
// stored, however the check-ins carry them.
inline constexpr int kPlayedValuesASecond = 3;
int32_t playedValue(int64_t stamp, std::size_t check, int index, int perCheck);

// Takes in that the server acknowledged the first `sent[k]` of the
// results queued for check k, whose stamps `queued[k]` held, oldest first.
void acknowledge(PlayedAgent& a, const std::vector<std::vector<int64_t>>& queued,
                 const std::vector<std::size_t>& sent);

// Each check's acknowledged results stamped more than 59 s before that
// check's newest: those of the records its series has closed. The newest
// minute left out ends at the check's newest second.
std::vector<uint64_t> closedValues(const PlayedAgent& a);

// Connects, agrees the keys, takes the configured tree and checks in once
// without results; the failure's text, or empty. The checks are the tree's
// integer checks. The agent then stands for one that has checked in for a
// while: its budget covers a whole check-in of the load.
std::string registerAgent(PlayedAgent& a);

// The request for every value the server stored of one of an agent's
// checks, raw, as the values are counted back; the caller owns it.
protocol::GetDataReq* storedValuesRequest(const std::string& check);

// What one load step measured at the sender.
struct StepMeasures {
    uint64_t checkins = 0;
    uint64_t failed = 0;
    uint64_t acknowledgedValues = 0;
    // Check-ins that started more than one interval after they were due.
    uint64_t late = 0;
    // Check-ins due within the step that had not started by its end: not
    // made or sent, as the peer's sender leaves a batch unsent then. They
    // make the step behind.
    uint64_t notStarted = 0;
    // The step's end: its start and the seconds asked for.
    std::chrono::steady_clock::time_point endsAt;
    // From the step's start to the end of its last check-in: longer than
    // the step when the server kept the check-ins waiting.
    double seconds = 0;
    std::vector<double> latenciesMs;
    std::vector<std::string> failures;  // the first few texts
};

// Checks the agents in every interval seconds for the given seconds with
// that many threads, each check-in with valuesPerCheck results of every
// check. A check-in due within the time but not yet begun at its end is not
// made (counted as not started), unless everyDue is set: then every check-in
// due within the time is made, however late it begins, as a step's closing
// check-in must be for each of its agents.
StepMeasures runLoad(std::vector<PlayedAgent*>& agents, int interval, int seconds, int threads,
                     bool everyDue = false, int valuesPerCheck = 1);

// One more check-in of each agent, a minute after its last values: it
// closes that minute, so that the commit after it holds them. An agent
// whose check-in fails (the server turns part of such a burst away, its
// guard against a check-in storm) tries again at its next interval, as an
// agent does, up to `tries` check-ins in all; beforeRetry, when given, is
// called with the agents still open before each further try.
struct Closing {
    uint64_t acknowledgedValues = 0;
    // The agents whose minute is still open after the last try.
    std::vector<PlayedAgent*> open;
};
Closing closeMinute(const std::vector<PlayedAgent*>& agents, int interval, int threads,
                    int valuesPerCheck, int tries,
                    const std::function<void(const std::vector<PlayedAgent*>&)>& beforeRetry = {});

}  // namespace sysload

// The answer to an agent's configuration request: the node's active checks
// (and the log checks that active parasites feed on) read back after the
// merge, with their frequencies, thresholds, state mappings and log rules,
// the node's check-in interval and the servers of the cluster; then the
// node's reconfiguration flags are cleared, last, so that a dialogue that
// fails on its way is asked for again at the next check-in.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "protocol/messages_agent.h"
#include "queues/messages.h"
#include "server/socketio/ber_protocol_state.h"

namespace socketio {

// The rules that hand a host check's log entries to its parasites: by the
// host's id, the parasite's id and pattern in the order found.
struct ParasiteRule {
    tql::id_t parasite;
    std::string pattern;
};
struct ParasiteRules {
    std::multimap<tql::id_t, ParasiteRule> rules;
    std::set<tql::id_t> hosts;
};

// Every Check of the tree with a parasiteOn adds its rule.
void collectParasiteRules(const tql::select_result_t& result, ParasiteRules& rules);

// One check's configuration as the agent reads it.
protocol::CheckConf buildCheckConf(const std::string& id, const tql::select_result_t& check,
                                   const ParasiteRules& rules, int32_t defaultFrequency);

// The four thresholds of a continuous check in the order alert above,
// alert below, warn above, warn below: an INTEGER (rounded down; a
// percentage of the range down for "above", up for "below") or a REAL, or
// NULL without a value.
std::vector<std::unique_ptr<protocol::BerValue>> thresholdValues(const tql::select_result_t& check,
                                                                 bool real);

// The servers of the cluster from the cluster_members setting.
decltype(protocol::ConfigureResp::servers) clusterServers(const std::string& members,
                                                          int32_t defaultPort);

// The select of the configured checks and the parasites' hosts.
dbms::Tql_Select_Data configuredChecksSelect(const tql::id_t& node,
                                             const std::set<tql::id_t>& hosts);
dbms::Tql_Select_Data parasiteChecksSelect(const tql::id_t& node);

// Sends the update that clears the reconfiguration flags and waits for its
// reply in agentConfigure6post.
int markConfigured(BerProtocolState& state);

}  // namespace socketio

struct agent_config_helper_t : BerProtocolState::arg_base_t {
    socketio::ParasiteRules rules;
};

int agentConfigure6pre(BerProtocolState& state, const queues::event& reply,
                       BerProtocolState::arg_base_t* arg);
int agentConfigure6(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);
int agentConfigure6post(BerProtocolState& state, const queues::event& reply,
                        BerProtocolState::arg_base_t* arg);

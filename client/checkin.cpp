#include "client/checkin.h"

#include <algorithm>
#include <iterator>

#include "client/agent_log.h"
#include "client/agent_messages.h"
#include "client/configuration.h"
#include "agentwire/sockets.h"

namespace agent {

namespace {

constexpr std::size_t kTextLimit = 128;
constexpr std::size_t kLogTextLimit = 65536;

std::string_view cut(std::string_view text, std::size_t limit) {
    return text.size() > limit ? text.substr(0, limit) : text;
}

bool is_bitmap(int32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 5:
        case 10:
        case 11:
        case 12:
        case 13:
            return true;
        default:
            return false;
    }
}

error_text write_value(ber_io& io, const devnode& node, const resnode& result) {
    if (is_bitmap(node.type)) {
        log(-1, "Sending Bitmap");
        return write_signed_int(io, INT32_MIN, INT32_MAX, result.value);
    }
    switch (node.type) {
        case kIntegerContinuous:
        case kUptime:
            log(-1, "Sending Continuous");
            return write_signed_int(io, INT32_MIN, INT32_MAX, result.value);
        case kAgentAction:
            log(-1, "Sending AgentAction");
            return write_null(io);
        case kLog:
        case kAdvancedLog:
            log(-1, "Sending Log");
            return write_string(
                io, kLogTextLimit,
                cut(result.log_text ? std::string_view(*result.log_text) : std::string_view(),
                    kLogTextLimit));
        case kRealContinuous:
            if (result.comment)
                log(-1, "Sending RealContinuous with error \"%s\"", result.comment->c_str());
            else
                log(-1, "Sending RealContinuous with value \"%f\"", result.real_value);
            return write_real(io, result.real_value);
        default:
            log(0, "Unhandled check type - sending null");
            return write_null(io);
    }
}

// The server's time of a result as its node's check-in writing sees it:
// the latest its results went out with, and whether that one was first
// sent in this check-in.
struct newest_second {
    std::optional<int32_t> server_time;
    bool this_checkin = false;
};

// The server time the result goes out with, after newest, without giving it
// one. A result sent before keeps its own: a check-in sent again must bring
// it as it was, for the server to know it. A new one goes out at its time
// on the server's clock, but never at or before a second an earlier
// check-in brought (the server would take it for a result sent again, when
// it says the same), and never before what this check-in wrote of the
// check (the server drops it as old). The offset of the clocks moves by a
// second as the round trips it is measured on differ, and by more when the
// agent's clock steps; a result then goes out a second or more later than
// it was taken.
int32_t planned_server_time(const resnode& result, const newest_second& newest,
                            int64_t time_offset) {
    if (result.server_time) return *result.server_time;
    const int64_t own = result.time - time_offset;
    if (!newest.server_time) return static_cast<int32_t>(own);
    const int64_t earliest = int64_t{*newest.server_time} + (newest.this_checkin ? 0 : 1);
    return static_cast<int32_t>(std::max(own, earliest));
}

// Follows the result written at that server time.
void follow(newest_second& newest, const resnode& result, int32_t at) {
    if (newest.server_time && at <= *newest.server_time) return;
    newest.server_time = at;
    newest.this_checkin = !result.server_time;
}

// How many of the node's queued results this check-in writes: the
// allowance's, and where it runs out inside the queue, the rest of the
// last one's server second too. The server takes a second of a check that a
// later check-in brings again for results sent again, so a second is not
// split. Results that went out before at that second go again whole, as
// the check-in that first sent them did (after a failed one the budget is
// small again, and the rest of such a second in a later check-in would be
// taken for results the server has: acknowledged and not stored); no more
// of them exist than that check-in could carry. New results follow as far
// as `past` goes, which bounds the request at twice the budget; what lies
// beyond goes out at the next second.
std::size_t results_to_write(const devnode& node, uint32_t& allowance, uint32_t& past,
                             int64_t offset) {
    newest_second newest{node.newest_sent, false};
    std::size_t n = 0;
    int32_t last = 0;
    for (const resnode& result : node.results) {
        const int32_t at = planned_server_time(result, newest, offset);
        if (allowance > 0) {
            --allowance;
        } else if (n > 0 && at == last && result.server_time) {
        } else if (n > 0 && at == last && past > 0) {
            --past;
        } else {
            break;
        }
        follow(newest, result, at);
        last = at;
        ++n;
    }
    return n;
}

error_text write_result(ber_io& io, devnode& node, const resnode& result, int32_t at,
                        bool with_comment, bool first) {
    std::string_view comment;
    if (with_comment && result.comment) comment = cut(*result.comment, kTextLimit);
    if (error_text e =
            write_check_result_incomplete(io, at, comment, static_cast<uint32_t>(result.status)))
        return e;
    if (error_text e = write_seq_begin(io)) return e;
    const devtree* chain[kMaxNesting + 2];
    const int depth = node.group != nullptr ? group_chain(*node.group, chain, kMaxNesting + 2) : 0;
    for (int i = 0; i < depth && i < kMaxNesting + 2; ++i)
        if (error_text e = write_string(io, kTextLimit, cut(chain[i]->name, kTextLimit)))
            return field_error("check_result", "path", *e);
    if (error_text e = write_string(io, kTextLimit, cut(node.id, kTextLimit)))
        return field_error("check_result", "path", *e);
    if (error_text e = write_end_of_contents(io)) return e;
    if (error_text e = write_value(io, node, result))
        return field_error("check_result", "value", *e);
    if (first && node.server_id)
        if (error_text e = write_string(io, kTextLimit, cut(*node.server_id, kTextLimit)))
            return field_error("check_result", "serverId", *e);
    return write_end_of_contents(io);
}

// Every node of the group is visited, so that each notes what this
// check-in wrote of it (nothing, once the allowance is used up).
error_text write_group(ber_io& io, devtree& group, uint32_t& allowance, uint32_t& past,
                       int64_t offset) {
    log(-1, "checkin_write_devtree[%s]", group.name.c_str());
    for (const auto& node : group.devnodes) {
        node->written = 0;
        const std::size_t n = results_to_write(*node, allowance, past, offset);
        newest_second newest{node->newest_sent, false};
        for (std::size_t i = 0; i < n; ++i) {
            resnode& result = node->results[i];
            const int32_t at = planned_server_time(result, newest, offset);
            follow(newest, result, at);
            result.server_time = at;
            node->newest_sent = newest.server_time;
            // The comment goes with the last result written of the node.
            if (error_text e = write_result(io, *node, result, at, i + 1 == n, i == 0)) return e;
            node->written = i + 1;
        }
    }
    for (const auto& child : group.children)
        if (error_text e = write_group(io, *child, allowance, past, offset)) return e;
    return std::nullopt;
}

void remove_group(devtree& group) {
    for (auto& node : group.devnodes) {
        auto& queue = node->results;
        const std::size_t n = std::min(node->written, queue.size());
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        node->written = 0;
    }
    for (auto& child : group.children) remove_group(*child);
}

std::size_t count_group(const devtree& group) {
    std::size_t n = 0;
    for (const auto& node : group.devnodes) n += node->results.size();
    for (const auto& child : group.children) n += count_group(*child);
    return n;
}

}  // namespace

error_text checkin_write_devtree(ber_io& io, devtree_list& tree, uint32_t& allowance,
                                 uint32_t& past, int64_t time_offset) {
    for (const auto& group : tree)
        if (error_text e = write_group(io, *group, allowance, past, time_offset)) return e;
    return std::nullopt;
}

void remove_sent_results(devtree_list& tree) {
    for (auto& group : tree) remove_group(*group);
}

void prune_action_tree(devtree_list& tree) {
    for (auto& group : tree) {
        prune_action_tree(group->children);
        auto& nodes = group->devnodes;
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                   [](const std::unique_ptr<devnode>& n) {
                                       return n->next_run != 0 && n->results.empty();
                                   }),
                    nodes.end());
    }
    tree.erase(std::remove_if(tree.begin(), tree.end(),
                              [](const std::unique_ptr<devtree>& g) {
                                  return g->devnodes.empty() && g->children.empty();
                              }),
               tree.end());
}

std::size_t count_results(const devtree_list& tree) {
    std::size_t n = 0;
    for (const auto& group : tree) n += count_group(*group);
    return n;
}

namespace {

error_text check_in_connected(ber_io_ptr& io, agent_session& s, bool& acknowledged, int64_t t0,
                              int64_t t1) {
    if (error_text e = synchronise_time(io, s)) {
        log(0, "Server does not support time synchronization");
        return e;
    }
    const int64_t t2 = s.now();
    if (error_text e = write_checkin_req_incomplete(*io)) return e;
    const std::size_t queued = count_results(s.device_tree);
    if (queued > s.budget)
        log(0, "Checking in, got %u results, throttling to max %u", static_cast<unsigned>(queued),
            s.budget);
    else
        log(0, "Checking in %u results", static_cast<unsigned>(queued));
    if (error_text e = write_seq_begin(*io)) return e;
    uint32_t allowance = s.budget;
    uint32_t past = s.budget;
    if (error_text e = checkin_write_devtree(*io, s.device_tree, allowance, past, s.time_offset))
        return e;
    if (error_text e = checkin_write_devtree(*io, s.action_tree, allowance, past, s.time_offset))
        return e;
    if (error_text e = write_end_of_contents(*io)) return e;
    if (error_text e = write_end_of_contents(*io)) return e;
    if (error_text e = io->flush()) return e;
    const int64_t t3 = s.now();
    io->wait_readable(kSocketTimeout);
    const int64_t t4 = s.now();

    checkin_answer answer;
    if (error_text e = read_checkin_resp_incomplete(*io, answer, 0)) return e;
    devtree_list actions;
    if (error_text e = read_action_conf_list(*io, actions, nullptr))
        return field_error("checkin_resp", "actionGroups", *e);
    bool scan = false;
    if (error_text e = read_bool(*io, scan, 0))
        return field_error("checkin_resp", "hwScanWanted", *e);
    if (error_text e = skip_to_eol(*io)) return e;

    if (answer.checkin_ack) {
        remove_sent_results(s.device_tree);
        remove_sent_results(s.action_tree);
        prune_action_tree(s.action_tree);
        acknowledged = true;
    } else {
        log(3, "Checkin was not acknowledged by server.");
    }
    if (answer.conf_changed)
        if (error_text e = configure(*io, s, scan)) return e;
    if (!actions.empty())
        s.action_tree.insert(s.action_tree.begin(), std::make_move_iterator(actions.begin()),
                             std::make_move_iterator(actions.end()));
    if (answer.upgrade_available) {
        if (s.conf.allow_autoupgrade) {
            if (s.start_upgrade) s.start_upgrade();
        } else {
            log(0, "Server has upgrade, but i am not allowed to download it");
        }
    }
    const int64_t t5 = s.now();
    if (error_text e = s.vars.write(false)) return e;
    const int32_t interval = s.conf.checkin_interval == -1 ? 60 : s.conf.checkin_interval;
    log(t5 - t0 >= interval / 2 ? 1 : 0,
        "Checkin success, conn: %ds, setup: %ds, data: %ds, ack: %ds, finish: %ds",
        static_cast<int>(t1 - t0), static_cast<int>(t2 - t1), static_cast<int>(t3 - t2),
        static_cast<int>(t4 - t3), static_cast<int>(t5 - t4));
    return std::nullopt;
}

}  // namespace

error_text check_in(agent_session& s, bool& acknowledged) {
    acknowledged = false;
    ber_io_ptr io;
    int64_t t0 = 0, t1 = 0;
    error_text e = setup_connection(s, io, &t0, &t1);
    if (e) {
        log(0, "setup_connection falied");
    } else {
        e = check_in_connected(io, s, acknowledged, t0, t1);
        if (io) {
            io->close();
            io.reset();
        }
    }
    if (e) {
        s.budget = kBudgetStep;
    } else if (s.budget + kBudgetStep > kBudgetStep) {
        s.budget += kBudgetStep;
    }
    return e;
}

}  // namespace agent

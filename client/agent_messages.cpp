/*
 * Translates between the agent's structures and the BER messages it exchanges with the server,
 * reading from and writing to a ber_io. Readers check the head of a message, take its fields in a
 * fixed order and deal with its end; writers open a constructed element, write the fields and
 * close it with an end of contents. The functions ending in _incomplete leave the message open,
 * and their caller must handle the rest. Lists of groups and nodes are read by shared templates
 * that call each other recursively through the group readers. The first error text is handed up at
 * once, with output parameters possibly half filled, so they count only after an empty result.
 */
#include "client/agent_messages.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "client/agent_log.h"
#include "client/log_conditions.h"
#include "client/log_config.h"

namespace agent {

namespace {

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition; with it the compiler checks arguments against the format.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // A longer text is cut to 511 characters and the terminator, which is enough for the error
    // texts built here.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// The length after an end of contents must be a definite 0.
error_text end_length(ber_io& io, const char* failure) {
    // The caller has already consumed the tag 0, so just the second half of the end mark is read.
    // In BER the octets 00 00 pass as a whole; 00 01 and 00 80, the indefinite form, give the
    // failure text.
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (indefinite || length != 0) return std::string(failure);
    return std::nullopt;
}

// The start of a list: a SEQUENCE of indefinite length.
error_text list_head(ber_io& io, const char* reader) {
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) return e;
    // Unlike most readers here, this one takes no tag from its caller and reads the SEQUENCE tag
    // itself.
    if (tag != kTagSequence) return std::string("Wrong tag in ") + reader;
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    // The loops over list elements stop at a tag of 0, and a list of definite length carries none.
    // In BER octets 30 80 opens a list that is accepted, while 30 05 is refused.
    if (!indefinite) return std::string("Not indefinite length in ") + reader;
    return std::nullopt;
}

error_text list_end(ber_io& io, const char* reader) {
    // read_list has consumed the tag 0 that ended its loop, so the length is all that is left of
    // the end mark.
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (indefinite || length != 0) return std::string("List not terminated correctly in ") + reader;
    return std::nullopt;
}

// Reads the three numbers of a message whose only field is a big integer.
error_text read_bignum_message(ber_io& io, security::BigNum& num, uint32_t expected, uint32_t tag,
                               const char* reader, const char* element) {
    if (error_text e = read_constructed_head(io, expected, tag, reader)) return e;
    // The 0 says that no tag was read ahead. A caller that has already taken a tag from the stream
    // passes it instead, here and in the other field readers.
    if (error_text e = read_bignum(io, num, 0)) return field_error(element, "num", *e);
    return skip_to_eol(io);
}

error_text write_bignum_message(ber_io& io, const security::BigNum& num, uint32_t tag,
                                const char* element) {
    if (error_text e = write_constructed_begin(io, tag)) return e;
    if (error_text e = write_bignum(io, num)) return field_error(element, "num", *e);
    return write_end_of_contents(io);
}

error_text write_version_fields(ber_io& io, const agent_version& v, const char* element) {
    // The fields are told apart by position alone, so this order is part of the protocol. The
    // names are not sent and serve only the error texts.
    const std::pair<const char*, int32_t> fields[] = {{"packageId", v.package_id},
                                                      {"majorVersion", v.major_version},
                                                      {"minorVersion", v.minor_version},
                                                      {"buildNumber", v.build_number},
                                                      {"agentCaps", v.agent_caps}};
    for (const auto& [name, value] : fields)
        if (error_text e = write_signed_int(io, INT32_MIN, INT32_MAX, value))
            return field_error(element, name, *e);
    return std::nullopt;
}

// A range end of a scanned devnode: REAL when finite, NULL otherwise.
error_text write_range_value(ber_io& io, double value) {
    // NaN and both infinities become NULL, so a range end that is not known still takes up its
    // place among the fields.
    if (std::isfinite(value)) return write_real(io, value);
    return write_null(io);
}

// An ENUMERATED list: value i sets bit i of warn (1) or alert (2).
error_text read_enum_masks(ber_io& io, uint32_t& warn, uint32_t& alert) {
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) return e;
    if (tag != kTagSequence) return std::string("Expected BE_SEQ");
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (!indefinite) return std::string("List not started correctly in read_devnode_list");
    warn = 0;
    alert = 0;
    // The position in the list counts, not just the value: the elements 0, 1, 2 leave warn at 2
    // (bit 1) and alert at 4 (bit 2). Values other than 1 and 2 set no bit but still use up a
    // position.
    for (uint32_t i = 0;; ++i) {
        if (error_text e = read_tag(io, tag)) return e;
        if (tag == 0) break;
        uint32_t value = 0;
        if (error_text e = read_enumerated(io, value, kTagEnumerated, tag)) return e;
        // The remainder keeps the shift below the width of the 32-bit mask, since a shift by 32
        // would be undefined; position 32 therefore lands on bit 0.
        if (value == 1) warn |= 1u << (i % 32);
        if (value == 2) alert |= 1u << (i % 32);
    }
    return end_length(io, "List not terminated correctly in read_devnode_list");
}

error_text read_rule(ber_io& io, logrule& rule, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagSequence, tag, "read_rule")) return e;
    if (error_text e = read_string(io, 1024, rule.condition, 0))
        return field_error("rule", "regex", *e);
    // Parsed while the message is still being read, so a condition that does not parse fails the
    // whole rule and with it the list. The tree is moved into the rule only on success.
    std::unique_ptr<log_check_cond> tree;
    if (error_text e = parse_condition(rule.condition, tree)) {
        // The returned error holds the parser's text alone; the condition that caused it is found
        // only in the log.
        log(3, "Parse error: %s", e->c_str());
        log(3, "Input was: \"%s\"", rule.condition.c_str());
        return e;
    }
    rule.tree = std::move(tree);
    if (error_text e = read_enumerated(io, rule.status, kTagEnumerated, 0))
        return field_error("rule", "status", *e);
    if (error_text e = read_enumerated(io, rule.decision, kTagEnumerated, 0))
        return field_error("rule", "decision", *e);
    if (error_text e = read_string(io, 32, rule.destination, 0))
        return field_error("rule", "destination", *e);
    return skip_to_eol(io);
}

error_text read_adv_log_conf(ber_io& io, devnode& node, uint32_t tag) {
    // Attached before anything is read, so the node has its lognode even when a later field fails;
    // node.type is set by read_devnode only after this function succeeds.
    lognode& conf = attach_lognode(node);
    if (error_text e =
            read_constructed_head(io, kTagAdvLogConf, tag, "read_adv_log_conf_incomplete"))
        return e;
    // Kept in a local string because the lognode stores just the compiled expression, not its
    // text.
    std::string separator;
    if (error_text e = read_string(io, 1024, separator, 0))
        return field_error("adv_log_conf", "recordSeparator", *e);
    if (error_text e = read_enumerated(io, conf.separator_inclusion, kTagEnumerated, 0))
        return field_error("adv_log_conf", "separatorInclusion", *e);
    log(-1, "Separator: \"%s\"", separator.c_str());
    // An empty separator is valid and compiles nothing. has_separator is what tells a usable
    // expression from an untouched one.
    if (!separator.empty()) {
        const int code = ::regcomp(&conf.separator, separator.c_str(), REG_EXTENDED);
        if (code != 0) {
            char message[81];
            ::regerror(code, &conf.separator, message, sizeof message);
            // After a failed regcomp the contents of the structure are undefined, so it is reset
            // once regerror has used it, and has_separator is not set. It must not be passed to
            // regexec or regfree.
            conf.separator = regex_t{};
            return std::string(message);
        }
        conf.has_separator = true;
    }
    uint32_t t = 0;
    if (error_text e = read_tag(io, t)) return e;
    if (t != kTagSequence) return std::string("Expected BE_SEQ");
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (!indefinite) return std::string("List not started correctly in read_devnode_list");
    for (;;) {
        if (error_text e = read_tag(io, t)) return e;
        if (t == 0) break;
        // A fresh rule for each element; it enters conf.rules only when it was read whole, and
        // rules read before a failing one stay there.
        logrule rule;
        if (error_text e = read_rule(io, rule, t)) return e;
        conf.rules.push_back(std::move(rule));
    }
    if (error_text e = end_length(io, "List not terminated correctly in read_devnode_list"))
        return e;
    // The tail is optional. A tag of 0 here is already the end of the message, which leaves both
    // silence fields as they were; any other tag belongs to silence_warn, and silence_alert is
    // then read as well.
    if (error_text e = read_tag(io, t)) return e;
    if (t == 0) return end_length(io, "Record not terminated correctly in AdvLogConf");
    // This tag was consumed by the test above, so it has to be handed on; reading another one
    // would take the first octets of the value for a tag.
    if (error_text e = read_check_value_time(io, conf.silence_warn, t)) return e;
    if (error_text e = read_check_value_time(io, conf.silence_alert, -1)) return e;
    return skip_to_eol(io);
}

}  // namespace

error_text read_diffie_hellmann_parameters(ber_io& io, security::BigNum& modulus,
                                           security::BigNum& generator, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagDiffieHellmannParameters, tag,
                                             "read_diffie_hellmann_parameters"))
        return e;
    // Both numbers have the same form on the wire, so only the order, modulus before generator,
    // tells them apart.
    if (error_text e = read_bignum(io, modulus, 0))
        return field_error("diffie_hellmann_parameters", "modulus", *e);
    if (error_text e = read_bignum(io, generator, 0))
        return field_error("diffie_hellmann_parameters", "generator", *e);
    return skip_to_eol(io);
}

// This message, the challenge and the response have the same body, one big integer. They differ by
// the outer tag, which read_constructed_head is given as the expected one, and by the names in the
// error texts.
error_text read_sporadic_bignum(ber_io& io, security::BigNum& num, uint32_t tag) {
    return read_bignum_message(io, num, kTagSporadicBignum, tag, "read_sporadic_bignum",
                               "sporadic_bignum");
}
error_text write_sporadic_bignum(ber_io& io, const security::BigNum& num) {
    return write_bignum_message(io, num, kTagSporadicBignum, "sporadic_bignum");
}
error_text read_auth_challenge(ber_io& io, security::BigNum& num, uint32_t tag) {
    return read_bignum_message(io, num, kTagAuthChallenge, tag, "read_auth_challenge",
                               "auth_challenge");
}
error_text write_auth_challenge(ber_io& io, const security::BigNum& num) {
    return write_bignum_message(io, num, kTagAuthChallenge, "auth_challenge");
}
error_text read_auth_response(ber_io& io, security::BigNum& num, uint32_t tag) {
    return read_bignum_message(io, num, kTagAuthResponse, tag, "read_auth_response",
                               "auth_response");
}
error_text write_auth_response(ber_io& io, const security::BigNum& num) {
    return write_bignum_message(io, num, kTagAuthResponse, "auth_response");
}

error_text write_configure_req_incomplete(ber_io& io, const agent_version& version) {
    if (error_text e = write_constructed_begin(io, kTagConfigureReq)) return e;
    // No end of contents follows: the caller adds the remaining parts and then closes the message.
    // write_upgrade_req sends the same five numbers but closes its message itself.
    return write_version_fields(io, version, "configure_req");
}

error_text write_upgrade_req(ber_io& io, const agent_version& version) {
    if (error_text e = write_constructed_begin(io, kTagUpgradeReq)) return e;
    if (error_text e = write_version_fields(io, version, "upgrade_req")) return e;
    return write_end_of_contents(io);
}

error_text read_configure_resp_incomplete(ber_io& io, std::string& id, int32_t& checkin_frequency,
                                          uint32_t tag) {
    if (error_text e =
            read_constructed_head(io, kTagConfigureResp, tag, "read_configure_resp_incomplete"))
        return e;
    if (error_text e = read_string(io, 128, id, 0)) return field_error("configure_resp", "id", *e);
    // Accepts -1 and 0 besides positive values up to 86400; what those two mean for the interval
    // is left to the caller. The stream then stands right behind this field, with the message
    // still open.
    if (error_text e = read_signed_int(io, -1, 86400, checkin_frequency, 0))
        return field_error("configure_resp", "checkinFrequency", *e);
    return std::nullopt;
}

error_text write_checkin_req_incomplete(ber_io& io) {
    return write_constructed_begin(io, kTagCheckinReq);
}

error_text read_checkin_resp_incomplete(ber_io& io, checkin_answer& answer, uint32_t tag) {
    if (error_text e =
            read_constructed_head(io, kTagCheckinResp, tag, "read_checkin_resp_incomplete"))
        return e;
    // Three flags of the same form in a fixed order. Swapping two of these reads would raise no
    // error and would merely exchange their meanings.
    if (error_text e = read_bool(io, answer.checkin_ack, 0))
        return field_error("checkin_resp", "checkinAck", *e);
    if (error_text e = read_bool(io, answer.conf_changed, 0))
        return field_error("checkin_resp", "confChanged", *e);
    if (error_text e = read_bool(io, answer.upgrade_available, 0))
        return field_error("checkin_resp", "upgradeAvailable", *e);
    return std::nullopt;
}

error_text write_server_time_req(ber_io& io, int32_t sec, int32_t usec) {
    if (error_text e = write_constructed_begin(io, kTagServerTimeReq)) return e;
    if (error_text e = write_signed_int(io, INT32_MIN, INT32_MAX, sec))
        return field_error("server_time_req", "agentTimeSec", *e);
    // The microseconds must be a proper fraction of a second: 999999 passes the limits, 1000000
    // does not. By then the head and the seconds have been written, and nothing here takes them
    // back, so the caller cannot go on with this message after an error.
    if (error_text e = write_signed_int(io, 0, 999999, usec))
        return field_error("server_time_req", "agentTimeUSec", *e);
    return write_end_of_contents(io);
}

error_text read_server_time_resp(ber_io& io, int32_t& sec, int32_t& usec, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagServerTimeResp, tag, "read_server_time_resp"))
        return e;
    if (error_text e = read_signed_int(io, INT32_MIN, INT32_MAX, sec, 0))
        return field_error("server_time_resp", "serverTimeSec", *e);
    // The same limits as in the request, so a caller can compute with sec and usec without first
    // carrying whole seconds over.
    if (error_text e = read_signed_int(io, 0, 999999, usec, 0))
        return field_error("server_time_resp", "serverTimeUSec", *e);
    return skip_to_eol(io);
}

error_text write_downtime_req(ber_io& io, int32_t minutes) {
    if (error_text e = write_constructed_begin(io, kTagDowntimeReq)) return e;
    if (error_text e = write_signed_int(io, INT32_MIN, INT32_MAX, minutes))
        return field_error("downtime_req", "downtimeInMinutes", *e);
    return write_end_of_contents(io);
}

error_text read_downtime_resp(ber_io& io, bool& success, std::string& message, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagDowntimeResp, tag, "read_downtime_resp"))
        return e;
    if (error_text e = read_bool(io, success, 0))
        return field_error("downtime_resp", "success", *e);
    // Read whatever success says, so the text is part of the answer in both cases and not only
    // after a refusal.
    if (error_text e = read_string(io, 1024, message, 0))
        return field_error("downtime_resp", "message", *e);
    return skip_to_eol(io);
}

error_text write_hw_scan_req(ber_io& io) {
    // The request has no fields; its tag alone carries the meaning, but the end of contents is
    // still needed to close it.
    if (error_text e = write_constructed_begin(io, kTagHWScanReq)) return e;
    return write_end_of_contents(io);
}

error_text read_hw_scan_resp(ber_io& io, bool& nack, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagHWScanResp, tag, "read_hw_scan_resp"))
        return e;
    // The flag is a refusal: true means that the request was not accepted.
    if (error_text e = read_bool(io, nack, 0)) return field_error("hw_scan_resp", "nack", *e);
    return skip_to_eol(io);
}

error_text write_host_info_line(ber_io& io, const clinfo& line) {
    if (error_text e = write_seq_begin(io)) return e;
    if (error_text e = write_string(io, 128, std::string_view(line.label)))
        return field_error("host_info_line", "label", *e);
    if (error_text e = write_string(io, 1024, line.value))
        return field_error("host_info_line", "value", *e);
    return write_end_of_contents(io);
}

error_text read_server_name_port(ber_io& io, std::string& name, int32_t& port, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagSequence, tag, "read_server_name_port"))
        return e;
    if (error_text e = read_string(io, 256, name, 0))
        return field_error("server_name_port", "name", *e);
    // Port 0 is refused here, although a server_entry uses 0 for the settings' port; an entry from
    // the server has to name its port.
    if (error_text e = read_signed_int(io, 1, 65535, port, 0))
        return field_error("server_name_port", "port", *e);
    return skip_to_eol(io);
}

error_text write_check_node(ber_io& io, const devnode& node) {
    if (error_text e = write_seq_begin(io)) return e;
    if (error_text e = write_string(io, 128, std::string_view(node.id)))
        return field_error("check", "id", *e);
    // Unlike the id, the name may be absent. It is passed as it is rather than as a string_view,
    // so that write_string can see the absence.
    if (error_text e = write_string(io, 128, node.name)) return field_error("check", "name", *e);
    if (error_text e = write_string(io, 512, node.comment))
        return field_error("check", "comment", *e);
    // The enumerator's number goes on the wire, so renumbering the node types would change what
    // the server understands.
    if (error_text e = write_enumerated(io, static_cast<uint32_t>(node.type), kTagEnumerated))
        return field_error("check", "type", *e);
    if (error_text e = write_string(io, 128, node.unit)) return field_error("check", "unit", *e);
    if (node.range.has_range) {
        // Sent as hint, minimum, maximum. Each is judged on its own, so a range with a minimum of
        // 0 and an infinite maximum goes out as a REAL followed by a NULL.
        for (double v : {node.range.hint_value, node.range.range_min, node.range.range_max})
            if (error_text e = write_range_value(io, v)) return e;
    } else {
        // Three encoded NULLs, each tag 05 and length 00. They fill the places of the three range
        // values, so that the description stays in its position.
        const uint8_t nulls[6] = {0x05, 0x00, 0x05, 0x00, 0x05, 0x00};
        if (error_text e = io.write(nulls, sizeof nulls)) return e;
    }
    // Only reported: the value is sent all the same, and one bad description does not cost the
    // whole list. Actions are exempt from the test.
    if (node.type != kAgentAction && (node.description < 1 || node.description > 30))
        log(3, "item->description out of bounds for item with name %s",
            node.name ? node.name->c_str() : node.id.c_str());
    if (error_text e = write_signed_int(io, INT32_MIN, INT32_MAX, node.description))
        return field_error("check", "description", *e);
    return write_end_of_contents(io);
}

error_text write_check_group(ber_io& io, const devtree& group) {
    if (error_text e = write_seq_begin(io)) return e;
    if (error_text e = write_string(io, 128, std::string_view(group.name)))
        return field_error("check_group", "id", *e);
    if (error_text e = write_string(io, 128, group.label))
        return field_error("check_group", "name", *e);
    // The group's own nodes have their own SEQUENCE, which must be closed before the child groups
    // are written. The child list follows even when it is empty, since the template and the flag
    // are found by position.
    if (error_text e = write_seq_begin(io)) return e;
    for (const auto& node : group.devnodes)
        if (error_text e = write_check_node(io, *node)) return e;
    if (error_text e = write_end_of_contents(io)) return e;
    // Recursion goes through the list writer, so the test for long names applies at every level of
    // the tree.
    if (error_text e = write_check_group_list(io, group.children)) return e;
    if (error_text e = write_string(io, 128, std::string_view(group.name_template)))
        return field_error("check_group", "nameTemplate", *e);
    // Only bit 0 of the flags is sent: flags of 3 give true, flags of 2 give false.
    if (error_text e = write_bool(io, (group.flags & 1) != 0))
        return field_error("check_group", "flag", *e);
    return write_end_of_contents(io);
}

error_text write_check_group_list(ber_io& io, const devtree_list& groups) {
    if (error_text e = write_seq_begin(io)) return e;
    for (const auto& group : groups) {
        // Tested before anything of the group is written, because a half-written SEQUENCE could
        // not be taken back. A group with a name of 129 bytes is left out with all its nodes and
        // children, while its siblings are still sent; 128 bytes pass.
        if (group->name.size() > 128) {
            log(2, "Check group name too long: %s", group->name.c_str());
            continue;
        }
        if (error_text e = write_check_group(io, *group)) return e;
    }
    return write_end_of_contents(io);
}

error_text write_check_description_list(ber_io& io, std::span<const check_description> rows) {
    if (error_text e = write_seq_begin(io)) return e;
    for (const check_description& row : rows) {
        // Each row is a SEQUENCE of its own inside the outer one, so each needs its own end of
        // contents before the next row starts.
        if (error_text e = write_seq_begin(io)) return e;
        if (error_text e = write_signed_int(io, INT32_MIN, INT32_MAX, row.id))
            return field_error("check_description", "id", *e);
        if (error_text e = write_string(io, 128, std::string_view(row.good)))
            return field_error("check_description", "descriptionGood", *e);
        if (error_text e = write_string(io, 128, std::string_view(row.warn)))
            return field_error("check_description", "descriptionWarn", *e);
        if (error_text e = write_string(io, 128, std::string_view(row.alert)))
            return field_error("check_description", "descriptionAlert", *e);
        if (error_text e = write_end_of_contents(io)) return e;
    }
    return write_end_of_contents(io);
}

error_text write_check_result_incomplete(ber_io& io, int32_t check_time, std::string_view comment,
                                         uint32_t status) {
    if (error_text e = write_seq_begin(io)) return e;
    if (error_text e = write_signed_int(io, INT32_MIN, INT32_MAX, check_time))
        return field_error("check_result", "checkTime", *e);
    if (error_text e = write_string(io, 128, comment))
        return field_error("check_result", "comment", *e);
    if (error_text e = write_enumerated(io, status, kTagEnumerated))
        return field_error("check_result", "status", *e);
    // The SEQUENCE is still open here. The caller appends what belongs to the kind of result and
    // writes the end of contents.
    return std::nullopt;
}

error_text read_devnode(ber_io& io, devnode& node, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagSequence, tag, "read_check_conf_incomplete"))
        return e;
    int32_t frequency = 0;
    if (error_text e = read_signed_int(io, -1, 86400, frequency, 0))
        return field_error("check_conf", "frequency", *e);
    if (error_text e = read_string(io, 128, node.id, 0)) return field_error("check_conf", "id", *e);
    // The message may carry -1 or 0, but a check needs a positive frequency, so both become 1 with
    // a warning instead of failing the configuration.
    if (frequency < 1) {
        log(2, "Error: Frequency for check set to %d. Forcing to 1.", frequency);
        frequency = 1;
    }
    node.frequency = frequency;

    // The next tag selects the kind of check. It is consumed here, which is why the readers below
    // get t as the tag already read, besides the tag they expect.
    uint32_t t = 0;
    if (error_text e = read_tag(io, t)) return e;
    switch (t) {
        case kTagContinuousConf:
        case kTagRealContinuousConf: {
            const bool real = t == kTagRealContinuousConf;
            if (error_text e = read_constructed_head(
                    io, t, t, real ? "read_real_continuous_conf" : "read_continuous_conf"))
                return e;
            // This is the order of the values on the wire, spelled out so that it does not depend
            // on the numbers of the slots.
            for (threshold_slot slot : {kAlertAbove, kAlertBelow, kWarnAbove, kWarnBelow}) {
                error_text e = real ? read_check_value_real(io, node.real_thresholds[slot])
                                    : read_check_value_int(io, node.thresholds[slot]);
                if (e) return e;
            }
            if (error_text e = skip_to_eol(io)) return e;
            // The type is set only after the whole configuration was read; a failure before this
            // line can leave some thresholds filled under the old type.
            node.type = real ? kRealContinuous : kIntegerContinuous;
            log(0, real ? "Configured REAL CONTINUOUS check" : "Configured CONTINUOUS check");
            break;
        }
        case kTagEnumConf: {
            if (error_text e = read_constructed_head(io, t, t, "read_enum_conf")) return e;
            uint32_t warn = 0, alert = 0;
            if (error_text e = read_enum_masks(io, warn, alert)) return e;
            if (error_text e = skip_to_eol(io)) return e;
            node.type = kProcessPresence;
            // The masks share the array of the integer thresholds, whose elements are signed. A
            // mask with bit 31 set is stored as a negative number, so code that tests bits should
            // convert it back to uint32_t.
            node.thresholds[kWarnBits] = static_cast<int32_t>(warn);
            node.thresholds[kAlertBits] = static_cast<int32_t>(alert);
            log(0, "Configured ENUM check");
            break;
        }
        case kTagLogConf:
            if (error_text e = read_constructed_head(io, t, t, "read_log_conf")) return e;
            // This kind of check takes no settings from the message, so only its type is recorded.
            if (error_text e = skip_to_eol(io)) return e;
            node.type = kLog;
            log(0, "Configured LOG check");
            break;
        case kTagAdvLogConf:
            if (error_text e = read_adv_log_conf(io, node, t)) return e;
            node.type = kAdvancedLog;
            log(0, "Configured AdvLOG check");
            break;
        default:
            // An unknown kind ends the reading of the whole list rather than of this one node; the
            // text names the tag and the device path.
            return formatted("Got unknown type %d in read_devnode(%s)", static_cast<int>(t),
                             device_path(node).c_str());
    }

    // After the configuration comes either a string with the server's id or the end of the
    // message. The tag decides, and in the first case it is passed to read_string, because it has
    // already been consumed.
    if (error_text e = read_tag(io, t)) return e;
    if (t != 0) {
        std::string id;
        if (error_text e = read_string(io, 128, id, t))
            return field_error("check_conf", "serverId", *e);
        log(-1, "Got ID: %s", id.c_str());
        node.server_id = std::move(id);
        return skip_to_eol(io);
    }
    // Cleared explicitly, so that an id set earlier does not survive a configuration that has
    // none.
    node.server_id.reset();
    if (error_text e = end_length(io, "List not terminated correctly - checkconf postlude"))
        return e;
    log(-1, "No ID for check...");
    return std::nullopt;
}

namespace {

// A list of the reader's name: each element's tag goes to the element
// reader until the end of contents.
template <typename ElementReader>
error_text read_list(ber_io& io, const char* reader, ElementReader&& element) {
    if (error_text e = list_head(io, reader)) return e;
    for (;;) {
        uint32_t tag = 0;
        if (error_text e = read_tag(io, tag)) return e;
        if (tag == 0) break;
        // The element reader must consume its element completely, including its end mark, because
        // the next octets are taken as the tag of the following one.
        if (error_text e = element(tag)) return e;
    }
    return list_end(io, reader);
}

// Devnodes of the group, read by the element reader, appended whole once
// the list was read.
template <typename NodeReader>
error_text read_nodes(ber_io& io, devtree& group, const char* reader, NodeReader&& read_node) {
    // Nodes gather here first, so an error frees them and leaves group.devnodes as it was. On
    // success they are added behind nodes already there, whereas read_groups replaces its list.
    std::vector<std::unique_ptr<devnode>> list;
    if (error_text e = read_list(io, reader, [&](uint32_t tag) -> error_text {
            auto node = alloc_devnode();
            // Set before the node is read, so that its group is known while read_node runs. It is
            // a plain pointer, so the group must stay at its address as long as the node uses it.
            node->group = &group;
            if (error_text e = read_node(*node, tag)) return e;
            list.push_back(std::move(node));
            return std::nullopt;
        }))
        return e;
    for (auto& node : list) group.devnodes.push_back(std::move(node));
    return std::nullopt;
}

// Groups below parent, each read by the group reader, at most 64 deep.
template <typename GroupReader>
error_text read_groups(ber_io& io, devtree_list& out, devtree* parent, int depth,
                       const char* reader, GroupReader&& read_group) {
    // Emptied first, so a failed read leaves the list empty rather than with its former groups.
    out.clear();
    devtree_list list;
    if (error_text e = read_list(io, reader, [&](uint32_t tag) -> error_text {
            // The test runs per element, so an empty list is accepted at any depth. Counting from
            // 0 with a limit of 64, lists at depths 0 to 63 may hold groups, and the first group
            // in a list at depth 64 is an error. This bounds the recursion that a message can
            // cause.
            if (depth >= kMaxNesting) return std::string("data out of range in ") + reader;
            auto group = std::make_unique<devtree>();
            // Children keep a pointer to this group as their parent. It stays valid when the group
            // enters the list and the list is moved to out, since only the owning pointer moves,
            // not the object.
            group->parent = parent;
            if (error_text e = read_group(*group, tag)) return e;
            list.push_back(std::move(group));
            return std::nullopt;
        }))
        return e;
    out = std::move(list);
    return std::nullopt;
}

}  // namespace

error_text read_devnode_list(ber_io& io, devtree& group) {
    return read_nodes(io, group, "read_devnode_list",
                      [&](devnode& node, uint32_t tag) { return read_devnode(io, node, tag); });
}

error_text read_devtree(ber_io& io, devtree& group, uint32_t tag, int depth) {
    if (error_text e =
            read_constructed_head(io, kTagSequence, tag, "read_check_conf_group_incomplete"))
        return e;
    if (error_text e = read_string(io, 128, group.name, 0))
        return field_error("check_conf_group", "id", *e);
    // The nodes come before the child groups here; read_action_conf_group has the two the other
    // way round. Both are lists of the same outer form, so the order must match the sender's.
    if (error_text e = read_devnode_list(io, group)) return e;
    // The children are one level deeper than this group, and read_groups checks the new depth for
    // each of them.
    if (error_text e = read_devtree_list(io, group.children, &group, depth + 1)) return e;
    return skip_to_eol(io);
}

error_text read_devtree_list(ber_io& io, devtree_list& out, devtree* parent, int depth) {
    return read_groups(
        io, out, parent, depth, "read_devtree_list",
        [&](devtree& group, uint32_t tag) { return read_devtree(io, group, tag, depth); });
}

error_text read_action_list(ber_io& io, devtree& group) {
    return read_nodes(
        io, group, "read_action_list", [&](devnode& node, uint32_t tag) -> error_text {
            // An action sends nothing but its id, so its type and frequency are fixed here. The -1
            // sets it apart from checks, whose frequency read_devnode keeps at 1 or more.
            node.type = kAgentAction;
            node.frequency = -1;
            if (error_text e = read_constructed_head(io, kTagSequence, tag, "read_action_conf"))
                return e;
            if (error_text e = read_string(io, 128, node.id, 0))
                return field_error("action_conf", "id", *e);
            return skip_to_eol(io);
        });
}

error_text read_action_conf_group(ber_io& io, devtree& group, uint32_t tag, int depth) {
    if (error_text e =
            read_constructed_head(io, kTagSequence, tag, "read_action_conf_group_incomplete"))
        return e;
    if (error_text e = read_string(io, 128, group.name, 0))
        return field_error("action_conf_group", "id", *e);
    // The children are read before the group's own actions, so when the action list fails,
    // group.children is already filled.
    if (error_text e = read_action_conf_list(io, group.children, &group, depth + 1)) return e;
    if (error_text e = read_action_list(io, group)) return e;
    return skip_to_eol(io);
}

error_text read_action_conf_list(ber_io& io, devtree_list& out, devtree* parent, int depth) {
    return read_groups(io, out, parent, depth, "read_action_conf_list",
                       [&](devtree& group, uint32_t tag) {
                           return read_action_conf_group(io, group, tag, depth);
                       });
}

}  // namespace agent

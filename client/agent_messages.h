// The agent's vocabulary of the client protocol: one reader and/or writer
// per message and nested element, built on the primitives of ber_codec.h,
// and the composite readers and writers that turn the server's check
// configuration into device trees and the agent's device tree into a
// registration.
//
// Writers write the element's tag, 0x80, the fields in order and, unless
// their name ends in _incomplete, the end of contents. Readers check the tag
// ("Wrong tag (%d) encountered in <reader>") and the indefinite length
// ("Definite length read in <reader>"), read the fields and, unless they
// are _incomplete, skip whatever a newer server appends up to the element's
// end. A field's failure is wrapped as "<element>.<field>: <inner>".
//
// List readers refuse anything but a SEQUENCE ("Wrong tag in <reader>"), a
// definite length ("Not indefinite length in <reader>") and a bad end
// ("List not terminated correctly in <reader>"); a list that fails part-way
// is freed whole and the destination left empty. Groups nest at most 64
// deep ("data out of range in read_devtree_list").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agentwire/ber_codec.h"
#include "agentwire/negotiation.h"
#include "client/device_tree.h"

namespace agent {

// Tags of the messages and elements (the negotiation's are in
// agentwire/negotiation.h).
constexpr uint32_t kTagDiffieHellmannParameters = 35;
constexpr uint32_t kTagSporadicBignum = 43;
constexpr uint32_t kTagAuthChallenge = 51;
constexpr uint32_t kTagAuthResponse = 59;
constexpr uint32_t kTagConfigureReq = 67;
constexpr uint32_t kTagConfigureResp = 75;
constexpr uint32_t kTagCheckinReq = 83;
constexpr uint32_t kTagCheckinResp = 91;
constexpr uint32_t kTagUpgradeReq = 99;
constexpr uint32_t kTagUpgradeResp = 107;
constexpr uint32_t kTagServerTimeReq = 187;
constexpr uint32_t kTagServerTimeResp = 195;
constexpr uint32_t kTagDowntimeReq = 243;
constexpr uint32_t kTagDowntimeResp = 251;
constexpr uint32_t kTagHWScanReq = 259;
constexpr uint32_t kTagHWScanResp = 267;
constexpr uint32_t kTagContinuousConf = 5;
constexpr uint32_t kTagEnumConf = 13;
constexpr uint32_t kTagLogConf = 21;
constexpr uint32_t kTagRealContinuousConf = 29;
constexpr uint32_t kTagAdvLogConf = 37;

// Key agreement and challenges.
error_text read_diffie_hellmann_parameters(ber_io& io, security::BigNum& modulus,
                                           security::BigNum& generator, uint32_t tag);
error_text read_sporadic_bignum(ber_io& io, security::BigNum& num, uint32_t tag);
error_text write_sporadic_bignum(ber_io& io, const security::BigNum& num);
error_text read_auth_challenge(ber_io& io, security::BigNum& num, uint32_t tag);
error_text write_auth_challenge(ber_io& io, const security::BigNum& num);
error_text read_auth_response(ber_io& io, security::BigNum& num, uint32_t tag);
error_text write_auth_response(ber_io& io, const security::BigNum& num);

// The version the agent registers and asks an upgrade against.
struct agent_version {
    int32_t package_id = 34;
    int32_t major_version = 3;
    int32_t minor_version = 8;
    int32_t build_number = 5153;
    int32_t agent_caps = 0;
};

error_text write_configure_req_incomplete(ber_io& io, const agent_version& version);
error_text write_upgrade_req(ber_io& io, const agent_version& version);
error_text read_configure_resp_incomplete(ber_io& io, std::string& id, int32_t& checkin_frequency,
                                          uint32_t tag);
error_text write_checkin_req_incomplete(ber_io& io);
struct checkin_answer {
    bool checkin_ack = false;
    bool conf_changed = false;
    bool upgrade_available = false;
};
error_text read_checkin_resp_incomplete(ber_io& io, checkin_answer& answer, uint32_t tag);
error_text write_server_time_req(ber_io& io, int32_t sec, int32_t usec);
error_text read_server_time_resp(ber_io& io, int32_t& sec, int32_t& usec, uint32_t tag);
error_text write_downtime_req(ber_io& io, int32_t minutes);
error_text read_downtime_resp(ber_io& io, bool& success, std::string& message, uint32_t tag);
error_text write_hw_scan_req(ber_io& io);
error_text read_hw_scan_resp(ber_io& io, bool& nack, uint32_t tag);

// Registration.
error_text write_host_info_line(ber_io& io, const clinfo& line);
error_text read_server_name_port(ber_io& io, std::string& name, int32_t& port, uint32_t tag);

// One row of the check-description table.
struct check_description {
    int32_t id;
    const char* good;
    const char* warn;
    const char* alert;
};

// A devnode as a Check.
error_text write_check_node(ber_io& io, const devnode& node);
// A group with its devnodes and children as a CheckGroup.
error_text write_check_group(ber_io& io, const devtree& group);
// The groups as a SEQUENCE; names over 128 characters are left out ("Check
// group name too long: %s", level 2).
error_text write_check_group_list(ber_io& io, const devtree_list& groups);
error_text write_check_description_list(ber_io& io, std::span<const check_description> rows);

// Check-in: the fixed fields of a CheckResult; the caller writes the path,
// the value, the server id and the end.
error_text write_check_result_incomplete(ber_io& io, int32_t check_time, std::string_view comment,
                                         uint32_t status);

// The configured tree: a SEQUENCE of CheckConfGroup.
error_text read_devtree_list(ber_io& io, devtree_list& out, devtree* parent, int depth = 0);
error_text read_devtree(ber_io& io, devtree& group, uint32_t tag, int depth);
error_text read_devnode_list(ber_io& io, devtree& group);
// One CheckConf into node, whose group is set already.
error_text read_devnode(ber_io& io, devnode& node, uint32_t tag);

// The actions of a check-in answer: a SEQUENCE of ActionConfGroup.
error_text read_action_conf_list(ber_io& io, devtree_list& out, devtree* parent, int depth = 0);
error_text read_action_conf_group(ber_io& io, devtree& group, uint32_t tag, int depth);
error_text read_action_list(ber_io& io, devtree& group);

}  // namespace agent

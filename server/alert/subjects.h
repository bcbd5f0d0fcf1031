// The subject lines of alert mails and SMS, and the part of a target's
// domain path that its recipient does not know already.
#pragma once

#include <cstdint>
#include <string>

#include "common/select_tree.h"

namespace alert {

struct Composer;

// "Alert - Customers.Site1 - web01 - Disk usage (+1 other checks)" and the
// like; withDomainPath puts the relative domain path in.
std::string generate_email_subject(int32_t kind, const tql::select_result_t& target,
                                   const tql::select_result_t& targetRoot,
                                   const tql::select_result_t& recipientRoot, bool withDomainPath,
                                   Composer& composer);
// "Down" for a downtime warning, else the target's status text.
std::string generate_sms_subject(int32_t kind, const tql::select_result_t& target);
// The names of the domains between the recipient's own domain and the
// target, joined by "."; empty when the target lies in the recipient's
// domain or the recipient's domain is not above it (logged).
std::string relative_domain_path(const tql::select_result_t& target,
                                 const tql::select_result_t& targetRoot,
                                 const tql::select_result_t& recipientRoot);

}  // namespace alert

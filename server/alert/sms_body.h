// The text of an SMS notification: one line naming the check (or node, or
// domain export) and its node, then a few short lines with the result,
// the crossed limits, the number of failed checks or the check-in state,
// all fitted to a character budget.
#pragma once

#include <cstdint>
#include <string>

#include "common/select_tree.h"

namespace alert {

struct Composer;

// Replaces text. budget counts characters (code points); kind 2, the
// downtime warning, has a layout of its own.
void generate_sms_body(std::string& text, int32_t kind, const tql::select_result_t& target,
                       const tql::select_result_t& targetRoot,
                       const tql::select_result_t& recipientRoot, int32_t budget,
                       bool showDomainPath, Composer& composer);

// "Master not synchronizing" … "In Sync" by the highest state of the mask.
std::string syncStateText(uint32_t mask);

}  // namespace alert

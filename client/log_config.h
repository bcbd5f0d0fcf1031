// The configuration of an advanced log check as the server sends it: the
// record separator, compiled as an extended regular expression (all zero
// when the separator is empty), whether a separator belongs to the record
// before or after it, the silence times, and the rules in the server's
// order. A rule keeps its expression text for the log checks to evaluate,
// its decision, the status it gives and the name of the forward destination.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/device_tree.h"

namespace agent {

struct log_check_cond;

struct logrule {
    std::string condition;
    uint32_t decision = 0;
    uint32_t status = 0;
    std::string destination;
    // The condition as parsed when the rule was read.
    std::shared_ptr<const log_check_cond> tree;
    // The forward destination, resolved after each configuration.
    devnode* target = nullptr;
};

struct lognode {
    regex_t separator{};
    bool has_separator = false;
    uint32_t separator_inclusion = 0;
    int64_t silence_warn = -1;   // seconds, -1 off
    int64_t silence_alert = -1;  // seconds, -1 off
    std::vector<logrule> rules;
};

// Frees the expression and the record.
void free_lognode(lognode* node);

// A new empty configuration owned by the devnode (replacing what it had).
lognode& attach_lognode(devnode& node);

}  // namespace agent

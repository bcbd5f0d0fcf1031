/*
 * Creates and frees a devnode's log configuration, whose compiled separator needs regfree before
 * the record is deleted.
 */
#include "client/log_config.h"

namespace agent {

void free_lognode(lognode* node) {
    if (node == nullptr) return;
    if (node->has_separator) ::regfree(&node->separator);
    delete node;
}

lognode& attach_lognode(devnode& node) {
    node.log_config = lognode_ptr(new lognode, &free_lognode);
    return *node.log_config;
}

}  // namespace agent

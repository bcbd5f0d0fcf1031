/*
 * Joins the registered descriptions into one window state. load fills the map and then the tree,
 * whose handles selectItem passes to each description. The buttons follow from what the
 * descriptions report as changed, and test_ points into the map.
 */
#include "win32config/config_program.h"

#include "win32config/connection_test.h"
#include "win32config/registry_bindings.h"

namespace kvconfig {

void ConfigProgram::load() {
    for (const auto& [name, path] :
         readRegistryValues(platform::RegistryRoot::LocalMachine, kRegistrationKey)) {
        auto desc = std::make_unique<ConfigDescription>(ui_, name, path);
        const std::string title = desc->title();
        descriptions_.emplace(title, std::move(desc));
    }
    // Runs after the map is complete, so the tree follows title order and not registration order.
    for (auto& [title, desc] : descriptions_) desc->fillTree(tree_);
}

void ConfigProgram::selectItem(int item) {
    for (auto& [title, desc] : descriptions_) {
        if (!desc->selectItem(ui_, item)) continue;
        // An item that no description owns leaves test_ as it was.
        test_ = desc->hasConnectionTest() ? desc.get() : nullptr;
    }
    updateButtons();
}

BaseEntry* ConfigProgram::shownEntry() const {
    for (const auto& [title, desc] : descriptions_)
        if (BaseEntry* shown = desc->shownEntry()) return shown;
    return nullptr;
}

void ConfigProgram::updateButtons() {
    bool state = false;
    for (auto& [title, desc] : descriptions_)
        if (desc->isChanged()) state = true;
    // The remembered state starts as true, so a first call without changes still disables "OK" and
    // sets "Close".
    if (state == lastChangeState_) return;
    okEnabled_ = state;
    discardLabel_ = state ? "Cancel" : "Close";
    lastChangeState_ = state;
}

void ConfigProgram::applyAll() {
    for (auto& [title, desc] : descriptions_) desc->apply(ui_, service_);
}

void ConfigProgram::testConnection() {
    if (test_ == nullptr) return;
    const ConnectionTestParameters p = test_->connectionTestParameters();
    testConnections(ui_, p.agentName, p.agentDomain, p.serverList, p.port);
}

}  // namespace kvconfig

#include "win32config/config_program.h"

#include "win32config/connection_test.h"
#include "win32config/registry_bindings.h"

namespace kvconfig {

void ConfigProgram::load() {
    for (const auto& [name, path] :
         readRegistryValues(platform::RegistryRoot::LocalMachine, kRegistrationKey)) {
        auto spec = std::make_unique<ConfigSpec>(ui_, name, path);
        const std::string title = spec->title();
        descriptions_.emplace(title, std::move(spec));
    }
    for (auto& [title, spec] : descriptions_) spec->fillTree(tree_);
}

void ConfigProgram::selectItem(int item) {
    for (auto& [title, spec] : descriptions_) {
        if (!spec->selectItem(ui_, item)) continue;
        test_ = spec->hasConnectionTest() ? spec.get() : nullptr;
    }
    updateButtons();
}

BaseEntry* ConfigProgram::shownEntry() const {
    for (const auto& [title, spec] : descriptions_)
        if (BaseEntry* shown = spec->shownEntry()) return shown;
    return nullptr;
}

void ConfigProgram::updateButtons() {
    bool state = false;
    for (auto& [title, spec] : descriptions_)
        if (spec->isChanged()) state = true;
    if (state == lastChangeState_) return;
    okEnabled_ = state;
    discardLabel_ = state ? "Cancel" : "Close";
    lastChangeState_ = state;
}

void ConfigProgram::applyAll() {
    for (auto& [title, spec] : descriptions_) spec->apply(ui_, service_);
}

void ConfigProgram::testConnection() {
    if (test_ == nullptr) return;
    const ConnectionTestParameters p = test_->connectionTestParameters();
    testConnections(ui_, p.agentName, p.agentDomain, p.serverList, p.port);
}

}  // namespace kvconfig

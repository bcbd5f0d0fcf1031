// The parent's side of a messenger benchmark: the shared-memory pool
// (sibling 0) and its peers, copies of the benchmark program itself started
// as "<program> <flag> <id>".
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/spawn.h"

extern char** environ;

namespace benchpeers {

class PeerPool {
  public:
    PeerPool() = default;
    PeerPool(const PeerPool&) = delete;
    PeerPool& operator=(const PeerPool&) = delete;

    ~PeerPool() {
        for (auto& p : peers_) p.kill();
        sm.reset();
        parent_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Builds the pool in a fresh directory /tmp/<prefix>-XXXXXX and starts
    // one peer for each id; true once every peer has been introduced.
    bool start(const std::string& prefix, const std::string& flag, std::initializer_list<int> ids) {
        signal(SIGPIPE, SIG_IGN);
        std::string templ = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return false;
        dir_ = templ;
        parent_ = std::make_unique<Parent>(dir_ + "/SMem", 16 << 20);
        sm = std::make_unique<io::SiblingMessenger>(*parent_);
        char self[4096];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len <= 0) return false;
        self[len] = 0;
        std::map<std::string, std::string> env;
        parent_->setupChildEnvironment(env, "smem");
        for (int id : ids) {
            platform::SpawnRequest req;
            req.file = self;
            req.argv = {self, flag, std::to_string(id)};
            for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
            for (auto& [k, v] : env) req.environment.push_back(k + "=" + v);
            req.descriptor3 = parent_->childDescriptor();
            peers_.emplace_back();
            if (platform::spawn(req, peers_.back()) != 0) return false;
        }
        io::Selector<int> sel;
        sel.add(&sm->newSiblings(), 0);
        std::size_t up = 0;
        while (up < ids.size()) {
            sel.wait();
            while (sm->newSiblings().isReady()) {
                sm->takeNewSibling();
                ++up;
            }
        }
        sel.remove(&sm->newSiblings());
        return true;
    }

    std::unique_ptr<io::SiblingMessenger> sm;

    // The process of the i-th peer started.
    pid_t pid(std::size_t i) const { return peers_.at(i).pid(); }

  private:
    class Parent : public io::SiblingMessengerParent {
      public:
        using SiblingMessengerParent::SiblingMessengerParent;
        uint64_t sliceSize(int) override { return 4 << 20; }
        bool messageToNonexistantSibling(int, int) override { return false; }
    };

    std::string dir_;
    std::unique_ptr<Parent> parent_;
    std::vector<platform::ChildProcess> peers_;
};

}  // namespace benchpeers

// A user interface for the configuration program's logic that records what
// it was shown and answers questions from a script.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "win32config/ui.h"

namespace kvconfig::testing {

struct ScriptedUi : Ui {
    struct Box {
        std::string text;
        std::string title;
        Icon icon;
    };
    std::vector<Box> boxes;
    std::vector<Box> questions;
    std::deque<bool> answers;
    std::vector<std::string> waits;
    int openWaits = 0;
    int pumps = 0;
    int changes = 0;
    std::vector<std::string> errors;
    std::optional<std::string> folder;
    std::optional<std::string> file;
    std::string lastExtension;

    void messageBox(const std::string& text, const std::string& title, Icon icon) override {
        boxes.push_back({text, title, icon});
    }
    bool askYesNo(const std::string& text, const std::string& title) override {
        questions.push_back({text, title, Icon::question});
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    int showServiceWindow(const std::string& text) override {
        waits.push_back(text);
        ++openWaits;
        return static_cast<int>(waits.size());
    }
    void closeServiceWindow(int) override { --openWaits; }
    void pumpOne(int) override { ++pumps; }
    std::optional<std::string> pickFolder(const std::string&) override { return folder; }
    std::optional<std::string> pickFile(const std::string&, const std::string& extension) override {
        lastExtension = extension;
        return file;
    }
    void postChange() override { ++changes; }
    void errorLine(const std::string& line) override { errors.push_back(line); }
};

// A machine hive of its own for one test: KELVUN_REGISTRY_DIR points at a
// scratch directory, and files are written into it.
struct Hive {
    std::string root;
    Hive() : root(testsupport::scratchDirectory("hive")) {
        ::setenv("KELVUN_REGISTRY_DIR", root.c_str(), 1);
        std::string machine = root + "/machine";
        ::mkdir(machine.c_str(), 0700);
    }
    ~Hive() { ::unsetenv("KELVUN_REGISTRY_DIR"); }
    // The hive file <name>.ini with that content.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(root + "/machine/" + name + ".ini", std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(root + "/machine/" + name + ".ini", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A description file in the scratch directory, writable by its owner
    // alone whatever the file-creation mask (run as root, kelvunconfig reads
    // no other).
    std::string description(const std::string& name, const std::string& content) const {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0644);
        return path;
    }
};

}  // namespace kvconfig::testing

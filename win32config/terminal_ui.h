// The configuration program on a terminal (ncursesw): the tree on the left,
// the shown entry's box on the right (its name as title, its wrapped help
// text, its controls), and the row of buttons "Test Connection", "OK" and
// "Cancel"/"Close" at the bottom. Tab and Shift-Tab move the focus, Enter or
// Space press, the arrows move in the tree and in a list; Esc closes like
// the window frame. Message boxes, questions, the wait window and the
// pickers are centred boxes above it. A terminal below 80 x 24 shows only
// "Terminal too small" until it grows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "win32config/config_program.h"
#include "win32config/ui.h"

namespace kvconfig {

class TerminalUi : public Ui {
  public:
    TerminalUi() = default;
    TerminalUi(const TerminalUi&) = delete;
    TerminalUi& operator=(const TerminalUi&) = delete;
    // Restores the terminal, then writes the kept standard-error lines.
    ~TerminalUi() override;

    // Runs the main window over the program until "OK" (after applying),
    // "Cancel", "Close" or Esc.
    void run(ConfigProgram& program);
    // Restores the terminal now and writes the kept lines.
    void end();

    void messageBox(const std::string& text, const std::string& title, Icon icon) override;
    bool askYesNo(const std::string& text, const std::string& title) override;
    int showServiceWindow(const std::string& text) override;
    void closeServiceWindow(int window) override;
    void pumpOne(int waitMs) override;
    std::optional<std::string> pickFolder(const std::string& start) override;
    std::optional<std::string> pickFile(const std::string& start,
                                        const std::string& extension) override;
    void postChange() override { changePosted_ = true; }
    void errorLine(const std::string& line) override { errorLines_.push_back(line); }

  private:
    // What the focus can rest on.
    struct Focus {
        enum class Kind { tree, control, test, ok, discard } kind = Kind::tree;
        std::size_t index = 0;
        bool operator==(const Focus&) const = default;
    };

    void start();
    bool tooSmall() const;
    void draw();
    void drawTree(int top, int left, int height, int width);
    void drawPanel(int top, int left, int height, int width);
    void drawButtons(int row, int width);
    void drawOverlays();
    std::vector<Focus> focusOrder() const;
    void moveFocus(int step);
    // One key of the main window; false when the window closes.
    bool handleKey(int status, wint_t key);
    void handleChange();
    std::optional<std::string> browse(const std::string& start, const std::string& title,
                                      bool folders, const std::string& extension);

    bool started_ = false;
    bool ended_ = false;
    ConfigProgram* program_ = nullptr;
    int cursor_ = -1;
    int treeOffset_ = 0;
    Focus focus_;
    bool changePosted_ = false;
    std::map<int, std::string> waits_;
    int nextWait_ = 1;
    std::vector<std::string> errorLines_;
};

}  // namespace kvconfig

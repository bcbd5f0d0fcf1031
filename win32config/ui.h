// What the configuration program's logic needs of its user interface: message
// boxes, yes/no questions, the wait window, the pickers, the change notice
// and one pass of input handling. The terminal front end implements it; the
// tests drive the logic through a scripted one.
#pragma once

#include <optional>
#include <string>

namespace kvconfig {

enum class Icon { information, exclamation, stop, question };

class Ui {
  public:
    virtual ~Ui() = default;

    // A modal box with one button.
    virtual void messageBox(const std::string& text, const std::string& title, Icon icon) = 0;
    // A modal yes/no question; true for yes.
    virtual bool askYesNo(const std::string& text, const std::string& title) = 0;

    // The wait window "Kelvun Service Control" with the text: an identifier
    // for closeServiceWindow, or -1 when it could not be shown.
    virtual int showServiceWindow(const std::string& text) = 0;
    virtual void closeServiceWindow(int window) = 0;

    // Waits up to waitMs for input and handles at most one waiting input,
    // as the main loop would (the caller has disabled the main window).
    virtual void pumpOne(int waitMs) = 0;

    // The folder browser started at start; nullopt when cancelled.
    virtual std::optional<std::string> pickFolder(const std::string& start) = 0;
    // The file browser "File selection..." started at start, offering the
    // files that match "*." + extension ("*.*" for every file); the file must
    // exist. nullopt when cancelled.
    virtual std::optional<std::string> pickFile(const std::string& start,
                                                const std::string& extension) = 0;

    // The change message: an entry's control was edited.
    virtual void postChange() = 0;

    // A line for the standard error stream: kept while the screen is in use
    // and written once it is restored.
    virtual void errorLine(const std::string& line) = 0;
};

}  // namespace kvconfig

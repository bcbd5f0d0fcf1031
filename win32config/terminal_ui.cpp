#include "win32config/terminal_ui.h"

#include <ncursesw/curses.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cwchar>

namespace kvconfig {

namespace {

constexpr int kMinWidth = 80;
constexpr int kMinHeight = 24;
constexpr wint_t kEscape = 27;
constexpr wint_t kTab = 9;

// Columns of a UTF-8 text: every byte that starts a character.
int columns(const std::string& text) {
    int n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The text cut to at most width columns, never inside a sequence.
std::string fit(const std::string& text, int width) {
    if (width <= 0) return {};
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == width)
            return text.substr(0, i);
    }
    return text;
}

// The last width columns of a text (an edit shows its end).
std::string tail(const std::string& text, int width) {
    int n = columns(text);
    std::size_t i = 0;
    while (n > width && i < text.size()) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return text.substr(i);
}

// Lines of at most width columns, broken at blanks where one is near.
std::vector<std::string> wrap(const std::string& text, int width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string paragraph = text.substr(start, end - start);
        if (!paragraph.empty() && paragraph.back() == '\r') paragraph.pop_back();
        do {
            std::string line = fit(paragraph, width);
            if (line.size() < paragraph.size()) {
                const std::size_t blank = line.rfind(' ');
                if (blank != std::string::npos && blank > 0) line.resize(blank);
            }
            lines.push_back(line);
            paragraph.erase(0, line.size());
            if (!paragraph.empty() && paragraph[0] == ' ') paragraph.erase(0, 1);
        } while (!paragraph.empty());
        start = end + 1;
    }
    return lines;
}

void put(int row, int col, const std::string& text, int width, attr_t attributes = A_NORMAL) {
    attron(attributes);
    mvaddstr(row, col, fit(text, width).c_str());
    attroff(attributes);
}

// A framed box with a title; the inner area is top + 1 .. top + height - 2.
void frame(int top, int left, int height, int width, const std::string& title) {
    for (int r = top; r < top + height; ++r) mvhline(r, left, ' ', width);
    mvhline(top, left + 1, ACS_HLINE, width - 2);
    mvhline(top + height - 1, left + 1, ACS_HLINE, width - 2);
    mvvline(top + 1, left, ACS_VLINE, height - 2);
    mvvline(top + 1, left + width - 1, ACS_VLINE, height - 2);
    mvaddch(top, left, ACS_ULCORNER);
    mvaddch(top, left + width - 1, ACS_URCORNER);
    mvaddch(top + height - 1, left, ACS_LLCORNER);
    mvaddch(top + height - 1, left + width - 1, ACS_LRCORNER);
    if (!title.empty()) put(top, left + 2, " " + title + " ", width - 4, A_BOLD);
}

std::string utf8(wint_t key) {
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    const std::size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(key), &state);
    if (n == static_cast<std::size_t>(-1)) return {};
    return std::string(buffer, n);
}

void eraseLastCharacter(std::string& text) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty()) text.pop_back();
}

bool isPress(int status, wint_t key) {
    return (status == OK && (key == '\n' || key == '\r' || key == ' ')) ||
           (status == KEY_CODE_YES && key == KEY_ENTER);
}

}  // namespace

TerminalUi::~TerminalUi() { end(); }

void TerminalUi::start() {
    if (started_ || ended_) return;
    std::setlocale(LC_ALL, "");
    set_escdelay(25);
    initscr();
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    curs_set(0);
    started_ = true;
}

void TerminalUi::end() {
    if (started_ && !ended_) endwin();
    if (!ended_) {
        for (const std::string& line : errorLines_) std::fprintf(stderr, "%s\n", line.c_str());
        errorLines_.clear();
    }
    ended_ = true;
}

bool TerminalUi::tooSmall() const { return COLS < kMinWidth || LINES < kMinHeight; }

std::vector<TerminalUi::Focus> TerminalUi::focusOrder() const {
    std::vector<Focus> order{{Focus::Kind::tree, 0}};
    if (program_ != nullptr) {
        if (BaseEntry* entry = program_->shownEntry()) {
            const auto& controls = entry->panel()->controls;
            for (std::size_t i = 0; i < controls.size(); ++i)
                if (controls[i].enabled) order.push_back({Focus::Kind::control, i});
        }
        if (program_->okEnabled()) order.push_back({Focus::Kind::ok, 0});
        order.push_back({Focus::Kind::discard, 0});
        if (program_->testVisible()) order.push_back({Focus::Kind::test, 0});
    }
    return order;
}

void TerminalUi::moveFocus(int step) {
    const std::vector<Focus> order = focusOrder();
    auto at = std::find(order.begin(), order.end(), focus_);
    const int n = static_cast<int>(order.size());
    int index = at == order.end() ? 0 : static_cast<int>(at - order.begin());
    index = ((index + step) % n + n) % n;
    focus_ = order[static_cast<std::size_t>(index)];
}

void TerminalUi::draw() {
    start();
    erase();
    if (tooSmall()) {
        const std::string text = "Terminal too small";
        put(LINES / 2, std::max(0, (COLS - columns(text)) / 2), text, COLS);
        refresh();
        return;
    }
    // Whatever was focused may have gone (a hidden button, a closed panel).
    const std::vector<Focus> order = focusOrder();
    if (std::find(order.begin(), order.end(), focus_) == order.end()) focus_ = {};
    put(0, 0, std::string(static_cast<std::size_t>(COLS), ' '), COLS, A_REVERSE);
    put(0, 1, "Kelvun Configuration", COLS - 2, A_REVERSE | A_BOLD);
    const int height = LINES - 3;
    drawTree(1, 0, height, COLS / 2);
    drawPanel(1, COLS / 2, height, COLS - COLS / 2);
    drawButtons(LINES - 2, COLS);
    put(LINES - 1, 1, "Tab/Shift-Tab: focus  Enter/Space: press  arrows: move  Esc: close",
        COLS - 2, A_DIM);
    drawOverlays();
    refresh();
}

void TerminalUi::drawTree(int top, int left, int height, int width) {
    frame(top, left, height, width, "");
    const std::vector<Tree::Item>& items = program_->tree().items();
    const int rows = height - 2;
    if (cursor_ >= 0) {
        if (cursor_ < treeOffset_) treeOffset_ = cursor_;
        if (cursor_ >= treeOffset_ + rows) treeOffset_ = cursor_ - rows + 1;
    }
    for (int r = 0; r < rows; ++r) {
        const int i = treeOffset_ + r;
        if (i >= static_cast<int>(items.size())) break;
        int depth = 0;
        for (int p = items[static_cast<std::size_t>(i)].parent; p >= 0;
             p = items[static_cast<std::size_t>(p)].parent)
            ++depth;
        const std::string text =
            std::string(static_cast<std::size_t>(depth) * 2, ' ') + items[static_cast<std::size_t>(i)].text;
        attr_t a = A_NORMAL;
        if (i == cursor_) a = focus_.kind == Focus::Kind::tree ? A_REVERSE : A_BOLD;
        put(top + 1 + r, left + 2, text, width - 4, a);
    }
}

void TerminalUi::drawPanel(int top, int left, int height, int width) {
    BaseEntry* entry = program_->shownEntry();
    if (entry == nullptr) {
        frame(top, left, height, width, "");
        return;
    }
    Panel& panel = *entry->panel();
    frame(top, left, height, width, panel.title);
    const int inner = width - 4;
    const int controlsTop = top + height - 1 - static_cast<int>(panel.controls.size()) - 1;
    int row = top + 2;
    for (const std::string& line : wrap(panel.help, inner)) {
        if (row >= controlsTop) break;
        put(row++, left + 2, line, inner);
    }
    row = controlsTop + 1;
    for (std::size_t i = 0; i < panel.controls.size(); ++i, ++row) {
        const Control& c = panel.controls[i];
        const bool focused = focus_.kind == Focus::Kind::control && focus_.index == i;
        const attr_t a = !c.enabled ? A_DIM : focused ? A_REVERSE : A_NORMAL;
        switch (c.kind) {
            case Control::Kind::edit:
            case Control::Kind::digits: {
                const std::string shown = tail(c.text + (focused ? "_" : ""), inner - 2);
                put(row, left + 2, "[" + shown + std::string(static_cast<std::size_t>(
                                                                  std::max(0, inner - 2 - columns(shown))),
                                                              ' ') +
                                       "]",
                    inner, a);
                break;
            }
            case Control::Kind::check:
                put(row, left + 2, std::string(c.ticked ? "[x] " : "[ ] ") + c.label, inner, a);
                break;
            case Control::Kind::dropdown: {
                const std::string item =
                    c.selected >= 0 && c.selected < static_cast<int>(c.items.size())
                        ? c.items[static_cast<std::size_t>(c.selected)]
                        : "";
                put(row, left + 2, "< " + item + " >", inner, a);
                break;
            }
            case Control::Kind::button:
                put(row, left + 2, "[ " + c.label + " ]", inner, a);
                break;
        }
    }
}

void TerminalUi::drawButtons(int row, int width) {
    auto button = [&](int col, const std::string& label, Focus::Kind kind, bool enabled) {
        const attr_t a = !enabled ? A_DIM : focus_.kind == kind ? A_REVERSE : A_NORMAL;
        put(row, col, "[ " + label + " ]", width - col, a);
    };
    if (program_->testVisible()) button(1, "Test Connection", Focus::Kind::test, true);
    button(width - 24, "OK", Focus::Kind::ok, program_->okEnabled());
    button(width - 13, program_->discardLabel(), Focus::Kind::discard, true);
}

void TerminalUi::drawOverlays() {
    for (const auto& [id, text] : waits_) {
        const std::vector<std::string> lines = wrap(text, 40);
        const int height = static_cast<int>(lines.size()) + 4;
        const int top = (LINES - height) / 2;
        const int left = (COLS - 46) / 2;
        frame(top, left, height, 46, "Kelvun Service Control");
        for (std::size_t i = 0; i < lines.size(); ++i)
            put(top + 2 + static_cast<int>(i), left + 3 + (40 - columns(lines[i])) / 2, lines[i], 40);
    }
}

void TerminalUi::handleChange() {
    if (!changePosted_) return;
    changePosted_ = false;
    program_->updateButtons();
}

bool TerminalUi::handleKey(int status, wint_t key) {
    if (status == KEY_CODE_YES && key == KEY_RESIZE) return true;
    if (tooSmall()) return true;
    if (status == OK && key == kEscape) return false;
    if (status == OK && key == kTab) {
        moveFocus(1);
        return true;
    }
    if (status == KEY_CODE_YES && key == KEY_BTAB) {
        moveFocus(-1);
        return true;
    }
    const std::vector<Tree::Item>& items = program_->tree().items();
    switch (focus_.kind) {
        case Focus::Kind::tree: {
            int next = cursor_;
            if (status == KEY_CODE_YES && key == KEY_UP) next = std::max(0, cursor_ - 1);
            if (status == KEY_CODE_YES && key == KEY_DOWN)
                next = std::min(static_cast<int>(items.size()) - 1, cursor_ + 1);
            if (status == KEY_CODE_YES && key == KEY_HOME) next = 0;
            if (status == KEY_CODE_YES && key == KEY_END) next = static_cast<int>(items.size()) - 1;
            if (next != cursor_ && next >= 0) {
                cursor_ = next;
                program_->selectItem(cursor_);
            }
            return true;
        }
        case Focus::Kind::control: {
            BaseEntry* entry = program_->shownEntry();
            if (entry == nullptr) return true;
            Control& c = entry->panel()->controls.at(focus_.index);
            if (!c.enabled) return true;
            switch (c.kind) {
                case Control::Kind::edit:
                case Control::Kind::digits:
                    if ((status == KEY_CODE_YES && key == KEY_BACKSPACE) ||
                        (status == OK && (key == 127 || key == 8))) {
                        eraseLastCharacter(c.text);
                        entry->controlEdited(*this, focus_.index);
                    } else if (status == OK && key >= 32 && key != 127 &&
                               (c.kind == Control::Kind::edit || (key >= '0' && key <= '9'))) {
                        c.text += utf8(key);
                        entry->controlEdited(*this, focus_.index);
                    }
                    break;
                case Control::Kind::check:
                    if (isPress(status, key)) {
                        c.ticked = !c.ticked;
                        entry->controlEdited(*this, focus_.index);
                    }
                    break;
                case Control::Kind::dropdown: {
                    if (c.items.empty()) break;
                    const int n = static_cast<int>(c.items.size());
                    int selected = c.selected;
                    if (status == KEY_CODE_YES && (key == KEY_LEFT || key == KEY_UP))
                        selected = selected <= 0 ? 0 : selected - 1;
                    else if ((status == KEY_CODE_YES && (key == KEY_RIGHT || key == KEY_DOWN)) ||
                             isPress(status, key))
                        selected = std::min(n - 1, selected + 1);
                    if (isPress(status, key) && c.selected == n - 1) selected = 0;
                    if (selected != c.selected) {
                        c.selected = selected;
                        entry->controlEdited(*this, focus_.index);
                    }
                    break;
                }
                case Control::Kind::button:
                    if (isPress(status, key)) entry->buttonPressed(*this, focus_.index);
                    break;
            }
            return true;
        }
        case Focus::Kind::test:
            if (isPress(status, key)) program_->testConnection();
            return true;
        case Focus::Kind::ok:
            if (isPress(status, key) && program_->okEnabled()) {
                program_->applyAll();
                return false;
            }
            return true;
        case Focus::Kind::discard:
            return !isPress(status, key);
    }
    return true;
}

void TerminalUi::run(ConfigProgram& program) {
    program_ = &program;
    start();
    // The first notice of the tree, as the window shows it.
    program.updateButtons();
    for (;;) {
        draw();
        wint_t key = 0;
        timeout(-1);
        const int status = get_wch(&key);
        if (status == ERR) continue;
        const bool open = handleKey(status, key);
        handleChange();
        if (!open) break;
    }
}

void TerminalUi::messageBox(const std::string& text, const std::string& title, Icon) {
    start();
    for (;;) {
        if (program_ != nullptr) draw();
        const int width = std::min(COLS - 2, 70);
        const std::vector<std::string> lines = wrap(text, width - 4);
        const int height = std::min(LINES - 2, static_cast<int>(lines.size()) + 5);
        const int top = (LINES - height) / 2;
        const int left = (COLS - width) / 2;
        frame(top, left, height, width, title);
        for (int i = 0; i < height - 5; ++i)
            put(top + 2 + i, left + 2, lines[static_cast<std::size_t>(i)], width - 4);
        put(top + height - 2, left + (width - 6) / 2, "[ OK ]", 6, A_REVERSE);
        refresh();
        wint_t key = 0;
        timeout(-1);
        const int status = get_wch(&key);
        if (isPress(status, key) || (status == OK && key == kEscape)) return;
    }
}

bool TerminalUi::askYesNo(const std::string& text, const std::string& title) {
    start();
    bool yes = true;
    for (;;) {
        if (program_ != nullptr) draw();
        const int width = std::min(COLS - 2, 70);
        const std::vector<std::string> lines = wrap(text, width - 4);
        const int height = std::min(LINES - 2, static_cast<int>(lines.size()) + 5);
        const int top = (LINES - height) / 2;
        const int left = (COLS - width) / 2;
        frame(top, left, height, width, title);
        for (int i = 0; i < height - 5; ++i)
            put(top + 2 + i, left + 2, lines[static_cast<std::size_t>(i)], width - 4);
        const int col = left + (width - 17) / 2;
        put(top + height - 2, col, "[ Yes ]", 7, yes ? A_REVERSE : A_NORMAL);
        put(top + height - 2, col + 10, "[ No ]", 6, yes ? A_NORMAL : A_REVERSE);
        refresh();
        wint_t key = 0;
        timeout(-1);
        const int status = get_wch(&key);
        if (status == OK && (key == 'y' || key == 'Y')) return true;
        if (status == OK && (key == 'n' || key == 'N' || key == kEscape)) return false;
        if ((status == OK && key == kTab) ||
            (status == KEY_CODE_YES && (key == KEY_BTAB || key == KEY_LEFT || key == KEY_RIGHT)))
            yes = !yes;
        if (isPress(status, key)) return yes;
    }
}

int TerminalUi::showServiceWindow(const std::string& text) {
    const int id = nextWait_++;
    waits_[id] = text;
    if (program_ != nullptr) draw();
    return id;
}

void TerminalUi::closeServiceWindow(int window) {
    waits_.erase(window);
    if (program_ != nullptr) draw();
}

void TerminalUi::pumpOne(int waitMs) {
    start();
    timeout(waitMs);
    wint_t key = 0;
    // The main window takes no input meanwhile: a key is taken and dropped,
    // a new size is drawn.
    if (get_wch(&key) == KEY_CODE_YES && key == KEY_RESIZE && program_ != nullptr) draw();
    timeout(-1);
}

std::optional<std::string> TerminalUi::pickFolder(const std::string& start) {
    return browse(start, "\r\nPlease select a folder to use:", true, "");
}

std::optional<std::string> TerminalUi::pickFile(const std::string& start,
                                                const std::string& extension) {
    return browse(start, "File selection...", false, extension);
}

std::optional<std::string> TerminalUi::browse(const std::string& startPath,
                                              const std::string& title, bool folders,
                                              const std::string& extension) {
    start();
    auto isDirectory = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    std::string dir = startPath;
    while (!dir.empty() && !isDirectory(dir)) {
        const std::size_t slash = dir.rfind('/');
        dir = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
    }
    if (dir.empty()) dir = "/";
    const std::string suffix = extension == "*" ? "" : "." + extension;
    int cursor = 0;
    int offset = 0;
    for (;;) {
        // The entries: "..", the folders, and the matching files.
        std::vector<std::pair<std::string, bool>> rows;
        if (folders) rows.push_back({"[ Use this folder ]", true});
        if (dir != "/") rows.push_back({"..", true});
        std::vector<std::pair<std::string, bool>> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                const std::string path = (dir == "/" ? "" : dir) + "/" + name;
                const bool sub = isDirectory(path);
                if (!sub && (folders || (name.size() < suffix.size() ||
                                         name.compare(name.size() - suffix.size(), suffix.size(),
                                                      suffix) != 0)))
                    continue;
                names.push_back({name, sub});
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        rows.insert(rows.end(), names.begin(), names.end());
        cursor = std::clamp(cursor, 0, static_cast<int>(rows.size()) - 1);
        if (program_ != nullptr) draw();
        const int width = std::min(COLS - 2, 70);
        const int height = LINES - 4;
        const int top = 2;
        const int left = (COLS - width) / 2;
        std::string shownTitle = title;
        shownTitle.erase(0, shownTitle.find_first_not_of("\r\n"));
        frame(top, left, height, width, shownTitle);
        put(top + 1, left + 2, tail(dir, width - 4), width - 4, A_BOLD);
        const int listRows = height - 3;
        if (cursor < offset) offset = cursor;
        if (cursor >= offset + listRows) offset = cursor - listRows + 1;
        for (int r = 0; r < listRows && offset + r < static_cast<int>(rows.size()); ++r) {
            const auto& [name, sub] = rows[static_cast<std::size_t>(offset + r)];
            put(top + 2 + r, left + 2, name + (sub && name[0] != '[' && name != ".." ? "/" : ""),
                width - 4, offset + r == cursor ? A_REVERSE : A_NORMAL);
        }
        refresh();
        wint_t key = 0;
        timeout(-1);
        const int status = get_wch(&key);
        if (status == OK && key == kEscape) return std::nullopt;
        if (status == KEY_CODE_YES && key == KEY_UP) cursor = std::max(0, cursor - 1);
        if (status == KEY_CODE_YES && key == KEY_DOWN) ++cursor;
        if (!isPress(status, key) || rows.empty()) continue;
        const auto& [name, sub] = rows[static_cast<std::size_t>(cursor)];
        if (name[0] == '[') return dir;
        if (name == "..") {
            const std::size_t slash = dir.rfind('/');
            dir = slash == 0 ? "/" : dir.substr(0, slash);
            cursor = 0;
            continue;
        }
        const std::string path = (dir == "/" ? "" : dir) + "/" + name;
        if (sub) {
            dir = path;
            cursor = 0;
            continue;
        }
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) return path;
    }
}

}  // namespace kvconfig

// The frame of every normal page: the two logos with their image maps, the
// navigation menu with its sub-entries, two groups of tool widgets and the
// page content; and the simpler frame of the login page. Menu titles are
// plain texts, written escaped.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

class logo : public content {
  public:
    struct MenuEntry {
        std::string title;
        pagepath target;
        int32_t number = 0;
        char accessKey = 0;  // 0 = none
        std::list<MenuEntry> children;
        int32_t selectedChild = -1;

        MenuEntry& addSubEntry(const std::string& title, const pagepath& target, int32_t number,
                               char accessKey);
        MenuEntry& setSelected(int32_t number);
    };

    logo(std::string productLink, std::string makerLink)
        : productLink_(std::move(productLink)), makerLink_(std::move(makerLink)) {}

    MenuEntry& addMenuEntry(const std::string& title, const pagepath& target, int32_t number,
                            char accessKey);
    logo* setSelected(int32_t number);
    logo* setFrame(bool flag);
    logo* add(content* widget);
    logo* addMenuItem(content* widget, bool upper);

    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    void renderNormal(std::ostream& out, RenderState& state, const Style& style);
    void renderPda(std::ostream& out, RenderState& state, const Style& style);
    void writeToolTable(std::ostream& out, RenderState& state, const Style& style,
                        const std::vector<content*>& tools);
    void renderContent(std::ostream& out, RenderState& state, const Style& style);

    std::list<MenuEntry> menu_;
    int32_t selected_ = -1;
    std::string productLink_;
    std::string makerLink_;
    bool frame_ = true;
    std::vector<content*> content_;
    std::vector<content*> lowerTools_;
    std::vector<content*> upperTools_;
};

// The page header of the request, made by the main view.
extern logo* theLogo;

class loginlogo : public content {
  public:
    explicit loginlogo(content* child) : child_(child) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
};

}  // namespace cgi

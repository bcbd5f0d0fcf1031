// A browser for the served tests that drive index.cgi behind lighttpd: a
// cookie jar of its own and curl following the pages' redirects, the forms
// read from the pages as served and posted with what a browser sends.
#pragma once

#include <gtest/gtest.h>

#include <istream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/cgi/markup_text.h"
#include "tests/cgi/program_run.h"
#include "tests/support/served_stack.h"

namespace servedbrowser {

// A form as the page serves it, and whether it posts its fields as
// multipart data.
struct Form : servedstack::PostedForm {
    bool multipart = false;
};

// The form around the first place of the text in the page.
inline Form formAt(const std::string& html, const std::string& text) {
    Form form;
    static_cast<servedstack::PostedForm&>(form) = servedstack::formAround(html, text);
    const std::size_t named = html.find(text);
    const std::size_t start =
        named == std::string::npos ? std::string::npos : html.rfind("<form ", named);
    if (start != std::string::npos) {
        form.multipart =
            cgitest::has(html.substr(start, html.find('>', start) - start), "multipart/form-data");
    }
    return form;
}

// The values of the check boxes or radio buttons of that name, in page
// order.
inline std::vector<std::string> choices(const std::string& html, const std::string& name) {
    std::vector<std::string> out;
    static const std::regex input("<input\\b[^>]*>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), input);
         it != std::sregex_iterator(); ++it) {
        const std::string tag = it->str();
        if (servedstack::attribute(tag, "name") == name) {
            out.push_back(servedstack::attribute(tag, "value"));
        }
    }
    return out;
}

// The page's text with its markup dropped and blanks folded, for messages.
inline std::string textOf(const std::string& html) {
    std::string out = std::regex_replace(html, std::regex("<[^>]*>"), " ");
    return std::regex_replace(out, std::regex("\\s+"), " ");
}

// The target of the first link of the page whose target matches the
// pattern, unescaped; "" when none.
inline std::string linkTo(const std::string& page, const std::string& pattern) {
    std::smatch m;
    const std::regex link("href=\"(index\\.cgi\\?path=" + pattern + ")\"");
    return std::regex_search(page, m, link) ? servedstack::unescape(m[1]) : "";
}

// The status of the last answer of curl's output (redirects followed).
inline std::string lastStatus(const std::string& out) {
    static const std::regex statusLine{"(?:^|\r\n)HTTP/[0-9.]+ ([0-9]{3})"};
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), statusLine);
         it != std::sregex_iterator(); ++it)
        last = (*it)[1];
    return last;
}

class Browser {
  public:
    Browser(const servedstack::Lighttpd& web, const std::string& name)
        : web_(web), jar_(web.dir + "/" + name + ".jar") {}

    std::string get(const std::string& target) const { return run({web_.url(target)}); }

    // The form posted to its action as its encoding says, with the image
    // button pressed when one is named, as a browser sends a click on it.
    std::string submit(const Form& form, const std::string& button = "") const {
        std::vector<std::pair<std::string, std::string>> fields = form.fields;
        if (!button.empty()) {
            fields.emplace_back(button + ".x", "8");
            fields.emplace_back(button + ".y", "8");
        }
        std::vector<std::string> args;
        for (const auto& [name, value] : fields) {
            args.push_back(form.multipart ? "--form-string" : "--data-urlencode");
            args.push_back(name + "=" + value);
        }
        args.push_back(web_.url(form.action));
        return run(args);
    }

    // The form posted as multipart data, the file field carrying the file.
    std::string upload(const servedstack::PostedForm& form, const std::string& fileField,
                       const std::string& file) const {
        std::vector<std::string> args;
        for (const auto& [name, value] : form.fields) {
            args.push_back("--form-string");
            args.push_back(name + "=" + value);
        }
        args.push_back("--form");
        args.push_back(fileField + "=@" + file + ";type=image/png");
        args.push_back(web_.url(form.action));
        return run(args);
    }

    // The session cookie's value in the jar, "" when the jar holds none.
    std::string sessionId() const {
        std::istringstream lines(servedstack::readFile(jar_));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> cells;
            std::istringstream split(line);
            for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
            if (cells.size() == 7 && cells[5] == "KelvunSession" + web_.server) return cells[6];
        }
        return "";
    }

    // Logs in through the login form that the browser is served.
    void logIn(const std::string& user, const std::string& password,
               const std::string& domain) const {
        const std::string page = get("index.cgi?path=1.1");
        Form form = formAt(page, "name=\"USERNAME\"");
        ASSERT_FALSE(form.action.empty()) << "no login form: " << textOf(page);
        form.value("USERNAME") = user;
        form.value("PASSWD") = password;
        form.value("TLD") = domain;
        const std::string answer = submit(form);
        ASSERT_FALSE(sessionId().empty()) << textOf(answer);
    }

    // curl's output for the words; every page answers 200 once its
    // redirects are followed: an error page of the interface does too, a
    // failing program not.
    std::string run(std::vector<std::string> args) const {
        args.insert(args.begin(),
                    {servedstack::kCurl, "--silent", "--show-error", "--max-time", "120",
                     "--include", "--location", "--cookie-jar", jar_, "--cookie", jar_});
        const auto result = cgitest::runProgram(args, {"PATH=/usr/bin:/bin"}, "", 150);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(lastStatus(result.out), "200") << args.back() << "\n" << result.out;
        return result.out;
    }

  private:
    const servedstack::Lighttpd& web_;
    const std::string jar_;
};

}  // namespace servedbrowser

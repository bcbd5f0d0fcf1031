// What the editor tests share: objects and class layouts built in code, the
// session of a memory peer as the request's session, and a post made of the
// hidden pass of a written form, as a browser would send it back.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/field_layout.h"
#include "cgi/metainfo.h"
#include "cgi/request.h"
#include "cgi/result_object.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/content.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tql/value_codec.h"

namespace edtest {

// With no value argument the message holds just a name and a type word, enough for tests where the
// type alone decides, as in the choice of a handler.
inline protocol::Property prop(const std::string& name, uint32_t type) {
    protocol::Property p;
    tql::encode(p, name, type);
    return p;
}
// The type word may carry flag bits above the base type, for example 6 | 0x80000000u, and the C++
// type of the value must fit the base: the tests pass a std::string for 6, a bool for 1 and a list
// of strings for 11.
template <class T>
protocol::Property prop(const std::string& name, uint32_t type, const T& value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// Builds the object through its protocol message, so that a test sees it as if it had been read
// from a reply. The properties are copied and the result has no children; a test adds those
// through mutable_children(). Flag 2 makes a template, whose id is then the parent of the object
// to be created.
inline std::unique_ptr<tqlquery::Object> object(const std::string& className,
                                                const std::string& id, const std::string& version,
                                                const std::vector<protocol::Property>& properties,
                                                uint32_t flags = 0) {
    protocol::Object m;
    m.className = className;
    m.id = id;
    m.version = version;
    m.flags = flags;
    for (const auto& p : properties) m.properties.emplace_back(std::make_unique<protocol::Property>(p));
    return std::make_unique<tqlquery::Object>(m);
}

// An empty handler leaves the choice to the property's type; a name asks for that handler first.
inline metainfo::PropertyLayout entry(const std::string& name, const std::string& label,
                                      const std::string& handler = "") {
    metainfo::PropertyLayout e;
    e.name = name;
    e.label = label;
    e.handler = handler;
    return e;
}

// The class name doubles as the label, so a title that reads "EdThing" fits both. The groups come
// by value and are moved into the layout.
inline metainfo::ClassLayout layout(const std::string& className,
                                    std::vector<metainfo::GroupLayout> groups) {
    metainfo::ClassLayout l;
    l.className = className;
    l.label = className;
    for (auto& g : groups) l.groups.push_back(std::move(g));
    return l;
}

// The order of the entries matters: the written form numbers its fields by it, so the second entry
// of a single group becomes "1val", "1valattr" and so on.
inline metainfo::GroupLayout group(const std::string& label,
                                   std::vector<metainfo::PropertyLayout> entries,
                                   int32_t experience = 0) {
    metainfo::GroupLayout g;
    g.label = label;
    g.requiredExperience = experience;
    for (auto& e : entries) g.properties.push_back(std::move(e));
    return g;
}

// Renders one pass of the widget: the body pass gives the visible markup, the hidden pass the
// inputs that a browser would post back. The style is preset before cgi::style() is read, so the
// result does not hang on what an earlier test chose.
inline std::string renderPass(cgi::content* widget, int32_t pass) {
    cgi::presetStyle(cgi::kNormalStyle);
    std::ostringstream out;
    cgi::RenderState state{pass, 0, false, 0};
    widget->render(out, state, cgi::style());
    return out.str();
}

inline std::string unescape(std::string text) {
    // The ampersand must come last. "&amp;lt;" stands for the text "&lt;"; were "&amp;" replaced
    // first, the later "&lt;" step would turn it into "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, std::strlen(from), to);
            // Steps over the replacement so that it is not read again: "&amp;amp;" becomes "&amp;"
            // and stays so, where a search from the same place would shrink it to "&".
            at += std::strlen(to);
        }
    }
    return text;
}

// The name/value pairs of the hidden inputs in the markup, in order.
inline std::vector<std::pair<std::string, std::string>> hiddenInputs(const std::string& html) {
    std::vector<std::pair<std::string, std::string>> out;
    // The type attribute is not looked at, so the caller has to pass markup of the hidden pass. A
    // tag ends at the first ">", which means that a ">" within a value has to be escaped.
    static const std::regex input("<input ([^>]*)>");
    static const std::regex nameRe("name=\"([^\"]*)\"");
    static const std::regex valueRe("value=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), input);
         it != std::sregex_iterator(); ++it) {
        // A named copy, because the matches below hold iterators into this string and must not
        // outlive it.
        const std::string attributes = (*it)[1];
        std::smatch name;
        std::smatch value;
        // A browser does not submit an input without a name, so it is left out here too.
        if (!std::regex_search(attributes, name, nameRe)) continue;
        const bool hasValue = std::regex_search(attributes, value, valueRe);
        out.emplace_back(unescape(name[1]), hasValue ? unescape(value[1]) : "");
    }
    return out;
}

// Replaces the posted form with the fields.
inline void post(const std::vector<std::pair<std::string, std::string>>& fields) {
    // The form is shared by the whole process, so it is emptied first; otherwise fields from an
    // earlier case would mix with the new ones.
    cgi::FormFields& form = cgi::formFields();
    form.clear();
    for (const auto& [name, value] : fields) form.emplace(name, value);
}

// The post a browser sends for the rows as written: every field's hidden
// pass, plus what the test changes.
inline std::vector<std::pair<std::string, std::string>> postOf(const FieldRows& rows,
                                                               const FieldRows& hidden) {
    // The pairs of the visible rows come before those of the hidden ones. A caller may pass empty
    // rows to see just what the hidden widgets post.
    auto* all = new cgi::joined;
    collect_row_widgets(*all, rows);
    collect_row_widgets(*all, hidden);
    return hiddenInputs(renderPass(all, cgi::kHiddenPass));
}

// Changes the first field of that name, or appends a new one when there is none, so a test can
// also post a field that the form did not write.
inline void set(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name,
                const std::string& value) {
    for (auto& [n, v] : fields) {
        if (n == name) {
            v = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

// Removes all fields of the name, which is how a browser treats an unticked box: it sends nothing
// rather than a false value.
inline void drop(std::vector<std::pair<std::string, std::string>>& fields,
                 const std::string& name) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
}

// A memory peer whose session is the request's, with writes granted.
class Peer : public test::MemoryPeer {
  public:
    // The base class is built first, so its session exists by now. Keep one Peer alive at a time,
    // since a later one replaces the request's session and the end of either clears it.
    Peer() {
        cgi::setRequestSession(session.get());
        comquery::grantWrites(true);
        cgi::presetStyle(cgi::kNormalStyle);
    }
    // Runs before the base class is destroyed, so the request does not keep a pointer to a session
    // that is gone.
    ~Peer() { cgi::setRequestSession(nullptr); }

    // The requests of one type sent since the last call.
    template <class T>
    std::vector<std::unique_ptr<protocol::BerValue>> drain(std::vector<const T*>& out) {
        // The pointers put in out point into these messages, so the caller must keep the returned
        // vector for as long as it reads them. Messages of other types are taken from the peer as
        // well, though they do not appear in out.
        auto messages = sent();
        for (const auto& message : messages) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            if (const auto* body = dynamic_cast<const T*>(request->req.get())) out.push_back(body);
        }
        return messages;
    }
    // The serial is the number of the request within the session, counted from 0. The tests queue
    // the answer before the call that sends the request, since that call waits for its reply.
    void answerUpdate(int32_t serial, const std::string& version) {
        auto* a = new protocol::UpdateResp;
        a->newVersion = version;
        answer(serial, a);
    }
    void answerCreate(int32_t serial, const std::string& id) {
        auto* a = new protocol::CreateResp;
        a->newId = id;
        a->newVersion = "1";
        answer(serial, a);
    }
    // With no texts the reader has just the code to go by, and the message shown is then
    // tql::errorText(code).
    void answerError(int32_t serial, int32_t code, std::vector<std::string> texts) {
        auto* a = new protocol::ErrorResp;
        a->code = code;
        for (auto& t : texts) a->messages.push_back(t);
        answer(serial, a);
    }
    void answerSelect(int32_t serial, std::vector<std::unique_ptr<tqlquery::Object>> roots) {
        auto* a = new protocol::SelectResp;
        // Turns the objects back into messages, the reverse of what object() does.
        for (auto& r : roots) a->objects.emplace_back(r->toMessage());
        answer(serial, a);
    }
};

}  // namespace edtest

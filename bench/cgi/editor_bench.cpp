// A posted edit form of 60 properties turned into one update, beside the
// plain parse of the same body and the same update built directly, in the
// same run.
//
//   PostedFormToUpdate  the URL-encoded body parsed, the 60 properties read
//                       back through their handlers (the attr checks
//                       included) and the CgiUpdate encoded, beside
//   ParseAndEncode      the same body parsed and an Update of the same 60
//                       properties built and encoded directly
//                                                    target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/editor/field_layout.h"
#include "cgi/editor/requests.h"
#include "cgi/pagepath.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "common/form_text.h"
#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace {

// Builds one object of text properties with a matching layout, renders it as hidden inputs and
// turns those into a posted body, then times two ways from that body to an encoded update. form()
// does the preparation once, and both benchmarks call it ahead of their loops, so it is not timed.
// The first way goes through process_validate and the shared form fields; the second looks values
// up by field name in a map of its own.
constexpr int kProperties = 60;

std::string propertyName(int i) { return "p" + std::to_string(i); }

// The three parts belong together: the body holds the values of this object, with its fields laid
// out by this layout.
struct Form {
    std::unique_ptr<tqlquery::Object> object;
    metainfo::ClassLayout layout;
    std::string body;
};

// Percent-encodes whatever isalnum rejects, so a space becomes %20 and not a plus sign. The loop
// variable is unsigned because isalnum must not get a negative value and because the shift below
// has to give an index from 0 to 15.
std::string urlEncodeField(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F, which gives hex[2] and hex[15], so %2F.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The object, its layout and the body a browser posts for its written form.
const Form& form() {
    static const Form made = [] {
        Form f;
        protocol::Object m;
        m.className = "BenchThing";
        m.id = "1.5";
        m.version = "3";
        metainfo::GroupLayout group;
        group.label = "Main";
        // Object and layout get the same names in the same order. ParseAndEncode depends on that
        // order, as it takes the field numbered i to be the value of property i.
        for (int i = 0; i < kProperties; ++i) {
            auto p = std::make_unique<protocol::Property>();
            tql::encode(*p, propertyName(i), 6, "value of property " + std::to_string(i));
            m.properties.push_back(std::move(p));
            metainfo::PropertyLayout entry;
            entry.name = propertyName(i);
            entry.label = "Property " + std::to_string(i);
            group.properties.push_back(entry);
        }
        f.layout.className = "BenchThing";
        f.layout.label = "Bench thing";
        f.layout.groups.push_back(group);
        f.object = std::make_unique<tqlquery::Object>(m);
        // Set ahead of the rendering below, which asks for cgi::style().
        cgi::presetStyle(cgi::kNormalStyle);
        FieldRows rows;
        generic_object_fields(rows, rows, cgi::pagepath(), {f.object.get()}, false, "", &f.layout,
                              nullptr);
        auto* all = new cgi::joined;
        collect_row_widgets(*all, rows);
        std::ostringstream hidden;
        cgi::RenderState state{cgi::kHiddenPass, 0, false, 0};
        all->render(hidden, state, cgi::style());
        // Every hidden input of the form, as name=value pairs.
        const std::string html = hidden.str();
        for (std::size_t at = html.find("<input "); at != std::string::npos;
             at = html.find("<input ", at + 1)) {
            // The tag is cut at the first '>', so attribute values must not contain a bare one.
            const std::size_t end = html.find('>', at);
            const std::string tag = html.substr(at, end - at);
            // Returns the text between the quotes as it stands in the HTML, or an empty string if
            // the attribute is absent. For name="0val" the start is moved by 4 + 2 characters,
            // past the name, the equals sign and the opening quote, to the 0.
            auto attribute = [&](const std::string& key) {
                const std::size_t start = tag.find(key + "=\"");
                if (start == std::string::npos) return std::string();
                const std::size_t from = start + key.size() + 2;
                return tag.substr(from, tag.find('"', from) - from);
            };
            if (!f.body.empty()) f.body += '&';
            f.body += urlEncodeField(attribute("name")) + "=" + urlEncodeField(attribute("value"));
        }
        f.body += "&submitted=yes";
        return f;
    }();
    return made;
}

void PostedFormToUpdate(benchmark::State& state) {
    const Form& f = form();
    for (auto _ : state) {
        // process_validate is handed no field map, so the body has to be parsed into the shared
        // one. It is cleared first so that a round does not start with the fields of the round
        // before.
        cgi::FormFields& fields = cgi::formFields();
        fields.clear();
        cgi::parseUrlEncodedBody(f.body, fields);
        MessageList errors;
        MessageList warnings;
        PostedProperties properties;
        process_validate(errors, warnings, cgi::pagepath(), {f.object.get()}, "", properties,
                         defaultValidator(), &f.layout);
        // The posted values equal those of the object, yet all 60 are expected back, so a shorter
        // list means the round did less work than the baseline. SkipWithError does not leave the
        // loop body; the update below is still built and released.
        if (properties.size() != kProperties || !errors.empty()) state.SkipWithError("bad post");
        MessageList texts;
        auto* update = new CgiUpdate(f.object->id(), f.object->version(), properties, &texts);
        auto encoded = update->encode();
        benchmark::DoNotOptimize(encoded);
        update->release();
    }
}
BENCHMARK(PostedFormToUpdate);

// Uses neither the layout nor the handlers: names come from propertyName and values straight from
// the parsed map, encoded with the same type argument 6 as in form().
void ParseAndEncode(benchmark::State& state) {
    const Form& f = form();
    for (auto _ : state) {
        cgi::FormFields fields;
        cgi::parseUrlEncodedBody(f.body, fields);
        tqlquery::PropertyList properties;
        properties.reserve(kProperties);
        for (int i = 0; i < kProperties; ++i) {
            // Field names are the index followed by "val", such as 0val for p0. A missing field is
            // encoded as an empty text, so the update keeps its 60 properties.
            const auto it = fields.find(std::to_string(i) + "val");
            protocol::Property& p = properties.emplace_back();
            tql::encode(p, propertyName(i), 6, it == fields.end() ? std::string() : it->second);
        }
        auto* update = new tqlquery::Update(f.object->id(), f.object->version(), properties);
        auto encoded = update->encode();
        benchmark::DoNotOptimize(encoded);
        update->release();
    }
}
BENCHMARK(ParseAndEncode);

}  // namespace

BENCHMARK_MAIN();

// The rows of 500 fields, 250 numbers with a unit and 250 times of day,
// built by their handlers and written, beside the same markup appended by
// a hand-written loop with the same formatting calls, in the same run.
//
//   HandlerRows    createFields of the Number and TimeOfDay handlers for
//                  every field, the rows laid out and written, beside
//   HandWritten    a loop that formats each value (unit choices and number
//                  text, time-of-day text) and appends the same inputs,
//                  selects and hidden fields    target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/editor/field_layout.h"
#include "cgi/editor/handlers_number.h"
#include "cgi/editor/handlers_time.h"
#include "cgi/style.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace {

constexpr int kFields = 500;

struct Fields {
    std::vector<std::unique_ptr<tqlquery::Object>> objects;
    std::vector<working_objs_t> working;
    metainfo::PropertyLayout number;
    metainfo::PropertyLayout time;
    units::Unit ms{std::string("ms")};
    units::Unit s{std::string("s")};
};

const Fields& fields() {
    static Fields made = [] {
        Fields f;
        f.number.name = "value";
        f.number.label = "Value";
        f.time.name = "at";
        f.time.label = "At";
        for (int i = 0; i < kFields; ++i) {
            protocol::Object m;
            m.className = "BenchThing";
            m.id = "1." + std::to_string(i);
            m.version = "1";
            auto p = std::make_unique<protocol::Property>();
            if (i % 2 == 0) {
                tql::encode(*p, "value", 2, static_cast<uint32_t>(i * 37));
            } else {
                tql::encode(*p, "at", 5, static_cast<int64_t>(i * 61));
            }
            m.properties.push_back(std::move(p));
            f.objects.push_back(std::make_unique<tqlquery::Object>(m));
            working_objs_t w;
            working_obj_t each;
            each.object = f.objects.back()->clone();
            w.objects.push_back(std::move(each));
            f.working.push_back(std::move(w));
        }
        return f;
    }();
    return made;
}

void HandlerRows(benchmark::State& state) {
    const Fields& f = fields();
    cgi::presetStyle(cgi::kNormalStyle);
    PropertyHandler* number = PropertyHandler::findByName("Number");
    PropertyHandler* time = PropertyHandler::findByName("TimeOfDay");
    for (auto _ : state) {
        FieldRows rows;
        FieldRows hidden;
        for (int i = 0; i < kFields; ++i) {
            FieldContext field;
            field.name = std::to_string(i) + "val";
            field.unit = f.ms;
            field.displayUnit = f.s;
            field.labelWidget = new cgi::textfield(i % 2 == 0 ? "Value" : "At");
            if (i % 2 == 0) {
                number->createFields(rows, hidden, f.working[i], field, f.number, false);
            } else {
                time->createFields(rows, hidden, f.working[i], field, f.time, false);
            }
        }
        auto* table = new cgi::tabular(false, "");
        layout_field_rows(*table, rows, false);
        auto* all = new cgi::joined;
        collect_row_widgets(*all, hidden);
        std::ostringstream out;
        cgi::RenderState body{cgi::kBodyPass, 0, true, 0};
        table->render(out, body, cgi::style());
        cgi::RenderState hiddenPass{cgi::kHiddenPass, 0, true, 0};
        all->render(out, hiddenPass, cgi::style());
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(HandlerRows);

void HandWritten(benchmark::State& state) {
    const Fields& f = fields();
    for (auto _ : state) {
        std::string out;
        std::string hidden;
        out += "<table border=\"0\" cellspacing=\"4\" cellpadding=\"0\">";
        for (int i = 0; i < kFields; ++i) {
            const std::string n = std::to_string(i) + "val";
            out += "<tr><td colspan=\"2\"><nobr>";
            out += i % 2 == 0 ? "Value" : "At";
            out += "</nobr></td><td>";
            if (i % 2 == 0) {
                const double v = f.objects[i]->get_unsigned("value");
                std::list<UnitChoice> choices;
                std::string text;
                NumberHandlerBase::unitChoices(choices, text, f.ms, f.s, v);
                out += "<nobr><input type=\"text\" value=\"" + text + "\" name=\"" + n +
                       "\" ncvalue=\"" + text + "\"><select name=\"" + n + "unit\">";
                for (const UnitChoice& c : choices) {
                    out += "<option value=\"" + units::Unit::toHex(c.unit) + "\"" +
                           (c.selected ? " selected" : "") + ">" + c.unit.label() + "</option>";
                }
                out += "</select></nobr>";
                hidden += "<input type=\"hidden\" value=\"" + units::Unit::toHex(f.ms) +
                          "\" name=\"" + n + "orig\"><input type=\"hidden\" value=\"off\" name=\"" +
                          n + "binary\"><input type=\"hidden\" value=\"on\" name=\"" + n +
                          "on\"><input type=\"hidden\" value=\"value\" name=\"" + n +
                          "attr\"><input type=\"hidden\" value=\"2\" name=\"" + n +
                          "type\"><input type=\"hidden\" value=\"uint\" name=\"" + n + "type_str\">";
            } else {
                const std::string text = timeOfDayToText(f.objects[i]->get_time("at"));
                out += "<input type=\"text\" value=\"" + text + "\" name=\"" + n + "\" ncvalue=\"" +
                       text + "\">";
                hidden += "<input type=\"hidden\" value=\"at:5\" name=\"" + n +
                          "attr\"><input type=\"hidden\" value=\"on\" name=\"" + n + "on\">";
            }
            hidden += "<input type=\"hidden\" value=\"on\" name=\"" + n + "ovr\">";
            out += "</td></tr>";
        }
        out += "</table>";
        out += hidden;
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(HandWritten);

}  // namespace

BENCHMARK_MAIN();

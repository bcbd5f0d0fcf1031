// The widget toolkit beside a hand-written writer of the same bytes, in the
// same run.
//
//   WidgetPage   a page whose table holds 1000 rows of three escaped texts,
//                written by cgi::page (head and body pass) into a memory
//                stream, beside
//   HandPage     a loop that appends the same markup with the same
//                kvml::escapeHtml calls into the same kind of stream
//                                                  target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/style.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "render/kvml/kvml.h"

namespace {

constexpr int kRows = 1000;

std::string cellText(int row, int column) {
    return "Node <" + std::to_string(row) + "> & \"check\" " + std::to_string(column);
}

cgi::page& widgetPage() {
    static cgi::page* page = [] {
        cgi::presetStyle(cgi::kNormalStyle);
        auto* p = new cgi::page;
        p->setRefresh(-1, "");
        auto* table = new cgi::tabular(false, "100%");
        for (int row = 0; row < kRows; ++row) {
            table->newLine();
            for (int column = 0; column < 3; ++column) table->addText(cellText(row, column));
        }
        p->add(table);
        return p;
    }();
    return *page;
}

// The frame around the table, constant text either way.
const std::string& framePart(bool head) {
    static const std::pair<std::string, std::string> parts = [] {
        cgi::page empty;
        empty.setRefresh(-1, "");
        std::ostringstream out;
        empty.writeFrame(out, cgi::pagepath(), false);
        const std::string frame = out.str();
        const std::string body = "<body onload=\"Behaviour.apply();\"  class=\"ui\" >\n";
        const std::size_t split = frame.find(body) + body.size();
        return std::make_pair(frame.substr(0, split), frame.substr(split));
    }();
    return head ? parts.first : parts.second;
}

void handPage(std::ostream& out) {
    out << framePart(true);
    out << "<table border=\"0\" width=\"100%\"  cellspacing=\"4\" cellpadding=\"0\">\n";
    for (int row = 0; row < kRows; ++row) {
        out << "  <tr>\n";
        for (int column = 0; column < 3; ++column) {
            out << "    <td>\n      " << kvml::escapeHtml(cellText(row, column)) << "\n    </td>\n";
        }
        out << "  </tr>\n";
    }
    out << "</table>\n" << framePart(false);
}

void checkSameBytes() {
    static const bool checked = [] {
        std::ostringstream widgets;
        widgetPage().writeFrame(widgets, cgi::pagepath(), false);
        std::ostringstream hand;
        handPage(hand);
        if (widgets.str() != hand.str()) {
            std::fprintf(stderr, "the two pages differ\n");
            std::abort();
        }
        return true;
    }();
    (void)checked;
}

void BM_WidgetPage(benchmark::State& state) {
    checkSameBytes();
    cgi::page& page = widgetPage();
    for (auto _ : state) {
        std::ostringstream out;
        page.writeFrame(out, cgi::pagepath(), false);
        benchmark::DoNotOptimize(out);
    }
}

void BM_HandPage(benchmark::State& state) {
    checkSameBytes();
    for (auto _ : state) {
        std::ostringstream out;
        handPage(out);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

BENCHMARK(BM_WidgetPage);
BENCHMARK(BM_HandPage);
BENCHMARK_MAIN();

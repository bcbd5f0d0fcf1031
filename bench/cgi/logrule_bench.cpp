// The log-rule parser on a large rule text beside the compiling of its
// expressions alone, in the same run:
//
//   ParseRules      a text of 5000 rules (conditions of one to three
//                   expressions, every action, comments between them)
//                   parsed into rule items, beside
//   CompileAlone    regcomp and regfree of the same expressions
//                                                  target <= 1.5 x baseline
#include <benchmark/benchmark.h>
#include <regex.h>

#include <string>
#include <vector>

#include "cgi/logrules/log_rule_parser.h"

namespace {

constexpr int kRules = 5000;

struct Fixture {
    std::string text;
    std::vector<std::string> expressions;

    Fixture() {
        const char* actions[] = {"ok;", "warn log;", "alert quiet;", "moveto 'Popup';",
                                 "copyto 'Audit''s';"};
        for (int i = 0; i < kRules; ++i) {
            const std::string n = std::to_string(i);
            std::vector<std::string> parts = {"^Source" + n + ":[^:]*(error|fail)"};
            if (i % 3 != 0) parts.push_back("code [0-9]{2,4} at " + n);
            if (i % 5 == 0) parts.push_back("it's [a-z]+ again");
            std::string condition;
            for (std::size_t k = 0; k < parts.size(); ++k) {
                if (k == 1) condition += i % 2 ? " and not " : " or ";
                if (k == 2) condition += " and (";
                condition += logrules::quoted(parts[k]);
                if (k == 2) condition += ")";
                expressions.push_back(parts[k]);
            }
            if (i % 10 == 0) text += "# group " + n + "\r\n";
            text += condition + ": " + actions[i % 5] + "\r\n";
        }
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void ParseRules(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<LogRuleItem> rules;
    std::vector<LogRuleError> errors;
    for (auto _ : state) {
        if (!LogRuleParser::parse(f.text, rules, errors)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(rules.data());
    }
    state.counters["items"] = static_cast<double>(rules.size());
}
BENCHMARK(ParseRules)->Unit(benchmark::kMillisecond);

void CompileAlone(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        for (const std::string& e : f.expressions) {
            regex_t compiled;
            if (regcomp(&compiled, e.c_str(), REG_EXTENDED) != 0) state.SkipWithError("regcomp");
            regfree(&compiled);
        }
    }
}
BENCHMARK(CompileAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

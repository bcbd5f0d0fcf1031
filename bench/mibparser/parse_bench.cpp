// Scanning and parsing a generated module of 20000 OBJECT-TYPE definitions
// (about 5 MB) beside a plain byte scan of the same buffer for "::=", in the
// same run. Target: the parse within 25 times the byte scan's time.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "kvtools/mibparser/mib_grammar.h"

namespace {

// The text is built on the first call and kept for the life of the process, so both benchmarks
// read the same buffer. They call this ahead of their timed loops, which keeps the generation out
// of the measured time.
const std::string& module() {
    static const std::string text = [] {
        std::string t =
            "BENCH-MIB DEFINITIONS ::= BEGIN\n"
            "IMPORTS OBJECT-TYPE, Integer32, Counter32 FROM SNMPv2-SMI;\n"
            "benchRoot OBJECT IDENTIFIER ::= { iso org(3) dod(6) 1 4 1 99999 }\n";
        // The number goes into the name, the description and the last arc, so no two definitions
        // collide: object 7 is benchObject7 at { benchRoot 7 }. The object count checked in
        // BM_ParseModule must change with this bound.
        for (int i = 0; i < 20000; ++i) {
            const std::string n = std::to_string(i);
            t += "benchObject" + n +
                 " OBJECT-TYPE\n"
                 "    SYNTAX      INTEGER { up(1), down(2), testing(3) }\n"
                 "    UNITS       \"seconds\"\n"
                 "    MAX-ACCESS  read-only\n"
                 "    STATUS      current\n"
                 "    DESCRIPTION \"The state of bench object " +
                 n +
                 ", as the agent last saw it;\n"
                 "                 a second line of description for a realistic size.\"\n"
                 "    -- a comment line between the clauses\n"
                 "    ::= { benchRoot " +
                 n + " }\n\n";
        }
        return t + "END\n";
    }();
    return text;
}

void BM_ParseModule(benchmark::State& state) {
    const std::string& text = module();
    for (auto _ : state) {
        // The error stream, lexer and parser are made anew in each iteration, so every parse
        // starts at the beginning of the text and their construction counts as parse time.
        std::ostringstream errors;
        mibparser::Lexer lexer = mibparser::Lexer::overText(text, "bench.mib", errors);
        std::size_t objects = 0;
        mibparser::Parser parser(
            lexer, [&](mibparser::ModuleTree&& m) { objects += m.objectTypes.size(); });
        // A parse that stopped early would look fast, so both the return value and the number of
        // objects handed to the callback have to be right.
        if (parser.parse() != 0 || objects != 20000) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ByteScanForAssign(benchmark::State& state) {
    const std::string& text = module();
    for (auto _ : state) {
        std::size_t count = 0;
        const char* p = text.data();
        const std::size_t n = text.size();
        // Writing i + 2 < n rather than i < n - 2 keeps p[i + 2] inside the buffer and cannot wrap
        // for a text shorter than two bytes. On this text the count comes to 20002: one per
        // object, one for the module header and one for benchRoot.
        for (std::size_t i = 0; i + 2 < n; ++i)
            if (p[i] == ':' && p[i + 1] == ':' && p[i + 2] == '=') ++count;
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_ParseModule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteScanForAssign)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

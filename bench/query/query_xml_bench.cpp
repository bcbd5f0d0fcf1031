// query.cgi's request reader and translation beside the plain reading of
// the same bytes, in the same run: a 1 MiB request of 10,000 elements (node
// and check elements with quoted attributes inside one domain), parsed
// from an istringstream into the select text; and the same bytes taken
// from an istringstream one get() at a time, counting the brackets.
//
//   ParseAndTranslate   target: <= 4 x ReadOnly
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "cgi/query/query.h"

namespace {

const std::string& requestBody() {
    static const std::string body = [] {
        std::string s = "<domain name=\"Main\">\n";
        const std::string padding(60, 'p');
        for (int i = 0; i < 10000; ++i) {
            if (i % 2 == 0)
                s += "  <node name=\"host" + std::to_string(i) + "\" note=\"" + padding +
                     "\"/>\n";
            else
                s += "  <check name='Disk^C" + std::to_string(i) + "' note='" + padding +
                     "'/>\n";
        }
        s += "</domain>\n";
        while (s.size() < (1u << 20)) s.insert(s.size() - 1, 1, ' ');
        return s;
    }();
    return body;
}

void ParseAndTranslate(benchmark::State& state) {
    const std::string& body = requestBody();
    for (auto _ : state) {
        std::istringstream in(body);
        std::string query = querycgi::parseQuery(in);
        benchmark::DoNotOptimize(query);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(ParseAndTranslate)->Unit(benchmark::kMillisecond);

void ReadOnly(benchmark::State& state) {
    const std::string& body = requestBody();
    for (auto _ : state) {
        std::istringstream in(body);
        std::size_t brackets = 0;
        for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get())
            brackets += c == '<';
        benchmark::DoNotOptimize(brackets);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(ReadOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

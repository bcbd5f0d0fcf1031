// The readers of posted request bodies beside plain baselines over the same
// bytes, in the same run.
//
//   readMultipart        a 1 MiB multipart/form-data body (64 parts of
//                        text lines ending in CR LF), beside a bare
//                        byte-at-a-time istream loop that counts the line
//                        ends of the same bytes      target <= 3 x baseline
//   parseUrlEncodedBody  a URL-encoded body of 10,000 fields into the form
//                        map, beside a plain split on "&" and "=" with
//                        urlDecode of both sides into a vector
//                                                    target <= 2 x baseline
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/mime_reader.h"
#include "cgi/request.h"
#include "common/form_text.h"

namespace {

const std::string& multipartBody() {
    static const std::string body = [] {
        std::string line;
        for (int i = 0; i < 70; ++i) line += static_cast<char>('a' + i % 26);
        line += "\r\n";
        std::string s;
        for (int part = 0; part < 64; ++part) {
            s += "--boundary0123\r\nContent-Disposition: form-data; name=\"field" +
                 std::to_string(part) + "\"\r\nContent-Type: text/plain\r\n\r\n";
            while (s.size() < (static_cast<size_t>(part) + 1) * (1u << 14)) s += line;
        }
        s += "--boundary0123--\r\n";
        return s;
    }();
    return body;
}

void BM_ReadMultipart(benchmark::State& state) {
    const std::string& body = multipartBody();
    for (auto _ : state) {
        std::istringstream in(body);
        auto form = mime::Parser(in).readMultipart("boundary0123", "form-data");
        benchmark::DoNotOptimize(form);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_IstreamLineEnds(benchmark::State& state) {
    const std::string& body = multipartBody();
    for (auto _ : state) {
        std::istringstream in(body);
        size_t lines = 0;
        char c;
        while (in.get(c)) {
            if (c == '\n') ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

const std::string& urlEncodedBody() {
    static const std::string body = [] {
        std::string s;
        for (int i = 0; i < 10000; ++i) {
            if (i != 0) s += '&';
            s += "field" + std::to_string(i % 500) + "=some+value%20" + std::to_string(i) +
                 "%3D%C3%A4";
        }
        return s;
    }();
    return body;
}

void BM_ParseUrlEncodedBody(benchmark::State& state) {
    const std::string& body = urlEncodedBody();
    for (auto _ : state) {
        cgi::FormFields fields;
        cgi::parseUrlEncodedBody(body, fields);
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

void BM_SplitAndDecode(benchmark::State& state) {
    const std::string& body = urlEncodedBody();
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string_view rest = body;
        while (!rest.empty()) {
            const size_t amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            const size_t equals = pair.find('=');
            fields.emplace_back(urlDecode(pair.substr(0, equals)),
                                urlDecode(pair.substr(equals + 1)));
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

BENCHMARK(BM_ReadMultipart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IstreamLineEnds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseUrlEncodedBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitAndDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The export document's reader and writer over a 50 MB document, each
// beside the bare cost of moving the same bytes in the same run: reading
// against read(2) of the file plus a scan for "<" (target: at most 6 times
// its time), writing against fwrite of the same bytes (at most 3 times).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cgi/data_queries.h"
#include "porter/xml_export.h"
#include "porter/xml_import.h"
#include "tql/value_codec.h"

namespace {

constexpr std::size_t kTarget = 50u << 20;

class NullOut : public porter::OutStream {
  public:
    void write(std::string_view text) override { bytes += text.size(); }
    void finish() override {}
    std::size_t bytes = 0;
};

// Writes the document: nodes with a few properties and a continuous series
// of 200 rows each, until kTarget bytes.
template <typename Out>
void writeDocument(Out& out, const std::vector<protocol::DataInterval>& rows,
                   const std::vector<protocol::Property>& properties, std::size_t objects) {
    porter::XMLExport factory(porter::kElementObject);
    factory.setTimestamp(1267448709);
    factory.writeHeader(out);
    auto root = factory.newNode(porter::kElementObject);
    root->setAttribute(porter::kAttrId, "1.2");
    root->setAttribute(porter::kAttrType, "Domain");
    root->writeBegin(out);
    std::vector<const protocol::DataInterval*> ptrs;
    for (const auto& r : rows) ptrs.push_back(&r);
    for (std::size_t n = 0; n < objects; ++n) {
        auto node = factory.newNode(porter::kElementObject);
        node->setAttribute(porter::kAttrId, "1." + std::to_string(n + 10));
        node->setAttribute(porter::kAttrType, "Check");
        node->writeBegin(out);
        for (const auto& p : properties) {
            auto element = factory.newNode(porter::kElementProperty);
            element->setProperty(p);
            element->writeEmpty(out);
        }
        auto series = factory.newNode(porter::kElementObject);
        series->setAttribute(porter::kAttrId, "tsdbIndex");
        series->setAttribute(porter::kAttrType, "Data");
        series->setAttribute(porter::kAttrDatatype, "continuous");
        series->writeBegin(out);
        series->writeRows(out, porter::kContinuous, ptrs);
        series->writeEnd(out);
        node->writeEnd(out);
    }
    root->writeEnd(out);
}

struct Fixture {
    Fixture() {
        rows.resize(200);
        for (int i = 0; i < 200; ++i)
            dataquery::setContinuous(rows[static_cast<std::size_t>(i)], 1267448709 + i * 300,
                                     1267449009 + i * 300, 97.5 + i, 50.25, 0.125, 300,
                                     static_cast<uint32_t>(i));
        protocol::Property p;
        tql::encode(p, "name", 6, std::string("check & \"probe\" of host <a>"));
        properties.push_back(p);
        tql::encode(p, "active", 1, true);
        properties.push_back(p);
        tql::encode(p, "interval", 2, uint32_t{300});
        properties.push_back(p);
        NullOut probe;
        writeDocument(probe, rows, properties, 1);
        objects = kTarget / probe.bytes + 1;
        char templ[] = "/tmp/xmldoc-bench-XXXXXX";
        dir = ::mkdtemp(templ);
        file = dir + "/doc.xml";
        {
            porter::DocumentOutput out(file, false, std::cout);
            writeDocument(out.stream(), rows, properties, objects);
            out.finish();
        }
        size = std::filesystem::file_size(file);
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    std::vector<protocol::DataInterval> rows;
    std::vector<protocol::Property> properties;
    std::size_t objects = 0;
    std::string dir, file, bytes;
    std::size_t size = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        const int fd = ::open(f.file.c_str(), O_RDONLY);
        std::size_t tags = 0;
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            const char* p = buffer.data();
            const char* end = p + n;
            while ((p = static_cast<const char*>(
                        std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
                ++tags;
                ++p;
            }
        }
        ::close(fd);
        benchmark::DoNotOptimize(tags);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_ReadDocument(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::istringstream none;
        porter::DocumentInput input(f.file, false, none);
        porter::XMLImport reader(porter::kElementUnknown);
        porter::IntervalList rows;
        std::size_t properties = 0;
        int32_t dataType = 0;
        for (;;) {
            const int32_t kind = reader.readTag(input.stream());
            if (kind == porter::kTagOpen) {
                std::string name;
                if (!reader.getAttribute(porter::kAttrDatatype, name))
                    dataType = porter::dataTypeFromName(name);
            } else if (kind == porter::kTagProperty) {
                protocol::Property p;
                reader.readPropertyValue(p, {});
                ++properties;
            } else if (kind == porter::kTagData) {
                reader.readDataRow(rows, dataType);
            } else if (kind == porter::kTagClose && reader.openElements() == 0) {
                if (reader.kind() == porter::kElementObject) break;
            } else if (kind == porter::kTagClose && rows.size() > 0) {
                rows.clear();
            }
        }
        benchmark::DoNotOptimize(properties);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_WriteBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string name = f.dir + "/baseline.xml";
    for (auto _ : state) {
        std::FILE* out = std::fopen(name.c_str(), "wb");
        std::fwrite(f.bytes.data(), 1, f.bytes.size(), out);
        std::fclose(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_WriteDocument(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string name = f.dir + "/written.xml";
    for (auto _ : state) {
        porter::DocumentOutput out(name, false, std::cout);
        writeDocument(out.stream(), f.rows, f.properties, f.objects);
        out.finish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

BENCHMARK(BM_ReadBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

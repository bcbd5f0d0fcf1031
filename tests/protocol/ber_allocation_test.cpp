// What one message can make the BER reader allocate, measured with a
// counting allocator: this program's operator new and delete keep the bytes
// in use and their peak. Messages of many tiny elements are refused before
// the reader has allocated more than the bound on decoded objects; a
// message of normal shape decodes, and what it built never exceeds what the
// reader charged for it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/string_io.h"

namespace {

int64_t liveBytes = 0;
int64_t peakBytes = 0;

void* counted(std::size_t n, std::size_t alignment = 0) {
    if (n == 0) n = 1;
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment)
                  : std::malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    if (liveBytes > peakBytes) peakBytes = liveBytes;
    return p;
}

void released(void* p) noexcept {
    if (p == nullptr) return;
    liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    return counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return counted(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }
void operator delete(void* p, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::align_val_t) noexcept { released(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { released(p); }

namespace {

using protocol::BerParser;

std::vector<uint8_t> octets(std::initializer_list<uint8_t> list) { return list; }

// The element repeated until the message holds nearly its greatest size.
void fill(std::vector<uint8_t>& to, const std::vector<uint8_t>& element) {
    const std::size_t count = (BerParser::kMaxMessage - 16 - to.size()) / element.size();
    std::size_t at = to.size();
    to.resize(at + count * element.size());
    uint8_t* out = to.data();
    for (std::size_t i = 0; i < count; ++i)
        for (uint8_t octet : element) out[at++] = octet;
}

// A select request whose root identifiers are empty strings.
std::vector<uint8_t> rootIdsOfEmptyStrings() {
    std::vector<uint8_t> m = octets({0x74, 0x80, 0x02, 0x01, 0x01, 0xA0, 0x80, 0x31, 0x80});
    fill(m, octets({0x04, 0x00}));
    return m;
}

// A select answer of one object whose tags are integers 0.
std::vector<uint8_t> tagsOfZeroIntegers() {
    std::vector<uint8_t> m =
        octets({0x75, 0x80, 0x02, 0x01, 0x01, 0xA0, 0x80, 0x30, 0x80,
                // Object: className, flags, id, version,
                // properties, children, then its tags.
                0x30, 0x80, 0x04, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x30, 0x80, 0x00,
                0x00, 0x30, 0x80, 0x00, 0x00, 0x31, 0x80});
    fill(m, octets({0x02, 0x01, 0x00}));
    return m;
}

struct Oversized {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
};

void PrintTo(const Oversized& c, std::ostream* os) { *os << c.name; }

class OversizedMessages : public ::testing::TestWithParam<Oversized> {};

TEST_P(OversizedMessages, AreRefusedBeforeTheyExceedTheBound) {
    const std::vector<uint8_t> data = GetParam().make();
    ASSERT_LE(data.size(), BerParser::kMaxMessage);
    protocol::guiProtocol gui;
    std::string refusal;
    {
        BerParser parser(gui);
        const int64_t base = liveBytes;
        peakBytes = liveBytes;
        try {
            // In the pieces a connection delivers.
            for (std::size_t at = 0; at < data.size(); at += 4096)
                parser.parse(data.data() + at, std::min<std::size_t>(4096, data.size() - at),
                             BerParser::Stop::never);
        } catch (const protocol::EBer& e) {
            refusal = e.message();
        }
        EXPECT_LE(peakBytes - base, static_cast<int64_t>(protocol::BuildBudget::kMaxBuilt));
    }
    EXPECT_EQ(refusal, "Message exceeds maximum decoded size of 67108864");
}

INSTANTIATE_TEST_SUITE_P(Shapes, OversizedMessages,
                         ::testing::Values(Oversized{"RootIdsOfEmptyStrings",
                                                     rootIdsOfEmptyStrings},
                                           Oversized{"TagsOfZeroIntegers", tagsOfZeroIntegers}),
                         [](const auto& info) { return std::string(info.param.name); });

// A check-in of a megabyte in its usual shape: many results, each with a
// comment, a path, a value and an object id.
protocol::CheckinReq normalCheckin() {
    protocol::CheckinReq checkin;
    std::vector<uint8_t> size;
    for (int i = 0; size.size() < (1u << 20); ++i) {
        auto r = std::make_unique<protocol::CheckResult>();
        r->checkTime = 1700000000 + i;
        r->comment = "disk usage of volume " + std::to_string(i);
        r->status = i % 4;
        r->path = {"Agent", "Disks", "vol" + std::to_string(i)};
        if (i % 2 == 0)
            r->value.reset(new protocol::BerIntegerTemplate<int32_t>(i, protocol::BE_INTEGER));
        else
            r->value.reset(new protocol::BerReal(i / 7.0, protocol::BE_REAL));
        r->objectId = "12." + std::to_string(i);
        checkin.results.emplace_back(std::move(r));
        if (i % 1000 == 999) size = protocol::encode(checkin, false);
    }
    return checkin;
}

TEST(NormalMessages, DecodeAndCostNoMoreThanCharged) {
    const protocol::CheckinReq checkin = normalCheckin();
    const std::vector<uint8_t> data = protocol::encode(checkin, false);
    ASSERT_GE(data.size(), 1u << 20);
    protocol::guiProtocol gui;
    BerParser parser(gui);
    auto parseAll = [&] {
        for (std::size_t at = 0; at < data.size(); at += 4096)
            parser.parse(data.data() + at, std::min<std::size_t>(4096, data.size() - at),
                         BerParser::Stop::never);
        return parser.takeMessage();
    };
    // Once before measuring, so that the reader's own recycled blocks are
    // there already.
    ASSERT_NE(parseAll(), nullptr);
    const int64_t base = liveBytes;
    std::unique_ptr<protocol::BerValue> back = parseAll();
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(protocol::encode(*back, false) == data);
    EXPECT_LE(liveBytes - base, static_cast<int64_t>(parser.built()));
    EXPECT_LT(parser.built(), protocol::BuildBudget::kMaxBuilt);
}

}  // namespace

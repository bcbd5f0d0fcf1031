/*
 * Checks by table the texts for numeric service types and for the outcome codes of a check. The
 * two lookups treat unknown input differently: an unlisted service type must throw error::EFatal,
 * while an unlisted result code gets a fallback text. Each failing row prints its input code,
 * since the loops would otherwise not tell which row broke.
 */
#include "common/service_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace {

TEST(ServiceNames, ByType) {
    const struct {
        uint32_t type;
        const char* text;
    } cases[] = {
        {0, "(Uninitialized)"},
        {1, "HTTP"},
        {2, "ICMP"},
        {3, "DNS"},
        {4, "SMTP"},
        {5, "POP3"},
        {6, "TCP"},
        {7, "FTP"},
        {8, "IMAP"},
        {9, "NTP"},
        {10, "NNTP"},
        {11, "NFS"},
        {12, "NIS"},
        {13, "PORTMAP"},
        {14, "RPC"},
        {15, "Custom"},
        {16, "(Uninitialized)"},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceName(c.type), c.text) << c.type;
}

TEST(ServiceNames, AnyOtherTypeIsFatal) {
    // 17 is the first value past the table, and 4294967295 is what -1 becomes as uint32_t.
    for (uint32_t type : {17u, 100u, 4294967295u}) {
        try {
            serviceName(type);
            // Fails the test when the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << type;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), "Unknown protocol printed (" + std::to_string(type) + ")");
        }
    }
}

// (result code, reply time) -> result text, response text.
TEST(CheckResultTexts, ByCode) {
    const struct {
        int32_t result;
        int32_t replytime;
        const char* result_text;
        const char* response_text;
    } cases[] = {
        {0, 12, "Checked out fine", "Response in 12 ms"},
        {1, 900, "Late answer", "Response in 900 ms"},
        {2, 3000, "Too late answer", "Response in 3000 ms"},
        {3, 5, "No connection", "No response."},
        {4, 5, "Couldn't send request", "No response."},
        {5, 5, "Couldn't read reply", "No response."},
        {6, 40, "Returned bad reply", "Response in 40 ms"},
        {7, 5, "Failed to close connection", "No response."},
        {8, 5, "Unable to resolve hostname", "No response."},
        {9, 5000, "Timeout waiting for reply", "No response."},
        {10, 5, "Port out of range (1 to 65535)", "No response."},
        {11, 5, "Undefined state in explanation", "No response."},
        {-1, 5, "Undefined state in explanation", "No response."},
        {0, -1, "Checked out fine", "Response in -1 ms"},
    };
    // The result code alone decides whether the time is shown: code 9 drops its 5000 ms, while
    // code 0 prints even -1 unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(resultText(c.result), c.result_text) << c.result;
        EXPECT_EQ(responseText(c.result, c.replytime), c.response_text) << c.result;
    }
}

}  // namespace

// What the tests of the command-line tools against the real servers share
// beyond the served stack: agent checks, the series of an object, and the
// login words of a tool.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/data_queries.h"
#include "common/units.h"
#include "tests/support/served_stack.h"

namespace servedtools {

using servedstack::Daemon;
using servedstack::enumeration;
using servedstack::flag;
using servedstack::ProgramRun;
using servedstack::readFile;
using servedstack::runProgram;
using servedstack::text;

inline const char* const kPassword = "tool-served-pw";

// An agent check of the type: 0 continuous, 4 sawtooth, 2 enum data.
// Measuring checks carry their unit.
inline tqlquery::PropertyList agentCheck(const std::string& name, uint32_t checkType) {
    tqlquery::PropertyList list{text("agentId", name), text("name", name),
                                enumeration("checkType", 0x10012, checkType), flag("active", true)};
    if (checkType == 0 || checkType == 4 || checkType == 7) {
        const std::string blob = units::Unit(std::string("s")).toBlob();
        protocol::Property unit;
        tql::encode(unit, "unit", 12, std::vector<uint8_t>(blob.begin(), blob.end()));
        list.push_back(unit);
    }
    return list;
}

class Served : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword, "test"));
    }

    // Stores the intervals in the object's series; the put's status.
    int32_t put(const std::string& id, const std::string& series, int32_t dataType,
                dataquery::PutData::Intervals intervals) {
        auto* request = new dataquery::PutData(id, series, dataType, std::move(intervals));
        int32_t status = -1;
        try {
            session->send(*request);
            status = session->await(*request);
        } catch (const error::Exception& e) {
            ADD_FAILURE() << "put: " << e.toString() << "\n" << d.log();
        }
        request->release();
        return status;
    }

    // The data type of the object's series (-1 when refused).
    int32_t dataTypeOf(const std::string& id, const std::string& series) {
        auto* request = new dataquery::GetData(id, series, 0, 2147483647, 0, 0, true);
        session->send(*request);
        session->await(*request);
        const int32_t type = request->dataType();
        request->release();
        return type;
    }

    std::vector<std::string> login() const {
        return {"-s", "127.0.0.1", "-p", std::to_string(port.port()),
                "-l", "admin",     "-P", kPassword};
    }
};

}  // namespace servedtools

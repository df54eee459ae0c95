// Points the log at a temporary file for the life of the object and reads it.
#pragma once

#include "kelto_render_max/utils/cdl_log.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

class LogCapture {
public:
    LogCapture() : old_(CDLUtils::getLogFilePath()), path_(dir_.file("test.log")) {
        CDLUtils::setLogFilePath(path_.c_str());
    }
    ~LogCapture() { CDLUtils::setLogFilePath(old_.c_str()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return path_; }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    TempDir dir_;
    std::string old_;
    std::string path_;
};

}  // namespace test_support

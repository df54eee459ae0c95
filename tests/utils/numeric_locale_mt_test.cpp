// The numeric-locale switch of the parameter log is the calling thread's own:
// threads that format numbers at the same time keep the process's locale.
#include "kelto_render_max/utils/param_logger.h"

#include "tests/support/temp_dir.h"
#include "tests/utils/comma_locale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace CDLUtils;

// glibc keeps a copy of LOCPATH for every locale it looks up by name and never
// frees it; the comma locale of these tests may come through LOCPATH.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

// One float parameter whose value is the frame / 4.
class QuarterLogger : public BaseParamLogger {
public:
    bool getParam(int index, CdlString& name, int& count) override {
        name = "quarter";
        count = -1;
        return index == 0;
    }
    void getValue(int, CdlString& text, int) override { text.format("%g", frame * 0.25); }
    int frame = 0;
};

TEST(NumericLocaleConcurrency, LoggersAndOtherThreadsFormatAtTheSameTime) {
    test_support::ScopedCommaLocale comma;
    SKIP_WITHOUT_COMMA_LOCALE(comma);
    test_support::TempDir dir;
    std::atomic<bool> stop{false};
    std::atomic<int> wrongOthers{0}, wrongOwn{0};

    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i)
        others.emplace_back([&] {
            while (!stop.load())
                if (test_support::formatted(0.5) != "0,5") ++wrongOthers;
        });

    std::vector<std::thread> loggers;
    for (int i = 0; i < 2; ++i)
        loggers.emplace_back([&, i] {
            QuarterLogger logger;
            const std::string path = dir.file("log" + std::to_string(i) + ".txt");
            for (int frame = 1; frame <= 300; ++frame) {
                logger.frame = frame;
                logger.logParams(path.c_str(), "S", 1, 2, 0, 1, frame, nullptr);
                char saved[kNumericLocaleSaveSize];
                saveNumericLocale(saved);
                if (test_support::formatted(0.75) != "0.75") ++wrongOwn;
                restoreNumericLocale(saved);
                if (test_support::formatted(0.75) != "0,75") ++wrongOwn;
            }
        });
    for (auto& t : loggers) t.join();
    stop = true;
    for (auto& t : others) t.join();

    EXPECT_EQ(wrongOthers.load(), 0);
    EXPECT_EQ(wrongOwn.load(), 0);
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(dir.file("log" + std::to_string(i) + ".txt"));
        std::stringstream s;
        s << in.rdbuf();
        const std::string text = s.str();
        EXPECT_NE(text.find("quarter=0.25\n"), std::string::npos);
        EXPECT_NE(text.find("quarter=74.75\n"), std::string::npos);
        EXPECT_EQ(text.find(','), std::string::npos);
    }
}

}  // namespace

/*
 * Runs the frame reader in several threads at once and against a second process that keeps the
 * file locked. The outside lock is held by a forked child that reports through one pipe and waits
 * on another until it may let go. Waiting is driven by a fake clock, so a test decides when the
 * reader's next lock attempt comes. After the reads the tests check that the path has left the set
 * of open files.
 */
#include "kelto_render_max/cache/qer_reader.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "platform/win/win32_threads_testing.h"
#include "tests/cache/qer_test_util.h"
#include "tools/cachegen/qer_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace cachegen;
using namespace test_support;

namespace {

std::string writeSample(const TempDir& dir, const char* name) {
    std::string path = dir.file(name);
    EXPECT_TRUE(qer::writeQerFile(path, qer::sampleContent(6, qer::ParticleStore::Record13)));
    return path;
}

// A child process that holds an exclusive lock over the whole file until it
// is told to let go (or its parent dies).
class LockingChild {
public:
    // Returns only once the child has answered through the ready pipe, so locked() is settled
    // before a test starts reading. If a pipe cannot be made, pid_ stays -1 and locked() stays
    // false.
    explicit LockingChild(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR);
            struct flock lk = {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            char ok = (fd >= 0 && fcntl(fd, F_OFD_SETLKW, &lk) == 0) ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            char c;
            // The read gives 0 when the parent's write end closes, which works only because the
            // child closed its own copy of release[1] above. The loop repeats only on an error,
            // such as an interrupting signal.
            while (read(release[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char ok = 0;
        locked_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~LockingChild() { letGo(); }
    bool locked() const { return locked_; }
    // The destructor calls this too, so pid_ becomes -1 to make a second call do nothing. The
    // child has exited when waitpid returns, and its lock has gone with it.
    void letGo() {
        if (pid_ <= 0) return;
        char c = 1;
        if (write(releaseFd_, &c, 1) != 1) {
        }
        close(releaseFd_);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool locked_ = false;
};

TEST(QerReaderConcurrency, ReadersOfOneFileAreServedInTurnAndAllRead) {
    TempDir dir;
    std::string shared = writeSample(dir, "shared.qer");
    std::vector<std::string> own = {writeSample(dir, "a.qer"), writeSample(dir, "b.qer")};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        // Threads 0 to 2 share one file while 3 and 4 have their own; 5 threads with 2 reads each
        // give the 10 expected below. The second read of each thread is header-only.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2; ++i) {
                const std::string& path = t < 3 ? shared : own[size_t(t - 3)];
                CindralFrameData* frame = new CindralFrameData();
                if (ImportQer(path.c_str(), frame, true, i == 1, nullptr) == kQerRead &&
                    frame->getNumParticleSystems() > 0)
                    ++good;
                delete frame;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), 10);
    EXPECT_FALSE(qer_test::pathRegistered(shared));
    EXPECT_FALSE(qer_test::pathRegistered(own[0]));
}

TEST(QerReaderConcurrency, AReaderWaitsForAnotherProcessWritingAndReadsAfterIt) {
    TempDir dir;
    std::string path = writeSample(dir, "busy.qer");
    LockingChild writer(path);
    ASSERT_TRUE(writer.locked());
    winstub::installFakeClock(1000, winstub::FakeSleep::block);
    std::atomic<int> result{-1};
    std::thread reader([&] {
        CindralFrameData* frame = new CindralFrameData();
        result = ImportQer(path.c_str(), frame, true, false, nullptr);
        delete frame;
    });
    // The reader sleeps between lock attempts while the writer holds the file.
    for (int i = 0; i < 2; ++i) {
        while (winstub::fakeClockSleepers() == 0 && result.load() == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(result.load(), -1);
        winstub::advanceFakeClock(200);
    }
    while (winstub::fakeClockSleepers() == 0 && result.load() == -1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The lock must go before the clock moves: the reader is asleep on the fake clock, and its
    // next attempt has to find the file free.
    writer.letGo();
    winstub::advanceFakeClock(200);
    reader.join();
    winstub::removeFakeClock();
    EXPECT_EQ(result.load(), kQerRead);
    EXPECT_FALSE(qer_test::pathRegistered(path));
}

TEST(QerReaderConcurrency, AWriterThatNeverLetsGoGivesResult3AndNoPathBehind) {
    TempDir dir;
    std::string path = writeSample(dir, "stuck.qer");
    LockingChild writer(path);
    ASSERT_TRUE(writer.locked());
    // In this mode no other thread is needed to move the clock, so the reader can run through its
    // whole wait on the test's own thread.
    winstub::installFakeClock(0, winstub::FakeSleep::advance);
    CindralFrameData* frame = new CindralFrameData();
    EXPECT_EQ(ImportQer(path.c_str(), frame, true, false, nullptr), kQerNoFile);
    delete frame;
    winstub::removeFakeClock();
    EXPECT_FALSE(qer_test::pathRegistered(path));
    writer.letGo();
    frame = new CindralFrameData();
    EXPECT_EQ(ImportQer(path.c_str(), frame, true, false, nullptr), kQerRead);
    delete frame;
}

}  // namespace

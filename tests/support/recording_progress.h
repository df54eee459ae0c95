// A progress callback that records what it is told: totals, progress values,
// status texts, info lines, updates and abort. It can abort by itself after a
// number of updates. Safe to call from several threads.
//
// Its records live on the C heap, so they neither count as blocks of the code
// under test nor fail when a test injects allocation faults.
#pragma once

#include "kelto_render_max/utils/progress_callback.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace test_support {

// The allocator keeps no state and two instances compare equal whatever their types, so a block
// from one may be freed through another and containers can hand their storage over when moved or
// swapped.
template<class T>
struct MallocAllocator {
    typedef T value_type;
    MallocAllocator() = default;
    template<class U>
    MallocAllocator(const MallocAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = std::malloc(n * sizeof(T));
        // Ends the process instead of throwing, so a caller never sees a null block and needs no
        // handling for a failed record.
        if (!p) std::abort();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template<class U>
    bool operator==(const MallocAllocator<U>&) const { return true; }
    template<class U>
    bool operator!=(const MallocAllocator<U>&) const { return false; }
};

typedef std::basic_string<char, std::char_traits<char>, MallocAllocator<char>> RecordedText;
template<class T>
using RecordedList = std::vector<T, MallocAllocator<T>>;

// The lists are guarded by mutex_, while the counters and the current progress and abort values
// are atomics read without it. Two getters called in a row can therefore show different moments
// while other threads still report; compare them after those threads have finished.
class RecordingProgress : public KUtils::ProgressCallback {
public:
    struct InfoLine {
        int level;
        RecordedText text;
    };

    // Non-zero: getAbort answers 1 once update has been called k times.
    void abortAfterUpdates(int k) { abortAfter_.store(k); }
    // pumps_ is a plain bool outside the mutex, so set it before other threads share the object.
    void setPumpsMessages(bool pumps) { pumps_ = pumps; }

    // Copies of the records.
    RecordedList<int> totals() const { return locked(totals_); }
    RecordedList<int> progressValues() const { return locked(progress_); }
    RecordedList<RecordedText> statusTexts() const { return locked(status_); }
    RecordedList<InfoLine> infoLines() const { return locked(info_); }
    RecordedList<int> abortValues() const { return locked(aborts_); }
    int updates() const { return updates_.load(); }
    int opens() const { return opens_.load(); }
    int closes() const { return closes_.load(); }
    int threadBatches() const { return begins_.load(); }
    int threadBatchesEnded() const { return ends_.load(); }
    // The text of the last info line, "" when there is none.
    std::string lastInfo() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Builds a std::string of its own because RecordedText has another allocator type. The
        // copy is made while the lock is held, so a later push_back can't move the text away
        // meanwhile.
        return info_.empty() ? std::string() : std::string(info_.back().text.c_str());
    }

    int setTotal(int n) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            totals_.push_back(n);
        }
        // Runs after the inner block has released the mutex. std::mutex is not recursive, so a
        // base method that called back into a recording method would otherwise deadlock.
        return ProgressCallback::setTotal(n);
    }
    void setProgress(int n) override {
        // Stored outside the lock: when two threads report at once, getProgress may answer a value
        // other than the last one in the list.
        progressNow_.store(n);
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.push_back(n);
    }
    int getProgress() override { return progressNow_.load(); }
    void setStatusText(const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null text is kept as an empty entry, so the list still has one entry per call.
        status_.push_back(RecordedText(text ? text : ""));
    }
    int getAbort() override { return abort_.load(); }
    void setAbort(int value) override {
        // Stored first, so getAbort already answers the new value if the base method asks for it.
        // An abort raised by update goes straight to abort_ and doesn't appear in abortValues.
        abort_.store(value);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            aborts_.push_back(value);
        }
        ProgressCallback::setAbort(value);
    }
    bool pumpsMessages() override { return pumps_; }
    void update() override {
        // fetch_add returns the old count, so n is this call's own number even when threads race.
        // With k = 3 the third call sets the abort. Because the test is n >= k, each later call
        // sets it again, even after setAbort(0).
        int n = updates_.fetch_add(1) + 1;
        int k = abortAfter_.load();
        if (k > 0 && n >= k) abort_.store(1);
    }
    void beginThreads() override { begins_.fetch_add(1); }
    void endThreads() override { ends_.fetch_add(1); }
    void open() override { opens_.fetch_add(1); }
    void close() override { closes_.fetch_add(1); }
    void vprint(int level, const char* format, va_list args) override {
        char text[4096];
        text[0] = '\0';
        // Text beyond 4095 characters is cut, as vsnprintf keeps room for the terminator. A null
        // format or a formatting error gives an empty line. Formatting happens before the lock is
        // taken, so threads hold it just for the append.
        if (format && std::vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
        std::lock_guard<std::mutex> lock(mutex_);
        info_.push_back(InfoLine{level, RecordedText(text)});
    }

    int reserved6() override { return 0; }
    void reserved12() override {}
    int reserved15() override { return 0; }
    int reserved22() override { return 0; }
    void reserved23() override {}
    void reserved25() override {}
    void reserved26() override {}
    void reserved29() override {}
    void reserved30() override {}

private:
    template<class L>
    L locked(const L& list) const {
        // The returned copy is complete before the guard is destroyed, so callers can walk it
        // while other threads go on recording.
        std::lock_guard<std::mutex> lock(mutex_);
        return list;
    }

    mutable std::mutex mutex_;
    RecordedList<int> totals_;
    RecordedList<int> progress_;
    RecordedList<RecordedText> status_;
    RecordedList<InfoLine> info_;
    RecordedList<int> aborts_;
    std::atomic<int> progressNow_{0};
    std::atomic<int> abort_{0};
    std::atomic<int> abortAfter_{0};
    std::atomic<int> updates_{0};
    std::atomic<int> opens_{0};
    std::atomic<int> closes_{0};
    std::atomic<int> begins_{0};
    std::atomic<int> ends_{0};
    bool pumps_ = false;
};

}  // namespace test_support

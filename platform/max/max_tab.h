// Host SDK subset: Tab, the host's growable table of plain items on the C
// heap. Items are copied bytewise.
#pragma once

#include <cstdlib>
#include <cstring>

template <class T>
class Tab {
public:
    Tab() : items_(nullptr), count_(0), room_(0) {}
    ~Tab() { std::free(items_); }
    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    int Count() const { return count_; }
    T& operator[](int i) { return items_[i]; }
    const T& operator[](int i) const { return items_[i]; }
    T* Addr(int i) { return items_ + i; }
    void ZeroCount() { count_ = 0; }
    // Frees the items.
    void Free() {
        std::free(items_);
        items_ = nullptr;
        count_ = room_ = 0;
    }
    // Inserts num items from el at index at (0 .. Count()); the index of the
    // first, or -1 for a bad index or when memory runs out.
    int Insert(int at, int num, const T* el) {
        if (at < 0 || at > count_ || num < 0 || (num > 0 && !el)) return -1;
        if (!reserve(count_ + num)) return -1;
        std::memmove(items_ + at + num, items_ + at, size_t(count_ - at) * sizeof(T));
        std::memcpy(items_ + at, el, size_t(num) * sizeof(T));
        count_ += num;
        return at;
    }
    int Append(int num, const T* el) { return Insert(count_, num, el); }
    // Removes num items from start; the count left.
    int Delete(int start, int num) {
        if (start < 0 || num <= 0 || start >= count_) return count_;
        if (num > count_ - start) num = count_ - start;
        std::memmove(items_ + start, items_ + start + num, size_t(count_ - start - num) * sizeof(T));
        count_ -= num;
        return count_;
    }

private:
    bool reserve(int n) {
        if (n <= room_) return true;
        int room = room_ ? room_ : 4;
        while (room < n) {
            if (room > (1 << 29)) return false;
            room *= 2;
        }
        void* p = std::realloc(items_, size_t(room) * sizeof(T));
        if (!p) return false;
        items_ = static_cast<T*>(p);
        room_ = room;
        return true;
    }

    T* items_;
    int count_;
    int room_;
};

// The host's insert on a table: num items at index at; the index or -1.
template <class T>
int TBInsertAt(Tab<T>& tab, int at, int num, const T* el) {
    return tab.Insert(at, num, el);
}

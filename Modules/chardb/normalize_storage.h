/* The working storage of the chardb normalization (normalize.cpp): the
   output array of code points, the decomposition stack, and the list of
   positions consumed by compositions. The stack and the list have the
   fixed sizes of chardb_tables.h, which the generator checks against the
   data; the stack grows past its size all the same, and the list refuses
   entries once full, so that other data cannot write past either. */
#ifndef TALVO_CHARDB_NORMALIZE_STORAGE_H
#define TALVO_CHARDB_NORMALIZE_STORAGE_H

#include "Tal.h"

#include <cstring>

#include "chardb_tables.h"

namespace chardb {

/* The largest count of code points whose 32-bit array size fits a signed size. */
constexpr Tal_ssize_t kMaxCodePoints = ((Tal_ssize_t)1 << 61) - 1;

/* An array of code points in runtime memory, freed with its owner. */
class CodePoints {
public:
    CodePoints() = default;
    ~CodePoints() { TalMem_Free(items_); }
    CodePoints(const CodePoints &) = delete;
    CodePoints &operator=(const CodePoints &) = delete;

    /* false with the out-of-memory error set */
    bool reserve(Tal_ssize_t capacity) {
        if (capacity > kMaxCodePoints) {
            TalErr_NoMemory();
            return false;
        }
        if (capacity < 1) capacity = 1;
        auto *grown = (Tal_UCS4 *)TalMem_Realloc(items_, (size_t)capacity * sizeof(Tal_UCS4));
        if (grown == nullptr) {
            TalErr_NoMemory();
            return false;
        }
        items_ = grown;
        capacity_ = capacity;
        return true;
    }
    /* Room for at least needed code points, growing by half at least. */
    bool ensure(Tal_ssize_t needed) {
        if (needed <= capacity_) return true;
        Tal_ssize_t grown = capacity_ + capacity_ / 2;
        return reserve(grown > needed ? grown : needed);
    }
    Tal_ssize_t capacity() const { return capacity_; }
    Tal_UCS4 *data() { return items_; }
    Tal_UCS4 &operator[](Tal_ssize_t i) { return items_[i]; }
    TalObject *to_str(Tal_ssize_t length) const {
        return TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, items_, length);
    }

private:
    Tal_UCS4 *items_ = nullptr;
    Tal_ssize_t capacity_ = 0;
};

/* The decomposition stack: the data needs DECOMPOSE_STACK_SIZE entries at
   most, but other data must not write past them, so it grows past that on
   the heap. */
class DecomposeStack {
public:
    DecomposeStack() = default;
    ~DecomposeStack() {
        if (items_ != fixed_) TalMem_Free(items_);
    }
    DecomposeStack(const DecomposeStack &) = delete;
    DecomposeStack &operator=(const DecomposeStack &) = delete;

    bool empty() const { return size_ == 0; }
    Tal_UCS4 pop() { return items_[--size_]; }
    /* false with the out-of-memory error set */
    bool push(Tal_UCS4 c) {
        if (size_ == capacity_ && !grow()) return false;
        items_[size_++] = c;
        return true;
    }

private:
    bool grow() {
        size_t capacity = capacity_ * 2;
        auto *grown = (Tal_UCS4 *)TalMem_Malloc(capacity * sizeof(Tal_UCS4));
        if (grown == nullptr) {
            TalErr_NoMemory();
            return false;
        }
        std::memcpy(grown, items_, size_ * sizeof(Tal_UCS4));
        if (items_ != fixed_) TalMem_Free(items_);
        items_ = grown;
        capacity_ = capacity;
        return true;
    }

    Tal_UCS4 fixed_[ucd::DECOMPOSE_STACK_SIZE];
    Tal_UCS4 *items_ = fixed_;
    size_t size_ = 0, capacity_ = ucd::DECOMPOSE_STACK_SIZE;
};

/* The skipped positions that compositions onto the current character have
   consumed; composing stops once the list is full. */
class PendingPositions {
public:
    bool full() const { return size_ == ucd::COMPOSE_PENDING_SIZE; }
    void add(Tal_ssize_t j) { items_[size_++] = j; }
    /* Removes i when listed. */
    bool take(Tal_ssize_t i) {
        for (int k = 0; k < size_; k++) {
            if (items_[k] == i) {
                items_[k] = items_[--size_];
                return true;
            }
        }
        return false;
    }

private:
    Tal_ssize_t items_[ucd::COMPOSE_PENDING_SIZE];
    int size_ = 0;
};

}  // namespace chardb

#endif

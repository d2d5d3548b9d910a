/* The summation and vector functions of the native math module: fsum (a
   correctly rounded sum kept as non-overlapping partials), prod and
   sumprod (native fast paths, then the runtime's arithmetic), and dist and
   hypot over a scaled, compensated Euclidean norm. Part of libtalvo3.14
   (runtime/src/stdlib). */
#include "stdlib/math_impl.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

/* ---- fsum ------------------------------------------------------------------ */

constexpr Tal_ssize_t kFsumLocalPartials = 32;

/* The partials array: first a call-local block, then a heap block that
   doubles as needed. */
struct FsumPartials {
    double local[kFsumLocalPartials];
    double *items = local;
    Tal_ssize_t size = kFsumLocalPartials;
    Tal_ssize_t count = 0;

    FsumPartials() = default;
    FsumPartials(const FsumPartials &) = delete;
    FsumPartials &operator=(const FsumPartials &) = delete;
    ~FsumPartials() {
        if (items != local) TalMem_Free(items);
    }

    bool grow() {
        Tal_ssize_t new_size = size * 2;
        double *grown = nullptr;
        if (new_size < (Tal_ssize_t)(TAL_SSIZE_T_MAX / sizeof(double))) {
            if (items == local) {
                grown = (double *)TalMem_Malloc((size_t)new_size * sizeof(double));
                if (grown != nullptr) std::memcpy(grown, local, sizeof(local));
            } else {
                grown = (double *)TalMem_Realloc(items, (size_t)new_size * sizeof(double));
            }
        }
        if (grown == nullptr) {
            TalErr_SetString(TalExc_MemoryError, "math.fsum partials");
            return false;
        }
        items = grown;
        size = new_size;
        return true;
    }
};

/* The sum of the partials, rounded once. */
double math_fsum_result(const FsumPartials &p) {
    if (p.count == 0) return 0.0;
    Tal_ssize_t n = p.count;
    double hi = p.items[--n];
    double lo = 0.0;
    while (n > 0) {
        double x = hi;
        double y = p.items[--n];
        hi = x + y;
        double yr = hi - x;
        lo = y - yr;
        if (lo != 0.0) break;
    }
    /* Round half-way cases correctly: the partials below decide which way. */
    if (n > 0 && ((lo < 0.0 && p.items[n - 1] < 0.0) || (lo > 0.0 && p.items[n - 1] > 0.0))) {
        double y = lo * 2.0;
        double x = hi + y;
        double yr = x - hi;
        if (y == yr) hi = x;
    }
    return hi;
}

}  // namespace

TalObject *math_fsum(TalObject *, TalObject *seq) {
    TalObject *iter = TalObject_GetIter(seq);
    if (iter == nullptr) return nullptr;
    FsumPartials p;
    double special_sum = 0.0, inf_sum = 0.0;
    TalObject *item;
    int rc;
    while ((rc = TalIter_NextItem(iter, &item)) > 0) {
        double x;
        bool ok = math_read_item(item, &x);
        Tal_DECREF(item);
        if (!ok) {
            Tal_DECREF(iter);
            return nullptr;
        }
        double xsave = x;
        Tal_ssize_t i = 0;
        for (Tal_ssize_t j = 0; j < p.count; j++) {
            double y = p.items[j];
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            double hi = x + y;
            double lo = y - (hi - x);
            if (lo != 0.0) p.items[i++] = lo;
            x = hi;
        }
        p.count = i;
        if (x == 0.0) continue;
        if (!std::isfinite(x)) {
            /* A non-finite item, or an overflow of the running sum. */
            if (std::isfinite(xsave)) {
                Tal_DECREF(iter);
                TalErr_SetString(TalExc_OverflowError, "intermediate overflow in fsum");
                return nullptr;
            }
            if (std::isinf(xsave)) inf_sum += xsave;
            special_sum += xsave;
            p.count = 0;
        } else {
            if (p.count >= p.size && !p.grow()) {
                Tal_DECREF(iter);
                return nullptr;
            }
            p.items[p.count++] = x;
        }
    }
    Tal_DECREF(iter);
    if (rc < 0) return nullptr;
    if (special_sum != 0.0) {
        if (std::isnan(inf_sum)) {
            TalErr_SetString(TalExc_ValueError, "-inf + inf in fsum");
            return nullptr;
        }
        return TalFloat_FromDouble(special_sum);
    }
    return TalFloat_FromDouble(math_fsum_result(p));
}

/* ---- prod ------------------------------------------------------------------ */

namespace {

/* x = p * b with wrap-around, accepted when the double product agrees. */
bool math_long_product(long p, long b, long *out) {
    long x = (long)((unsigned long)p * (unsigned long)b);
    double dx = (double)x;
    double dp = (double)p * (double)b;
    if (dx == dp || 32.0 * std::fabs(dx - dp) <= std::fabs(dp)) {
        *out = x;
        return true;
    }
    return false;
}

/* An exact int that fits a long. */
bool math_small_int(TalObject *o, long *out) {
    if (!TalLong_CheckExact(o)) return false;
    int overflow;
    long v = TalLong_AsLongAndOverflow(o, &overflow);
    if (overflow || (v == -1 && TalErr_Occurred())) {
        TalErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

/* result * item with the runtime's arithmetic; releases both. */
TalObject *math_mul_steal(TalObject *result, TalObject *item) {
    if (result == nullptr) {
        Tal_DECREF(item);
        return nullptr;
    }
    TalObject *r = TalNumber_Multiply(result, item);
    Tal_DECREF(result);
    Tal_DECREF(item);
    return r;
}

const char *const kProdKeywords[] = {"", "start", nullptr};
_TalArg_Parser prod_parser = {nullptr, kProdKeywords, "prod", nullptr, 0, 0, 0, nullptr, nullptr, 0};

TalObject *math_prod_iter(TalObject *iter, TalObject *result) {
    TalObject *item;
    int rc;
    long p;
    if (math_small_int(result, &p)) {
        /* The int fast path. */
        for (;;) {
            rc = TalIter_NextItem(iter, &item);
            if (rc <= 0) {
                Tal_DECREF(result);
                return rc < 0 ? nullptr : TalLong_FromLong(p);
            }
            long b, x;
            if (math_small_int(item, &b) && math_long_product(p, b, &x)) {
                Tal_DECREF(item);
                p = x;
                continue;
            }
            Tal_DECREF(result);
            result = math_mul_steal(TalLong_FromLong(p), item);
            if (result == nullptr) return nullptr;
            break;
        }
    }
    if (TalFloat_CheckExact(result)) {
        /* The float fast path. */
        double f = TalFloat_AS_DOUBLE(result);
        for (;;) {
            rc = TalIter_NextItem(iter, &item);
            if (rc <= 0) {
                Tal_DECREF(result);
                return rc < 0 ? nullptr : TalFloat_FromDouble(f);
            }
            long b;
            if (TalFloat_CheckExact(item)) {
                f *= TalFloat_AS_DOUBLE(item);
                Tal_DECREF(item);
                continue;
            }
            if (math_small_int(item, &b)) {
                f *= (double)b;
                Tal_DECREF(item);
                continue;
            }
            Tal_DECREF(result);
            result = math_mul_steal(TalFloat_FromDouble(f), item);
            if (result == nullptr) return nullptr;
            break;
        }
    }
    while ((rc = TalIter_NextItem(iter, &item)) > 0) {
        result = math_mul_steal(result, item);
        if (result == nullptr) return nullptr;
    }
    if (rc < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

}  // namespace

TalObject *math_prod(TalObject *, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[2];
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &prod_parser, 1, 1, 0, 0, buf);
    if (a == nullptr) return nullptr;
    TalObject *start = kwnames != nullptr && a[1] != nullptr ? a[1] : nullptr;
    TalObject *iter = TalObject_GetIter(a[0]);
    if (iter == nullptr) return nullptr;
    TalObject *result = start != nullptr ? Tal_NewRef(start) : TalLong_FromLong(1);
    TalObject *res = math_prod_iter(iter, result);
    Tal_DECREF(iter);
    return res;
}

/* ---- sumprod --------------------------------------------------------------- */

namespace {

struct DoubleLength {
    double hi, lo;
};

DoubleLength math_two_sum(double a, double b) {
    double s = a + b;
    double bp = s - a;
    double ap = s - bp;
    return {s, (a - ap) + (b - bp)};
}

DoubleLength math_split_product(double x, double y) {
    double hi = x * y;
    return {hi, std::fma(x, y, -hi)};
}

/* A sum held in three doubles. */
struct TripleLength {
    double hi = 0.0, lo = 0.0, tiny = 0.0;

    void add_product(double x, double y) {
        DoubleLength p = math_split_product(x, y);
        DoubleLength s = math_two_sum(hi, p.hi);
        DoubleLength r1 = math_two_sum(lo, p.lo);
        DoubleLength r2 = math_two_sum(s.lo, r1.hi);
        hi = s.hi;
        lo = r2.hi;
        tiny = r1.lo + tiny + r2.lo;
    }

    double value() const {
        DoubleLength h = math_two_sum(lo, hi);
        return (h.lo + tiny) + h.hi;
    }

    bool in_use() const { return hi != 0.0 || lo != 0.0 || tiny != 0.0; }
};

/* A pair for the float path: both exact floats, or an exact float with an
   exact int or bool. */
bool math_float_pair(TalObject *a, TalObject *b, double *x, double *y) {
    bool fa = TalFloat_CheckExact(a), fb = TalFloat_CheckExact(b);
    auto read = [](TalObject *o, bool is_float, double *out) {
        if (is_float) {
            *out = TalFloat_AS_DOUBLE(o);
            return true;
        }
        if (!TalLong_CheckExact(o) && !TalBool_Check(o)) return false;
        double v = TalLong_AsDouble(o);
        if (v == -1.0 && TalErr_Occurred()) {
            TalErr_Clear();
            return false;
        }
        *out = v;
        return true;
    };
    if (!fa && !fb) return false;
    return read(a, fa, x) && read(b, fb, y);
}

/* total += value, releasing value; false on failure (total released). */
bool math_add_to(TalObject **total, TalObject *value) {
    if (value == nullptr) return false;
    TalObject *sum = TalNumber_Add(*total, value);
    Tal_DECREF(value);
    Tal_DECREF(*total);
    *total = sum;
    return sum != nullptr;
}

/* The items of a sumprod input taken through its iterator: new references,
   null at the end. */
struct IterItems {
    static constexpr bool kBorrowed = false;
    TalObject *iter;
    iternextfunc next_slot;

    explicit IterItems(TalObject *it) : iter(it), next_slot(Tal_TYPE(it)->tp_iternext) {}

    /* False on an error. */
    bool next(TalObject **item) {
        *item = next_slot(iter);
        if (*item != nullptr) return true;
        if (TalErr_Occurred()) {
            if (!TalErr_ExceptionMatches(TalExc_StopIteration)) return false;
            TalErr_Clear();
        }
        return true;
    }
};

/* The items of an exact list or tuple read by index: borrowed references,
   null past the end. The length is read again for every item, as the
   list's own iterator does, so code run by the general path may change
   the list. The native paths run no Talvo code, so their items need no
   references of their own; the loop takes them before anything else. */
struct SequenceItems {
    static constexpr bool kBorrowed = true;
    TalObject *seq;
    bool is_list;
    Tal_ssize_t index = 0;

    explicit SequenceItems(TalObject *s) : seq(s), is_list(TalList_CheckExact(s)) {}

    bool next(TalObject **item) {
        if (index >= Tal_SIZE(seq)) {
            *item = nullptr;
            return true;
        }
        *item = is_list ? TalList_GET_ITEM(seq, index) : TalTuple_GET_ITEM(seq, index);
        index++;
        return true;
    }
};

/* Releases an item of the native paths: only owned ones. */
template <typename Items> void math_release_native(TalObject *p_i, TalObject *q_i) {
    if (!Items::kBorrowed) {
        Tal_DECREF(p_i);
        Tal_DECREF(q_i);
    }
}

template <typename Items> TalObject *math_sumprod_items(Items p_items, Items q_items) {
    TalObject *total = TalLong_FromLong(0);
    if (total == nullptr) return nullptr;
    bool int_path = true, float_path = true;
    bool int_in_use = false;
    long int_total = 0;
    TripleLength flt;
    for (;;) {
        TalObject *p_i, *q_i;
        if (!p_items.next(&p_i)) {
            Tal_DECREF(total);
            return nullptr;
        }
        if (!q_items.next(&q_i)) {
            if (!Items::kBorrowed) Tal_XDECREF(p_i);
            Tal_DECREF(total);
            return nullptr;
        }
        bool p_end = p_i == nullptr, q_end = q_i == nullptr;
        bool finished = p_end;
        if (p_end == q_end && !finished) {
            if (int_path) {
                long a, b, x;
                if (math_small_int(p_i, &a) && math_small_int(q_i, &b) && math_long_product(a, b, &x) &&
                    (int_total < 1 ? x >= LONG_MIN - int_total : x <= LONG_MAX - int_total)) {
                    int_total += x;
                    int_in_use = true;
                    math_release_native<Items>(p_i, q_i);
                    continue;
                }
            } else if (float_path) {
                double x, y;
                if (math_float_pair(p_i, q_i, &x, &y) && std::isfinite(flt.hi + x * y)) {
                    flt.add_product(x, y);
                    math_release_native<Items>(p_i, q_i);
                    continue;
                }
            }
        }
        /* Beyond the native paths the items are owned: what follows may run
           Talvo code. */
        if (Items::kBorrowed) {
            Tal_XINCREF(p_i);
            Tal_XINCREF(q_i);
        }
        if (p_end != q_end) {
            Tal_XDECREF(p_i);
            Tal_XDECREF(q_i);
            Tal_DECREF(total);
            TalErr_SetString(TalExc_ValueError, "Inputs are not the same length");
            return nullptr;
        }
        if (int_path) {
            if (int_in_use && !math_add_to(&total, TalLong_FromLong(int_total))) {
                Tal_XDECREF(p_i);
                Tal_XDECREF(q_i);
                return nullptr;
            }
            int_total = 0;
            int_in_use = false;
            int_path = false;
        }
        if (float_path) {
            double x, y;
            if (!finished && math_float_pair(p_i, q_i, &x, &y) && std::isfinite(flt.hi + x * y)) {
                flt.add_product(x, y);
                Tal_DECREF(p_i);
                Tal_DECREF(q_i);
                continue;
            }
            if (flt.in_use() && !math_add_to(&total, TalFloat_FromDouble(flt.value()))) {
                Tal_XDECREF(p_i);
                Tal_XDECREF(q_i);
                return nullptr;
            }
            flt = TripleLength();
            float_path = false;
        }
        if (finished) return total;
        TalObject *term = TalNumber_Multiply(p_i, q_i);
        Tal_DECREF(p_i);
        Tal_DECREF(q_i);
        if (!math_add_to(&total, term)) {
            if (term == nullptr) Tal_DECREF(total);
            return nullptr;
        }
    }
}

bool math_indexable(TalObject *o) { return TalList_CheckExact(o) || TalTuple_CheckExact(o); }

}  // namespace

TalObject *math_sumprod(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs != 2 && !_TalArg_CheckPositional("sumprod", nargs, 2, 2)) return nullptr;
    TalObject *p = args[0], *q = args[1];
    if (math_indexable(p) && math_indexable(q)) {
        /* args holds references to both for the whole call. */
        return math_sumprod_items(SequenceItems(p), SequenceItems(q));
    }
    TalObject *p_it = TalObject_GetIter(p);
    if (p_it == nullptr) return nullptr;
    TalObject *q_it = TalObject_GetIter(q);
    if (q_it == nullptr) {
        Tal_DECREF(p_it);
        return nullptr;
    }
    TalObject *res = math_sumprod_items(IterItems(p_it), IterItems(q_it));
    Tal_DECREF(p_it);
    Tal_DECREF(q_it);
    return res;
}

/* ---- dist and hypot ---------------------------------------------------------- */

namespace {

/* Subnormal maxima are scaled up by 2**1022 before squaring, and the norm
   scaled back down by DBL_MIN (2**-1022). */
constexpr double kTwoTo1022 = 4.49423283715579e307;
static_assert(math_bits(kTwoTo1022) == 0x7FD0000000000000ULL);
static_assert(math_bits(DBL_MIN) == 0x0010000000000000ULL);

/* The Euclidean norm of n non-negative values with the given maximum;
   scales the values in place when they are subnormal. */
double math_vector_norm(Tal_ssize_t n, double *v, double max, bool found_nan) {
    if (std::isinf(max)) return max;
    if (found_nan) return NAN;
    if (max == 0.0 || n <= 1) return max;
    int e;
    std::frexp(max, &e);
    if (e < -1023) {
        /* Subnormal: scale up first so that the squares keep their bits. */
        for (Tal_ssize_t i = 0; i < n; i++) v[i] *= kTwoTo1022;
        return DBL_MIN * math_vector_norm(n, v, max * kTwoTo1022, false);
    }
    double scale = std::ldexp(1.0, -e);
    double csum = 1.0, frac1 = 0.0, frac2 = 0.0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        double x = v[i] * scale;
        double ph = x * x;
        double pl = std::fma(x, x, -ph);
        double sh = csum + ph;
        frac2 += (csum - sh) + ph;
        frac1 += pl;
        csum = sh;
    }
    double h = std::sqrt(csum - 1.0 + (frac1 + frac2));
    /* One correction step from the residual of h * h. */
    double ph = -h * h;
    double pl = std::fma(-h, h, -ph);
    double sh = csum + ph;
    frac2 += (csum - sh) + ph;
    frac1 += pl;
    csum = sh;
    double x = (csum - 1.0) + (frac1 + frac2);
    h = h + x / (2.0 * h);
    return h / scale;
}

constexpr Tal_ssize_t kNormLocal = 16;

/* A buffer of n doubles: local for small n. */
struct NormBuffer {
    double local[kNormLocal];
    double *items = local;

    NormBuffer() = default;
    NormBuffer(const NormBuffer &) = delete;
    NormBuffer &operator=(const NormBuffer &) = delete;
    ~NormBuffer() {
        if (items != local) TalMem_Free(items);
    }

    bool reserve(Tal_ssize_t n) {
        if (n <= kNormLocal) return true;
        items = (double *)TalMem_Malloc((size_t)n * sizeof(double));
        if (items == nullptr) {
            items = local;
            TalErr_NoMemory();
            return false;
        }
        return true;
    }
};

/* A point as a tuple (new reference). */
TalObject *math_as_tuple(TalObject *point) {
    if (TalTuple_Check(point)) return Tal_NewRef(point);
    return TalSequence_Tuple(point);
}

}  // namespace

TalObject *math_dist(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs != 2 && !_TalArg_CheckPositional("dist", nargs, 2, 2)) return nullptr;
    TalObject *p = math_as_tuple(args[0]);
    if (p == nullptr) return nullptr;
    TalObject *q = math_as_tuple(args[1]);
    if (q == nullptr) {
        Tal_DECREF(p);
        return nullptr;
    }
    TalObject *res = nullptr;
    Tal_ssize_t n = TalTuple_GET_SIZE(p);
    NormBuffer diffs;
    if (n != TalTuple_GET_SIZE(q)) {
        TalErr_SetString(TalExc_ValueError, "both points must have the same number of dimensions");
    } else if (diffs.reserve(n)) {
        double max = 0.0;
        bool found_nan = false, ok = true;
        for (Tal_ssize_t i = 0; i < n && ok; i++) {
            double px, qx;
            ok = math_read_item(TalTuple_GET_ITEM(p, i), &px) && math_read_item(TalTuple_GET_ITEM(q, i), &qx);
            if (!ok) break;
            double d = std::fabs(px - qx);
            diffs.items[i] = d;
            found_nan |= std::isnan(d);
            if (d > max) max = d;
        }
        if (ok) res = TalFloat_FromDouble(math_vector_norm(n, diffs.items, max, found_nan));
    }
    Tal_DECREF(p);
    Tal_DECREF(q);
    return res;
}

TalObject *math_hypot(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs == 0) return TalFloat_FromDouble(0.0);
    NormBuffer coords;
    if (!coords.reserve(nargs)) return nullptr;
    double max = 0.0;
    bool found_nan = false;
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        double x;
        if (!math_read_item(args[i], &x)) return nullptr;
        x = std::fabs(x);
        coords.items[i] = x;
        found_nan |= std::isnan(x);
        if (x > max) max = x;
    }
    return TalFloat_FromDouble(math_vector_norm(nargs, coords.items, max, found_nan));
}

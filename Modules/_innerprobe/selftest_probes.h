/* _innerprobe main unit: self-tests of small runtime routines. The entries
   below stand in the module definition's method table (main.cpp); the
   functions live in selftest_probes.cpp. */
#pragma once

#include "innerprobe.h"

TalObject *innerprobe_test_bswap(TalObject *module, TalObject *unused);
TalObject *innerprobe_test_popcount(TalObject *module, TalObject *unused);
TalObject *innerprobe_test_bit_length(TalObject *module, TalObject *unused);
TalObject *innerprobe_test_hashtable(TalObject *module, TalObject *unused);
TalObject *innerprobe_test_edit_cost(TalObject *module, TalObject *unused);
TalObject *innerprobe_test_bytes_find(TalObject *module, TalObject *unused);
TalObject *innerprobe_test_long_numbits(TalObject *module, TalObject *unused);
extern const char innerprobe_test_long_numbits_doc[];

// clang-format off
#define INNERPROBE_SELFTEST_METHODS \
    {"test_bswap", innerprobe_test_bswap, METH_NOARGS, nullptr}, \
    {"test_popcount", innerprobe_test_popcount, METH_NOARGS, nullptr}, \
    {"test_bit_length", innerprobe_test_bit_length, METH_NOARGS, nullptr}, \
    {"test_hashtable", innerprobe_test_hashtable, METH_NOARGS, nullptr}, \
    {"test_edit_cost", innerprobe_test_edit_cost, METH_NOARGS, nullptr}, \
    {"test_bytes_find", innerprobe_test_bytes_find, METH_NOARGS, nullptr}, \
    {"test_long_numbits", innerprobe_test_long_numbits, METH_NOARGS, innerprobe_test_long_numbits_doc},
// clang-format on

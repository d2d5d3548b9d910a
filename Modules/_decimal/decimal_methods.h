/* The functions behind the slots and methods of decimal.Decimal, by the
   file that defines them; decimal_type.cpp gathers them into the type. */
#ifndef TALVO_MODULES_DECIMAL_METHODS_H
#define TALVO_MODULES_DECIMAL_METHODS_H

#include "decimal_internal.h"

namespace decimal {

/* number.cpp */
TalObject *decimal_new(TalTypeObject *type, TalObject *args, TalObject *kwargs);
int decimal_traverse(TalObject *op, visitproc visit, void *arg);
void decimal_dealloc(TalObject *op);
TalObject *decimal_from_float(TalObject *cls, TalObject *f);
TalObject *decimal_from_number(TalObject *cls, TalObject *v);

/* output.cpp: conversions out, hashing, the unary slots and methods */
TalObject *decimal_repr(TalObject *self);
Tal_hash_t decimal_hash(TalObject *self);
TalObject *nb_int(TalObject *self);
TalObject *nb_float(TalObject *self);
int nb_bool(TalObject *self);
TalObject *nb_positive(TalObject *self);
TalObject *nb_negative(TalObject *self);
TalObject *nb_absolute(TalObject *self);
TalObject *dec_floor(TalObject *self, TalObject *);
TalObject *dec_ceil(TalObject *self, TalObject *);
TalObject *dec_trunc(TalObject *self, TalObject *);
TalObject *dec_round(TalObject *self, TalObject *args);
TalObject *dec_complex(TalObject *self, TalObject *);
TalObject *dec_to_integral_value(TalObject *self, TalObject *args, TalObject *kwargs);
TalObject *dec_to_integral_exact(TalObject *self, TalObject *args, TalObject *kwargs);
TalObject *dec_to_eng_string(TalObject *self, TalObject *args, TalObject *kwargs);
TalObject *dec_number_class(TalObject *self, TalObject *args, TalObject *kwargs);
TalObject *dec_is_normal(TalObject *self, TalObject *args, TalObject *kwargs);
TalObject *dec_is_subnormal(TalObject *self, TalObject *args, TalObject *kwargs);
TalObject *dec_is_canonical(TalObject *self, TalObject *);
TalObject *dec_is_finite(TalObject *self, TalObject *);
TalObject *dec_is_infinite(TalObject *self, TalObject *);
TalObject *dec_is_nan(TalObject *self, TalObject *);
TalObject *dec_is_qnan(TalObject *self, TalObject *);
TalObject *dec_is_snan(TalObject *self, TalObject *);
TalObject *dec_is_signed(TalObject *self, TalObject *);
TalObject *dec_is_zero(TalObject *self, TalObject *);
TalObject *dec_adjusted(TalObject *self, TalObject *);
TalObject *dec_self(TalObject *self, TalObject *);
TalObject *dec_self_memo(TalObject *self, TalObject *);
TalObject *dec_radix(TalObject *self, TalObject *);
TalObject *dec_copy_abs(TalObject *self, TalObject *);
TalObject *dec_copy_negate(TalObject *self, TalObject *);
TalObject *dec_as_tuple(TalObject *self, TalObject *);
TalObject *dec_as_integer_ratio(TalObject *self, TalObject *);
TalObject *dec_reduce(TalObject *self, TalObject *);
TalObject *dec_sizeof(TalObject *self, TalObject *);
TalObject *dec_get_real(TalObject *self, void *);
TalObject *dec_get_imag(TalObject *self, void *);

/* operators.cpp: comparison, the number slots, Context.divmod and power */
TalObject *decimal_richcompare(TalObject *v, TalObject *w, int op);
TalObject *nb_add(TalObject *v, TalObject *w);
TalObject *nb_subtract(TalObject *v, TalObject *w);
TalObject *nb_multiply(TalObject *v, TalObject *w);
TalObject *nb_true_divide(TalObject *v, TalObject *w);
TalObject *nb_floor_divide(TalObject *v, TalObject *w);
TalObject *nb_remainder(TalObject *v, TalObject *w);
TalObject *nb_divmod(TalObject *v, TalObject *w);
TalObject *nb_power(TalObject *base, TalObject *exp, TalObject *mod);
TalObject *context_divmod(TalObject *self, TalObject *args);
TalObject *context_power(TalObject *self, TalObject *args, TalObject *kwargs);

/* format.cpp */
TalObject *dec_format(TalObject *self, TalObject *args);

/* methods.cpp: the operation methods, joined to the type tables */
extern TalMethodDef context_operation_methods[];
extern TalMethodDef decimal_operation_methods[];
/* A new table holding the entries of a, then those of b (kept for the
   life of the process, as type tables are). */
TalMethodDef *join_methods(const TalMethodDef *a, const TalMethodDef *b);

}  // namespace decimal

#endif

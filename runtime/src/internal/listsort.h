/* The list sort, shared by list.sort and TalList_Sort. */
#ifndef TAL_INTERNAL_LISTSORT_H
#define TAL_INTERNAL_LISTSORT_H

#include "Tal.h"

/* Sorts the list in place, stably, by keyfunc(item) when keyfunc is not
   NULL; reverse sorts in descending order keeping equal items in their
   original order. 0, or -1 with an exception (the list then holds all its
   items in some order). */
int _TalList_SortImpl(TalListObject *self, TalObject *keyfunc, int reverse);

#endif

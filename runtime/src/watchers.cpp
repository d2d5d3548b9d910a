/* Dictionary and type watchers: the registries of callbacks, watching and
   unwatching single objects, and delivering events. A watched dict keeps
   its watcher bits in the low byte of _ma_watcher_tag; a watched type in
   tp_watched. An interpreter's builtins also carry the runtime's own mark,
   which counts their changes. Callback failures are reported as
   unraisable. */
#include "internal/dict.h"
#include "internal/typeobject.h"

namespace {

constexpr int kWatchers = 8;
TalDict_WatchCallback dict_watchers[kWatchers];
TalType_WatchCallback type_watchers[kWatchers];

/* 0 when id names a registered slot, else -1 with ValueError. */
template <typename Callback> int check_id(Callback *slots, int id, const char *kind) {
    if (id < 0 || id >= kWatchers) {
        TalErr_Format(TalExc_ValueError, "Invalid %s watcher ID %d", kind, id);
        return -1;
    }
    if (slots[id] == nullptr) {
        TalErr_Format(TalExc_ValueError, "No %s watcher set for ID %d", kind, id);
        return -1;
    }
    return 0;
}

template <typename Callback> int add_watcher(Callback *slots, Callback callback, const char *kind) {
    for (int i = 0; i < kWatchers; i++) {
        if (slots[i] == nullptr) {
            slots[i] = callback;
            return i;
        }
    }
    TalErr_Format(TalExc_RuntimeError, "no more %s watcher IDs available", kind);
    return -1;
}

template <typename Callback> int clear_watcher(Callback *slots, int id, const char *kind) {
    if (check_id(slots, id, kind) < 0) return -1;
    slots[id] = nullptr;
    return 0;
}

}  // namespace

/* ---- dict ------------------------------------------------------------- */

int TalDict_AddWatcher(TalDict_WatchCallback callback) { return add_watcher(dict_watchers, callback, "dict"); }

int TalDict_ClearWatcher(int watcher_id) { return clear_watcher(dict_watchers, watcher_id, "dict"); }

static int dict_watch_common(int watcher_id, TalObject *dict) {
    if (dict == nullptr || !TalDict_Check(dict)) {
        TalErr_SetString(TalExc_ValueError, "Cannot watch non-dictionary");
        return -1;
    }
    return check_id(dict_watchers, watcher_id, "dict");
}

int TalDict_Watch(int watcher_id, TalObject *dict) {
    if (dict_watch_common(watcher_id, dict) < 0) return -1;
    ((TalDictObject *)dict)->_ma_watcher_tag |= (uint64_t)1 << watcher_id;
    return 0;
}

int TalDict_Unwatch(int watcher_id, TalObject *dict) {
    if (dict_watch_common(watcher_id, dict) < 0) return -1;
    ((TalDictObject *)dict)->_ma_watcher_tag &= ~((uint64_t)1 << watcher_id);
    return 0;
}

void _TalDict_SendEvent(TalDict_WatchEvent event, TalDictObject *mp, TalObject *key, TalObject *value) {
    if ((mp->_ma_watcher_tag & TAL_DICT_BUILTINS_WATCH_BIT) && event != TalDict_EVENT_DEALLOCATED) {
        _TalInterpreterState_CountRareEvent(_TalInterpreterState_GET(), TAL_RARE_EVENT_BUILTIN_DICT);
    }
    for (int i = 0; i < kWatchers; i++) {
        if (!(mp->_ma_watcher_tag & ((uint64_t)1 << i)) || dict_watchers[i] == nullptr) continue;
        /* The change is in progress: keep any pending error out of the way. */
        TalObject *saved = TalErr_GetRaisedException();
        if (dict_watchers[i](event, (TalObject *)mp, key, value) < 0) {
            TalErr_FormatUnraisable("Exception ignored in dict watcher callback for <dict at %p>", (void *)mp);
        }
        TalErr_SetRaisedException(saved);
    }
}

/* ---- type ------------------------------------------------------------- */

int TalType_AddWatcher(TalType_WatchCallback callback) { return add_watcher(type_watchers, callback, "type"); }

int TalType_ClearWatcher(int watcher_id) { return clear_watcher(type_watchers, watcher_id, "type"); }

static int type_watch_common(int watcher_id, TalObject *type) {
    if (type == nullptr || !TalType_Check(type)) {
        TalErr_SetString(TalExc_ValueError, "Cannot watch non-type");
        return -1;
    }
    return check_id(type_watchers, watcher_id, "type");
}

int TalType_Watch(int watcher_id, TalObject *type) {
    if (type_watch_common(watcher_id, type) < 0) return -1;
    TalTypeObject *tp = (TalTypeObject *)type;
    /* Modifications are reported only while the type has a tag. */
    TalUnstable_Type_AssignVersionTag(tp);
    tp->tp_watched |= (unsigned char)(1 << watcher_id);
    return 0;
}

int TalType_Unwatch(int watcher_id, TalObject *type) {
    if (type_watch_common(watcher_id, type) < 0) return -1;
    ((TalTypeObject *)type)->tp_watched &= (unsigned char)~(1 << watcher_id);
    return 0;
}

void _TalType_NotifyWatchers(TalTypeObject *type) {
    for (int i = 0; i < kWatchers; i++) {
        if (!(type->tp_watched & (1 << i)) || type_watchers[i] == nullptr) continue;
        TalObject *saved = TalErr_GetRaisedException();
        if (type_watchers[i](type) < 0) {
            TalErr_FormatUnraisable("Exception ignored in type watcher callback for %R", (TalObject *)type);
        }
        TalErr_SetRaisedException(saved);
    }
}

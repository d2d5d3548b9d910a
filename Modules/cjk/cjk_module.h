/* cjk_module.h: the module half of the East Asian codec frame, included
   once at the end of each codec module after kMapList, kCodecList and
   CJK_MODULE_NAME (an identifier) are defined. The module state lists the
   module's charset maps, published as "__map_<name>" capsules, and its
   codec records; getcodec hands a record to _widecodec.__create_codec. */
#ifndef CJK_MODULE_NAME
#error "CJK_MODULE_NAME must name the module"
#endif

// The second level is needed because # and ## do not expand their operands. With one level,
// CJK_STR(CJK_MODULE_NAME) would yield the macro's own name, not the module's.
#define CJK_STR2(x) #x
#define CJK_STR(x) CJK_STR2(x)
#define CJK_CAT2(a, b) a##b
#define CJK_CAT(a, b) CJK_CAT2(a, b)

namespace {

extern TalModuleDef cjk_module_def;

cjk_module_state *cjk_state(TalObject *module) {
    return static_cast<cjk_module_state *>(TalModule_GetState(module));
}

// Capsule destructor: gives back the module reference taken in cjk_getcodec and frees the record.
// That reference keeps the module state, and so the codec record pointed to, alive as long as the
// capsule.
void release_codec_capsule(TalObject *capsule) {
    auto *data = static_cast<codec_capsule_record *>(TalCapsule_GetPointer(capsule, WIDECODEC_CODEC_CAPSULE));
    if (data != nullptr) {
        Tal_DECREF(data->module);
        TalMem_Free(data);
    }
}

TalObject *cjk_getcodec(TalObject *module, TalObject *encoding) {
    if (!TalUnicode_Check(encoding)) {
        TalErr_SetString(TalExc_TypeError, "encoding name must be a string.");
        return nullptr;
    }
    const char *name = TalUnicode_AsUTF8(encoding);
    if (name == nullptr) {
        return nullptr;
    }
    cjk_module_state *st = cjk_state(module);
    const codec_record *codec = nullptr;
    // The search runs over the copies in the module state, not kCodecList, because only the copies
    // carry modstate.
    for (int i = 0; i < st->num_codecs; i++) {
        if (strcmp(st->codec_list[i].codec_name, name) == 0) {
            codec = &st->codec_list[i];
            break;
        }
    }
    if (codec == nullptr) {
        TalErr_SetString(TalExc_LookupError, "no such codec is supported.");
        return nullptr;
    }
    TalObject *create = TalImport_ImportModuleAttrString("_widecodec", "__create_codec");
    if (create == nullptr) {
        return nullptr;
    }
    auto *data = static_cast<codec_capsule_record *>(TalMem_Malloc(sizeof(codec_capsule_record)));
    if (data == nullptr) {
        Tal_DECREF(create);
        return TalErr_NoMemory();
    }
    data->codec = codec;
    data->module = Tal_NewRef(module);
    // Once this succeeds, the capsule owns data and its module reference. On failure no destructor
    // will run, so both are released by hand.
    TalObject *capsule = TalCapsule_New(data, WIDECODEC_CODEC_CAPSULE, release_codec_capsule);
    if (capsule == nullptr) {
        Tal_DECREF(data->module);
        TalMem_Free(data);
        Tal_DECREF(create);
        return nullptr;
    }
    TalObject *result = TalObject_CallOneArg(create, capsule);
    // Drops only the local reference. A null result from the call is passed on after the same
    // cleanup.
    Tal_DECREF(capsule);
    Tal_DECREF(create);
    return result;
}

int cjk_exec(TalObject *module) {
    cjk_module_state *st = cjk_state(module);
    constexpr int num_maps = static_cast<int>(sizeof kMapList / sizeof kMapList[0]);
    constexpr int num_codecs = static_cast<int>(sizeof kCodecList / sizeof kCodecList[0]);
    st->num_mappings = kHasMaps ? num_maps : 0;
    st->num_codecs = num_codecs;
    // Sized by num_maps even when kHasMaps is false, so the count passed is never zero.
    st->mapping_list = static_cast<charset_map_entry *>(TalMem_Calloc(num_maps, sizeof(charset_map_entry)));
    st->codec_list = static_cast<codec_record *>(TalMem_Calloc(num_codecs, sizeof(codec_record)));
    // Both allocations are checked together. If one failed, the other stays in the state, where
    // cjk_free can find it.
    if (st->mapping_list == nullptr || st->codec_list == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < st->num_mappings; i++) {
        st->mapping_list[i] = kMapList[i];
    }
    for (int i = 0; i < num_codecs; i++) {
        st->codec_list[i] = kCodecList[i];
        // modstate differs for each module object, which is why the constant records cannot be
        // handed out directly.
        st->codec_list[i].modstate = st;
    }
    for (int i = 0; i < st->num_mappings; i++) {
        char name[256] = {};
        snprintf(name, sizeof name, "__map_%s", st->mapping_list[i].charset);
        // The capsule points into mapping_list and has no destructor. The array must therefore not
        // be moved or freed while a capsule is in use.
        if (TalModule_Add(module, name, TalCapsule_New(&st->mapping_list[i], WIDECODEC_MAP_CAPSULE, nullptr)) <
            0) {
            return -1;
        }
    }
    return 0;
}

// Frees only the two arrays. The charset tables and names they point to are static data and must
// not be freed here.
void cjk_free(void *module) {
    cjk_module_state *st = cjk_state(static_cast<TalObject *>(module));
    TalMem_Free(st->mapping_list);
    TalMem_Free(st->codec_list);
    st->mapping_list = nullptr;
    st->codec_list = nullptr;
}

TalMethodDef cjk_methods[] = {
    {"getcodec", cjk_getcodec, METH_O, ""},
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef_Slot cjk_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(cjk_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The state size given here gives each module object its own arrays, so nothing writable is shared
// between instances through them.
TalModuleDef cjk_module_def = {
    TalModuleDef_HEAD_INIT,
    CJK_STR(CJK_MODULE_NAME),
    nullptr,
    sizeof(cjk_module_state),
    cjk_methods,
    cjk_slots,
    nullptr,
    nullptr,
    cjk_free,
};

}  // namespace

// Returns only the definition; the state is filled later, when the exec slot runs cjk_exec. For
// _cjk_korea the pasted name is TalInit__cjk_korea, with two underscores.
TAL_MODINIT_FUNC CJK_CAT(TalInit_, CJK_MODULE_NAME)(void) { return TalModuleDef_Init(&cjk_module_def); }

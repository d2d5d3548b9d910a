/* widecodec.h: the contract between _widecodec and the East Asian codec
   modules. A codec module describes each encoding by a codec_record of
   callbacks that convert one step at a time; _widecodec owns the buffers,
   the state between calls and the error policy around them. */
#ifndef TALVO_WIDECODEC_H
#define TALVO_WIDECODEC_H

#include "Tal.h"

#include <cstdint>

/* Eight bytes that belong to one conversion; their meaning is the codec's. */
struct codec_state {
    unsigned char c[8];
};

struct codec_record;

using codec_init_fn = int (*)(const codec_record *codec);
using codec_encode_fn = Tal_ssize_t (*)(codec_state *state, const codec_record *codec, int kind, const void *data,
                                        Tal_ssize_t *position, Tal_ssize_t length, unsigned char **output,
                                        Tal_ssize_t room, int flags);
using codec_encinit_fn = int (*)(codec_state *state, const codec_record *codec);
using codec_encreset_fn = Tal_ssize_t (*)(codec_state *state, const codec_record *codec, unsigned char **output,
                                          Tal_ssize_t room);
using codec_decode_fn = Tal_ssize_t (*)(codec_state *state, const codec_record *codec, const unsigned char **input,
                                        Tal_ssize_t remaining, _TalUnicodeWriter *writer);
using codec_decinit_fn = int (*)(codec_state *state, const codec_record *codec);
using codec_decreset_fn = int (*)(codec_state *state, const codec_record *codec);

struct codec_record {
    const char *codec_name;
    const void *config;
    codec_init_fn codecinit;
    codec_encode_fn encode;
    codec_encinit_fn encinit;
    codec_encreset_fn encreset;
    codec_decode_fn decode;
    codec_decinit_fn decinit;
    codec_decreset_fn decreset;
    void *modstate;
};

/* Results of encode, encreset and decode; n > 0 = n units cannot be converted. */
constexpr Tal_ssize_t CODEC_OUTPUT_FULL = -1;
constexpr Tal_ssize_t CODEC_INPUT_SHORT = -2;
constexpr Tal_ssize_t CODEC_INTERNAL_ERROR = -3;
constexpr Tal_ssize_t CODEC_EXCEPTION_SET = -4;

/* encode flags */
constexpr int FLAG_FINAL = 1;
constexpr int FLAG_RESET_STATE = 2;

/* The pointer of a "widecodec.codec" capsule. */
struct codec_capsule_record {
    const codec_record *codec;
    TalObject *module;
};

#define WIDECODEC_CODEC_CAPSULE "widecodec.codec"
#define WIDECODEC_MAP_CAPSULE "widecodec.map"

#endif

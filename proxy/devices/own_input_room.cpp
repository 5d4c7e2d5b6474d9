/*
 * Asks libasound for the largest input pool for a sequencer client.
 */
#include <alsa/asoundlib.h>

#include "input_room.h"

void give_most_input_room(snd_seq_t* sequencer) { snd_seq_set_client_pool_input(sequencer, kMostInputEvents); }

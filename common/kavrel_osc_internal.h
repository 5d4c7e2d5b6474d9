// Codec internals, exposed only to the codec's own tests. Users of the codec include kavrel_osc.h.
#pragma once

#include "kavrel_osc.h"

// Bytes before the first NUL at text, looking at no more than `maximum` bytes; `maximum` when no
// NUL lies within them. Never reads text[maximum] or beyond.
uint32_t my_strnlen(const uint8_t* text, uint32_t maximum);

// Validates the message of `length` bytes at `element`, fills *args and dispatches it from root.
int32_t KAVREL_OSC_SearchElement(const uint8_t* element, uint32_t length, osc_method_args_t* args,
                                 const osc_tree_node_t* root);

// Matches `path` (the address still to match, without its leading "/") against `table` and calls
// the method of every matching leaf with method_arg OR-ed with the names' own values.
int32_t KAVREL_OSC_SearchPath(const char* path, osc_method_args_t* args, uint32_t method_arg,
                              const osc_tree_node_t* table);

/* What producer_c_api.c offers the C++ test. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Opens a handle, submits one UDP packet without waiting, closes the
 * handle: the BrellowinResult. */
int SubmitFromC(int node, const void* payload, uint32_t length);
#ifdef __cplusplus
}
#endif

// SPDX-License-Identifier: LGPL-2.1-or-later
/* A C host: the public header compiles as C and the exports link with C
 * names. Exercises the calls that need no running service. */
#include <stddef.h>
#include <stdio.h>

#include "vlrtsp.h"

static void on_event(int32_t event, void* context) {
  (void)event;
  (void)context;
}

int main(void) {
  const unsigned char pixel[3] = {1, 2, 3};
  void* handle = VLRTSP_init(on_event, NULL);
  if (!handle) {
    fprintf(stderr, "VLRTSP_init returned null\n");
    return 1;
  }
  if (VLRTSP_start(NULL) != 0 || VLRTSP_shutdown(NULL) != 0) {
    fprintf(stderr, "null handles were not ignored\n");
    return 1;
  }
  VLRTSP_pushback(NULL, pixel, 1, 1, 1, 1, 8, 8, 3);
  VLRTSP_reset(NULL);
  VLRTSP_reset(handle);
  return 0;
}

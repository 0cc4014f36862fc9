/* The public header compiles as C on its own, and its records keep their
 * layout there too (the header's static assertions run in this unit). */
#include "drovn/OzraRuntime.h"

int main(void) {
  OzraRuntimeModelInfo info = {OZRA_RUNTIME_API_VERSION, 8, "c", NULL};
  OzraState *state = ozraRuntimeAllocateInstance(&info, NULL);
  int ok = state != NULL && state->magic == OZRA_RUNTIME_STATE_MAGIC &&
           ozraRuntimeGetAPIVersion() == 1;
  ozraRuntimeDeleteInstance(state);
  return ok ? 0 : 1;
}

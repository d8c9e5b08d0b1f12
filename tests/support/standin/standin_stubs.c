/* Every export of the library's C interfaces as an empty weak function: the
 * stand-in library defines the ones the client binding calls in
 * standin_library.c, and the rest only need to resolve. */
#define STANDIN_EXPORT __attribute__((visibility("default"), weak))
#define LUMIVEX_CLIENT_OBJ(name) \
  STANDIN_EXPORT void __9c1e7b2a5d3f40e6b8a1c7d2e4f60a93_lumivex_v3_##name(void) {}
#define LUMIVEX_CLIENT_NYX(name) STANDIN_EXPORT void name(void) {}
#include "modules/client_exports.inc"

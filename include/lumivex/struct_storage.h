#ifndef LUMIVEX_STRUCT_STORAGE_H
#define LUMIVEX_STRUCT_STORAGE_H
/*
 * Struct storage: the record of 47 eight-byte fields handed to a callback;
 * valid during that callback only. A field id outside 0..46 fails (0x9fd23aa9
 * int64, 0xd56d796e double, 0x3a8aee5f pointer) and the getter returns 0.
 * Conventions (prefix, out_exception): see api_object.h.
 */
#include <stdint.h>

#include "lumivex/api_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumivexStructStorageObject* HStructStorage; /* struct storage */

LUMIVEX_API int64_t LUMIVEX_OBJ(StructStorage_get_int64)(HStructStorage storage, int32_t field_id,
                                                         HApiException* out_exception);
LUMIVEX_API double LUMIVEX_OBJ(StructStorage_get_double)(HStructStorage storage, int32_t field_id,
                                                         HApiException* out_exception);
LUMIVEX_API void* LUMIVEX_OBJ(StructStorage_get_pointer)(HStructStorage storage, int32_t field_id,
                                                         HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_STRUCT_STORAGE_H */

#ifndef LUMIVEX_LUMIVEX_SERVICE_H
#define LUMIVEX_LUMIVEX_SERVICE_H

/*
 * The service: the first object of the object interface, made from the
 * distribution's configuration directory. Its data root is that directory's
 * text followed by "/../../"; blocks it builds find their models there
 * unless their configuration names an "@sdk_path". Release the service with
 * apiObject_destructor; objects it made stay valid after that.
 * Conventions (prefix, out_exception): see api_object.h.
 */

#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumivexServiceObject* HLumivexService; /* service handle */

/* A new service, or NULL. `conf_dir`: the configuration directory (NULL
 * fails with the standard library's "basic_string::_M_construct null not
 * valid" under the function's wrap code). `library_path`: NULL or the path of
 * the library file; a non-empty one makes its directory the place the ONNX
 * Runtime library is loaded from. The 64-bit number and the leading pointer
 * of constructor3 and constructor5 are not used. Wrap codes: 0x3a41b0f0,
 * 0x2c55e162, 0xc9529453, 0x0f307b2a. */
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor2)(const char* conf_dir, uint64_t unused,
                                                                     const char* library_path,
                                                                     HApiException* out_exception);
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor3)(void* unused, const char* conf_dir,
                                                                     uint64_t unused2, const char* library_path,
                                                                     HApiException* out_exception);
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor4)(const char* conf_dir, uint64_t unused,
                                                                     const char* library_path,
                                                                     HApiException* out_exception);
LUMIVEX_API HLumivexService LUMIVEX_OBJ(LumivexService_constructor5)(void* unused, const char* conf_dir,
                                                                     uint64_t unused2, const char* library_path,
                                                                     HApiException* out_exception);

/* A new processing block described by `config` ("unit_type", "modification",
 * optionally "version", "@sdk_path", ...); the Context is not changed. Run it
 * with NYXProcessingBlock_processContext and release it with
 * NYXProcessingBlock_destroyBlock. Wrap code 0x836504a0. */
LUMIVEX_API HPBlock LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(
    HLumivexService service, HContext config, HApiException* out_exception);

/* Process-wide keeping of loaded detector, fitter and recognizer models. A
 * non-zero `flag` keeps models in their caches when no object uses them; 0
 * clears that and at once frees every cached model no object uses. The
 * setting starts cleared. Wrap code 0x5bd201ab. */
LUMIVEX_API void LUMIVEX_OBJ(LumivexService_toggleAlgorithmsCacheKepp)(int32_t flag, HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_LUMIVEX_SERVICE_H */

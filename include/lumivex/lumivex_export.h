#ifndef LUMIVEX_EXPORT_H
#define LUMIVEX_EXPORT_H

/* Marks the C functions that liblumivex exports. */
#if defined(LUMIVEX_BUILDING_LIBRARY)
#define LUMIVEX_API __attribute__((visibility("default")))
#else
#define LUMIVEX_API
#endif

#ifdef __cplusplus
#define LUMIVEX_EXTERN_C extern "C"
#else
#define LUMIVEX_EXTERN_C
#endif

#endif /* LUMIVEX_EXPORT_H */

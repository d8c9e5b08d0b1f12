#ifndef LUMIVEX_NYX_CONTEXT_H
#define LUMIVEX_NYX_CONTEXT_H

/*
 * C interface over Contexts: the tree values (maps, arrays, typed leaves) in
 * which processing blocks receive configurations and images and return their
 * results.
 *
 * Conventions shared by every function declared here and in
 * nyx_processing_block.h:
 *   - A function with an exception argument `eh` takes it last. It stores
 *     NULL through it on entry; on failure it stores a new exception handle
 *     (a handle left in the variable is overwritten, not freed) and returns
 *     its result type's zero value (NULL, 0, 0.0 or false).
 *   - The message of a failure is the inner error's text followed by
 *     " wrap code: 0x<8 hex digits>. sdk version: 3.26.0."; the code is the
 *     function's own wrap code. A NULL `eh` makes a call do nothing and return
 *     the zero value.
 *   - Ownership: Contexts from creating functions are released with
 *     NYXContext_destroy; child Contexts returned by key or index lookups live
 *     and die with their parent; library strings are released with nyxFreeStr
 *     or NYXContext_deleteString; key lists with NYXContext_freePtr (every key,
 *     then the array); exception handles with NYXException_deleteException.
 *   - Nothing here locks: one thread at a time per Context tree.
 */

#include <stdbool.h>
#include <stdint.h>

#include "lumivex/lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct ErrorHandler ErrorHandler;                  /* exception handle */
typedef struct NYXContextObject* HContext;                 /* Context handle */
typedef struct NYXContextTemplateObject* HContextTemplate; /* recognition template */
typedef struct NYXDynamicTemplateIndexObject* HDynamicTemplateIndex;

/* --- exception handles and library strings ------------------------------- */

/* The message of the error; valid until the handle is deleted. NULL for a
 * NULL handle. */
LUMIVEX_API const char* NYXException_getMessage(const ErrorHandler* handle);
/* The 32-bit code of the error; 0 for a NULL handle. */
LUMIVEX_API uint32_t NYXException_getErrorCode(const ErrorHandler* handle);
/* Frees the handle and its error; NULL is ignored. */
LUMIVEX_API void NYXException_deleteException(ErrorHandler* handle);

/* Frees a library string; NULL is ignored. */
LUMIVEX_API void nyxFreeStr(char* str);
LUMIVEX_API void NYXContext_deleteString(char* str, ErrorHandler** eh);
/* Frees a key string or the key array of NYXContext_getKeys. */
LUMIVEX_API void NYXContext_freePtr(void* ptr);

/* --- creation, JSON text ------------------------------------------------- */

LUMIVEX_API HContext NYXContext_create(ErrorHandler** eh);
/* NULL is accepted. Only for Contexts made by a creating function. */
LUMIVEX_API void NYXContext_destroy(HContext ctx, ErrorHandler** eh);
/* Compact JSON text (no line breaks); release with nyxFreeStr. */
LUMIVEX_API char* NYXContext_serializeToJson(HContext ctx, ErrorHandler** eh);

/* --- structure ----------------------------------------------------------- */

/* Child of a map under the key (inserts nothing). */
LUMIVEX_API HContext NYXContext_getByKey(HContext ctx, const char* key, ErrorHandler** eh);
/* Child under the key; an empty Context becomes a map, an absent key is
 * inserted empty. */
LUMIVEX_API HContext NYXContext_getOrInsertByKey(HContext ctx, const char* key,
                                                 ErrorHandler** eh);
/* Element of an array; a negative index counts from the end. An empty
 * Context with index 0 becomes an array of one empty element. Element
 * handles are void after an append that grows the array. */
LUMIVEX_API HContext NYXContext_getByIndex(HContext ctx, int32_t index, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_contains(HContext ctx, const char* key, ErrorHandler** eh);
LUMIVEX_API void NYXContext_erase(HContext ctx, const char* key, ErrorHandler** eh);
/* Appends the item to the array `target` (an empty target becomes an array).
 * copy true: a deep copy, the item unchanged; copy false: the item's value is
 * moved and the item left empty (an item that contains the target is
 * refused). */
LUMIVEX_API void NYXContext_pushBack(HContext target, HContext item, bool copy,
                                     ErrorHandler** eh);
LUMIVEX_API void NYXContext_clear(HContext ctx, ErrorHandler** eh);
LUMIVEX_API void NYXContext_reserve(HContext ctx, uint64_t count, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_empty(HContext ctx, ErrorHandler** eh);
LUMIVEX_API uint64_t NYXContext_getLength(HContext ctx, ErrorHandler** eh);
/* The first `count` keys of a map in byte order; count must not exceed the
 * number of keys. */
LUMIVEX_API char** NYXContext_getKeys(HContext ctx, uint64_t count, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_compare(HContext a, HContext b, ErrorHandler** eh);
/* Deep copy of src into dst (dst keeps its place in its tree). */
LUMIVEX_API void NYXContext_copy(HContext src, HContext dst, ErrorHandler** eh);
/* New Context holding a deep copy; release with NYXContext_destroy. */
LUMIVEX_API HContext NYXContext_clone(HContext src, ErrorHandler** eh);

/* --- values -------------------------------------------------------------- */

/* The text must end within 65535 bytes (at most 65534 characters). */
LUMIVEX_API void NYXContext_putStr(HContext ctx, const char* str, ErrorHandler** eh);
LUMIVEX_API void NYXContext_putLong(HContext ctx, int64_t value, ErrorHandler** eh);
LUMIVEX_API void NYXContext_putDouble(HContext ctx, double value, ErrorHandler** eh);
LUMIVEX_API void NYXContext_putBool(HContext ctx, bool value, ErrorHandler** eh);
/* Stores the address only; the application keeps the index alive. */
LUMIVEX_API void NYXContext_putDynamicTemplateIndex(HContext ctx, HDynamicTemplateIndex index,
                                                    ErrorHandler** eh);
/* Stores a copy of the template (sharing its bytes); the caller keeps its
 * handle. */
LUMIVEX_API void NYXContext_putContextTemplate(HContext ctx, HContextTemplate tmpl,
                                               ErrorHandler** eh);

/* Data pointers. allocDataPtr: a new library buffer of `size` bytes (NULL for
 * size 0). putDataPtr: size > 0 copies the bytes into a library buffer;
 * size 0 stores the caller's address itself (never freed by the library).
 * putConstDataPtr: always copies (size 0 is an error). Each returns the
 * stored address, or NULL when `data` is NULL.
 *
 * A buffer stored by reference (putDataPtr with size 0) has no size the
 * library could know. Storing it promises that the memory stays valid and
 * unchanged in size for as long as any Context (copies and clones included)
 * holds it, and, when it is the `blob` of an NDARRAY Context, that it holds
 * at least the product of the `shape` elements times the byte size of the
 * `dtype` (for `shape` [h, w, c] and "uint8_t": h * w * c bytes). The
 * library refuses a `shape` that is negative or whose element or byte count
 * overflows, and checks buffers it allocated against their size, but it
 * reads as many bytes of a referred buffer as its `shape` names. */
LUMIVEX_API void* NYXContext_allocDataPtr(HContext ctx, uint64_t size, ErrorHandler** eh);
LUMIVEX_API void* NYXContext_putDataPtr(HContext ctx, void* data, uint64_t size,
                                        ErrorHandler** eh);
LUMIVEX_API void* NYXContext_putConstDataPtr(HContext ctx, const void* data, uint64_t size,
                                             ErrorHandler** eh);

/* --- type tests ---------------------------------------------------------- */

LUMIVEX_API bool NYXContext_isNone(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isArray(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isObject(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isBool(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isLong(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isUnsignedLong(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isDouble(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isString(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isDataPtr(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isDynamicTemplateIndex(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_isContextTemplate(HContext ctx, ErrorHandler** eh);

/* --- typed reads (no conversion between types) --------------------------- */

/* Characters of the string value; valid until the value changes. */
LUMIVEX_API const char* NYXContext_getStr(HContext ctx, ErrorHandler** eh);
LUMIVEX_API uint64_t NYXContext_getStrSize(HContext ctx, ErrorHandler** eh);
LUMIVEX_API int64_t NYXContext_getLong(HContext ctx, ErrorHandler** eh);
LUMIVEX_API uint64_t NYXContext_getUnsignedLong(HContext ctx, ErrorHandler** eh);
LUMIVEX_API double NYXContext_getDouble(HContext ctx, ErrorHandler** eh);
LUMIVEX_API bool NYXContext_getBool(HContext ctx, ErrorHandler** eh);
LUMIVEX_API HDynamicTemplateIndex NYXContext_getDynamicTemplateIndex(HContext ctx,
                                                                     ErrorHandler** eh);
/* The stored address (not a new reference): valid while a Context holds it. */
LUMIVEX_API void* NYXContext_getDataPtr(HContext ctx, ErrorHandler** eh);
/* A new template handle sharing the stored template's bytes. */
LUMIVEX_API HContextTemplate NYXContext_getContextTemplate(HContext ctx, ErrorHandler** eh);

/* --- JSON files (compact, no trailing line break) ------------------------ */

LUMIVEX_API HContext NYXContext_createFromJsonFile(const char* path, ErrorHandler** eh);
LUMIVEX_API void NYXContext_saveToJsonFile(HContext ctx, const char* path, ErrorHandler** eh);

/* --- image request Contexts ---------------------------------------------- */

/* A new Context with `image` (NDARRAY blob: dtype "uint8_t", shape
 * [height, width, 3], pixels in red, green, blue order, turned upright by the
 * EXIF orientation) and an empty `objects` entry, from the bytes of an image
 * file. */
LUMIVEX_API HContext NYXContext_createFromEncodedImage(const void* data, int32_t size,
                                                       ErrorHandler** eh);
/* The same from a raw frame. format: 0 three bytes per pixel, first and
 * third exchanged; 1 three bytes per pixel as they are; 2 four bytes per
 * pixel, fourth dropped, first and third exchanged; 3 NV21 and 4 NV12 (to
 * blue, green, red); 5 NV21 to red, green, blue. baseAngle: 0 none, 1 a
 * quarter turn clockwise, 2 counter-clockwise, 3 a half turn. The frame is
 * only read and not referred to afterwards. */
LUMIVEX_API HContext NYXContext_createFromFrame(const void* data, int32_t width, int32_t height,
                                                int32_t format, int32_t baseAngle,
                                                ErrorHandler** eh);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_NYX_CONTEXT_H */

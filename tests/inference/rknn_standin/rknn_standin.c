/* A stand-in for the neural-processing runtime "librknnrt.so", written for
 * the tests from what the session expects of it. It runs "models" in a small
 * format of its own (written by tests/support/rknn_standin_model.cpp):
 *
 *   "LVRK", u32 version (1), u32 inputs, u32 outputs, u32 fail_at,
 *   per input:  u32 layout (0 NCHW, 1 NHWC), u32 n_dims, u32 dims[n_dims]
 *   per output: u32 n_dims, u32 dims[n_dims]
 *
 * all little-endian. fail_at makes one call fail: 1 init, 2 query, 3 inputs
 * set, 4 run, 5 outputs get, 6 outputs release. Running gives, for output j,
 * element k = input element (k mod input elements) + j, as floats; the input
 * is read as unsigned bytes (type 3) or 32-bit floats (type 0).
 * Built without STANDIN_WITHOUT_RELEASE it exports every entry the session
 * needs; with it, rknn_outputs_release is missing.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Exports the entry points even when the library is built with hidden default visibility, so dlsym
   can find them. */
#define EXPORT __attribute__((visibility("default")))

#define MAX_DIMS 16
#define MAX_TENSORS 8

/* Attribute record filled by rknn_query. The caller sets index, and the query fills the rest.
   4+4+64+256+4+4+4+4+32 = 376 bytes. */
typedef struct {
  uint32_t index;
  uint32_t n_dims;
  uint32_t dims[MAX_DIMS];
  char name[256];
  uint32_t n_elems;
  uint32_t size;
  int32_t layout;
  int32_t type;
  unsigned char reserved[32];
} TensorAttr;
_Static_assert(sizeof(TensorAttr) == 376, "tensor attribute record is 376 bytes");

/* On a 64-bit target, padding after index and after pass_through brings this to 32 bytes, which
   the assert checks. */
typedef struct {
  uint32_t index;
  void* buf;
  uint32_t size;
  uint8_t pass_through;
  int32_t type;
  int32_t layout;
} InputRecord;
_Static_assert(sizeof(InputRecord) == 32, "input record is 32 bytes");

/* Two flag bytes, two padding bytes, index, pointer, size and tail padding make 24 bytes. */
typedef struct {
  uint8_t want_float;
  uint8_t is_prealloc;
  uint32_t index;
  void* buf;
  uint32_t size;
} OutputRecord;
_Static_assert(sizeof(OutputRecord) == 24, "output record is 24 bytes");

/* layout is read only for inputs; outputs keep 0. */
typedef struct {
  uint32_t n_dims;
  uint32_t dims[MAX_DIMS];
  uint32_t layout;
} Shape;

/* Heap copy behind a context handle. input keeps the caller's record and its pointer, and
   has_input and has_run enforce the order set, run, get. */
typedef struct {
  uint32_t n_in, n_out, fail_at;
  Shape in[MAX_TENSORS];
  Shape out[MAX_TENSORS];
  InputRecord input;
  int has_input;
  int has_run;
  float* results[MAX_TENSORS];
} Model;

/* Counts of live contexts and unreleased output blocks, read through the two inspection exports. */
static int g_live_contexts;
static int g_live_outputs;

/* Product of the dims, 1 for zero dims. For example, {1,2,4,5} gives 40. */
static uint32_t elems(const Shape* s) {
  uint32_t n = 1;
  for (uint32_t i = 0; i < s->n_dims; ++i) n *= s->dims[i];
  return n;
}

/* Reads a little-endian u32. With fewer than 4 bytes left it fails without advancing. */
static int readU32(const unsigned char** p, const unsigned char* end, uint32_t* out) {
  if (end - *p < 4) return 0;
  *out = (uint32_t)(*p)[0] | ((uint32_t)(*p)[1] << 8) | ((uint32_t)(*p)[2] << 16) |
         ((uint32_t)(*p)[3] << 24);
  *p += 4;
  return 1;
}

/* The dim count is checked against MAX_DIMS before any dim is written. */
static int readShape(const unsigned char** p, const unsigned char* end, Shape* s, int with_layout) {
  s->layout = 0;
  if (with_layout && !readU32(p, end, &s->layout)) return 0;
  if (!readU32(p, end, &s->n_dims) || s->n_dims > MAX_DIMS) return 0;
  for (uint32_t i = 0; i < s->n_dims; ++i)
    if (!readU32(p, end, &s->dims[i])) return 0;
  return 1;
}

/* Returns -1 for null arguments, -2 for a bad header, version or tensor count or a truncated body,
   -3 when fail_at is 1, and -4 when allocation fails. Trailing bytes are ignored. */
EXPORT int rknn_init(uint64_t* context, void* model, uint32_t size, uint32_t flags, void* extend) {
  (void)flags;
  (void)extend;
  if (!context || !model) return -1;
  const unsigned char* p = (const unsigned char*)model;
  const unsigned char* end = p + size;
  uint32_t version = 0;
  if (size < 4 || memcmp(p, "LVRK", 4) != 0) return -2;
  p += 4;
  Model m;
  memset(&m, 0, sizeof(m));
  if (!readU32(&p, end, &version) || version != 1 || !readU32(&p, end, &m.n_in) ||
      !readU32(&p, end, &m.n_out) || !readU32(&p, end, &m.fail_at) || m.n_in > MAX_TENSORS ||
      m.n_out > MAX_TENSORS)
    return -2;
  for (uint32_t i = 0; i < m.n_in; ++i)
    if (!readShape(&p, end, &m.in[i], 1)) return -2;
  for (uint32_t i = 0; i < m.n_out; ++i)
    if (!readShape(&p, end, &m.out[i], 0)) return -2;
  /* Checked only after a full parse, so a malformed model still returns -2. */
  if (m.fail_at == 1) return -3;
  Model* state = (Model*)malloc(sizeof(Model));
  if (!state) return -4;
  *state = m;
  *context = (uint64_t)(uintptr_t)state;
  ++g_live_contexts;
  return 0;
}

EXPORT int rknn_destroy(uint64_t context) {
  Model* m = (Model*)(uintptr_t)context;
  if (!m) return -1;
  free(m);
  --g_live_contexts;
  return 0;
}

/* Command 0 writes the input and output counts as two u32. Command 1 describes an input as bytes
   (type 3, size = elements); command 2 describes an output as floats (type 0, size = elements *
   4). */
EXPORT int rknn_query(uint64_t context, int command, void* info, uint32_t size) {
  Model* m = (Model*)(uintptr_t)context;
  if (!m || !info || m->fail_at == 2) return -1;
  if (command == 0) {
    if (size != 8) return -1;
    uint32_t counts[2] = {m->n_in, m->n_out};
    memcpy(info, counts, 8);
    return 0;
  }
  if ((command != 1 && command != 2) || size != sizeof(TensorAttr)) return -1;
  TensorAttr* attr = (TensorAttr*)info;
  const uint32_t count = command == 1 ? m->n_in : m->n_out;
  if (attr->index >= count) return -1;
  const Shape* s = command == 1 ? &m->in[attr->index] : &m->out[attr->index];
  attr->n_dims = s->n_dims;
  memcpy(attr->dims, s->dims, sizeof(uint32_t) * s->n_dims);
  attr->n_elems = elems(s);
  attr->layout = (int32_t)s->layout;
  attr->type = command == 1 ? 3 : 0;
  attr->size = command == 1 ? attr->n_elems : attr->n_elems * 4;
  return 0;
}

/* Accepts exactly one input. The record's size must equal elements times 4 for type 0 or 1 for
   type 3, and its layout must be 1 whatever layout the model declared. */
EXPORT int rknn_inputs_set(uint64_t context, uint32_t count, InputRecord* inputs) {
  Model* m = (Model*)(uintptr_t)context;
  if (!m || !inputs || m->fail_at == 3 || count != m->n_in || count != 1) return -1;
  const uint32_t n = elems(&m->in[0]);
  const uint32_t element = inputs[0].type == 0 ? 4u : 1u;
  if (inputs[0].index != 0 || !inputs[0].buf || (inputs[0].type != 3 && inputs[0].type != 0) ||
      inputs[0].size != n * element || inputs[0].layout != 1)
    return -1;
  /* Only the pointer is kept, so the caller's buffer must stay valid until outputs are fetched. */
  m->input = inputs[0];
  m->has_input = 1;
  return 0;
}

EXPORT int rknn_run(uint64_t context, void* extend) {
  (void)extend;
  Model* m = (Model*)(uintptr_t)context;
  if (!m || !m->has_input || m->fail_at == 4) return -1;
  m->has_run = 1;
  return 0;
}

/* Every record must have index j, want_float set and no preallocated buffer. Each output gets a
   fresh block of at least one float, counted until it is released. */
EXPORT int rknn_outputs_get(uint64_t context, uint32_t count, OutputRecord* outputs, void* extend) {
  (void)extend;
  Model* m = (Model*)(uintptr_t)context;
  if (!m || !m->has_run || !outputs || count != m->n_out || m->fail_at == 5) return -1;
  const uint32_t n_in = elems(&m->in[0]);
  for (uint32_t j = 0; j < count; ++j) {
    if (outputs[j].index != j || outputs[j].want_float != 1 || outputs[j].is_prealloc) return -1;
    const uint32_t n = elems(&m->out[j]);
    float* data = (float*)malloc(sizeof(float) * (n ? n : 1));
    if (!data) return -1;
    for (uint32_t k = 0; k < n; ++k) {
      /* Guards the modulo when the input has zero elements. */
      const uint32_t src = n_in ? k % n_in : 0;
      const float v = m->input.type == 0 ? ((const float*)m->input.buf)[src]
                                         : (float)((const unsigned char*)m->input.buf)[src];
      data[k] = v + (float)j;
    }
    outputs[j].buf = data;
    outputs[j].size = n * 4;
    ++g_live_outputs;
  }
  return 0;
}

#ifndef STANDIN_WITHOUT_RELEASE
EXPORT int rknn_outputs_release(uint64_t context, uint32_t count, OutputRecord* outputs) {
  Model* m = (Model*)(uintptr_t)context;
  if (!m || !outputs) return -1;
  for (uint32_t j = 0; j < count; ++j) {
    if (outputs[j].buf) {
      free(outputs[j].buf);
      outputs[j].buf = NULL;
      --g_live_outputs;
    }
  }
  /* The blocks are freed before the failure is reported, so the live-output count still returns to
     its baseline. */
  return m->fail_at == 6 ? -1 : 0;
}
#endif

/* Inspection for the tests. */
EXPORT int standin_live_contexts(void) { return g_live_contexts; }
EXPORT int standin_live_outputs(void) { return g_live_outputs; }

/*
 * libvorn: fp16 machine-learning programs in MIL on a Neural Engine.
 *
 * Conventions of every function below:
 *  - Failures return a negative status or a null handle and set the calling
 *    thread's last-error text (libvorn_last_error), which a later success
 *    never clears. No exception crosses this interface.
 *  - Handles belong to the caller until passed to their release function;
 *    releasing NULL does nothing.
 *  - Tensors are fp16 in the layout [N, C, H, S] with N = H = 1.
 */
#ifndef LIBVORN_H
#define LIBVORN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBVORN_API __attribute__((visibility("default")))

/* Status codes. Their numbers never change. */
#define LIBVORN_OK 0
#define LIBVORN_ERR_NO_PROGRAM (-1)
#define LIBVORN_ERR_BATCH (-4)
#define LIBVORN_ERR_RUNTIME (-5)
#define LIBVORN_ERR_INVALID (-7)

/* Log levels. */
#define LIBVORN_LOG_SILENT 0
#define LIBVORN_LOG_ERROR 1
#define LIBVORN_LOG_WARN 2
#define LIBVORN_LOG_INFO 3
#define LIBVORN_LOG_DEBUG 4

/* Operation codes, shared by the single-op API, graphs and the Python constants. */
typedef enum libvorn_op {
  LIBVORN_OP_MATMUL = 0,
  LIBVORN_OP_CONV2D = 1,
  LIBVORN_OP_LAYER_NORM = 2,
  LIBVORN_OP_GELU = 3,
  LIBVORN_OP_SOFTMAX = 4,
  LIBVORN_OP_ADD = 5,
  LIBVORN_OP_MUL = 6,
  LIBVORN_OP_TRANSPOSE = 7,
  LIBVORN_OP_CAST = 8,
  LIBVORN_OP_SILU = 9,
  LIBVORN_OP_RMSNORM = 10,
  LIBVORN_OP_LAYERNORM = 11,
  LIBVORN_OP_AVG_POOL = 12,
  LIBVORN_OP_MAX_POOL = 13,
  LIBVORN_OP_LOGICAL_AND = 14,
  LIBVORN_OP_LOGICAL_OR = 15,
  LIBVORN_OP_LOGICAL_XOR = 16,
  LIBVORN_OP_REDUCE_PROD = 17,
  LIBVORN_OP_SCATTER = 18,
  LIBVORN_OP_GATHER = 19,
  LIBVORN_OP_SCATTER_ND = 20,
  LIBVORN_OP_SCATTER_ALONG_AXIS = 21,
  LIBVORN_OP_NEG = 22,
  LIBVORN_OP_MOD = 23,
  LIBVORN_OP_SINH = 24,
  LIBVORN_OP_COSH = 25,
  LIBVORN_OP_TAN = 26,
  LIBVORN_OP_ASIN = 27,
  LIBVORN_OP_ACOS = 28,
  LIBVORN_OP_RESHAPE = 29,
  LIBVORN_OP_CONCAT = 30,
  LIBVORN_OP_SLICE_BY_INDEX = 31,
  LIBVORN_OP_REDUCE_SUM = 32,
  LIBVORN_OP_REDUCE_MEAN = 33,
  LIBVORN_OP_REDUCE_MAX = 34,
  LIBVORN_OP_SUB = 35,
  LIBVORN_OP_REAL_DIV = 36,
  LIBVORN_OP_SQRT = 37,
  LIBVORN_OP_LOG = 38,
  LIBVORN_OP_RSQRT = 39,
  LIBVORN_OP_SELECT = 40,
  LIBVORN_OP_RELU = 41,
  LIBVORN_OP_TANH = 42,
  LIBVORN_OP_SIGMOID = 43,
  LIBVORN_OP_HARDSWISH = 44,
  LIBVORN_OP_LEAKY_RELU = 45,
  LIBVORN_OP_ELU = 46,
  LIBVORN_OP_PIXEL_SHUFFLE = 47,
  LIBVORN_OP_PWL_ACTIVATION = 48
} libvorn_op;

/* A tensor shape [N, C, H, S]; entries past ndim default to N = C = H = 1, S = 8. */
typedef struct libvorn_shape_t {
  int32_t dims[4];
  int32_t ndim;
} libvorn_shape_t;

typedef struct libvorn_device_info_t {
  char architecture[32]; /* NUL-terminated; empty when not reported */
  int32_t core_count;
  int32_t num_anes;
  int32_t available; /* 1 when the platform's device-information class was found */
} libvorn_device_info_t;

typedef struct libvorn_shape_limits_t {
  int32_t max_seq;
  int32_t max_channels;
  int32_t seq_alignment;
} libvorn_shape_limits_t;

/* ---- Settings, errors and queries ---- */

/* 1 when the Neural Engine runtime is available (loads it on the first call). */
LIBVORN_API int libvorn_available(void);
/* The static version string "0.8.2". */
LIBVORN_API const char* libvorn_version(void);
/* The calling thread's last error; "" before the first failure, never NULL. */
LIBVORN_API const char* libvorn_last_error(void);
/* 0 silent, 1 errors (initial), 2 warnings, 3 info, 4 debug. */
LIBVORN_API void libvorn_set_log_level(int level);
/* NULL: automatic; "ane": Neural Engine; "cpu": CPU. Other names are refused. */
LIBVORN_API void libvorn_set_backend(const char* name);
/* The calling thread's interrupt check: its long calls run it between their
   steps, between the groups of libvorn_graph_execute and between the requests
   of libvorn_compile_batch; a nonzero result stops the call there (the
   execution returns -5 with "interrupted" in its error, the batch leaves the
   remaining handles NULL and returns -4). A group or a compile that has begun
   runs to its end. NULL removes the check. */
typedef int (*libvorn_interrupt_check_t)(void* context);
LIBVORN_API void libvorn_set_interrupt_check(libvorn_interrupt_check_t check, void* context);
/* Fills *out; -7 when out is NULL. */
LIBVORN_API int libvorn_device_info(libvorn_device_info_t* out);
LIBVORN_API libvorn_shape_limits_t libvorn_get_shape_limits(void);

/* ---- Single operations ---- */

typedef struct libvorn_handle_t libvorn_handle_t;

typedef struct libvorn_compile_request_t {
  int32_t op;
  libvorn_shape_t shape;
  const void* weights;
  size_t weights_len;
} libvorn_compile_request_t;

/* Compiles one op for one shape; weights (may be NULL) are raw fp16 bytes.
 * Returns a new handle owned by the caller (release with libvorn_release), or NULL. */
LIBVORN_API libvorn_handle_t* libvorn_compile(int op, libvorn_shape_t shape, const void* weights,
                                              size_t weights_len);
/* handles[i] receives each request's handle or NULL; -4 when any failed. */
LIBVORN_API int libvorn_compile_batch(const libvorn_compile_request_t* requests, size_t count,
                                      libvorn_handle_t** handles);
/* input and output hold C*S fp16 values each; the caller owns both. A shape
 * whose byte count differs from what the program reads and writes returns -7
 * before anything is copied. */
LIBVORN_API int libvorn_execute(libvorn_handle_t* handle, const void* input, void* output,
                                libvorn_shape_t shape);
/* Two inputs, in the order of the program's parameter names (x, then y). */
LIBVORN_API int libvorn_execute2(libvorn_handle_t* handle, const void* input0, const void* input1,
                                 void* output, libvorn_shape_t shape);
/* Unloads the handle's program and loads it again from its model directory,
 * without compiling; the handle stays usable. 0, -7 for a null handle, -1 when
 * the handle holds no program, -5 when the reload fails (last error says why). */
LIBVORN_API int libvorn_delta_reload(libvorn_handle_t* handle);
LIBVORN_API void libvorn_release(libvorn_handle_t* handle);

/* ---- Compile cache ---- */

LIBVORN_API void libvorn_cache_flush(void);
LIBVORN_API uint64_t libvorn_cache_size_bytes(void);

/* ---- Matrix multiply: C[M,N] = A[M,K] * B[K,N], row-major ---- */

/* fp16 operands and result. On the engine and on the CPU fallback alike, B's
 * values are used as given: a NaN gives NaN in every product it enters, and
 * fp16 subnormals count with their values (they are not flushed to zero). */
LIBVORN_API int libvorn_matmul_f16(const void* A, const void* B, void* C, int M, int K, int N);
LIBVORN_API int libvorn_matmul_f32(const float* A, const float* B, float* C, int M, int K, int N);

/* ---- Raw MIL programs ---- */

typedef struct libvorn_mil_t libvorn_mil_t;

typedef struct libvorn_mil_stats_t {
  float ane_bw_utilization;
  float avg_bw_state;
  int32_t peak_bw_state;
  int64_t ane_energy_units;
  uint64_t throttle_ns;
  int32_t available;
} libvorn_mil_stats_t;

/* weight_names[i] is the file name after "@model_path/weights/"; weight_data[i]
 * and weight_sizes[i] its payload. Returns a handle owned by the caller, or NULL.
 *
 * Each payload becomes a weight file holding one fp16 blob: the 64-byte storage
 * header, the blob's 64-byte metadata record at offset 64, the payload at
 * offset 128. An fp16 tensor reads it as BLOBFILE(path = ..., offset = uint64(64)).
 *
 * Weights of another type (int8, uint8, int16, uint16, int32, uint32, fp32, or
 * the packed int4 and uint1/2/3/4/6) pass a payload that is itself a complete
 * blob record, and the text points at offset 128, where that record starts:
 *   bytes  0..3   0xDEADBEEF
 *   bytes  4..7   the type code (fp32 2, uint8 3, int8 4, int16 6, uint16 7,
 *                 int4 8, uint1 9, uint2 10, uint4 11, uint3 12, uint6 13,
 *                 int32 14, uint32 15)
 *   bytes  8..15  the data size in bytes, ceil(elements * bits / 8)
 *   bytes 16..23  the data's offset in the file: 192 (128 + 64)
 *   bytes 24..31  unused trailing bits of sub-byte data, (8 - elements * bits % 8) % 8
 *   bytes 32..63  zero
 *   then the data, sub-byte elements packed least significant bit first
 *   (element i at bits [i * bits, (i + 1) * bits) of the stream; int4 in two's
 *   complement), little-endian otherwise. The engine checks the record's type
 *   and size against the declared tensor:
 *   tensor<int8, [64, 32]> q = const()[name = string("q"), val = tensor<int8, [64, 32]>(
 *       BLOBFILE(path = string("@model_path/weights/q.bin"), offset = uint64(128)))]; */
LIBVORN_API libvorn_mil_t* libvorn_mil_compile(const char* mil_text, const char* const* weight_names,
                                               const void* const* weight_data,
                                               const size_t* weight_sizes, size_t num_weights);
/* A program that declares no inputs (its outputs computed from its constants)
 * runs with num_inputs 0 and null input arrays. A program that declares inputs,
 * run with none, and a run without outputs are refused by the runtime (-5). */
LIBVORN_API int libvorn_mil_execute(libvorn_mil_t* handle, const void* const* inputs,
                                    const size_t* input_sizes, size_t num_inputs,
                                    void* const* outputs, const size_t* output_sizes,
                                    size_t num_outputs);
/* As libvorn_mil_execute; fills *stats (may be NULL) with the run's counters. */
LIBVORN_API int libvorn_mil_execute_stats(libvorn_mil_t* handle, const void* const* inputs,
                                          const size_t* input_sizes, size_t num_inputs,
                                          void* const* outputs, const size_t* output_sizes,
                                          size_t num_outputs, libvorn_mil_stats_t* stats);
/* As libvorn_mil_execute_stats, with the libvorn_dtype of each input buffer
 * given. A LIBVORN_DTYPE_FP32 buffer (input_sizes[i] / 4 float32 values) for
 * an input the program does not declare fp32 is rounded to fp16 (to nearest
 * even, overflow to infinity) as it is written into the engine's input
 * buffer, with no fp16 copy made on the way. Every other buffer passes as it
 * is, as libvorn_mil_execute passes it. */
LIBVORN_API int libvorn_mil_execute_typed(libvorn_mil_t* handle, const void* const* inputs,
                                          const int32_t* input_dtypes, const size_t* input_sizes,
                                          size_t num_inputs, void* const* outputs, const size_t* output_sizes,
                                          size_t num_outputs, libvorn_mil_stats_t* stats);
/* 1 spill, 0 none, -1 null handle. */
LIBVORN_API int libvorn_mil_sram_spill(libvorn_mil_t* handle);
LIBVORN_API void libvorn_mil_release(libvorn_mil_t* handle);

/* ---- Programs as models: inputs and outputs by name, model folders ----
 * A compiled MIL program describes the inputs its `func main` declares and the
 * outputs its return list names, each in the order the text gives them (the
 * order the positional calls above use). */

/* Element types of program inputs and outputs. Their numbers never change. */
typedef enum libvorn_dtype {
  LIBVORN_DTYPE_UNKNOWN = -1, /* a type the text does not spell out */
  LIBVORN_DTYPE_FP16 = 0,
  LIBVORN_DTYPE_FP32 = 1,
  LIBVORN_DTYPE_INT32 = 2,
  LIBVORN_DTYPE_INT16 = 3,
  LIBVORN_DTYPE_INT8 = 4,
  LIBVORN_DTYPE_UINT16 = 5,
  LIBVORN_DTYPE_UINT8 = 6,
  LIBVORN_DTYPE_BOOL = 7 /* one byte per element, 0 or 1 */
} libvorn_dtype;

#define LIBVORN_MAX_RANK 5

/* One input or output. name is owned by the program and stays valid until
 * libvorn_mil_release. A scalar has rank 0; dims past rank are 0. bytes is the
 * product of dims times the element size: the buffer the tensor takes,
 * elements in row-major order. An unknown type has rank 0 and bytes 0. */
typedef struct libvorn_tensor_info_t {
  const char* name;
  int32_t dtype; /* libvorn_dtype */
  int32_t rank;
  int64_t dims[LIBVORN_MAX_RANK];
  uint64_t bytes;
} libvorn_tensor_info_t;

/* The number of inputs (outputs), or -7 for a NULL handle. */
LIBVORN_API int32_t libvorn_mil_num_inputs(const libvorn_mil_t* handle);
LIBVORN_API int32_t libvorn_mil_num_outputs(const libvorn_mil_t* handle);
/* Fills *info with input (output) `index`. 0, or -7 for NULL arguments or an
 * index past the last one. */
LIBVORN_API int libvorn_mil_input_info(const libvorn_mil_t* handle, size_t index, libvorn_tensor_info_t* info);
LIBVORN_API int libvorn_mil_output_info(const libvorn_mil_t* handle, size_t index, libvorn_tensor_info_t* info);

/* A caller's buffer for one named input or output; the caller owns data. */
typedef struct libvorn_named_input_t {
  const char* name;
  const void* data;
  size_t bytes;
} libvorn_named_input_t;
typedef struct libvorn_named_output_t {
  const char* name;
  void* data;
  size_t bytes;
} libvorn_named_output_t;

/* Runs the program with its inputs and outputs given by name, in any order.
 * Every input is given exactly once; outputs may be any of the program's, each
 * at most once (the rest are computed and dropped). Each buffer holds exactly
 * the tensor's bytes. -7 before anything runs for an unknown, repeated or
 * missing name or a wrong byte count (the last error names it); -5 when the
 * run fails, leaving the outputs untouched. */
LIBVORN_API int libvorn_mil_execute_named(libvorn_mil_t* handle, const libvorn_named_input_t* inputs,
                                          size_t num_inputs, const libvorn_named_output_t* outputs,
                                          size_t num_outputs);

/* A model folder: `model.mil` and `weights/` holding the weight files the text
 * names through "@model_path/weights/NAME", each a weight file of the kind
 * libvorn_mil_compile describes (storage header, blob records, data).
 *
 * Loads and compiles the folder's program into a new handle owned by the
 * caller, or NULL. Refused: a missing or unreadable file, a weight name that
 * is absolute, empty or has a "." or ".." component, a symbolic link inside
 * the folder, and a weight file whose header or referenced blob records are
 * malformed. */
LIBVORN_API libvorn_mil_t* libvorn_mil_load(const char* folder);
/* Writes the handle's program as a model folder: creates `folder` (its parent
 * must exist) unless it is already a directory, then writes model.mil and
 * weights/ through new files renamed into place, never following a symbolic
 * link inside it. 0, -7 for NULL arguments, -5 when writing fails. */
LIBVORN_API int libvorn_mil_save(const libvorn_mil_t* handle, const char* folder);

/* ---- ONNX models ----
 * An ONNX model (opsets 11 to 18 of the default domain; older ones are
 * converted first, opset 18 is read in its opset 17 form) imported as one MIL program with one weight file, then
 * compiled like any program: the handle describes its inputs and outputs and
 * runs by name or position (above). Float32 inputs and outputs stay float32
 * for the caller and are computed in fp16 inside; integer inputs and outputs
 * are int32; a scalar travels as a tensor of shape [1].
 *
 * Sizes for what the file leaves open: a symbolic dimension by its name
 * (rank -1, the size in dims[0]), or an input's whole shape by the input's
 * name (rank 0 to LIBVORN_MAX_RANK). A symbolic dimension nobody fixes is an
 * error that names it. */
typedef struct libvorn_onnx_shape_t {
  const char* name;
  int32_t rank;
  int64_t dims[LIBVORN_MAX_RANK];
} libvorn_onnx_shape_t;

/* Imports the model file at `path` (external data is read from its folder and
 * never from outside it) and compiles it into a new handle owned by the
 * caller, or NULL with the last error "libvorn_onnx_load: ..." naming what
 * failed: the file, an unsupported op (every one, by node name, op type and
 * opset), an unsupported attribute value, a symbolic dimension, malformed data.
 * `shapes` may be NULL when `num_shapes` is 0. */
LIBVORN_API libvorn_mil_t* libvorn_onnx_load(const char* path, const libvorn_onnx_shape_t* shapes,
                                             size_t num_shapes);
/* The same from `size` bytes of a serialised model, which may not use external data. */
LIBVORN_API libvorn_mil_t* libvorn_onnx_load_bytes(const void* data, size_t size, const libvorn_onnx_shape_t* shapes,
                                                   size_t num_shapes);
/* Imports the model at `path` and writes the program as a model folder
 * (model.mil and weights/weight.bin, as libvorn_mil_save writes them) without
 * compiling it. 0, -7 for NULL arguments or a model that cannot be imported,
 * -5 when writing fails. */
LIBVORN_API int libvorn_onnx_convert(const char* path, const char* folder, const libvorn_onnx_shape_t* shapes,
                                     size_t num_shapes);

/* ---- Graphs ----
 * A graph is built from inputs, operations and marked outputs, then compiled
 * into a separate object that runs it. Tensor ids count from 0 in the order
 * tensors are created (graph inputs and operation outputs alike). Host
 * tensors are fp16 arrays in [C][S] order: element (c, s) at index c * S + s,
 * C * S * 2 bytes. A graph or a compiled graph must not be used by two threads
 * at once; different ones are independent. */

typedef struct libvorn_graph_t libvorn_graph_t;
typedef struct libvorn_compiled_graph_t libvorn_compiled_graph_t;

/* A new empty graph owned by the caller (release with libvorn_graph_release),
 * or NULL when out of memory. */
LIBVORN_API libvorn_graph_t* libvorn_graph_create(void);
/* Destroys the graph; compiled graphs made from it are not affected. */
LIBVORN_API void libvorn_graph_release(libvorn_graph_t* graph);
/* Declares the next graph input. name (may be NULL) appears only in messages;
 * shape must not be NULL and must pass the shape limits. Returns the tensor
 * id, or -1. */
LIBVORN_API int32_t libvorn_graph_add_input(libvorn_graph_t* graph, const char* name,
                                            const libvorn_shape_t* shape);
/* Adds an operation reading the tensors input_ids[0 .. n_inputs-1] (operand
 * order; NULL only with n_inputs 0) and writing a new tensor of the given
 * shape (not NULL). weights (may be NULL) are copied: for MATMUL an IC x OC
 * fp16 matrix, row-major; LAYER_NORM/LAYERNORM fp16 gamma then beta (C values
 * each); RMSNORM fp16 scale (C values); SCATTER, SCATTER_ND,
 * SCATTER_ALONG_AXIS and one-input GATHER an fp16 mask of the output's shape;
 * PIXEL_SHUFFLE one int32 upscale factor; PWL_ACTIVATION float32 x_min, x_max
 * and the samples (see libvorn_graph_add_pwl_activation); other ops none.
 * Operation rules are checked when the graph is compiled. Returns the output
 * tensor id, or -1. */
LIBVORN_API int32_t libvorn_graph_add_op(libvorn_graph_t* graph, int32_t op, const uint32_t* input_ids,
                                         uint32_t n_inputs, const libvorn_shape_t* shape,
                                         const void* weights, size_t weight_bytes);
/* Adds a piecewise-linear activation of input_id through n_samples (at least
 * 2) values of a function at equally spaced points from x_min to x_max.
 * shape (not NULL) is the output shape, equal to the input's. Returns the
 * output tensor id, or -1. */
LIBVORN_API int32_t libvorn_graph_add_pwl_activation(libvorn_graph_t* graph, int32_t input_id,
                                                     const libvorn_shape_t* shape, const float* samples,
                                                     uint32_t n_samples, float x_min, float x_max);
/* Appends tensor_id to the graph outputs; a non-empty name (NULL means "")
 * renames the tensor in messages. 0, or -7. */
LIBVORN_API int32_t libvorn_graph_mark_output(libvorn_graph_t* graph, uint32_t tensor_id,
                                              const char* name);
/* Validates and compiles the graph into a new compiled graph owned by the
 * caller (release with libvorn_compiled_graph_release), or NULL ("compilation
 * failed"; raise the log level to 4 to see why). The graph stays with the
 * caller and may be changed or compiled again. */
LIBVORN_API libvorn_compiled_graph_t* libvorn_graph_compile(libvorn_graph_t* graph);
/* Releases the compiled graph's programs and buffers. */
LIBVORN_API void libvorn_compiled_graph_release(libvorn_compiled_graph_t* compiled);
/* Runs the compiled graph. inputs[i] (input_sizes[i] bytes) feeds the i-th
 * graph input in the order of libvorn_graph_add_input; outputs[j]
 * (output_sizes[j] bytes) receives the j-th output in the order of
 * libvorn_graph_mark_output. The caller owns every array. An array whose byte
 * count is not C * S * 2 of its tensor returns -7 before anything is copied;
 * a count of arrays other than the graph's, or a failing program, returns -5
 * (outputs copied before the failure keep what was copied). */
LIBVORN_API int32_t libvorn_graph_execute(libvorn_compiled_graph_t* compiled, const void* const* inputs,
                                          const size_t* input_sizes, size_t n_inputs, void* const* outputs,
                                          const size_t* output_sizes, size_t n_outputs);
/* The number of graph outputs (as marked, repeats included), or -7 for NULL. */
LIBVORN_API int32_t libvorn_compiled_graph_output_count(const libvorn_compiled_graph_t* compiled);
/* Fills *shape with output `index`'s shape ({1, C, 1, S}, ndim 4): an output
 * array needs C * S fp16 values. 0, or -7 for NULL arguments or an index
 * past the last output. */
LIBVORN_API int32_t libvorn_compiled_graph_output_shape(const libvorn_compiled_graph_t* compiled,
                                                        size_t index, libvorn_shape_t* shape);
/* The partition of the compiled graph as Graphviz DOT text: one cluster per
 * group, labelled with the backend that compiled it, one box per operation,
 * the graph inputs and outputs as ellipses and each tensor as an edge labelled
 * with its name and shape. The text is owned by the compiled graph, like the
 * library's other returned strings: it stays valid until the next call of this
 * function on the same compiled graph or its release. NULL for NULL. */
LIBVORN_API const char* libvorn_compiled_graph_dot(libvorn_compiled_graph_t* compiled);

#ifdef __cplusplus
}
#endif

#endif /* LIBVORN_H */

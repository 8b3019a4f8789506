/* Built against an installed libvorn through pkg-config: runs relu as a raw
 * MIL program with counters, which also shows that libvorn.so found the
 * counter library installed beside it. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <libvorn.h>

static const char* kRelu =
    "program(1.3)\n"
    "[buildInfo = dict<string, string>({\"coremlc-component-MIL\", \"3510.2.1\"})]\n"
    "{\n"
    "    func main<ios18>(tensor<fp16, [1, 1, 1, 16]> x) {\n"
    "        tensor<fp16, [1, 1, 1, 16]> z = relu(x=x)[name=string(\"z\")];\n"
    "    } -> (z);\n"
    "}\n";

int main(void) {
  /* fp16 -2.0 and 3.0 */
  uint16_t x[16], z[16];
  for (int i = 0; i < 16; ++i) x[i] = (i % 2) ? 0x4200 : 0xC000;
  libvorn_mil_t* program = libvorn_mil_compile(kRelu, NULL, NULL, NULL, 0);
  if (!program) {
    fprintf(stderr, "compile: %s\n", libvorn_last_error());
    return 1;
  }
  const void* in[] = {x};
  void* out[] = {z};
  size_t bytes[] = {sizeof x};
  libvorn_mil_stats_t stats;
  memset(&stats, 0, sizeof stats);
  int status = libvorn_mil_execute_stats(program, in, bytes, 1, out, bytes, 1, &stats);
  libvorn_mil_release(program);
  if (status != 0) {
    fprintf(stderr, "execute: %s\n", libvorn_last_error());
    return 1;
  }
  for (int i = 0; i < 16; ++i) {
    if (z[i] != ((i % 2) ? 0x4200 : 0)) {
      fprintf(stderr, "z[%d] = 0x%04x\n", i, z[i]);
      return 1;
    }
  }
  printf("libvorn %s from C: relu right, counters available %d\n", libvorn_version(), stats.available);
  return stats.available ? 0 : 1;
}

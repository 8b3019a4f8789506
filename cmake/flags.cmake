# x86-64 with AVX2, F16C and FMA is the baseline; wider kernels are compiled per file
# with VORN_AVX512_FLAGS (or VORN_AMX_FLAGS, the tile units) and chosen at run time.
set(VORN_BASELINE_FLAGS -mavx2 -mf16c -mfma)
set(VORN_AVX512_FLAGS -mavx512f -mavx512bw -mavx512dq -mavx512vl)
set(VORN_AMX_FLAGS ${VORN_AVX512_FLAGS} -mamx-tile -mamx-bf16)
add_compile_options(${VORN_BASELINE_FLAGS})
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(VORN_WERROR)
  add_compile_options(-Werror)
endif()
if(VORN_SANITIZE)
  add_compile_options(-fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORN_SANITIZE})
  # Undefined behaviour stops the run at its first report, as the other sanitizers do.
  if(VORN_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
    add_link_options(-fno-sanitize-recover=undefined)
  endif()
endif()
if(VORN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Sanitizer builds favour compile time: light optimisation, line tables only.
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g1" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_SANITIZE "-O1 -g1" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)

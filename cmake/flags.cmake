# Compiler and linker flags of the project's own targets, as interface targets that each target
# links PRIVATE (zavo_target_flags below), so nothing is set globally and a library's flags do not
# leak into its users' compile lines through its usage requirements.
#
#   zavo_warnings    the warnings, as errors
#   zavo_sanitizers  the instrumentation the build was configured with (ZAVO_SANITIZE, ZAVO_TSAN,
#                    ZAVO_FUZZ), on every target of the project so that no object goes uninstrumented

add_library(zavo_warnings INTERFACE)
# -Wshadow: a local that hides a member or an outer local is read where the other was meant
# -Wnon-virtual-dtor: a class with virtual functions is deleted through its base
# -Wold-style-cast: a C cast is a static, reinterpret or const cast chosen silently
target_compile_options(zavo_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Werror)
# -Wnull-dereference: a path the optimiser sees to a null pointer's use. In the ASan build (the
# test build, -O1) only: with -O2 and under ThreadSanitizer g++ 12 reports the tagged target
# pointer of Asio's io_context executor (boost/asio/io_context.hpp), which is never null, in every
# file that posts to the loop.
if(ZAVO_SANITIZE)
  target_compile_options(zavo_warnings INTERFACE -Wnull-dereference)
endif()
# g++ 12 at -O2 reports false -Wrestrict overlaps inside std::string (GCC bug 105651): keep the
# warning, but not as an error
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zavo_warnings INTERFACE -Wno-error=restrict)
endif()

add_library(zavo_sanitizers INTERFACE)
if(ZAVO_SANITIZE)
  target_compile_options(zavo_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zavo_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(ZAVO_TSAN)
  # -Wno-tsan: g++ warns that Asio's atomic_thread_fence is not instrumented
  target_compile_options(zavo_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(zavo_sanitizers INTERFACE -fsanitize=thread)
endif()
if(ZAVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZAVO_FUZZ needs clang (libFuzzer): use the preset \"fuzz\"")
  endif()
  # the fuzz targets' executables add -fsanitize=fuzzer (libFuzzer's main) themselves
  target_compile_options(zavo_sanitizers INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zavo_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# Gives a target of this project its warnings and instrumentation.
function(zavo_target_flags target)
  target_link_libraries(${target} PRIVATE zavo_warnings zavo_sanitizers)
endfunction()

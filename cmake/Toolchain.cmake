# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Woverloaded-virtual -Wconversion
                    -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false "maybe uninitialized" positives inside <optional> once optimising (an
  # optional of an optional moved through a coroutine frame); clang checks the same code cleanly.
  add_compile_options(-Wno-maybe-uninitialized)
  # It also pairs Asio's coroutine-frame operator new with the wrong delete when it inlines
  # through a large frame: the frame's own sized delete is the matching one.
  add_compile_options(-Wno-mismatched-new-delete)
endif()
if(VZ_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio only enables its coroutine support for clang when told that the standard header exists.
  add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
add_compile_definitions(ASIO_NO_DEPRECATED)

if(VZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
    # difference across sections"); every other UBSan check stays on.
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(VZ_TSAN)
  if(VZ_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

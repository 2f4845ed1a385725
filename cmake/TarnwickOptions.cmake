# Warnings, sanitizers and the version, applied to every target of the project.
set(TARNWICK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
    -Wold-style-cast)

if(TARNWICK_SANITIZE STREQUAL "address")
  # No vptr check: it tests memory through a pipe of its own, so while the process is out of
  # descriptors (a case the HTTP server is tested for) every virtual call is reported as bad.
  set(TARNWICK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(TARNWICK_SANITIZE STREQUAL "thread")
  # Asio's fenced blocks use atomic_thread_fence, which g++ warns TSan does not model; the
  # warning is about Asio's headers, not our code, and must not fail a -Werror build.
  set(TARNWICK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
elseif(NOT TARNWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNWICK_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(TARNWICK_SANITIZER_FLAGS)
  add_compile_options(${TARNWICK_SANITIZER_FLAGS})
  add_link_options(${TARNWICK_SANITIZER_FLAGS})
endif()

function(tarnwick_target_options target)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
  if(TARNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_definitions(${target} PRIVATE TARNWICK_VERSION="${PROJECT_VERSION}")
endfunction()

# tarnwick_library(<module> [DEPS ...] [PRIVATE_DEPS ...] [SOURCES ...]): the static library of
# one src/ folder, made of every .cpp in it plus any generated SOURCES. DEPS are what its headers
# expose to dependents; PRIVATE_DEPS are used only inside it (OpenSSL, zlib ...), so they do not
# leak into every module above. A folder without sources is a mistake in the tree, not a module
# to skip: it stops the configuration.
function(tarnwick_library module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT module_sources AND NOT ARG_SOURCES)
    message(FATAL_ERROR "module ${module}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(tarnwick_${module} STATIC ${module_sources} ${ARG_SOURCES})
  target_include_directories(tarnwick_${module} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  tarnwick_target_options(tarnwick_${module})
  target_link_libraries(tarnwick_${module} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

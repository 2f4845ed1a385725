# Which of the dependencies are linked from their static archives. Included before the
# find_package calls, because the find modules read their switches then.
#
# Every shared library the service maps costs resident pages (its relocated data, the code and
# symbol tables the loader touches, the 64 KiB the kernel maps around each page touched) and
# start-up time in the loader, whether the service uses much of it or not. With
# TARNWICK_STATIC_DEPS the C++ libraries Debian ships as archives (libstdc++, protobuf,
# yaml-cpp, ICU, zstd, Boost.System) and fmt (header-only) are linked into the program and what
# it does not call is dropped by the linker. OpenSSL, libcrypt, zlib and glibc stay shared:
# they get security updates from Debian without rebuilding the service (and lintian refuses a
# package that embeds zlib).
#
# Off for the sanitizer builds: ASan and TSan want the shared C++ runtime.
if(TARNWICK_SANITIZE STREQUAL "")
  set(tarnwick_static_default ON)
else()
  set(tarnwick_static_default OFF)
endif()
option(TARNWICK_STATIC_DEPS
  "Link libstdc++, protobuf, yaml-cpp, ICU, zstd and Boost.System statically, fmt header-only, with unused sections dropped"
  ${tarnwick_static_default})
if(TARNWICK_STATIC_DEPS AND NOT TARNWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNWICK_STATIC_DEPS cannot be combined with a sanitizer build")
endif()

if(TARNWICK_STATIC_DEPS)
  # FindProtobuf keeps the library paths it cached at the first configure: a build folder that
  # was set up with shared libraries would otherwise go on linking libprotobuf.so (and with it
  # the shared libstdc++) although the switch is on.
  foreach(cached Protobuf_LIBRARY_RELEASE Protobuf_LIBRARY_DEBUG Protobuf_LITE_LIBRARY_RELEASE
      Protobuf_LITE_LIBRARY_DEBUG Protobuf_PROTOC_LIBRARY_RELEASE Protobuf_PROTOC_LIBRARY_DEBUG)
    if(${cached} MATCHES "\\.so")
      unset(${cached} CACHE)
    endif()
  endforeach()
  set(Protobuf_USE_STATIC_LIBS ON)
  set(Boost_USE_STATIC_LIBS ON)
  # FindICU has no switch of its own; a normal variable of its cache name takes precedence.
  find_library(TARNWICK_ICU_UC_ARCHIVE NAMES libicuuc.a REQUIRED)
  find_library(TARNWICK_ICU_DATA_ARCHIVE NAMES libicudata.a REQUIRED)
  set(ICU_UC_LIBRARY_RELEASE ${TARNWICK_ICU_UC_ARCHIVE})
  set(ICU_DATA_LIBRARY_RELEASE ${TARNWICK_ICU_DATA_ARCHIVE})
  find_library(TARNWICK_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)

  # Sections nobody references are left out of the program; without the compile flags the
  # linker could only drop whole objects.
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections -Wl,--as-needed -Wl,-O1
    # Relative relocations as a bitmap (DT_RELR, glibc 2.36): a few KiB the loader reads
    # instead of 24 bytes per pointer of the program's data.
    -Wl,-z,pack-relative-relocs)
endif()

# tarnwick_static_deps_targets(): after the find_package calls, the names the modules link
# against: TARNWICK_FMT, TARNWICK_YAML_CPP, TARNWICK_ZSTD.
function(tarnwick_static_deps_targets)
  if(TARNWICK_STATIC_DEPS)
    set(TARNWICK_FMT fmt::fmt-header-only PARENT_SCOPE)
    set(TARNWICK_ZSTD zstd::libzstd_static PARENT_SCOPE)
    add_library(tarnwick_yaml_cpp_static STATIC IMPORTED GLOBAL)
    get_target_property(yaml_includes yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(tarnwick_yaml_cpp_static PROPERTIES
      IMPORTED_LOCATION ${TARNWICK_YAML_CPP_ARCHIVE}
      INTERFACE_INCLUDE_DIRECTORIES "${yaml_includes}")
    set(TARNWICK_YAML_CPP tarnwick_yaml_cpp_static PARENT_SCOPE)
    # The archives do not say what they need in turn.
    set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES
      ZLIB::ZLIB Threads::Threads)
    set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES
      ICU::data ${CMAKE_DL_LIBS} Threads::Threads)
  else()
    set(TARNWICK_FMT fmt::fmt PARENT_SCOPE)
    set(TARNWICK_ZSTD zstd::libzstd_shared PARENT_SCOPE)
    set(TARNWICK_YAML_CPP yaml-cpp PARENT_SCOPE)
  endif()
endfunction()

# tarnwick_static_runtime(<target>): the C++ runtime inside the program itself. Only for the
# service's executable: a test binary also maps GoogleTest's shared library, which brings the
# shared libstdc++, and two copies of the runtime in one process must not meet.
function(tarnwick_static_runtime target)
  if(TARNWICK_STATIC_DEPS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

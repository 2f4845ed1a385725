# What `cmake --install` puts on a machine, and the tests of what ships beside the binary
# (systemd unit, alert rules, dashboard). Paths are relative to the install prefix unless a
# packager gives absolute ones (the Debian build does, for /etc and /lib/systemd/system).
include(GNUInstallDirs)

set(TARNWICK_CONFIG_DIR "${CMAKE_INSTALL_SYSCONFDIR}/kelda-exporter" CACHE STRING
    "Where the example configuration file is installed")
set(TARNWICK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed")
set(TARNWICK_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE
    STRING "Where bash-completion looks for completions loaded on demand")
# Debian's zsh searches vendor-completions for packaged files and site-functions below
# /usr/local for everything else.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tarnwick_zsh_default "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
else()
  set(tarnwick_zsh_default "${CMAKE_INSTALL_DATADIR}/zsh/site-functions")
endif()
set(TARNWICK_ZSH_COMPLETION_DIR "${tarnwick_zsh_default}" CACHE STRING
    "Where zsh looks for completion functions")

if(TARGET tarnwick)
  # The man page and the completion scripts come from the binary itself, so they always
  # list the options it really has. The man page sits in a man1 folder so that MANPATH can
  # point into the build tree.
  set(generated ${PROJECT_BINARY_DIR}/generated)
  set(generated_files)
  foreach(pair "--help-man=man/man1/tarnwick.1" "--completion-script-bash=tarnwick.bash"
               "--completion-script-zsh=_tarnwick")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 arg)
    list(GET pair 1 name)
    add_custom_command(OUTPUT ${generated}/${name}
      COMMAND ${CMAKE_COMMAND} -DBIN=$<TARGET_FILE:tarnwick> -DARG=${arg} -DOUT=${generated}/${name}
              -P ${PROJECT_SOURCE_DIR}/cmake/TarnwickGenerate.cmake
      DEPENDS tarnwick ${PROJECT_SOURCE_DIR}/cmake/TarnwickGenerate.cmake
      COMMENT "Generating ${name} from tarnwick ${arg}")
    list(APPEND generated_files ${generated}/${name})
  endforeach()
  add_custom_target(tarnwick_generated ALL DEPENDS ${generated_files})

  install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${generated}/man/man1/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${generated}/tarnwick.bash DESTINATION ${TARNWICK_BASH_COMPLETION_DIR}
          RENAME tarnwick)
  install(FILES ${generated}/_tarnwick DESTINATION ${TARNWICK_ZSH_COMPLETION_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarnwick.yaml DESTINATION ${TARNWICK_CONFIG_DIR})
  # The unit names the binary and the configuration by absolute path: fill them in at install
  # time, so that `cmake --install --prefix` gets them right too.
  install(CODE "
    set(unit_bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${unit_bindir}\")
      set(unit_bindir \"\${CMAKE_INSTALL_PREFIX}/\${unit_bindir}\")
    endif()
    set(unit_configdir \"${TARNWICK_CONFIG_DIR}\")
    if(NOT IS_ABSOLUTE \"\${unit_configdir}\")
      set(unit_configdir \"\${CMAKE_INSTALL_PREFIX}/\${unit_configdir}\")
    endif()
    set(TARNWICK_BIN \"\${unit_bindir}/tarnwick\")
    set(TARNWICK_CONFIG \"\${unit_configdir}/tarnwick.yaml\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tarnwick.service.in\"
                   \"${generated}/tarnwick.service\" @ONLY)
  ")
  install(FILES ${generated}/tarnwick.service DESTINATION ${TARNWICK_SYSTEMD_UNIT_DIR})
endif()

if(TARNWICK_TESTS AND TARGET tarnwick AND COMMAND tarnwick_python_test)
  add_subdirectory(tests/packaging)
endif()

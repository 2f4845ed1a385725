# Runs the built binary for one of its generated texts and writes it to a file:
#   cmake -DBIN=<tarnwick> -DARG=<--help-man|...> -DOUT=<file> -P TarnwickGenerate.cmake
# Two touches make the texts fit where they are installed: the man page's NAME line gets
# the short description that `whatis`, `apropos` and lintian expect, and the zsh script loses
# its leading empty line, because zsh's compinit only looks for "#compdef" on the first line.
execute_process(COMMAND "${BIN}" "${ARG}" OUTPUT_VARIABLE text RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BIN} ${ARG} exited with ${rc}: ${err}")
endif()
if(ARG STREQUAL "--help-man")
  string(REPLACE ".SH \"NAME\"\ntarnwick\n"
         ".SH \"NAME\"\ntarnwick \\- Prometheus exporter for the status of an Apache HTTP Server\n"
         text "${text}")
endif()
if(ARG STREQUAL "--completion-script-zsh")
  string(REGEX REPLACE "^\n+" "" text "${text}")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")

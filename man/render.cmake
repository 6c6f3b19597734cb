# One manual page for shipping: with GZIP, compressed the way Debian wants (-n keeps the name and
# time out, so the same page gives the same bytes); with GROFF, as plain ASCII text with CR LF
# line ends for the Windows ZIP. cmake -D... -DPAGE=page -DOUT=file -P render.cmake
if(GZIP)
  execute_process(COMMAND ${GZIP} -9 -n -c ${PAGE} OUTPUT_FILE ${OUT} RESULT_VARIABLE failed)
else()
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -rLL=78n -ww ${PAGE}
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE failed)
  if(warnings)
    message(FATAL_ERROR "${PAGE}: ${warnings}")
  endif()
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUT} "${text}")
endif()
if(failed)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${PAGE}: ${failed}")
endif()

# cmake -DPROGRAM=... -DSYMBOLS=a;b;c -P check_dynamic_symbols.cmake
# Fails unless every symbol is a defined function in the program's dynamic
# symbol table.
find_program(NM nm REQUIRED)
execute_process(COMMAND "${NM}" -D --defined-only "${PROGRAM}"
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
foreach(symbol IN LISTS SYMBOLS)
  if(NOT table MATCHES " T ${symbol}\n")
    message(FATAL_ERROR "${symbol} is not in the dynamic symbol table of ${PROGRAM}")
  endif()
endforeach()

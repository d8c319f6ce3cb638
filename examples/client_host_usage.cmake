# Runs client_host with bad arguments: each must end with the usage line and exit code 2, never
# with a crash or an attempt to connect. PROGRAM is the client_host executable; within a case the
# arguments are separated by "|".
set(cases
    ""
    "--port"
    "--port|0"
    "--port|70000"
    "--port|12x"
    "--port|1|--subscribe|5"
    "--port|1|--subscribe|5:0"
    "--port|1|--subscribe|-2:1"
    "--port|1|--subscribe|5:99999999999"
    "--port|1|--rough|--subscribe|5:0x1001"
    "--port|1|--publish|5:1|--count|1"
    "--port|1|--publish|5:1|--count|-1|--size|1"
    "--port|1|--publish|5:1|--count|1|--size|99999999999"
    "--port|1|--bogus|x")
set(failed 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" arguments "${case}")
    execute_process(COMMAND "${PROGRAM}" ${arguments} RESULT_VARIABLE result
                    ERROR_VARIABLE error OUTPUT_QUIET)
    if(NOT result STREQUAL "2" OR NOT error MATCHES "^usage: client_host")
        message(SEND_ERROR "[${case}]: exit ${result}, stderr: ${error}")
        set(failed 1)
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "client_host took bad arguments")
endif()

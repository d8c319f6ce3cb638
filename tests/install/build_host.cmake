# Configures and builds the CMake project SOURCE in BINARY against the package staged at STAGE
# (CMAKE_PREFIX_PATH only, as a host would), with JOBS compilers at once (default 1: the test's
# PROCESSORS property must say as many), then runs RUN from BINARY when it is given.
if(NOT JOBS)
    set(JOBS 1)
endif()
file(REMOVE_RECURSE "${BINARY}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}"
                        -DCMAKE_PREFIX_PATH=${STAGE} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ARGUMENTS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not configure against the package at ${STAGE}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" -j ${JOBS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not build against the package at ${STAGE}")
endif()
if(RUN)
    execute_process(COMMAND "${BINARY}/${RUN}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${RUN} built against the package at ${STAGE} exits with ${rc}")
    endif()
endif()

# Builds EXAMPLE with nothing but the compiler and what `pkg-config --cflags --libs TarvexCom`
# says for the package staged at STAGE (PKG_CONFIG_PATH as the README gives it), then runs it. The
# package was moved after its install, so a pkg-config file with a fixed prefix fails here.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is not installed")
endif()
set(ENV{PKG_CONFIG_PATH} "${STAGE}/${LIBDIR}/pkgconfig")
foreach(what cflags libs)
    execute_process(COMMAND "${PKG_CONFIG}" --${what} TarvexCom OUTPUT_VARIABLE ${what}
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config finds no TarvexCom in ${STAGE}/${LIBDIR}/pkgconfig")
    endif()
endforeach()
execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir TarvexCom OUTPUT_VARIABLE libdir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(FIND "${cflags} ${libs}" "${STAGE}/" at)
if(at EQUAL -1)
    message(FATAL_ERROR "pkg-config names another prefix than ${STAGE}: ${cflags} ${libs}")
endif()
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
file(REMOVE_RECURSE "${BINARY}")
file(MAKE_DIRECTORY "${BINARY}")
execute_process(COMMAND "${CXX}" -std=c++17 ${cflags} "${EXAMPLE}" -o "${BINARY}/host_example"
                        ${libs} "-Wl,-rpath,${libdir}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the host does not build with the flags of pkg-config")
endif()
execute_process(COMMAND "${BINARY}/host_example" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the host built with pkg-config exits with ${rc}")
endif()

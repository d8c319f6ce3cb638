# Installs the build with `cmake --install --prefix` into STAGE-installed, then renames that folder
# to STAGE: the package is then found at a prefix that is neither the configured one nor the one
# it was installed to, so anything that kept an install-time path fails the tests that use it.
set(installed "${STAGE}-installed")
file(REMOVE_RECURSE "${STAGE}" "${installed}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${installed}"
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install into ${installed} failed")
endif()
file(RENAME "${installed}" "${STAGE}")

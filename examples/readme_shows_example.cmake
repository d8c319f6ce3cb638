# Fails unless README contains EXAMPLE's whole text as one fenced C++ block, so the host code the
# README shows is the code the build compiles and the tests run.
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "```cpp\n${example}```\n" at)
if(at EQUAL -1)
    get_filename_component(name "${EXAMPLE}" NAME)
    message(FATAL_ERROR "README.md does not show ${name} as it is: copy the file into its cpp block")
endif()

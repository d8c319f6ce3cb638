# Warnings, sanitizers and coverage applied per target, never directory-wide.
#
# TARVEX_SANITIZE takes the -fsanitize list: "address,undefined" or "thread". Undefined behaviour
# stops the process at the first report (-fno-sanitize-recover), so a report is a test failure and
# never a line lost in the output. TARVEX_FUZZ (clang only) adds libFuzzer's coverage
# instrumentation to every target and builds the fuzz engines beside the corpus replayers.
option(TARVEX_FUZZ "Build the libFuzzer targets (clang)" OFF)

function(tarvex_target_options target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
    if(TARVEX_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(TARVEX_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${TARVEX_SANITIZE} -fno-omit-frame-pointer)
        if(TARVEX_SANITIZE MATCHES "undefined")
            target_compile_options(${target} PRIVATE -fno-sanitize-recover=undefined)
        endif()
        target_link_options(${target} PRIVATE -fsanitize=${TARVEX_SANITIZE})
    endif()
    if(TARVEX_FUZZ)
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    if(TARVEX_COVERAGE)
        target_compile_options(${target} PRIVATE --coverage)
        target_link_options(${target} PRIVATE --coverage)
    endif()
    if(TARVEX_CLANG_TIDY)
        find_program(TARVEX_CLANG_TIDY_EXE clang-tidy REQUIRED)
        set_target_properties(${target} PROPERTIES CXX_CLANG_TIDY ${TARVEX_CLANG_TIDY_EXE})
    endif()
endfunction()

# Sanitizer run-time defaults linked into every test and fuzz binary of a sanitizer build, so a
# plain `ctest` there halts on the first report; ASAN_OPTIONS and friends still override them. They
# are built once, as the object library tarvex_sanitizer_options of tests/support.
function(tarvex_sanitizer_defaults target)
    if(TARVEX_SANITIZE)
        target_link_libraries(${target} PRIVATE tarvex_sanitizer_options)
    endif()
endfunction()

# One GoogleTest binary per test folder; every case registered with CTest.
#
# Labels come from the suffix of the test suite's name, so a folder keeps one binary:
#   ...Fault  -> label `fault`       (fault injection and load: peers that misbehave, hostile input)
#   ...Race   -> label `race`        (concurrency cases the thread-sanitizer build repeats)
#   ...Soak   -> label `soak-short`  (the short soak, minutes long)
#   any other -> label `unit`
# e.g. TEST(PeerDisconnectFault, ...) is a fault test. Each label is one discovery pass with a
# gtest filter; `ctest -L fault` selects by label. Fault and soak tests run alone (RUN_SERIAL):
# they load the machine on purpose, and their time figures mean something only without neighbours.
# PROPERTIES adds test properties to every case of the binary, e.g. RESOURCE_LOCK port80 where
# the cases bind a fixed port that `ctest -j` must not hand to two of them at once.
function(tarvex_add_test_binary name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    tarvex_target_options(${name})
    tarvex_sanitizer_defaults(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} tarvex_test_support GTest::gmock GTest::gtest_main)
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Fault.*:*Race.*:*Soak.*"
        PROPERTIES TIMEOUT 120 LABELS unit ${ARG_PROPERTIES})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Fault.*"
        PROPERTIES TIMEOUT 600 LABELS fault RUN_SERIAL TRUE ${ARG_PROPERTIES})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Race.*"
        PROPERTIES TIMEOUT 300 LABELS race ${ARG_PROPERTIES})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Soak.*"
        PROPERTIES TIMEOUT 900 LABELS soak-short RUN_SERIAL TRUE ${ARG_PROPERTIES})
endfunction()

# A fuzz target: one source defining LLVMFuzzerTestOneInput over the code it drives.
#
# Always built as `fuzz_replay_<name>`, a plain program that feeds it every file of
# tests/fuzz/corpus/<name>/ (its main is tarvex_fuzz_replay_main, of tests/fuzz) and is registered
# with CTest under the label `fuzz-replay`, so every build replays the seeds and every crash input
# kept there. With TARVEX_FUZZ also built as `fuzz_<name>`, the libFuzzer engine (clang
# -fsanitize=fuzzer).
function(tarvex_add_fuzz_target name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
    set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set(replayer fuzz_replay_${name})
    add_executable(${replayer} ${ARG_SOURCES})
    tarvex_target_options(${replayer})
    tarvex_sanitizer_defaults(${replayer})
    target_include_directories(${replayer} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${ARG_INCLUDES})
    target_link_libraries(${replayer} PRIVATE ${ARG_LIBS} tarvex_fuzz_replay_main)
    add_test(NAME FuzzReplay.${name} COMMAND ${replayer} ${corpus})
    set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
    if(TARVEX_FUZZ)
        add_executable(fuzz_${name} ${ARG_SOURCES})
        tarvex_target_options(fuzz_${name})
        target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${ARG_INCLUDES})
        target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
        target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    endif()
endfunction()

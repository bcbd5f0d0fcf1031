# Helpers shared by every directory of the tree.

# Warnings are errors in our own code.
set(KELVUN_WARNINGS -Wall -Wextra -Werror)

# Every installed program goes into this one directory below the prefix, as
# in the build, so that they still find each other next to their own
# executable.
set(KELVUN_INSTALL_PROGRAM_DIR lib/kelvun/bin)

# kelvun_install_programs(<target> ...)
# Installs programs of the product; programs made for the tests are never
# named here.
function(kelvun_install_programs)
    install(TARGETS ${ARGN} RUNTIME DESTINATION ${KELVUN_INSTALL_PROGRAM_DIR})
endfunction()

# kelvun_library(<name> SOURCES ... [DEPS ...])
# One static library per directory; the tree's root is the include root.
function(kelvun_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KELVUN_WARNINGS})
    target_compile_definitions(${name} PUBLIC _GNU_SOURCE)
    if(ARG_DEPS)
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    endif()
endfunction()

# kelvun_program(<name> SOURCES ... [DEPS ...])
function(kelvun_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KELVUN_WARNINGS})
    target_compile_definitions(${name} PRIVATE _GNU_SOURCE)
    if(ARG_DEPS)
        target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    endif()
    if(KELVUN_JEMALLOC)
        target_link_libraries(${name} PRIVATE ${KELVUN_JEMALLOC})
    endif()
    # Every program lands in one directory, so that programs find each other
    # next to their own executable.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# A test case's time-out: the sanitizers make the programs several times
# slower, and the longest cases of the served and whole-server tests take
# a minute or more unsanitized.
if(KELVUN_SANITIZE)
    set(KELVUN_TEST_TIMEOUT 900)
else()
    set(KELVUN_TEST_TIMEOUT 300)
endif()

# kelvun_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest executable per library; every test case is its own CTest
# entry so that ctest -j runs them in parallel. A parameterised case is named
# by its suite's name generator alone: the printed parameter would put heap
# addresses into the name.
function(kelvun_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KELVUN_WARNINGS})
    target_compile_definitions(${name} PRIVATE _GNU_SOURCE
        KELVUN_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
        PROPERTIES TIMEOUT ${KELVUN_TEST_TIMEOUT})
endfunction()

# kelvun_bench(<name> SOURCES ... [DEPS ...])
function(kelvun_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KELVUN_WARNINGS})
    target_compile_definitions(${name} PRIVATE _GNU_SOURCE)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# kelvun_fuzz(<name> SOURCES ... [DEPS ...] CORPUS <dir> RUNS <n>)
# A fuzz target: sources that define LLVMFuzzerTestOneInput. make test runs
# every file of the committed corpus and then n more inputs: in a clang build
# configured with -DKELVUN_FUZZ=ON the target is a libFuzzer program, which
# mutates under coverage (n runs, seed 1, new finds kept in the build tree);
# otherwise a driver of seeded mutations runs it (tests/support/fuzz_main.cpp).
# A libFuzzer build runs for as long as wanted by hand:
#   build-fuzz/fuzz/<name> -max_total_time=600 <corpus dir>
function(kelvun_fuzz name)
    cmake_parse_arguments(ARG "" "CORPUS;RUNS" "SOURCES;DEPS" ${ARGN})
    if(KELVUN_FUZZ)
        add_executable(${name} ${ARG_SOURCES})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set(found ${PROJECT_BINARY_DIR}/fuzz/${name}.found)
        file(MAKE_DIRECTORY ${found})
        set(command ${name} -runs=${ARG_RUNS} -seed=1 ${found} ${ARG_CORPUS})
    else()
        add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_main.cpp)
        set(command ${name} ${ARG_CORPUS} ${ARG_RUNS})
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KELVUN_WARNINGS})
    target_compile_definitions(${name} PRIVATE _GNU_SOURCE)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_test(NAME Fuzz.${name} COMMAND ${command})
    set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 300)
endfunction()

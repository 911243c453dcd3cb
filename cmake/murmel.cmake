# Shared build rules for the project's own targets. Third-party code does not use them.

set(MU_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(MU_FLAGS -ffp-contract=off -fno-fast-math)

set(mu_sanitize_flags "")
if(MU_SANITIZE STREQUAL "address;undefined" OR MU_SANITIZE STREQUAL "address,undefined")
  set(mu_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(MU_SANITIZE STREQUAL "thread")
  set(mu_sanitize_flags -fsanitize=thread)
endif()
if(mu_sanitize_flags)
  # Link the runtime into every executable, also those of third-party code built here.
  add_link_options(${mu_sanitize_flags})
endif()

# mu_target(<target>): the project's warnings, floating-point rules and sanitizers.
function(mu_target target)
  target_compile_options(${target} PRIVATE ${MU_WARNINGS} ${MU_FLAGS} ${mu_sanitize_flags})
  if(MU_BUILD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    get_target_property(kind ${target} TYPE)
    get_target_property(fuzzer ${target} MU_FUZZ_TARGET)
    if(kind STREQUAL "EXECUTABLE" AND NOT fuzzer)
      target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../components/mu-core/fuzz/coverage_idle.cpp)
    endif()
  endif()
endfunction()

# mu_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines the library mu_<name> with include/ public and src/ private, and
# mu_<name>_testing when a testing/ folder exists.
function(mu_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTING_SOURCES;TESTING_DEPS" ${ARGN})
  set(target mu_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  mu_target(${target})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    if(ARG_TESTING_SOURCES)
      add_library(${target}_testing STATIC ${ARG_TESTING_SOURCES})
    else()
      add_library(${target}_testing INTERFACE)
    endif()
    get_target_property(kind ${target}_testing TYPE)
    if(kind STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${target}_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
      target_link_libraries(${target}_testing INTERFACE ${target} ${ARG_TESTING_DEPS})
    else()
      target_include_directories(${target}_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)
      target_link_libraries(${target}_testing PUBLIC ${target} ${ARG_TESTING_DEPS})
      mu_target(${target}_testing)
    endif()
  endif()
endfunction()

# What GoogleTest prints for a skipped case: ctest then reports a skip, not a pass.
set(MU_GTEST_SKIPPED [=[\[  SKIPPED \]]=])

# mu_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [RESOURCE_LOCK <name>]
#         [RUNNER <script>] [EXCLUDE <gtest filter>])
# A GoogleTest executable registered with CTest, one CTest entry per test case.
# Tests sharing a RESOURCE_LOCK run one at a time (beside the others). RUNNER:
# a shell script each case runs under (given the program and its arguments).
# EXCLUDE: cases that are not entries of their own (helpers the tests start).
function(mu_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK;RUNNER;EXCLUDE" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  mu_target(${name})
  if("threaded" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY MU_THREADED_TESTS ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_RUNNER)
    # Also lists the cases (--gtest_list_tests), which the runner passes straight on.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR sh ${ARG_RUNNER})
  endif()
  set(filter "")
  if(ARG_EXCLUDE)
    set(filter TEST_FILTER "-${ARG_EXCLUDE}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    ${filter}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # gtest_discover_tests flattens list-valued PROPERTIES, so labels and the
  # environment are set by a script that runs after the discovered tests load.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  set(env "GGML_NO_BACKTRACE=1" ${ARG_ENV})
  file(WRITE ${script}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" ENVIRONMENT \"${env}\"\n"
    "                      RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\"\n"
    "                      SKIP_REGULAR_EXPRESSION [=[${MU_GTEST_SKIPPED}]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# mu_test_case_properties(<mu_test name> <Suite.Case> <property> <value>...)
# One property of one discovered case, set after mu_test's (the values form
# one list). A case that is no longer there fails as a test of its own.
function(mu_test_case_properties name case property)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_${case}_${property}.cmake)
  file(WRITE ${script}
    "list(FIND ${name}_TESTS \"${case}\" found)\n"
    "if(found LESS 0)\n"
    "  add_test(\"${case}.missing\" sh -c \"echo '${name} has no case ${case}'; exit 1\")\n"
    "else()\n"
    "  set_tests_properties(\"${case}\" PROPERTIES ${property} \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# mu_fuzz_target(<name> SOURCES <files> DEPS <libraries> SEEDS <folder> [LABELS ...]
#                [INSTRUMENT <our libraries>])
# A libFuzzer target when MU_BUILD_FUZZ is on (scripts/fuzz.sh runs them).
# INSTRUMENT: the project libraries whose code the target explores; their
# coverage guides the fuzzer. Clang builds with -fsanitize=fuzzer. GCC, which
# the project's C++23 needs (clang 14 cannot compile libstdc++'s
# std::expected), has no libFuzzer of its own: the code gets GCC's trace-pc and
# trace-cmp coverage, fed to libFuzzer's runtime from clang's package through
# components/mu-core/fuzz/gcc_coverage.cpp.
# Either way the test <name>.seeds runs each input of SEEDS once: without
# MU_BUILD_FUZZ the target's body is linked with replay_main.cpp instead.
if(MU_BUILD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  file(GLOB mu_libfuzzer_found
       /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
  list(SORT mu_libfuzzer_found)
  list(POP_BACK mu_libfuzzer_found mu_libfuzzer_newest)
  set(MU_LIBFUZZER_RUNTIME "${mu_libfuzzer_newest}" CACHE FILEPATH
      "libFuzzer's runtime (libclang_rt.fuzzer) for fuzz targets built with GCC")
  if(NOT EXISTS "${MU_LIBFUZZER_RUNTIME}")
    message(FATAL_ERROR "MU_BUILD_FUZZ with GCC needs libFuzzer's runtime (Debian: libclang-rt-14-dev); "
                        "set MU_LIBFUZZER_RUNTIME to libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
  endif()
endif()
set(mu_fuzz_coverage_shim ${CMAKE_CURRENT_LIST_DIR}/../components/mu-core/fuzz/gcc_coverage.cpp)

set(mu_fuzz_replay_main ${CMAKE_CURRENT_LIST_DIR}/../components/mu-core/fuzz/replay_main.cpp)

function(mu_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS;INSTRUMENT;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_property(TARGET ${name} PROPERTY MU_FUZZ_TARGET TRUE)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  mu_target(${name})
  if(MU_BUILD_FUZZ)
    # libFuzzer runs each seed once and stops.
    add_test(NAME ${name}.seeds COMMAND ${name} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS})
  else()
    target_sources(${name} PRIVATE ${mu_fuzz_replay_main})
    add_test(NAME ${name}.seeds COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS})
  endif()
  set_tests_properties(${name}.seeds PROPERTIES LABELS "fuzz;${ARG_LABELS}" TIMEOUT 120
                       ENVIRONMENT "GGML_NO_BACKTRACE=1")
  if(NOT MU_BUILD_FUZZ)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(coverage -fsanitize=fuzzer-no-link)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    set(coverage -fsanitize-coverage=trace-pc,trace-cmp)
    set_source_files_properties(${ARG_SOURCES} PROPERTIES COMPILE_OPTIONS "${coverage}")
    target_sources(${name} PRIVATE ${mu_fuzz_coverage_shim})
    # Our trace-pc handler comes first on the link line and replaces the runtime's.
    target_link_libraries(${name} PRIVATE -Wl,--allow-multiple-definition ${MU_LIBFUZZER_RUNTIME})
  endif()
  # Components are read in name order: a library may be defined after its
  # user, so it is instrumented once every component is read.
  foreach(lib IN LISTS ARG_INSTRUMENT)
    # (A deferred call reads its variables when it runs: the values go in now.)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL target_compile_options ${lib} PRIVATE ${coverage})")
  endforeach()
endfunction()

# mu_build_only_threaded_tests()
# The thread-sanitizer build runs only the tests labelled "threaded": everything
# else leaves "all", which then builds those tests and what they depend on.
function(mu_build_only_threaded_tests)
  get_property(keep GLOBAL PROPERTY MU_THREADED_TESTS)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(NOT target IN_LIST keep)
        set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endwhile()
endfunction()

# vz_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable whose tests are listed to CTest one by one, each labelled `unit` and
# bounded by VZ_UNIT_TEST_TIMEOUT seconds, so that a test that hangs fails with its name instead of
# holding the run until CI's own limit. No unit test comes near it: the slowest, waiting out a
# provisioning deadline through the test clock, takes a few seconds even under the sanitizers.
enable_testing()
include(GoogleTest)
set(VZ_UNIT_TEST_TIMEOUT 120 CACHE STRING "Seconds after which a unit test counts as hung")
function(vz_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${VZ_UNIT_TEST_TIMEOUT} LABELS unit)
endfunction()

# kelbrin_library(NAME SOURCES a.cc b.cc DEPS x y)
#   A static library kelbrin_NAME whose headers are included as "NAME/x.h".
function(kelbrin_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kelbrin_${name} STATIC ${arg_SOURCES})
  target_include_directories(kelbrin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelbrin_${name} PUBLIC ${arg_DEPS})
endfunction()

# kelbrin_test(NAME SOURCES a_test.cc DEPS x y)
#   A GoogleTest executable whose cases are registered with CTest one by one.
function(kelbrin_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} kelbrin_testutil GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

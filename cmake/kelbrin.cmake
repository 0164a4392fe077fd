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

# kelbrin_embed(TARGET NAMESPACE ns FUNCTION fn BASE dir FILES a b)
#   Compiles the files into TARGET: "ns::fn()" in the generated header
#   "<fn>.h" (under the build tree) gives each file's name relative to BASE
#   and its bytes. A changed file rebuilds the table.
function(kelbrin_embed target)
  cmake_parse_arguments(arg "" "NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cc ${out_dir}/${arg_FUNCTION}.cc)
  set(inputs)
  foreach(f ${arg_FILES})
    list(APPEND inputs ${arg_BASE}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out_cc} ${out_dir}/${arg_FUNCTION}.h
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${out_dir} -DNAMESPACE=${arg_NAMESPACE}
      -DFUNCTION=${arg_FUNCTION} -DBASE=${arg_BASE} "-DFILES=${arg_FILES}"
      -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${arg_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cc} ${out_dir}/${arg_FUNCTION}.h)
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()

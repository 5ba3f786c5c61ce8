# Every NAME_test.cpp (or NAME_more_words_test.cpp) in a tests folder or any
# folder below it becomes one test program. It carries two CTest labels: the
# file name's first word, and its folder as AREA/FOLDER (app/tests/page/ gives
# "app/page", core/tests/ground/ "core/ground"), so that one folder's tests
# are `ctest -L app/page`. Tests include their helpers from the tests folder
# and find their fixtures through CORVENAL_TESTS_DIR. Without
# CORVENAL_TESTS no test is defined and GoogleTest is not needed.
if(NOT CORVENAL_TESTS)
  function(corvenal_glob_tests)
  endfunction()
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)

function(corvenal_glob_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  # "app" for app/tests
  file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*" "" area "${area}")
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    string(REGEX MATCH "^[a-z0-9]+" label ${name})
    file(RELATIVE_PATH folder ${dir} ${src})
    get_filename_component(folder ${folder} DIRECTORY)
    if(folder)
      set(folder "${area}/${folder}")
    else()
      set(folder "${area}")
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvenal_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${dir})
    target_compile_definitions(${name} PRIVATE CORVENAL_TESTS_DIR="${dir}")
    # Plain names for value-parameterised cases (the case's name, not its
    # value): a value's brackets would keep the case out of ${name}_TESTS.
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      NO_PRETTY_VALUES
      PROPERTIES LABELS ${label} TIMEOUT 600
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # gtest_discover_tests flattens a list of labels into its properties:
    # a file read after the discovered tests gives each both.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(CONFIGURE OUTPUT ${labels_file} CONTENT
         "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${label};${folder}\")\nendforeach()\n"
         @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endforeach()
endfunction()

# The source layout's rules (scripts/layout-report): nothing but main.cpp
# directly in app/src, desktop headers only in app/src/platform, includes
# only down the folders' levels.
find_program(CORVENAL_PYTHON3 python3)
if(CORVENAL_PYTHON3)
  add_test(NAME layout COMMAND ${CORVENAL_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/layout-report --check)
  set_tests_properties(layout PROPERTIES LABELS layout)
endif()

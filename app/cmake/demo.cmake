# The demo's lab of fake services (scripts/demo): the end-to-end test's lab
# plus the pairing quick task, an agent server's token exchange and an
# update feed. Its test (demo_lab_test) starts the real lab program.
if(CORVENAL_DEMO OR CORVENAL_TESTS)
  add_executable(demo_lab
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_lab.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_lab_services.cpp)
  target_link_libraries(demo_lab PRIVATE corvenal_testsupport corvenal_platform)
  if(CORVENAL_TESTS)
    # Tests are defined after the per-feature parts: link when the folder ends.
    cmake_language(DEFER CALL add_dependencies demo_lab_test demo_lab)
  endif()
endif()

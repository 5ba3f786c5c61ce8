# The demo's lab of fake services (scripts/demo): the end-to-end test's lab
# plus the pairing quick task, an agent server's token exchange and an
# update feed. Its test (demo_lab_test) starts the real lab program and
# uses the services in-process too.
if(CORVENAL_DEMO OR CORVENAL_TESTS)
  add_library(corvenal_demolab STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_lab_services.cpp)
  target_include_directories(corvenal_demolab PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools)
  target_link_libraries(corvenal_demolab PUBLIC corvenal_testsupport corvenal_app)
  add_executable(demo_lab ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_lab.cpp)
  target_link_libraries(demo_lab PRIVATE corvenal_demolab corvenal_platform)
  if(CORVENAL_TESTS)
    # Tests are defined after the per-feature parts: link when the folder ends.
    cmake_language(DEFER CALL add_dependencies demo_lab_test demo_lab)
    cmake_language(DEFER CALL target_link_libraries demo_lab_test PRIVATE corvenal_demolab)
  endif()
endif()

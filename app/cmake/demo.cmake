# The demo's lab of fake services (scripts/demo).
add_executable(demo_lab ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_lab.cpp)
target_link_libraries(demo_lab PRIVATE corvenal_testsupport corvenal_platform)

# The four page files, Brotli-compressed with their script hashes, built
# into corvenal_app as a generated source; regenerated when a file changes.
add_executable(embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::SODIUM PkgConfig::BROTLI)

set(CORVENAL_UI_DIR ${CMAKE_SOURCE_DIR}/ui CACHE PATH "the page folder to embed")
set(corvenal_ui_dir ${CORVENAL_UI_DIR})
set(corvenal_ui_files index.html app.js charts.js style.css)
set(embed_args)
set(embed_inputs)
foreach(f IN LISTS corvenal_ui_files)
  list(APPEND embed_args "/${f}" "${corvenal_ui_dir}/${f}")
  list(APPEND embed_inputs "${corvenal_ui_dir}/${f}")
endforeach()

set(embedded_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${embedded_assets_cpp}
  COMMAND embed_assets ${embedded_assets_cpp} ${embed_args}
  DEPENDS embed_assets ${embed_inputs}
  COMMENT "Embedding the page files"
  VERBATIM)
target_sources(corvenal_app PRIVATE ${embedded_assets_cpp})
target_compile_definitions(corvenal_app PUBLIC CORVENAL_UI_DIR="${corvenal_ui_dir}")

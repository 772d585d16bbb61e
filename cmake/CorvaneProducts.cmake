# The deliverables (corvane_tunnel_service, corvane_vless_windows_plugin) and the libraries
# they are made of. Included by this project's own build and by the plugin package's
# windows/CMakeLists.txt inside a Flutter application's build, so both compile the same source
# lists. Only what the products need is set here: warnings, the runtime library and build
# flags belong to the enclosing build.

get_filename_component(CORVANE_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

set(CORVANE_PANEL_HOST "panel.corvane.app" CACHE STRING
    "Panel host name kept outside the tunnel (compiled in)")

if(WIN32)
  set(CORVANE_PLATFORM_SUFFIX win)
  set(CORVANE_OTHER_SUFFIX posix)
else()
  set(CORVANE_PLATFORM_SUFFIX posix)
  set(CORVANE_OTHER_SUFFIX win)
endif()

# Collects *.cpp below DIR, keeping only this target's side of every foo_win/foo_posix pair.
function(corvane_collect_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER found EXCLUDE REGEX "_${CORVANE_OTHER_SUFFIX}\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The project's own warning set; empty inside an application's build.
function(corvane_warnings target)
  if(CORVANE_WARNINGS)
    target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  endif()
endfunction()

# Adds the product folders. A Flutter application's build (CORVANE_IN_FLUTTER_APP) gets the
# two deliverables and their libraries only, not the command-line client.
macro(corvane_add_products)
  add_subdirectory("${CORVANE_SOURCE_DIR}/ipc" ipc)
  add_subdirectory("${CORVANE_SOURCE_DIR}/core" core)
  add_subdirectory("${CORVANE_SOURCE_DIR}/service" service)
  add_subdirectory("${CORVANE_SOURCE_DIR}/client" client)
  add_subdirectory("${CORVANE_SOURCE_DIR}/plugin" plugin)
endmacro()

# The Windows program as shipped: its resources (icon, manifest, version).
#   tw_windows_resources(TARGET)   compiles the resources into TARGET
# The version is the program's own appVersion (src/app/version.cpp), read
# here so that no second copy of it has to be kept in step.
# Sources: packaging/windows/ (the manifest, the resource script, the
# icon maker) and packaging/icons/ (the artwork).

set(_tw_pkg_dir "${PROJECT_SOURCE_DIR}/packaging/windows")
set(_tw_pkg_out "${CMAKE_BINARY_DIR}/packaging")

# TW_APP_VERSION: appVersion as the program says it, e.g. 0.1.0.
set(_tw_version_cpp "${PROJECT_SOURCE_DIR}/src/app/version.cpp")
file(STRINGS "${_tw_version_cpp}" _tw_version_line REGEX "appVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
if(NOT _tw_version_line MATCHES "appVersion = \"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
  message(FATAL_ERROR "No appVersion = \"X.Y.Z\" in ${_tw_version_cpp}")
endif()
set(TW_APP_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
set(_tw_version_commas "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(_tw_version_quad "${TW_APP_VERSION}.0")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tw_version_cpp}")

find_program(TW_PYTHON3 NAMES python3 REQUIRED)

# The icon: six sizes from the artwork, made at build time.
set(TW_PROGRAM_ICON "${_tw_pkg_out}/tarnwick-connect.ico")
set(_tw_icon_pngs "")
foreach(_size 16 24 32 48 64 256)
  list(APPEND _tw_icon_pngs "${PROJECT_SOURCE_DIR}/packaging/icons/tarnwick-connect-${_size}.png")
endforeach()
add_custom_command(OUTPUT "${TW_PROGRAM_ICON}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_tw_pkg_out}"
  COMMAND ${TW_PYTHON3} "${_tw_pkg_dir}/make_ico.py" "${TW_PROGRAM_ICON}" ${_tw_icon_pngs}
  DEPENDS "${_tw_pkg_dir}/make_ico.py" ${_tw_icon_pngs}
  COMMENT "Making the program's icon"
  VERBATIM)
add_custom_target(tw-program-icon DEPENDS "${TW_PROGRAM_ICON}")

# The manifest, the same for every program.
set(TW_VERSION_QUAD "${_tw_version_quad}")
configure_file("${_tw_pkg_dir}/tarnwick-connect.manifest.in" "${_tw_pkg_out}/tarnwick-connect.manifest" @ONLY)

function(tw_windows_resources TARGET)
  set(TW_RC_NAME "${TARGET}")
  set(TW_RC_ICON "${TW_PROGRAM_ICON}")
  set(TW_RC_MANIFEST "${_tw_pkg_out}/tarnwick-connect.manifest")
  set(TW_VERSION "${TW_APP_VERSION}")
  set(TW_VERSION_COMMAS "${_tw_version_commas}")
  set(_rc "${_tw_pkg_out}/${TARGET}.rc")
  configure_file("${_tw_pkg_dir}/tarnwick-connect.rc.in" "${_rc}" @ONLY)
  set_source_files_properties("${_rc}" PROPERTIES
    OBJECT_DEPENDS "${TW_PROGRAM_ICON};${TW_RC_MANIFEST}")
  target_sources(${TARGET} PRIVATE "${_rc}")
  add_dependencies(${TARGET} tw-program-icon)
endfunction()

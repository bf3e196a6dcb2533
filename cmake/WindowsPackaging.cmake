# The Windows program as shipped: its resources (icon, manifest, version)
# and its per-user installer.
#   tw_windows_resources(TARGET)   compiles the resources into TARGET
#   tw_windows_installer(TARGET)   <build>/bin/tarnwick-connect-setup.exe
#                                  (target tarnwick-connect-setup, built by
#                                  default) installing TARGET stripped, with
#                                  the WebView2 loader beside it
# The version is the program's own appVersion (src/app/version.cpp), read
# here so that no second copy of it has to be kept in step.
# Sources: packaging/windows/ (the manifest, the resource script, the
# installer script, the icon maker) and packaging/icons/ (the artwork).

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

# Where the installer and the stripped program it carries are made.
set(TW_INSTALLER_EXE "${CMAKE_BINARY_DIR}/bin/tarnwick-connect-setup.exe")
set(TW_INSTALLER_PROGRAM "${CMAKE_BINARY_DIR}/installer/tarnwick-connect.exe")

function(tw_windows_installer TARGET)
  find_program(TW_MAKENSIS NAMES makensis)
  if(NOT TW_MAKENSIS)
    message(FATAL_ERROR "makensis (Debian package nsis) is missing: run scripts/setup.sh.")
  endif()
  find_program(TW_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)
  set(_stage "${CMAKE_BINARY_DIR}/installer")
  set(_exe "${TW_INSTALLER_PROGRAM}")
  set(_setup "${TW_INSTALLER_EXE}")
  # The build's program carries its debug information (tens of MB); the
  # installed one does not.
  add_custom_command(OUTPUT "${_exe}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_stage}"
    COMMAND ${TW_MINGW_STRIP} --strip-all -o "${_exe}" "$<TARGET_FILE:${TARGET}>"
    DEPENDS ${TARGET} "$<TARGET_FILE:${TARGET}>"
    COMMENT "Stripping ${TARGET} for the installer"
    VERBATIM)
  set(_nsi "${_tw_pkg_dir}/tarnwick-connect.nsi")
  add_custom_command(OUTPUT "${_setup}"
    COMMAND ${TW_MAKENSIS} -V2 -INPUTCHARSET UTF8
            "-DVERSION=${TW_APP_VERSION}" "-DPROGRAM_EXE=${_exe}" "-DLOADER_DLL=${TW_WEBVIEW2_LOADER}"
            "-DICON_FILE=${TW_PROGRAM_ICON}" "-DOUT_FILE=${_setup}" "${_nsi}"
    DEPENDS "${_nsi}" "${_exe}" "${TW_WEBVIEW2_LOADER}" "${TW_PROGRAM_ICON}"
    COMMENT "Making the installer tarnwick-connect-setup.exe"
    VERBATIM)
  add_custom_target(tarnwick-connect-setup ALL DEPENDS "${_setup}")
endfunction()

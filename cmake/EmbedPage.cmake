# Turns the page's build output (frontend/dist) into a C++ source that the
# program compiles in, so the executable needs nothing beside it.
#
# Configure time: tw_embed_page(<out.cpp>) adds the custom command that
# makes <out.cpp>; it runs again whenever a source of the page changes.
#
# Build time (this file in script mode, cmake -P): runs `npm ci` when
# node_modules is missing and `npm run build` when dist/index.html is missing
# or older than any source of the page, then writes <out.cpp> with every file
# of dist/ that the page loads (index.html and assets/), each with its
# content type, and copies the page's built-in server address
# (dist/server-url.txt) to <build>/page-server-url.txt for scripts/run.sh.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(_TW_EMBED_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(tw_embed_page OUT_CPP)
    set(page ${PROJECT_SOURCE_DIR}/frontend)
    file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
      ${page}/src/* ${page}/public/*)
    list(APPEND page_sources ${page}/index.html ${page}/package.json
      ${page}/package-lock.json ${page}/vite.config.ts ${page}/svelte.config.js
      ${page}/tsconfig.json)
    find_program(TW_NPM npm)
    add_custom_command(
      OUTPUT ${OUT_CPP}
      COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page} -DOUT_CPP=${OUT_CPP} -DNPM=${TW_NPM}
              -DSERVER_URL_OUT=${CMAKE_BINARY_DIR}/page-server-url.txt
              -P ${_TW_EMBED_PAGE_SCRIPT}
      DEPENDS ${page_sources} ${_TW_EMBED_PAGE_SCRIPT}
      COMMENT "Building and embedding the page (frontend/dist)"
      VERBATIM)
  endfunction()

  # tw_embed_files(<out.cpp> <function> <base dir> <file>...): <out.cpp>
  # defines `std::span<const tw::shell::File> <function>()` in tw::shell
  # with the files (paths relative to the base dir), declared by the caller.
  function(tw_embed_files OUT_CPP FUNCTION BASE)
    set(abs "")
    foreach(f IN LISTS ARGN)
      list(APPEND abs ${BASE}/${f})
    endforeach()
    string(REPLACE ";" "|" files "${ARGN}")
    add_custom_command(
      OUTPUT ${OUT_CPP}
      COMMAND ${CMAKE_COMMAND} -DEMBED_BASE=${BASE} -DEMBED_FILES=${files} -DEMBED_FUNCTION=${FUNCTION}
              -DOUT_CPP=${OUT_CPP} -P ${_TW_EMBED_PAGE_SCRIPT}
      DEPENDS ${abs} ${_TW_EMBED_PAGE_SCRIPT}
      COMMENT "Embedding ${FUNCTION}"
      VERBATIM)
  endfunction()
  return()
endif()

# ---- script mode ----

if(DEFINED EMBED_FUNCTION)
  string(REPLACE "|" ";" files "${EMBED_FILES}")
  set(dist ${EMBED_BASE})
  set(function_name ${EMBED_FUNCTION})
else()
  set(function_name EmbeddedPage)

# Sources whose change makes dist/ stale (node_modules and dist excluded).
file(GLOB_RECURSE sources ${PAGE_DIR}/src/* ${PAGE_DIR}/public/*)
list(APPEND sources ${PAGE_DIR}/index.html ${PAGE_DIR}/package.json
  ${PAGE_DIR}/package-lock.json ${PAGE_DIR}/vite.config.ts ${PAGE_DIR}/svelte.config.js
  ${PAGE_DIR}/tsconfig.json)

set(stamp ${PAGE_DIR}/dist/index.html)
set(stale FALSE)
if(NOT EXISTS ${stamp})
  set(stale TRUE)
else()
  foreach(src IN LISTS sources)
    # IS_NEWER_THAN is also true for equal times; compare both ways so
    # that only a strictly newer source counts.
    if(EXISTS ${src} AND ${src} IS_NEWER_THAN ${stamp} AND NOT ${stamp} IS_NEWER_THAN ${src})
      set(stale TRUE)
      message(STATUS "page: ${src} is newer than dist/")
      break()
    endif()
  endforeach()
endif()

if(stale)
  if(NOT NPM)
    message(FATAL_ERROR "page: frontend/dist is missing or stale and npm was not found (install nodejs and npm)")
  endif()
  if(NOT EXISTS ${PAGE_DIR}/node_modules)
    message(STATUS "page: npm ci")
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund
      WORKING_DIRECTORY ${PAGE_DIR} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "page: npm ci failed (${rc})")
    endif()
  endif()
  message(STATUS "page: npm run build")
  execute_process(COMMAND ${NPM} run build
    WORKING_DIRECTORY ${PAGE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm run build failed (${rc})")
  endif()
endif()

set(dist ${PAGE_DIR}/dist)
if(NOT EXISTS ${dist}/index.html)
  message(FATAL_ERROR "page: ${dist}/index.html is missing after the build")
endif()
if(NOT EXISTS ${dist}/server-url.txt)
  message(FATAL_ERROR "page: ${dist}/server-url.txt is missing after the build")
endif()
file(COPY_FILE ${dist}/server-url.txt ${SERVER_URL_OUT} ONLY_IF_DIFFERENT)
# The page is index.html and what it loads from assets/; other files of
# dist/ (the page's icon) are not part of it.
file(GLOB_RECURSE assets RELATIVE ${dist} ${dist}/assets/*)
list(SORT assets)
set(files index.html ${assets})
endif()

function(content_type path out)
  string(REGEX MATCH "\\.[^./]*$" ext "${path}")
  string(TOLOWER "${ext}" ext)
  set(types
    ".html=text/html; charset=utf-8" ".js=text/javascript; charset=utf-8"
    ".mjs=text/javascript; charset=utf-8" ".css=text/css; charset=utf-8"
    ".json=application/json" ".svg=image/svg+xml" ".png=image/png"
    ".jpg=image/jpeg" ".jpeg=image/jpeg" ".gif=image/gif" ".webp=image/webp"
    ".ico=image/x-icon" ".woff=font/woff" ".woff2=font/woff2" ".ttf=font/ttf"
    ".txt=text/plain; charset=utf-8" ".map=application/json" ".wasm=application/wasm")
  set(type "application/octet-stream")
  foreach(t IN LISTS types)
    string(FIND "${t}" "=" eq)
    string(SUBSTRING "${t}" 0 ${eq} e)
    if(e STREQUAL ext)
      math(EXPR start "${eq} + 1")
      string(SUBSTRING "${t}" ${start} -1 type)
      break()
    endif()
  endforeach()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ ${dist}/${rel} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Every byte as \xHH: an escape always ends where the next begins, and
  # lines of 64 bytes are separate literals that the compiler joins.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" esc "${hex}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" esc "${esc}")
  content_type(${rel} type)
  string(APPEND body "constexpr char kData${i}[] =\n    \"${esc}\";\n")
  string(APPEND table "    {\"${rel}\", \"${type}\", std::string_view(kData${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(out "// Generated by cmake/EmbedPage.cmake from ${dist}; do not edit.\n")
string(APPEND out "#include <span>\n\n#include \"shell/shell.h\"\n\nnamespace tw::shell {\n\nstd::span<const File> ${function_name}();\n\nnamespace {\n\n")
string(APPEND out "${body}\n")
string(APPEND out "constexpr File kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND out "std::span<const File> ${function_name}() { return kFiles; }\n\n}  // namespace tw::shell\n")

# Rewrite only on change, so that an unchanged page compiles nothing.
set(old "")
if(EXISTS ${OUT_CPP})
  file(READ ${OUT_CPP} old)
endif()
if(NOT old STREQUAL out)
  file(WRITE ${OUT_CPP} "${out}")
else()
  file(TOUCH_NOCREATE ${OUT_CPP})
endif()

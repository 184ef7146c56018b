cmake_minimum_required(VERSION 3.25)
# Writes the GResource description of the embedded files and compiles it to C source:
#   /vt/web/...      the page (WEB_DIR), text and fonts compressed
#   /vt/runtime.js   the bridge runtime injected into the page
#   /vt/icon.svg     the application icon
function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "no index.html in ${WEB_DIR}")
endif()

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/vt\">\n")
foreach(f IN LISTS files)
  xml_escape(alias "web/${f}")
  xml_escape(path "${WEB_DIR}/${f}")
  string(APPEND xml "    <file alias=\"${alias}\" compressed=\"true\">${path}</file>\n")
endforeach()
xml_escape(runtime "${RUNTIME_JS}")
xml_escape(icon "${ICON_SVG}")
string(APPEND xml "    <file alias=\"runtime.js\">${runtime}</file>\n")
string(APPEND xml "    <file alias=\"icon.svg\">${icon}</file>\n")
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${XML} "${xml}")

execute_process(
  COMMAND ${COMPILER} --target=${OUT} --generate-source --manual-register --c-name vt_shell ${XML}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed (${rc})")
endif()

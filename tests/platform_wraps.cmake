# Link options that send every platform call of the module core through the
# scopes of platform_wraps.cpp (see there). Sets HX_PLATFORM_WRAP_OPTIONS.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/platform_wraps.cpp hx_wrap_lines REGEX "^HX_WRAP(PED)?\\(")
set(HX_PLATFORM_WRAP_OPTIONS)
foreach(line IN LISTS hx_wrap_lines)
  string(REGEX REPLACE "^HX_WRAP(PED)?\\([A-Za-z]+, ([A-Za-z0-9_]+)[,)].*" "\\2" symbol "${line}")
  list(APPEND HX_PLATFORM_WRAP_OPTIONS "-Wl,--wrap=${symbol}")
endforeach()

# Imported targets for the dependencies built by tools/build-deps.sh (SORVEL_DEPS_DIR)
# and the ones that come from Debian packages.

set(SORVEL_DEPS_DIR "" CACHE PATH "Prefix written by tools/build-deps.sh")
if(NOT SORVEL_DEPS_DIR OR NOT EXISTS ${SORVEL_DEPS_DIR}/.complete)
  message(FATAL_ERROR "SORVEL_DEPS_DIR must name a finished dependency prefix (run tools/build.sh)")
endif()

# FFmpeg's static libraries, in link order, with what they need from Windows.
foreach(lib avformat avcodec swscale swresample avutil)
  add_library(ffmpeg::${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(ffmpeg::${lib} PROPERTIES
    IMPORTED_LOCATION ${SORVEL_DEPS_DIR}/lib/lib${lib}.a
    INTERFACE_INCLUDE_DIRECTORIES ${SORVEL_DEPS_DIR}/include)
endforeach()
set_property(TARGET ffmpeg::avformat APPEND PROPERTY INTERFACE_LINK_LIBRARIES ffmpeg::avcodec)
set_property(TARGET ffmpeg::avcodec APPEND PROPERTY INTERFACE_LINK_LIBRARIES ffmpeg::swresample ffmpeg::avutil)
set_property(TARGET ffmpeg::swscale APPEND PROPERTY INTERFACE_LINK_LIBRARIES ffmpeg::avutil)
set_property(TARGET ffmpeg::swresample APPEND PROPERTY INTERFACE_LINK_LIBRARIES ffmpeg::avutil)
set_property(TARGET ffmpeg::avutil APPEND PROPERTY INTERFACE_LINK_LIBRARIES z bcrypt ole32 user32)

add_library(jansson::jansson STATIC IMPORTED GLOBAL)
set_target_properties(jansson::jansson PROPERTIES
  IMPORTED_LOCATION ${SORVEL_DEPS_DIR}/lib/libjansson.a
  INTERFACE_INCLUDE_DIRECTORIES ${SORVEL_DEPS_DIR}/include)

add_library(speexdsp::speexdsp STATIC IMPORTED GLOBAL)
set_target_properties(speexdsp::speexdsp PROPERTIES
  IMPORTED_LOCATION ${SORVEL_DEPS_DIR}/lib/libspeexdsp.a
  INTERFACE_INCLUDE_DIRECTORIES ${SORVEL_DEPS_DIR}/include)

# uthash is header-only; its headers are copied alone so that no other host header
# becomes visible to the cross compiler.
set(_uthash_dir ${CMAKE_BINARY_DIR}/include/uthash)
file(MAKE_DIRECTORY ${_uthash_dir})
foreach(h uthash.h utlist.h utarray.h utstring.h)
  if(NOT EXISTS /usr/include/${h})
    message(FATAL_ERROR "/usr/include/${h} missing: install uthash-dev")
  endif()
  configure_file(/usr/include/${h} ${_uthash_dir}/${h} COPYONLY)
endforeach()
add_library(uthash::uthash INTERFACE IMPORTED GLOBAL)
set_target_properties(uthash::uthash PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_uthash_dir})

# The speech library is loaded at run time from the program's folder.
set(SORVEL_SHERPA_DLLS
  ${SORVEL_DEPS_DIR}/sherpa-onnx/sherpa-onnx-c-api.dll
  ${SORVEL_DEPS_DIR}/sherpa-onnx/onnxruntime.dll
  ${SORVEL_DEPS_DIR}/sherpa-onnx/onnxruntime_providers_shared.dll)
file(COPY ${SORVEL_SHERPA_DLLS} DESTINATION ${SORVEL_BIN_DIR})

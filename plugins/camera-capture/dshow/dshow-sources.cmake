# The DirectShow library's sources, compiled into the camera plug-in and, on their own,
# into the virtual-camera module (which must not link the engine).
set(DSHOW_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DSHOW_SOURCES
  ${DSHOW_DIR}/com-object.cpp
  ${DSHOW_DIR}/dshow-log.cpp
  ${DSHOW_DIR}/dshow-types.cpp
  ${DSHOW_DIR}/frame-queue.cpp
  ${DSHOW_DIR}/frame-scaler.cpp
  ${DSHOW_DIR}/output-filter.cpp)
# The engine folder only for header-only helpers (the COM owner).
get_filename_component(_dshow_root ${DSHOW_DIR}/../../.. ABSOLUTE)
set(DSHOW_INCLUDE_DIRS ${DSHOW_DIR} ${_dshow_root}/engine)
set(DSHOW_SYSTEM_LIBS strmiids ole32 oleaut32 uuid)
# The DirectShow headers pull in strsafe.h, which would forbid the bounded printf family.
set(DSHOW_DEFINITIONS STRSAFE_NO_DEPRECATE)

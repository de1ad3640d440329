# find_package(Quillcore2) gives the imported target Quillcore2::quillcore. The library is a
# static archive, so a program links what it uses itself: libusb-1.0, libczmq, libzmq and
# libudev, found through pkg-config as quillcore2.pc names them, and the threads library.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(PkgConfig)

# In a function, so pkg_check_modules's result variables stay out of the caller's scope; a
# target the caller already made under the same name is taken as it is.
function(_quillcore2_find_modules missing)
  set(_missing "")
  foreach(_entry LIBUSB=libusb-1.0 CZMQ=libczmq ZMQ=libzmq UDEV=libudev)
    string(REPLACE "=" ";" _pair "${_entry}")
    list(GET _pair 0 _prefix)
    list(GET _pair 1 _module)
    if(NOT TARGET PkgConfig::${_prefix})
      pkg_check_modules(${_prefix} QUIET IMPORTED_TARGET ${_module})
    endif()
    if(NOT TARGET PkgConfig::${_prefix})
      list(APPEND _missing ${_module})
    endif()
  endforeach()
  set(${missing} "${_missing}" PARENT_SCOPE)
endfunction()

_quillcore2_find_modules(_quillcore2_missing)
if(_quillcore2_missing)
  list(JOIN _quillcore2_missing ", " _quillcore2_missing)
  set(Quillcore2_FOUND FALSE)
  set(Quillcore2_NOT_FOUND_MESSAGE
      "pkg-config finds no ${_quillcore2_missing}, which the Quillcore2 library needs")
else()
  include(${CMAKE_CURRENT_LIST_DIR}/Quillcore2Targets.cmake)
endif()
unset(_quillcore2_missing)

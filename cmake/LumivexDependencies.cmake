# Third-party libraries. Everything is found on the system (see
# scripts/setup-deps.sh); lumivex_deps carries their usage requirements.
find_package(Threads REQUIRED)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs calib3d objdetect
             features2d flann video ml)
find_package(Boost REQUIRED COMPONENTS thread system date_time)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json REQUIRED)
find_path(FPARSER_INCLUDE_DIR fparser.hh REQUIRED)
find_library(FPARSER_LIBRARY fparser REQUIRED)

add_library(lumivex_deps INTERFACE)
target_include_directories(lumivex_deps INTERFACE
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/src
  ${FPARSER_INCLUDE_DIR})
target_include_directories(lumivex_deps SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(lumivex_deps INTERFACE
  ${OpenCV_LIBS}
  Boost::thread Boost::system Boost::date_time
  OpenSSL::Crypto
  nlohmann_json::nlohmann_json
  ${FPARSER_LIBRARY}
  Threads::Threads
  ${CMAKE_DL_LIBS})
target_compile_definitions(lumivex_deps INTERFACE
  LUMIVEX_VERSION_STRING="${PROJECT_VERSION}")

# ONNX Runtime: loaded by file name at run time, never linked. The build needs
# only its C API header; the runtime for the target architecture is placed next
# to liblumivex in the build tree, where a distribution keeps it
# (scripts/setup-deps.d/20-onnxruntime.sh fills the folder).
if(DEFINED ENV{LUMIVEX_DEPS_CACHE})
  set(_lumivex_ort_default "$ENV{LUMIVEX_DEPS_CACHE}/onnxruntime")
else()
  set(_lumivex_ort_default "/var/cache/lumivex-deps/onnxruntime")
endif()
set(LUMIVEX_ORT_ROOT "${_lumivex_ort_default}" CACHE PATH
    "Folder with include/onnxruntime_c_api.h and lib/<x64|arm64>/libonnxruntime.so.1")
find_path(LUMIVEX_ORT_INCLUDE_DIR onnxruntime_c_api.h
          PATHS "${LUMIVEX_ORT_ROOT}/include" NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)  # a host path, also in a cross build
if(NOT LUMIVEX_ORT_INCLUDE_DIR)
  message(FATAL_ERROR "onnxruntime_c_api.h not found under ${LUMIVEX_ORT_ROOT}/include: "
                      "run scripts/setup-deps.sh")
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(_lumivex_ort_arch arm64)
else()
  set(_lumivex_ort_arch x64)
endif()
set(LUMIVEX_ORT_RUNTIME "${LUMIVEX_ORT_ROOT}/lib/${_lumivex_ort_arch}/libonnxruntime.so.1")
if(NOT EXISTS "${LUMIVEX_ORT_RUNTIME}")
  message(FATAL_ERROR "${LUMIVEX_ORT_RUNTIME} not found: run scripts/setup-deps.sh")
endif()
target_include_directories(lumivex_deps SYSTEM INTERFACE "${LUMIVEX_ORT_INCLUDE_DIR}")

# TensorFlow Lite: the shared library and headers that
# scripts/setup-deps.d/30-tflite.sh builds once per architecture into the
# dependency cache (TFLITE_PREFIX there; LUMIVEX_TFLITE_ROOT here).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(_lumivex_deb_arch arm64)
else()
  set(_lumivex_deb_arch amd64)
endif()
if(DEFINED ENV{LUMIVEX_DEPS_CACHE})
  set(_lumivex_tflite_default "$ENV{LUMIVEX_DEPS_CACHE}/tflite-2.14.1-${_lumivex_deb_arch}")
else()
  set(_lumivex_tflite_default "/var/cache/lumivex-deps/tflite-2.14.1-${_lumivex_deb_arch}")
endif()
set(LUMIVEX_TFLITE_ROOT "${_lumivex_tflite_default}" CACHE PATH
    "TensorFlow Lite install folder (lib/libtensorflow-lite.so, include/tensorflow/lite)")
set(LUMIVEX_TFLITE_LIBRARY "${LUMIVEX_TFLITE_ROOT}/lib/libtensorflow-lite.so")
if(NOT EXISTS "${LUMIVEX_TFLITE_LIBRARY}"
   OR NOT EXISTS "${LUMIVEX_TFLITE_ROOT}/include/tensorflow/lite/interpreter.h"
   OR NOT EXISTS "${LUMIVEX_TFLITE_ROOT}/include/tensorflow/lite/schema/schema_generated.h")
  message(FATAL_ERROR "TensorFlow Lite not found in ${LUMIVEX_TFLITE_ROOT}: "
                      "run scripts/setup-deps.sh (or set LUMIVEX_TFLITE_ROOT)")
endif()
add_library(lumivex_tflite SHARED IMPORTED)
set_target_properties(lumivex_tflite PROPERTIES
  IMPORTED_LOCATION "${LUMIVEX_TFLITE_LIBRARY}"
  IMPORTED_SONAME "libtensorflow-lite.so.2.14.1"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${LUMIVEX_TFLITE_ROOT}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${LUMIVEX_TFLITE_ROOT}/include")
target_link_libraries(lumivex_deps INTERFACE lumivex_tflite)
# A cross linker does not follow liblumivex's run path to TensorFlow Lite when
# it links programs against liblumivex.
if(CMAKE_CROSSCOMPILING)
  add_link_options("LINKER:-rpath-link,${LUMIVEX_TFLITE_ROOT}/lib")
endif()

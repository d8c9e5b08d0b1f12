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

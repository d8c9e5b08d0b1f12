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

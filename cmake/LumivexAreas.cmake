# One object library per area folder under src/. Sources are picked up by
# glob, so adding a file to an area needs no change here.
set(LUMIVEX_AREA_OBJECTS "")
set(LUMIVEX_AREA_TARGETS "")

function(lumivex_add_area area)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/src/${area}/*.cpp"
       "${CMAKE_SOURCE_DIR}/src/${area}/*.c")
  if(NOT _srcs)
    return()
  endif()
  add_library(lumivex_${area} OBJECT ${_srcs})
  target_link_libraries(lumivex_${area} PUBLIC lumivex_deps)
  target_compile_definitions(lumivex_${area} PRIVATE LUMIVEX_BUILDING_LIBRARY=1)
  set(LUMIVEX_AREA_OBJECTS ${LUMIVEX_AREA_OBJECTS} $<TARGET_OBJECTS:lumivex_${area}> PARENT_SCOPE)
  set(LUMIVEX_AREA_TARGETS ${LUMIVEX_AREA_TARGETS} lumivex_${area} PARENT_SCOPE)
endfunction()

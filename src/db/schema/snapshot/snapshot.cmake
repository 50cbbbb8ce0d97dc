# marlune_db_schema: the migration chain plus the finished schema of a new database, which the
# build generates by running that same chain (compiled once, as an object library).
file(GLOB schema_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/db/schema/*.cpp)
add_library(marlune_db_schema_chain OBJECT ${schema_sources})
target_include_directories(marlune_db_schema_chain PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(marlune_db_schema_chain PRIVATE ${MARLUNE_WARNINGS})
target_link_libraries(marlune_db_schema_chain PUBLIC marlune_db marlune_formal_switch_codec)
target_precompile_headers(marlune_db_schema_chain PRIVATE ${MARLUNE_PCH_HEADERS})

add_executable(marlune_schema_snapshot ${CMAKE_CURRENT_SOURCE_DIR}/db/schema/snapshot/generate.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/db/schema/snapshot/none.cpp $<TARGET_OBJECTS:marlune_db_schema_chain>)
target_compile_options(marlune_schema_snapshot PRIVATE ${MARLUNE_WARNINGS})
target_link_libraries(marlune_schema_snapshot PRIVATE marlune_db_schema_chain)

set(fresh_schema_snapshot ${CMAKE_CURRENT_BINARY_DIR}/generated/fresh_schema_snapshot.cpp)
add_custom_command(OUTPUT ${fresh_schema_snapshot}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND marlune_schema_snapshot ${fresh_schema_snapshot}
  DEPENDS marlune_schema_snapshot
  COMMENT "Generating the new-database schema from the migration chain" VERBATIM)
add_library(marlune_db_schema STATIC $<TARGET_OBJECTS:marlune_db_schema_chain> ${fresh_schema_snapshot})
target_include_directories(marlune_db_schema PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(marlune_db_schema PUBLIC marlune_db marlune_formal_switch_codec)

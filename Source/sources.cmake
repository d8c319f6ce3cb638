# Each family of units lists its own files in a fragment of its own.
set(TARVEX_BUS_SOURCES)
foreach(fragment frame records config server client federation)
    include(${CMAKE_CURRENT_LIST_DIR}/cmake/${fragment}.cmake OPTIONAL)
endforeach()

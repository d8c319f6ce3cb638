# Tests of the base library and the Windows and ATL stand-ins.
list(APPEND PLATFORM_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/LoggingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/LogRateLimitTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/MonitorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/RegistryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/CompressionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/PersistableStringTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/ThreadsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tamrin/UtilTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/EventTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/GuidTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/ErrorTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/FaultSeamTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/atl/StringATest.cpp
)

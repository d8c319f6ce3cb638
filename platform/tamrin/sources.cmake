# Sources of the Tamrin library: the base library and the Windows and ATL stand-ins.
set(TAMRIN_SOURCES
)
list(TRANSFORM TAMRIN_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../)

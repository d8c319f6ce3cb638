#pragma once

// Symbols of the base library (Tamrin, which also carries the Windows and ATL stand-ins).
// Every library builds with hidden visibility, so only what is marked leaves the shared object.
#define TAMRIN_API __attribute__((visibility("default")))
